// The Diagnostics and Runtime screens in Chromium against the browser shell
// and the demo plant: a controller's runtime health with its findings, its
// control runtime and its databases, and the Runtime tab's install button,
// which waits for the health read (the install itself: runtime-install.test.mjs).
import assert from "node:assert/strict";
import { after, afterEach, describe, test } from "node:test";
import { holdDf, openApp, releaseDf, row, runtimeController, screenshot, startShell } from "../lib/harness.mjs";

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

// Selects a controller on the Diagnostics tab and waits until its reads and
// the findings are drawn.
async function diagnostics(page, host) {
  await row(page, host).click();
  await page.getByRole("tab", { name: "Diagnostics" }).click();
  const screen = page.locator(`.diagnostics[data-host="${host}"][data-read="yes"]`);
  await screen.waitFor({ timeout: 90000 });
  return screen;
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
});
