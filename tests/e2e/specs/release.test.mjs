// The updater keeping itself current, through the browser shell's bridge in
// the simulated PC: the release check against pages the test publishes on
// the plant's release host (signed with the build's test key by the openssl
// command, independent of the program's own verifier), and the self-update
// of copies of the browser shell in folders of the test's own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { BUILD, WEB_SHELL, openApp, openEvents, screenshot, sim, startShell } from "../lib/harness.mjs";

const KIT = process.env.KELVA_RELEASE_TEST_KIT ?? path.join(BUILD, "release-test");
const WEB_SHELL_DEV = process.env.KELVA_UPDATER_WEB_DEV ?? path.join(path.dirname(WEB_SHELL), "kelva-updater-web-dev");
const RESTARTING = "Restarting KELVA Updater 14.34\u2026";

let host; // { address, docroot }
const cleanups = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
});

before(() => {
  const [name, address, docroot] = sim("releases").split("\n")[0].trim().split(/\s+/);
  assert.ok(name && address && docroot, "the plant has a release host");
  host = { address, docroot };
});

// Publishes a file on the release host; returns its address.
function publish(rel, content) {
  const file = path.join(host.docroot, rel);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, content);
  return `https://${host.address}/${rel}`;
}

function sha256(data) {
  return createHash("sha256").update(data).digest("hex");
}

// Ed25519 signs in one go, so openssl reads the message from a file.
function sign(bytes) {
  const dir = mkdtempSync(path.join(tmpdir(), "kelva-e2e-sign-"));
  try {
    writeFileSync(path.join(dir, "manifest"), bytes);
    return execFileSync("openssl", [
      "pkeyutl", "-sign", "-rawin", "-inkey", path.join(KIT, "signing-key.pem"), "-in", path.join(dir, "manifest"),
    ]).toString("base64");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Base64 broken over indented lines, as a page's source may carry it.
function wrapped(b64) {
  return b64.replace(/.{1,60}/g, (l) => "\n          " + l) + "\n        ";
}

// A downloads page with the element; `manifest` as bytes, the signature of
// `signed` (default: the manifest itself).
function page(manifest, { signed = manifest, signature = true, before = "" } = {}) {
  const sig = signature ? ` data-signature="${wrapped(sign(signed))}"` : "";
  return (
    `<!doctype html><html><body>${before}\n<h1>Downloads</h1>\n` +
    `<span class="latest" id="kelva-updater-latest"\n        data-manifest="${wrapped(Buffer.from(manifest).toString("base64"))}"${sig}>KELVA Updater</span>\n` +
    `</body></html>\n`
  );
}

function manifestOf(version, linux) {
  return Buffer.from(JSON.stringify({ version, published: "2025-03-01", linux }));
}

// A program file published as a release asset.
function asset(rel, bytes, { size = bytes.length, filename = path.basename(rel), via = "" } = {}) {
  publish(rel, bytes);
  return { url: `https://${host.address}/${via}${rel}`, filename, size, sha256: sha256(bytes) };
}

// Polls the App until its release state is not "checking".
async function settled(shell, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const s = await shell.call("GetReleaseStatus");
    if (s.state !== "checking") return s;
    if (Date.now() > deadline) throw new Error("the release check did not end");
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function until(what, fn, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function shellWith(options) {
  const shell = await startShell(options);
  cleanups.push(() => shell.stop());
  return shell;
}

// The shell installed in `dir` as KELVA-Updater-14.33, started with that
// folder read-only in a mount namespace of its own (root could write to a
// folder that only lacks the permission bits).
function readOnlyShell(dir, downloadsPage, temp) {
  return shellWith({
    program: "unshare",
    args: ["--mount", "--propagation", "private", "sh", "-c",
      'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$0/KELVA-Updater-14.33"', dir],
    env: { KELVA_UPDATER_DOWNLOADS_PAGE: downloadsPage, TMPDIR: temp },
  });
}

function tempDir(prefix) {
  const d = mkdtempSync(path.join(tmpdir(), prefix));
  cleanups.push(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

// A copy of the browser shell at `file`, to be replaced by the self-update.
function install(file) {
  mkdirSync(path.dirname(file), { recursive: true });
  copyFileSync(WEB_SHELL, file);
  execFileSync("chmod", ["0755", file]);
  return file;
}

// The processes whose program file is `file` (after the self-update: the new one).
function runningFrom(file) {
  const pids = [];
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === file) pids.push(Number(pid));
    } catch {
      // ended or not ours to read
    }
  }
  return pids;
}

function ended(proc) {
  return proc.exitCode !== null || proc.signalCode !== null
    ? Promise.resolve()
    : new Promise((r) => proc.once("exit", r));
}

const isRelease = (state) => (channel, p) => channel === "release:status" && p.state === state;

describe("release check against the plant's release host", () => {
  test("what the downloads page carries decides the state", async () => {
    const url = publish("t/downloads", "<html>nothing yet</html>");
    const shell = await shellWith({ env: { KELVA_UPDATER_DOWNLOADS_PAGE: url } });
    assert.equal((await settled(shell)).state, "unknown");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());

    const newer = manifestOf("14.34", { url: "https://x/y", filename: "y", size: 1, sha256: "0".repeat(64) });
    const changed = Buffer.from(newer);
    changed[changed.indexOf("14.34") + 4] = "5".charCodeAt(0);
    const cases = [
      { name: "a signed manifest for a newer version", page: page(newer), state: "available", latest: "14.34" },
      { name: "one byte of the manifest changed", page: page(changed, { signed: newer }), state: "offline" },
      { name: "no signature attribute", page: page(newer, { signature: false }), state: "unknown" },
      { name: "the element beyond 2 MiB", page: page(newer, { before: " ".repeat(2 * 1024 * 1024) }), state: "unknown" },
      { name: "the same version", page: page(manifestOf("14.33", {})), state: "current", latest: "14.33" },
    ];
    for (const c of cases) {
      publish("t/downloads", c.page);
      assert.equal(await shell.call("CheckForRelease"), null);
      await events.next(isRelease("checking"));
      const e = await events.next((ch, p) => ch === "release:status" && p.state !== "checking");
      assert.equal(e.payload.state, c.state, c.name);
      assert.equal(e.payload.current, "14.33", c.name);
      assert.equal(e.payload.latest, c.latest, c.name);
      assert.equal("checked" in e.payload, c.state !== "unknown", c.name);
      assert.deepEqual(await shell.call("GetReleaseStatus"), e.payload, c.name);
    }
  });

  test("a development build finds no release newer", async () => {
    const url = publish("dev/downloads", page(manifestOf("99.0", {})));
    const shell = await shellWith({ program: WEB_SHELL_DEV, env: { KELVA_UPDATER_DOWNLOADS_PAGE: url } });
    const s = await settled(shell);
    assert.equal(s.state, "current");
    assert.equal(s.latest, "99.0");
    assert.equal(await shell.call("StartSelfUpdate"), "This copy is already up to date.");
  });
});

describe("self-update from the plant's release host", () => {
  let program; // the bytes every release asset carries: this build's browser shell
  before(() => {
    program = readFileSync(WEB_SHELL);
  });

  test("in a writable folder the new program takes over and removes the old one", async () => {
    const dir = tempDir("kelva-e2e-self-");
    const running = install(path.join(dir, "KELVA-Updater-14.33"));
    const a = asset("a/KELVA-Updater-14.34", program, { via: "moved/" });  // through a redirect
    const url = publish("a/downloads", page(manifestOf("14.34", a)));
    const shell = await shellWith({ program: running, env: { KELVA_UPDATER_DOWNLOADS_PAGE: url } });
    assert.equal((await settled(shell)).state, "available");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());

    assert.equal(await shell.call("StartSelfUpdate"), "");
    await events.next(isRelease("downloading"));
    const done = await events.next((ch, p) => ch === "release:status" && ["downloaded", "failed"].includes(p.state));
    assert.equal(done.payload.state, "downloaded", JSON.stringify(done.payload));
    assert.equal(done.payload.message, RESTARTING);
    assert.equal(done.payload.percent, 100);
    await ended(shell.proc);

    const fresh = path.join(dir, "KELVA-Updater-14.34");
    assert.equal(sha256(readFileSync(fresh)), a.sha256);
    const pid = await until("the new program to run", () => runningFrom(fresh)[0]);
    cleanups.push(() => {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
    });
    // Its clean-up removes the old program and the marker.
    await until("the old program and the marker to go", () =>
      !existsSync(running + ".old") && !existsSync(path.join(dir, ".kelva-updater-cleanup")),
    );
    assert.deepEqual(readdirSync(dir).sort(), ["KELVA-Updater-14.34"]);
  });

  test("a download one byte longer than announced fails and leaves nothing; the clean-up keeps what is not its own", async () => {
    const dir = tempDir("kelva-e2e-long-");
    const outside = tempDir("kelva-e2e-outside-");
    writeFileSync(path.join(outside, "precious"), "keep me");
    // What an earlier self-update left, and what the marker must not reach.
    writeFileSync(path.join(dir, ".kelva-updater-cleanup"), outside);
    writeFileSync(path.join(dir, "KELVA-Updater-9.old"), "an old program");
    mkdirSync(path.join(dir, "KELVA-Updater-8.old"));
    const running = install(path.join(dir, "KELVA-Updater-14.33"));

    const bytes = program.subarray(0, 4 * 1024 * 1024);
    const a = asset("b/KELVA-Updater-14.34", bytes, { size: bytes.length - 1 });
    const url = publish("b/downloads", page(manifestOf("14.34", a)));
    const shell = await shellWith({ program: running, env: { KELVA_UPDATER_DOWNLOADS_PAGE: url } });
    await until("the clean-up", () => !existsSync(path.join(dir, ".kelva-updater-cleanup")));
    assert.equal(readFileSync(path.join(outside, "precious"), "utf8"), "keep me");
    assert.equal((await settled(shell)).state, "available");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());

    assert.equal(await shell.call("StartSelfUpdate"), "");
    const done = await events.next((ch, p) => ch === "release:status" && ["downloaded", "failed"].includes(p.state));
    assert.equal(done.payload.state, "failed");
    assert.equal(done.payload.message, `the download is ${bytes.length} bytes but the release says ${bytes.length - 1}`);
    assert.deepEqual(readdirSync(dir).sort(), ["KELVA-Updater-14.33", "KELVA-Updater-8.old"]);
    assert.ok(runningFrom(running).includes(shell.proc.pid), "the program runs on");
  });

  test("from a read-only folder the download stays in the temporary folder and is revealed", async () => {
    const dir = tempDir("kelva-e2e-ro-");
    const temp = tempDir("kelva-e2e-tmp-");
    const running = install(path.join(dir, "KELVA-Updater-14.33"));
    const a = asset("c/KELVA-Updater-14.34", program);
    const url = publish("c/downloads", page(manifestOf("14.34", a)));
    const shell = await readOnlyShell(dir, url, temp);
    assert.equal((await settled(shell)).state, "available");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());

    assert.equal(await shell.call("StartSelfUpdate"), "");
    const done = await events.next((ch, p) => ch === "release:status" && ["downloaded", "failed"].includes(p.state));
    const stored = path.join(temp, "KELVA-Updater-14.34");
    assert.deepEqual(done.payload, {
      state: "downloaded",
      current: "14.33",
      latest: "14.34",
      percent: 100,
      message:
        `The new version was downloaded to ${temp}, but this copy of KELVA Updater sits somewhere it cannot ` +
        "replace itself. Close KELVA Updater and put the downloaded file in its place.",
      download: stored,
    });
    assert.equal(sha256(readFileSync(stored)), a.sha256);
    assert.equal(statSync(stored).mode & 0o777, 0o755);
    assert.deepEqual(readdirSync(temp), ["KELVA-Updater-14.34"]);
    assert.deepEqual(readdirSync(dir), ["KELVA-Updater-14.33"]);

    assert.equal(await shell.call("RevealDownload"), null);
    const shown = await events.next((ch) => ch === "shell:reveal");
    assert.deepEqual(shown.payload, { path: stored });
    // The program keeps running; the slot is free again.
    assert.equal(shell.proc.exitCode, null);
  });

  test("the strip in the page offers the newer release, downloads it and shows the file", async () => {
    const dir = tempDir("kelva-e2e-strip-");
    const temp = tempDir("kelva-e2e-strip-tmp-");
    const running = install(path.join(dir, "KELVA-Updater-14.33"));
    const a = asset("s/KELVA-Updater-14.34", program);
    const url = publish("s/downloads", page(manifestOf("14.34", a)));
    // Read-only, so the page stays open after the download.
    const shell = await readOnlyShell(dir, url, temp);
    assert.equal((await settled(shell)).state, "available");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());
    const b = await openApp(shell);
    cleanups.push(() => b.browser.close());
    const { page: p } = b;

    const strip = p.locator(".strip");
    await p.locator('.strip[data-state="available"]').waitFor();
    assert.equal(
      (await strip.locator(".strip-text").textContent()).trim(),
      "KELVA Updater 14.34 is available. This copy is 14.33.",
    );
    await screenshot(p, "strip-available.png");

    await strip.getByRole("button", { name: "Update", exact: true }).click();
    await p.locator('.strip[data-state="downloaded"]').waitFor({ timeout: 60000 });
    const stored = path.join(temp, "KELVA-Updater-14.34");
    assert.match((await strip.locator(".strip-text").textContent()).trim(), new RegExp(`^The new version was downloaded to ${temp}, `));
    assert.equal(sha256(readFileSync(stored)), a.sha256);
    await screenshot(p, "strip-downloaded.png");

    await strip.getByRole("button", { name: "Show the file" }).click();
    const shown = await events.next((ch) => ch === "shell:reveal");
    assert.deepEqual(shown.payload, { path: stored });
    assert.deepEqual(b.problems, []);
  });

  test("a manifest version that is no file name writes nothing outside the folder", async () => {
    const top = tempDir("kelva-e2e-path-");
    const dir = path.join(top, "a", "b");
    const running = install(path.join(dir, "KELVA-Updater-14.33"));
    const a = asset("d/x", program, { filename: "../../x" });
    const url = publish("d/downloads", page(manifestOf("15.0/../../x", a)));
    const shell = await shellWith({ program: running, env: { KELVA_UPDATER_DOWNLOADS_PAGE: url } });
    const s = await settled(shell);
    assert.equal(s.state, "available");
    const events = await openEvents(shell);
    cleanups.push(() => events.close());

    assert.equal(await shell.call("StartSelfUpdate"), "");
    const done = await events.next((ch, p) => ch === "release:status" && ["downloaded", "failed"].includes(p.state));
    assert.equal(done.payload.state, "downloaded", JSON.stringify(done.payload));
    await ended(shell.proc);
    // The new program took over the running program's own name.
    const pid = await until("the new program to run", () => runningFrom(running).find((p) => p !== shell.proc.pid));
    cleanups.push(() => {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
    });
    await until("the old program to go", () => !existsSync(running + ".old"));
    assert.deepEqual(readdirSync(top), ["a"]);
    assert.deepEqual(readdirSync(path.join(top, "a")), ["b"]);
    assert.deepEqual(readdirSync(dir).sort(), ["KELVA-Updater-14.33"]);
    assert.equal(sha256(readFileSync(running)), a.sha256);
  });
});

after(() => {
  // The pages and assets of these tests on the release host.
  for (const d of ["t", "dev", "a", "b", "c", "d"]) rmSync(path.join(host?.docroot ?? "/nonexistent", d), { recursive: true, force: true });
});
