// The configuration jobs end to end in Chromium against the browser shell and
// the demo plant: started from the Diagnostics tab, confirmed in their
// dialog, followed step by step, and judged afterwards on the controller
// itself. Each test puts the controller back as the demo plant has it.
import assert from "node:assert/strict";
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
    }
  });
});
