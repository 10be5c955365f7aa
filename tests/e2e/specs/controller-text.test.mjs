// Controller text that is not UTF-8, through the real browser shell: a
// controller whose config.php declares its UI version with a Latin-1 byte is
// discovered and updated, and the shell answers all along.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { openApp, plant, row, sim, startShell } from "../lib/harness.mjs";

const PACKAGE_VERSION = "14.33";

const open = [];
after(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
});

test("a controller with a Latin-1 version is listed and updated, and the shell still answers", async () => {
  // A KELVA controller that signs in without a password and has the current UI.
  const target = plant().find((c) => {
    const v = Object.fromEntries(
      c.variants
        .split(/\s+/)
        .filter((kv) => kv.includes("="))
        .map((kv) => kv.split("=")),
    );
    return c.state === "up" && (v.ssh ?? "openssh") === "openssh" && v.password !== "set" && v.kelva !== "no" && !v.ui;
  });
  assert.ok(target, "the plant has a KELVA controller without a password");
  // "14.3" and the Latin-1 byte 0xE9, as an editor saving in Latin-1 writes "14.3é".
  sim(
    "exec",
    target.name,
    "--",
    "sh",
    "-c",
    "v=$(printf '14.3\\351'); LC_ALL=C sed -i \"s/define('KELVA_UI_VERSION', '[^']*')/define('KELVA_UI_VERSION', '$v')/\" " +
      "/var/www/KELVA/config.php && LC_ALL=C grep -q \"'$v'\" /var/www/KELVA/config.php",
  );

  const shell = await startShell();
  open.push(() => shell.stop());
  const { browser, page, problems } = await openApp(shell);
  open.push(() => browser.close());

  // Discovery lists it, the byte shown as U+FFFD.
  const r = row(page, target.address);
  await r.getByText("UI 14.3\uFFFD").waitFor();
  assert.equal(await shell.call("GetPackageVersion"), PACKAGE_VERSION);
  const probed = await shell.call("Probe", target.address);
  assert.deepEqual([probed.status, probed.version], ["kelva", "14.3\uFFFD"]);

  // And the update runs to its end with the window still answering.
  await r.click();
  await page.locator(".pill", { hasText: "Update available" }).waitFor();
  await page.getByRole("button", { name: "Update " + target.address }).click();
  const banner = page.locator(".run-view .banner");
  await banner.waitFor({ timeout: 120000 });
  assert.equal(await banner.getAttribute("data-outcome"), "success", await banner.textContent());
  assert.equal((await banner.textContent()).trim(), `UI ${PACKAGE_VERSION} is installed.`);
  assert.equal(await r.locator(".device-status").textContent(), "UI " + PACKAGE_VERSION);
  assert.equal(await shell.call("GetPackageVersion"), PACKAGE_VERSION);
  assert.equal((await shell.call("Probe", target.address)).version, PACKAGE_VERSION);
  assert.deepEqual(problems, []);
});
