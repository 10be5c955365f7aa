// Helpers of the browser tests. They run inside the simulated PC's network
// namespace (tests/e2e/run puts them there): the browser shell, Chromium and
// the simulated controllers all meet on the plant network, and nothing leaves
// the namespaces the plant made.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.KELVA_BUILD_DIR ?? path.join(ROOT, "build/main");
export const WEB_SHELL = process.env.KELVA_UPDATER_WEB ?? path.join(BUILD, "app/web/kelva-updater-web");
export const SCREENSHOTS = path.join(ROOT, "build/screenshots");
const SIM = path.join(ROOT, "sim/kelva-sim");

// Chromium from Debian, never a downloaded one, with the flags known to work
// headless on these machines. Playwright adds --headless and a fresh
// --user-data-dir of its own for every launch.
const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Runs sim/kelva-sim with the given arguments and returns its output.
export function sim(...args) {
  return execFileSync(SIM, args, { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] }).trim();
}

// One controller of the plant as `kelva-sim status` lists it.
export function plant() {
  const rows = sim("status")
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => {
      const [name, address, state, ...variants] = l.trim().split(/\s+/);
      return { name, address, state, variants: variants.join(" ") };
    });
  return rows;
}

// The demo plant's controller that runs the runtime, signs in without a
// password and whose clock is behind, with its variants as `v`.
export function runtimeController() {
  const c = plant()
    .map((x) => ({
      ...x,
      v: Object.fromEntries(
        x.variants
          .split(/\s+/)
          .filter((kv) => kv.includes("="))
          .map((kv) => kv.split("=")),
      ),
    }))
    .find((x) => x.v.runtime === "cropctlbasic" && x.v.password === "empty" && Number(x.v.clock) < -300);
  if (!c) throw new Error("the demo plant has no controller with the runtime, no password and a clock behind");
  return c;
}

// Starts the browser shell with a configuration folder of its own (so its
// pinned host keys start empty unless `configDir` is given) and returns its
// address and a way to call the App directly, as a second client would.
// `program` and `args` start another program that ends up running the shell
// (a copy of it, or a wrapper that execs one); `env` adds variables.
export async function startShell({ configDir, program = WEB_SHELL, args = [], env = {} } = {}) {
  const own = configDir === undefined;
  const dir = configDir ?? mkdtempSync(path.join(tmpdir(), "kelva-e2e-config-"));
  const proc = spawn(program, args, {
    env: { ...process.env, XDG_CONFIG_HOME: dir, HOME: dir, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (c) => (stderr += c));
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the browser shell printed no address:\n" + stderr)), 15000);
    proc.once("exit", (code) => reject(new Error(`the browser shell ended (${code}):\n${stderr}`)));
    readline.createInterface({ input: proc.stdout }).once("line", (l) => {
      clearTimeout(timer);
      resolve(l.trim());
    });
  });
  const url = new URL(line);
  const token = new URLSearchParams(url.hash.slice(1)).get("token");
  if (!/^[0-9a-f]{64}$/.test(token ?? "")) throw new Error("no token in the shell's address: " + line);
  const origin = url.origin;
  return {
    url: line,
    origin,
    token,
    configDir: dir,
    proc,
    async call(name, ...args) {
      const res = await fetch(origin + "/api/call", {
        method: "POST",
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: JSON.stringify({ name, args }),
      });
      const body = await res.json();
      if ("error" in body) throw new Error(body.error);
      return body.result;
    },
    async stop() {
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
        if (proc.exitCode === null) proc.kill("SIGKILL");
      }
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Reads the shell's event stream as the page does. `next(test)` waits for
// the next event (after those already taken) for which test(channel,
// payload) holds, and returns it; events it passes over are kept in `seen`.
export async function openEvents(shell) {
  const abort = new AbortController();
  const res = await fetch(shell.origin + "/api/events", {
    headers: { Authorization: "Bearer " + shell.token },
    signal: abort.signal,
  });
  if (res.status !== 200) throw new Error("the event stream answered " + res.status);
  const seen = [];
  let cursor = 0;
  let wake = () => {};
  (async () => {
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let channel = "";
        let data = "";
        for (const l of block.split("\n")) {
          if (l.startsWith("event:")) channel = l.slice(6).trim();
          else if (l.startsWith("data:")) data += l.slice(5).trim();
        }
        if (channel) {
          seen.push({ channel, payload: JSON.parse(data) });
          wake();
        }
      }
    }
  })().catch(() => undefined);
  return {
    seen,
    async next(test, timeout = 60000) {
      const deadline = Date.now() + timeout;
      for (;;) {
        while (cursor < seen.length) {
          const e = seen[cursor++];
          if (test(e.channel, e.payload)) return e;
        }
        const left = deadline - Date.now();
        if (left <= 0) throw new Error("no such event; saw " + JSON.stringify(seen.map((e) => [e.channel, e.payload])));
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          wake = () => {
            clearTimeout(timer);
            resolve();
          };
        });
      }
    },
    close() {
      abort.abort();
    },
  };
}

export async function openBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  const page = await browser.newPage({ viewport: { width: 880, height: 600 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  return { browser, page, problems };
}

// Opens the page of a running shell and waits until discovery has finished.
export async function openApp(shell, { waitForScan = true } = {}) {
  const b = await openBrowser();
  await b.page.goto(shell.url);
  await b.page.locator(".top-version", { hasText: /This copy installs \S+$/ }).waitFor();
  if (waitForScan) await scanFinished(b.page);
  return b;
}

// Waits until a discovery status has arrived and the scan has ended.
export async function scanFinished(page, timeout = 120000) {
  await page.locator('.controllers[data-scan-seen="yes"][data-scanning="no"]').waitFor({ timeout });
}

export function row(page, host) {
  return page.locator(`.device[data-host="${host}"]`);
}

export async function rows(page) {
  return page.locator(".device").evaluateAll((els) =>
    els.map((e) => ({
      host: e.getAttribute("data-host"),
      status: e.querySelector(".device-status")?.textContent ?? "",
      selected: e.classList.contains("selected"),
    })),
  );
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name) });
}

// Gives a controller new SSH host keys, as a firmware update would, and lets
// its running sshd (found by PID inside the controller) load them.
export function changeHostKey(name) {
  sim(
    "exec",
    name,
    "--",
    "sh",
    "-c",
    'set -e; for t in ed25519 ecdsa rsa; do f=/etc/ssh/ssh_host_${t}_key; [ -f "$f" ] || continue; rm -f "$f" "$f.pub"; ' +
      'ssh-keygen -q -t "$t" -N "" -f "$f"; done; kill -HUP "$(pgrep -o -x sshd)"; sleep 0.5',
  );
}

// Makes the controller's `df` wait until `releaseDf` is called, so a web
// update started now holds the job slot at its free-space check.
export function holdDf(name) {
  sim(
    "exec",
    name,
    "--",
    "sh",
    "-c",
    "set -e; touch /tmp/e2e-hold-df; real=$(command -v df); [ -e \"$real.e2e\" ] || mv \"$real\" \"$real.e2e\"; " +
      "printf '#!/bin/sh\\nwhile [ -e /tmp/e2e-hold-df ]; do sleep 0.2; done\\nexec %s.e2e \"$@\"\\n' \"$real\" >\"$real\"; chmod 755 \"$real\"",
  );
}

export function releaseDf(name) {
  sim("exec", name, "--", "rm", "-f", "/tmp/e2e-hold-df");
}
