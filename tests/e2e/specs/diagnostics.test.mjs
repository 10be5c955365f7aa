// The Diagnostics and Runtime screens in Chromium against the browser shell
// and the demo plant: a controller's runtime health with its findings, its
// control runtime and its databases, and the Runtime tab's install button,
// which waits for the health read, and an install whose check fails and is
// put back (only with a shell that carries a runtime for the simulated
// controllers: KELVA_BUILD_DIR pointing at a simulation build).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, describe, test } from "node:test";
import { BUILD, holdDf, openApp, plant, releaseDf, row, screenshot, sim, startShell } from "../lib/harness.mjs";

let open = [];
async function app(env) {
  const shell = await startShell({ env });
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

// The plant's controllers with their variants (kelva-sim status).
function controllers() {
  return plant().map((c) => ({
    ...c,
    v: Object.fromEntries(
      c.variants
        .split(/\s+/)
        .filter((kv) => kv.includes("="))
        .map((kv) => kv.split("=")),
    ),
  }));
}

// The controller that runs the runtime, signs in without a password and whose
// clock is behind.
function runtimeController() {
  const c = controllers().find((x) => x.v.runtime === "cropctlbasic" && x.v.password === "empty" && Number(x.v.clock) < -300);
  assert.ok(c, "the demo plant has a controller with the runtime, no password and a clock behind");
  return c;
}

// Selects a controller on the Diagnostics tab and waits until its reads and
// the findings are drawn.
async function diagnostics(page, host) {
  await row(page, host).click();
  await page.getByRole("tab", { name: "Diagnostics" }).click();
  const screen = page.locator(`.diagnostics[data-host="${host}"][data-read="yes"]`);
  await screen.waitFor({ timeout: 90000 });
  return screen;
}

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

async function scrollTo(page, heading) {
  await page.locator(".card h4", { hasText: heading }).evaluate((e) => e.scrollIntoView({ block: "start" }));
}

describe("Diagnostics and Runtime against the demo plant", () => {
  test("a controller's runtime health: its findings, the control runtime and the databases", async () => {
    const c = runtimeController();
    const minutes = Math.round(-Number(c.v.clock) / 60);
    const { page, problems } = await app();
    const screen = await diagnostics(page, c.address);

    // The health findings lead, in the "Control system" group.
    assert.equal(await screen.locator(".finding-group h5").first().textContent(), "Control system");
    const clock = screen.locator('.finding[data-finding="clock-off"]');
    const title = (await clock.locator(".finding-title").textContent()).trim();
    // The skew is read a moment after this PC's time, so it may read a minute less.
    assert.ok(
      [minutes, minutes - 1].some((m) => title === `The controller clock is ${m} minutes behind this PC`),
      title,
    );
    assert.equal(await clock.locator(".pill").textContent(), "Medium");
    assert.match(await clock.locator(".pill").evaluate((e) => getComputedStyle(e).backgroundColor), /rgb\(255, 251, 235\)/);
    assert.equal((await clock.getByRole("button").textContent()).trim(), "Set the clock from this PC");
    // The firmware's short zone list: the fix is the full list.
    const zones = screen.locator('.finding[data-finding="tz-list-short"]');
    assert.equal((await zones.getByRole("button").textContent()).trim(), "Install the full timezone list");
    // The changes the health offers, with their summaries.
    await screen.locator('.change[data-action="clock-sync"]', { hasText: "Copy this PC's time to the controller." }).waitFor();
    await screen.locator('.change[data-action="tz-list-install"]', { hasText: "Every IANA timezone" }).waitFor();
    await screenshot(page, "diagnostics-findings.png");

    await scrollTo(page, "Control runtime");
    const tile = (name) => screen.locator(`[data-tiles="health"] [data-tile="${name}"]`);
    const value = (name) => tile(name).locator(".mini-tile-value").textContent();
    assert.equal(await tile("Control program").locator(".pill").textContent(), "Running");
    assert.match(await value("Control program"), /^PID \d+( · up \d+ (seconds|minutes|hours|days))?$/);
    assert.equal(await value("Terminal bus"), "held by KELVA");
    assert.match(await value("Program file"), /^\/usr\/bin\/cropctlbasic · \d+ [KM]B · \d{4}-\d\d-\d\d · PLC_VER \S+$/);
    assert.equal(await value("Starts at boot"), "/etc/init.d/runtime");
    assert.match(await value("I/O addresses"), /^\d+ digital · \d+ analog out · \d+ analog in$/);
    assert.match(
      await value("Controller clock"),
      new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC · (${minutes}|${minutes - 1}) min behind this PC · TZ \\S+ · \\d+ timezones$`),
    );
    await screenshot(page, "diagnostics-runtime.png");

    await scrollTo(page, "Databases");
    const rows = await screen.locator('[data-rows="databases"] .row').evaluateAll((els) =>
      els.map((e) => [e.querySelector(".row-label").textContent, e.querySelector(".pill").textContent]),
    );
    assert.deepEqual(rows, [
      ["Configuration", "Sound"],
      ["Logging", "Sound"],
      ["Free space on /var/www", "Free"],
      ["sqlite3 on the controller", "Read"],
    ]);
    assert.match(await screen.locator('[data-rows="databases"] [data-row="Configuration"] .row-value').textContent(), /^\d+ KB · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    await screenshot(page, "diagnostics-databases.png");
    assert.deepEqual(problems, []);
  });

  test("the install button waits for the health read", async () => {
    const c = runtimeController();
    const { page, shell } = await app();
    const pkg = await shell.call("GetRuntimePackage");
    assert.ok(pkg.enabled && pkg.available, "this build carries a runtime and installs it");
    await row(page, c.address).click();
    // The health read runs df; held there, it cannot answer until released.
    holdDf(c.name);
    try {
      await page.getByRole("tab", { name: "Runtime" }).click();
      const screen = page.locator(`.runtime[data-host="${c.address}"][data-loading="yes"]`);
      await screen.waitFor();
      assert.ok(await screen.locator("button.wide").isDisabled(), "disabled while the health is read");
      assert.ok(await screen.getByRole("button", { name: "Reading…" }).isDisabled());
      assert.equal(await screen.locator(".pill").count(), 0, "no verdict before the health is read");
    } finally {
      releaseDf(c.name);
    }
    const ready = page.locator(`.runtime[data-host="${c.address}"][data-loading="no"]`);
    await ready.waitFor({ timeout: 60000 });
    const button = ready.locator("button.wide");
    assert.ok(await button.isEnabled());
    const health = await shell.call("GetHealthStatus", c.address);
    const same = health.program.version === pkg.version;
    assert.equal((await button.textContent()).trim(), `${same ? "Reinstall" : "Install"} ${pkg.version}…`);
    assert.equal(await ready.locator(".pill").textContent(), same ? "Already current" : "Different build");
    assert.equal(await ready.locator('[data-tile="controller-runtime"]').textContent(), health.program.version);
    assert.match(await ready.locator(".tile-sub").first().textContent(), /^Running, PID \d+$/);
    assert.equal(await ready.locator('[data-tile="carried-runtime"]').textContent(), pkg.version);
    await screenshot(page, "runtime.png");

    // The dialog's Install waits for its box; Escape cancels it.
    await button.click();
    const dialog = page.getByRole("dialog", { name: `${same ? "Reinstall" : "Install"} runtime ${pkg.version}` });
    const confirm = dialog.locator(".dialog-buttons .primary");
    assert.ok(await confirm.isDisabled(), "Install waits for the box");
    await dialog.getByLabel("Someone is at the controller and watching the outputs").check();
    assert.ok(await confirm.isEnabled());
    await screenshot(page, "runtime-confirm.png");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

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
