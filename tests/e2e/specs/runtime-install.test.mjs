// The runtime install through the Runtime tab in Chromium, against the
// browser shell and the demo plant: an install whose check is forced to fail
// shows the restore step, and the previous program runs again. Only a shell
// that carries a runtime the simulated controllers can run does this (a
// simulation build: KELVA_BUILD_DIR=build/sim); with another it is skipped,
// saying why.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { BUILD, openApp, row, runtimeController, screenshot, sim, startShell } from "../lib/harness.mjs";

let open = [];
after(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
});

// Why the runtime this build carries cannot run on the controller, or "" when
// it can: an ARM build's runtime is refused by nothing before it is started,
// and then fails on a simulated controller for its machine, not for the check
// the test forces to fail.
const ELF_MACHINES = { x86_64: 62, aarch64: 183, armv7l: 40 };
function carriedCannotRun(pkg, name) {
  const file = path.join(BUILD, "embed/runtime/cropctlbasic");
  if (!existsSync(file)) return `${file} is not there`;
  const bin = readFileSync(file);
  if (createHash("sha256").update(bin).digest("hex") !== pkg.sha256) return `${file} is not the runtime this build carries`;
  const machine = sim("exec", name, "--", "uname", "-m");
  if (bin.readUInt16LE(18) !== ELF_MACHINES[machine]) {
    return `this build carries a runtime for another machine than the simulated controller's ${machine} (a simulation build carries one for it)`;
  }
  return "";
}

describe("The runtime install against the demo plant", () => {
  test("a runtime install whose check fails puts the previous runtime back", async (t) => {
    const c = runtimeController();
    const shell = await startShell({ env: { KELVA_UPDATER_FAIL_CHECK: "1" } });
    open.push(() => shell.stop());
    const pkg = await shell.call("GetRuntimePackage");
    const why = carriedCannotRun(pkg, c.name);
    if (why) {
      t.skip(why);
      return;
    }
    const b = await openApp(shell);
    open.push(() => b.browser.close());
    const { page, problems } = b;
    const program = () => sim("exec", c.name, "--", "sha256sum", "/usr/bin/cropctlbasic").split(/\s+/)[0];
    const before = program();
    const pidBefore = sim("exec", c.name, "--", "pidof", "cropctlbasic");
    let backup = "";
    try {
      await row(page, c.address).click();
      await page.getByRole("tab", { name: "Runtime" }).click();
      const ready = page.locator(`.runtime[data-host="${c.address}"][data-loading="no"]`);
      await ready.waitFor({ timeout: 90000 });
      const running = await ready.locator('[data-tile="controller-runtime"]').textContent();
      await ready.locator("button.wide").click();
      const dialog = page.locator('.dialog[role="dialog"]', { hasText: `runtime ${pkg.version}` });
      await dialog.getByLabel("Someone is at the controller and watching the outputs").check();
      await dialog.locator(".dialog-buttons .primary").click();
      await dialog.waitFor({ state: "detached" });

      const outcome = page.locator(".job-run .outcome");
      await outcome.waitFor({ timeout: 240000 });
      backup = ((await page.locator(".job-run .backup .mono").textContent()) ?? "").trim();
      assert.equal(await outcome.getAttribute("data-outcome"), "restored");
      assert.equal(
        await outcome.locator(".outcome-message").textContent(),
        "The new runtime did not pass the check, so the previous one was put back and started.",
      );
      assert.equal(await outcome.evaluate((e) => e.classList.contains("amber")), true, "a restore is drawn amber");
      const steps = await page.locator(".job-run .step").evaluateAll((els) =>
        els.map((e) => [
          e.getAttribute("data-step"),
          e.getAttribute("data-state"),
          e.querySelector(".step-label").textContent,
          e.querySelector(".step-message")?.textContent ?? "",
        ]),
      );
      assert.deepEqual(
        steps.map(([id, state]) => [id, state]),
        [
          ["preflight", "ok"],
          ["backup", "ok"],
          ["stage", "ok"],
          ["switch", "ok"],
          ["check", "error"],
          ["restore", "ok"],
        ],
      );
      assert.equal(steps[4][3], "Check forced to fail for testing.");
      assert.equal(steps[5][2], "Put the previous runtime back");
      assert.match(backup, /^\/root\/kelva-deploy\/\d{14}$/);
      await screenshot(page, "runtime-restored.png");

      // On the controller: the same program as before, started again.
      assert.equal(program(), before);
      const pid = sim("exec", c.name, "--", "pidof", "cropctlbasic");
      assert.match(pid, /^\d+$/);
      assert.notEqual(pid, pidBefore, "the previous runtime was started again");

      await page.getByRole("button", { name: "Back to the runtime" }).click();
      await ready.waitFor({ timeout: 90000 });
      assert.equal(await ready.locator('[data-tile="controller-runtime"]').textContent(), running);
      assert.deepEqual(problems, []);
    } finally {
      if (backup) sim("exec", c.name, "--", "rm", "-rf", backup);
    }
  });
});
