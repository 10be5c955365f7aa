// The configuration jobs end to end in Chromium against the browser shell and
// the demo plant: started from the Diagnostics tab, confirmed in their
// dialog, followed step by step, and judged afterwards on the controller
// itself. Each test puts the controller back as the demo plant has it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, describe, test } from "node:test";
import { openApp, plant, row, screenshot, sim, startShell } from "../lib/harness.mjs";

let open = [];
async function app() {
  const shell = await startShell();
  open.push(() => shell.stop());
  const b = await openApp(shell);
  open.push(() => b.browser.close());
  return { shell, ...b };
}

afterEach(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
  open = [];
});
after(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
});

function variants(c) {
  return Object.fromEntries(
    c.variants
      .split(/\s+/)
      .filter((kv) => kv.includes("="))
      .map((kv) => kv.split("=")),
  );
}

// The demo controller that signs in without a password and whose clock is behind.
function skewedController() {
  const c = plant().find((x) => {
    const v = variants(x);
    return v.password === "empty" && v.kelva !== "no" && Number(v.clock) < -300;
  });
  assert.ok(c, "the demo plant has a controller without a password whose clock is behind");
  return { ...c, clock: Number(variants(c).clock) };
}

async function diagnostics(page, host) {
  await row(page, host).click();
  await page.getByRole("tab", { name: "Diagnostics" }).click();
  const screen = page.locator(`.diagnostics[data-host="${host}"][data-read="yes"]`);
  await screen.waitFor({ timeout: 90000 });
  return screen;
}

// The demo controller on the Standard profile that signs in without a password.
function standardController() {
  const c = plant().find((x) => {
    const v = variants(x);
    return v.password === "empty" && v.kelva !== "no" && (v.tls ?? "standard") === "standard" && v.cert !== "expired";
  });
  assert.ok(c, "the demo plant has a controller on the Standard profile without a password");
  return c;
}

// Whether the controller's web server completes a handshake with this PC in
// the given TLS version (openssl's "tls1_1", "tls1_2"); the lowest security
// level, so that this PC's own defaults do not refuse old versions first.
function handshakes(host, version) {
  try {
    execFileSync("openssl", ["s_client", "-connect", `${host}:443`, `-${version}`, "-cipher", "DEFAULT@SECLEVEL=0"], {
      input: "",
      stdio: ["pipe", "ignore", "ignore"],
      timeout: 20000,
    });
    return true;
  } catch {
    return false;
  }
}

// The steps of the run view as [id, state, message].
async function steps(page) {
  return page
    .locator(".job-run .step")
    .evaluateAll((els) =>
      els.map((e) => [e.getAttribute("data-step"), e.getAttribute("data-state"), e.querySelector(".step-message")?.textContent ?? ""]),
    );
}

// The controller's wall clock against this PC's, in seconds.
function controllerSkew(name) {
  const there = Number(sim("exec", name, "--", "date", "-u", "+%s"));
  return there - Math.floor(Date.now() / 1000);
}

describe("configuration jobs against the demo plant", () => {
  test("the clock sync sets the skewed controller from this PC", async () => {
    const c = skewedController();
    // Half a minute past the full minutes, so the minutes said cannot depend
    // on which second each side was read in.
    const minutes = Math.round(-c.clock / 60);
    sim("fault", c.name, "clock", String(-(minutes * 60 + 30)));
    try {
      assert.ok(controllerSkew(c.name) < -60 * minutes + 5, "the controller starts behind");
      const { page, problems } = await app();
      const screen = await diagnostics(page, c.address);
      const finding = screen.locator('.finding[data-finding="clock-off"]');
      assert.equal((await finding.locator(".finding-title").textContent()).trim(), `The controller clock is ${minutes} minutes behind this PC`);
      await finding.getByRole("button", { name: "Set the clock from this PC" }).click();

      const dialog = page.getByRole("dialog", { name: "Set the controller clock from this PC" });
      await dialog.waitFor();
      assert.equal(await dialog.locator(".dialog-host").textContent(), c.address);
      assert.equal(await dialog.locator('input[type="checkbox"]').count(), 0, "a clock sync keeps no backup to copy");
      await dialog.locator(".dialog-buttons .primary", { hasText: "Set the clock from this PC" }).click();
      await dialog.waitFor({ state: "detached" });

      const outcome = page.locator(".job-run .outcome");
      await outcome.waitFor({ timeout: 120000 });
      assert.equal(await outcome.getAttribute("data-outcome"), "success");
      assert.equal(await outcome.locator(".outcome-word").textContent(), "Done");
      assert.equal(
        await outcome.locator(".outcome-message").textContent(),
        `The controller clock now matches this PC. It was ${minutes} minutes behind it. The timezone and the irrigation schedules are unchanged.`,
      );
      assert.equal(await outcome.evaluate((e) => e.classList.contains("brand")), true, "a success is drawn in the brand colour");
      const got = await steps(page);
      assert.deepEqual(
        got.map(([id, state]) => [id, state]),
        [
          ["preflight", "ok"],
          ["apply", "ok"],
          ["check", "ok"],
        ],
      );
      assert.equal(got[0][2], `Controller is ${minutes} minutes behind this PC`);
      await screenshot(page, "job-clock-sync.png");

      // The controller itself now runs on this PC's time.
      assert.ok(Math.abs(controllerSkew(c.name)) <= 2, "the controller clock matches this PC");

      // Back on the tab, the health is read again and the finding is gone.
      await page.getByRole("button", { name: "Back to diagnostics" }).click();
      const again = await diagnostics(page, c.address);
      await again.locator(".finding-group").first().waitFor();
      assert.equal(await again.locator('.finding[data-finding="clock-off"]').count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      sim("fault", c.name, "clock", String(c.clock));
      // lighttpd restarts itself on a clock step forward, and as www-data it
      // cannot read its key again: start it again for the tests after this one.
      sim("fault", c.name, "web", "restart");
    }
  });

  test("the TLS change to Strong: its dialog, its steps, its banner and a copy of the backup on this PC", async () => {
    const c = standardController();
    const copyDir = mkdtempSync(path.join(tmpdir(), "kelva-e2e-copy-"));
    const zip = path.join(copyDir, "KELVA-backup.zip");
    let backup = "";
    try {
      assert.ok(handshakes(c.address, "tls1_1"), "the Standard profile accepts TLS 1.1");
      const { page, problems } = await app();
      const screen = await diagnostics(page, c.address);
      assert.equal(await screen.locator('[data-tiles="settings"] [data-tile="TLS profile"] .mini-tile-value').textContent(), "WAGO standard");
      const change = screen.locator('.change.available[data-action="tls-strong"]');
      assert.equal(await change.locator(".change-label").textContent(), "Switch to Strong");
      await change.getByRole("button", { name: "Review…" }).click();

      const dialog = page.getByRole("dialog", { name: "Switch the web server to Strong" });
      await dialog.waitFor();
      assert.equal(await dialog.locator(".dialog-host").textContent(), c.address);
      await dialog.getByLabel("Also save a copy of the backup on this PC (a zip, without any key)").check();
      await dialog.locator(".dialog-buttons .primary", { hasText: "Switch to Strong" }).click();

      // The shell asks where the copy goes; the page shows its question.
      const save = page.getByRole("dialog", { name: "Save a copy of the backup on this PC" });
      await save.waitFor({ timeout: 60000 });
      const field = save.getByLabel("File on this PC");
      const host = c.address.replace(/\./g, "\\.");
      assert.match(await field.inputValue(), new RegExp(`^KELVA-backup-${host}-\\d{8}-\\d{4}\\.zip$`));
      await field.fill(zip);
      await save.getByRole("button", { name: "Save" }).click();
      await save.waitFor({ state: "detached" });

      const outcome = page.locator(".job-run .outcome");
      await outcome.waitFor({ timeout: 180000 });
      backup = ((await page.locator(".job-run .backup .mono").textContent()) ?? "").trim();
      assert.match(backup, /^\/etc\/lighttpd\/kelva\/backup\/\d{14}$/);
      assert.equal(await outcome.getAttribute("data-outcome"), "success");
      assert.equal(await outcome.locator(".outcome-word").textContent(), "Done");
      assert.equal(
        await outcome.locator(".outcome-message").textContent(),
        `The TLS profile is now Strong. TLS 1.0 and 1.1 are refused. The backup is on the controller in ${backup}.`,
      );
      assert.equal(await outcome.evaluate((e) => e.classList.contains("brand")), true, "a success is drawn in the brand colour");
      assert.deepEqual(
        (await steps(page)).map(([id, state]) => [id, state]),
        [
          ["preflight", "ok"],
          ["backup", "ok"],
          ["apply", "ok"],
          ["check", "ok"],
        ],
      );
      await screenshot(page, "job-tls-strong.png");

      // Judged apart from the updater: the link on the controller, and what
      // the web server still accepts from this PC.
      assert.equal(sim("exec", c.name, "--", "readlink", "/etc/lighttpd/tls.conf"), "tls-strong.conf");
      assert.equal(handshakes(c.address, "tls1_1"), false, "TLS 1.1 is refused");
      assert.equal(handshakes(c.address, "tls1_2"), true, "TLS 1.2 is accepted");
      assert.equal(sim("exec", c.name, "--", "sh", "-c", `cmp ${backup}/tls-standard.conf /etc/lighttpd/tls-standard.conf && echo same`), "same");
      // The copy on this PC holds the web server files and no key.
      const names = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8" }).trim().split("\n").sort();
      assert.ok(names.includes("manifest.json") && names.includes("lighttpd.conf") && names.includes("tls-standard.conf"), names.join(" "));
      assert.ok(!names.some((n) => /pem|key/i.test(n)), "no key in the copy: " + names.join(" "));
      assert.equal(readFileSync(zip).subarray(0, 2).toString(), "PK");

      // Back on the tab, the settings are read again and the way back is offered.
      await page.getByRole("button", { name: "Back to diagnostics" }).click();
      const again = await diagnostics(page, c.address);
      assert.equal(await again.locator('[data-tiles="settings"] [data-tile="TLS profile"] .mini-tile-value').textContent(), "WAGO strong");
      assert.equal(await again.locator('.change.available[data-action="tls-standard"] .change-label').textContent(), "Switch back to Standard");
      assert.deepEqual(problems, []);
    } finally {
      sim("exec", c.name, "--", "/etc/config-tools/config_https_tls", "cipher-list=standard", "restart-webserver=YES");
      sim("exec", c.name, "--", "rm", "-rf", "/etc/lighttpd/kelva");
      rmSync(copyDir, { recursive: true, force: true });
    }
  });
});
