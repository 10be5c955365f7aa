// The main screen in Chromium against the browser shell and the demo plant:
// discovery, the address check, signing in, a changed host key, a web update
// and a refused second job, and the page opened outside the program.
import assert from "node:assert/strict";
import { after, afterEach, describe, test } from "node:test";
import {
  changeHostKey,
  holdDf,
  openApp,
  openBrowser,
  plant,
  releaseDf,
  row,
  rows,
  screenshot,
  sim,
  startShell,
} from "../lib/harness.mjs";

const PACKAGE_VERSION = "14.33";
const INVALID = "Enter a hostname or IPv4 address.";

// What the plant's status says about each controller, in the terms the list uses.
function controllers() {
  return plant().map((c) => {
    const v = Object.fromEntries(
      c.variants
        .split(/\s+/)
        .filter((kv) => kv.includes("="))
        .map((kv) => kv.split("=")),
    );
    const answersSsh = v.ssh === undefined || v.ssh === "openssh" || v.ssh === "dropbear";
    const kelva = v.kelva !== "no";
    const hasPassword = v.password === "set";
    // A controller asking for a password is listed only when its KELVA page answers.
    const webPage = v.web === undefined || !["off", "none"].includes(v.web);
    return {
      ...c,
      v,
      lastOctet: Number(c.address.split(".").pop()),
      answersSsh,
      kelva,
      hasPassword,
      listed: answersSsh && kelva && (!hasPassword || webPage),
      ui: v.ui,
    };
  });
}

function byListOrder(a, b) {
  return a.rank - b.rank || a.lastOctet - b.lastOctet;
}

let open = [];
async function app(options) {
  const shell = await startShell();
  open.push(() => shell.stop());
  const b = await openApp(shell, options);
  open.push(() => b.browser.close());
  return { shell, ...b };
}

afterEach(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
  open = [];
});

describe("main screen against the demo plant", () => {
  test("discovery lists the controllers in order and selects the first KELVA one", async () => {
    const ctl = controllers();
    const { page, problems } = await app();
    await assert.doesNotReject(page.getByText("This copy installs " + PACKAGE_VERSION).waitFor());

    const listed = await rows(page);
    // Every KELVA controller that signs in without a password is listed as such.
    const reachable = ctl.filter((c) => c.answersSsh && c.kelva && !c.hasPassword);
    assert.ok(reachable.length > 0, "the demo plant has a KELVA controller without a password");
    for (const c of reachable) {
      const r = listed.find((x) => x.host === c.address);
      assert.ok(r, `${c.name} (${c.address}) is listed`);
      assert.match(r.status, /^UI /);
    }
    for (const c of ctl.filter((c) => c.listed && c.hasPassword)) {
      const r = listed.find((x) => x.host === c.address);
      assert.ok(r, `${c.name} (${c.address}) is listed`);
      assert.equal(r.status, "Password required");
    }
    // The others (no SSH, not KELVA, a password but no KELVA page) are not.
    for (const c of ctl.filter((c) => !c.listed)) {
      assert.ok(!listed.some((x) => x.host === c.address), `${c.name} (${c.address}) is not listed`);
    }
    // KELVA controllers first, then those asking for a password; by address within each group.
    const rank = (status) => (status.startsWith("UI") ? 0 : 1);
    const expected = listed
      .map((r) => ({ ...r, rank: rank(r.status), lastOctet: Number(r.host.split(".").pop()) }))
      .sort(byListOrder)
      .map((r) => r.host);
    assert.deepEqual(
      listed.map((r) => r.host),
      expected,
    );
    assert.ok(expected.length >= 2, "at least two controllers to order");
    // The first KELVA controller discovery reported is selected (which one
    // answered first is up to the network, so only its kind is known here).
    const selected = listed.filter((r) => r.selected);
    assert.equal(selected.length, 1, "one controller is selected");
    assert.match(selected[0].status, /^UI /, "a KELVA controller is selected");
    await page.locator(".device-view h3", { hasText: selected[0].host }).waitFor();
    await screenshot(page, "main-screen.png");
    assert.deepEqual(problems, []);
  });

  test("the address check keeps bad input and says what is wrong", async () => {
    const { page } = await app({ waitForScan: false });
    const field = page.getByLabel("Address");
    for (const bad of ["not a host!", "127.0.0.1", "-oProxyCommand=x", "ctl;reboot"]) {
      await field.fill(bad);
      await page.getByRole("button", { name: "Check", exact: true }).click();
      await page.locator(".field-error", { hasText: INVALID }).waitFor();
      assert.equal(await field.inputValue(), bad);
    }
    // A host that answers nothing on SSH is still listed and selected, with its sentence.
    const silent = controllers().find((c) => !c.answersSsh);
    if (silent) {
      await field.fill(silent.address);
      await page.getByRole("button", { name: "Check", exact: true }).click();
      await page.locator(".device.selected", { hasText: silent.address }).waitFor({ timeout: 30000 });
      assert.equal(await field.inputValue(), "");
      assert.equal(await page.locator(".field-error").count(), 0);
      await page.getByText("No SSH response from this address.").waitFor();
      assert.ok(await page.getByRole("button", { name: "Update " + silent.address }).isDisabled());
    }
  });

  test("signing in to the password-protected controller", async () => {
    const target = controllers().find((c) => c.listed && c.hasPassword);
    assert.ok(target, "the demo plant has a KELVA controller with a root password");
    const { page } = await app();
    const r = row(page, target.address);
    await assert.doesNotReject(r.getByText("Password required").waitFor());
    await r.click();
    const panel = page.locator(".attention");
    await panel.getByText("It is kept only until this window closes.").waitFor();
    const password = page.getByLabel("Root password");
    const signIn = page.getByRole("button", { name: "Sign in" });
    assert.ok(await signIn.isDisabled(), "no sign-in with an empty field");

    await password.fill("not-the-password");
    await signIn.click();
    await panel.locator(".field-error", { hasText: "Password was not accepted" }).waitFor({ timeout: 30000 });
    assert.equal(await password.inputValue(), "", "the field is cleared");
    await r.getByText("Password not accepted").waitFor();

    await password.fill(sim("password", target.name));
    await signIn.click();
    await r.getByText(/^UI /).waitFor({ timeout: 30000 });
    await panel.waitFor({ state: "detached" });
    await page.locator(".device-view h3", { hasText: target.address }).waitFor();
  });

  test("a changed host key is shown and the new key can be trusted", async () => {
    const target = controllers().find((c) => c.answersSsh && c.kelva && !c.hasPassword);
    const { page } = await app();
    // Discovery signed in and pinned the key; now the controller gets a new one.
    await row(page, target.address).getByText(/^UI /).waitFor();
    changeHostKey(target.name);
    await page.getByLabel("Address").fill(target.address);
    await page.getByRole("button", { name: "Check", exact: true }).click();
    const r = row(page, target.address);
    await r.getByText("SSH key changed").waitFor({ timeout: 30000 });
    const panel = page.locator(".attention");
    await panel.getByText("firmware update", { exact: false }).waitFor();
    await panel.locator(".detail").waitFor();
    await page.locator(".device-view").waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Trust the new key" }).click();
    await r.getByText(/^UI /).waitFor({ timeout: 30000 });
    await panel.waitFor({ state: "detached" });
    // The new key is pinned: a second check signs in without a warning.
    await page.getByLabel("Address").fill(target.address);
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await page.locator(".device-view h3", { hasText: target.address }).waitFor({ timeout: 30000 });
    assert.match(await r.locator(".device-status").textContent(), /^UI /);
  });

  test("a full web update shows its steps, the upload percentage, the banner and the new version", async () => {
    const target = controllers().find((c) => c.answersSsh && c.kelva && !c.hasPassword && c.ui && c.ui !== PACKAGE_VERSION);
    assert.ok(target, "the demo plant has a controller with an older UI");
    const { page } = await app();
    const r = row(page, target.address);
    await r.getByText("UI " + target.ui).waitFor();
    await r.click();
    await page.locator(".pill", { hasText: "Update available" }).waitFor();

    // Record every percentage the upload step shows while the run goes on.
    await page.evaluate(() => {
      const seen = [];
      window.__percentages = seen;
      new MutationObserver(() => {
        const el = document.querySelector('.step[data-step="upload"] .step-percent');
        const text = el ? el.textContent : null;
        if (text !== null && seen[seen.length - 1] !== text) seen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "Update " + target.address }).click();
    await page.locator('.step[data-step="connect"]').waitFor();
    const banner = page.locator(".run-view .banner");
    await banner.waitFor({ timeout: 120000 });
    assert.equal(await banner.getAttribute("data-outcome"), "success", await banner.textContent());
    assert.equal((await banner.textContent()).trim(), `UI ${PACKAGE_VERSION} is installed.`);
    assert.match(await banner.evaluate((e) => getComputedStyle(e).backgroundColor), /rgb\(247, 251, 233\)/);

    const steps = await page.locator(".step").evaluateAll((els) =>
      els.map((e) => [e.getAttribute("data-step"), e.getAttribute("data-state"), e.querySelector(".step-label").textContent]),
    );
    assert.deepEqual(steps, [
      ["connect", "ok", "Connect"],
      ["verify", "ok", "Check KELVA"],
      ["backup", "ok", "Create backup"],
      ["upload", "ok", "Upload"],
      ["extract", "ok", "Install"],
      ["verify_files", "ok", "Verify"],
    ]);
    const percent = page.locator('.step[data-step="upload"] .step-percent');
    assert.equal(await percent.textContent(), "100%");
    assert.equal(await page.locator('.step[data-step="upload"] [role="progressbar"]').getAttribute("aria-valuenow"), "100");
    const seen = (await page.evaluate(() => window.__percentages)).map((t) => Number.parseInt(t, 10));
    assert.ok(seen.length >= 1 && seen.at(-1) === 100, `percentages shown: ${seen}`);
    assert.ok(seen.every((p, i) => p >= 0 && (i === 0 || p > seen[i - 1])), `percentages rise: ${seen}`);
    assert.match(await page.locator(".backup .mono").textContent(), /^\/var\/www\/KELVA-backup-\d{14}\.tar\.gz$/);

    // The row shows the new version at once, and "Show controller" goes back.
    assert.equal(await r.locator(".device-status").textContent(), "UI " + PACKAGE_VERSION);
    await page.getByRole("button", { name: "Show controller" }).click();
    await page.locator(".pill", { hasText: "Already current" }).waitFor();
    await page.getByRole("button", { name: "Reinstall " + PACKAGE_VERSION }).waitFor();
  });

  test("a second job is refused while one runs", async () => {
    const targets = controllers().filter((c) => c.answersSsh && c.kelva && !c.hasPassword);
    const { page, shell } = await app();
    const [busy, other] = [targets[0], targets[1] ?? targets[0]];
    await row(page, other.address).click();
    const button = page.locator(".device-view button.wide");
    await button.waitFor();
    // Another client takes the job slot; the controller's df is held, so the
    // job stays at its free-space check until the test lets it go on.
    holdDf(busy.name);
    try {
      assert.equal(await shell.call("StartUpdate", busy.address), "");
      await button.click();
      const banner = page.locator(".run-view .banner");
      await banner.waitFor();
      assert.equal((await banner.textContent()).trim(), "An update is running.");
      assert.equal(await banner.getAttribute("data-outcome"), "unchanged");
      assert.match(await banner.evaluate((e) => getComputedStyle(e).backgroundColor), /rgb\(255, 251, 235\)/);
      // The refusal ends the page's run at once: the list stays usable.
      assert.ok(await row(page, other.address).isEnabled());
      await page.getByRole("button", { name: "Show controller" }).click();
      await button.waitFor();
    } finally {
      releaseDf(busy.name);
    }
    // The held job ends once df answers; the slot is then free again.
    const deadline = Date.now() + 120000;
    for (;;) {
      const d = await shell.call("Probe", busy.address);
      if (d.status !== "error" || d.error !== "An update is running.") break;
      assert.ok(Date.now() < deadline, "the held update ended");
      await new Promise((r) => setTimeout(r, 500));
    }
  });
});

test("the page opened outside the program says where to open it", async () => {
  const shell = await startShell();
  open.push(() => shell.stop());
  const { browser, page, problems } = await openBrowser();
  open.push(() => browser.close());
  await page.goto(shell.origin + "/");
  await page.getByText("Open this screen in KELVA Updater.").waitFor();
  assert.equal((await page.locator("#app").innerText()).trim(), "Open this screen in KELVA Updater.");
  assert.deepEqual(problems, []);
});

after(async () => {
  for (const close of open.reverse()) await close().catch(() => undefined);
});
