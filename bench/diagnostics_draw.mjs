// Time from selecting a controller to its Diagnostics tab fully drawn, in the
// browser shell against the simulated plant, measured against the slowest of
// its three reads (settings, TLS check, runtime health). Runs inside the
// plant's PC namespace; bench/run-diagnostics brings the plant up.
//   node bench/diagnostics_draw.mjs SHELL HOST_A HOST_B [ROUNDS]
// Each round selects HOST_A and HOST_B in turn on the Diagnostics tab and
// takes one measurement per selection.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, "../tests/e2e/node_modules/playwright-core/index.mjs"));

const [shellPath, hostA, hostB, roundsArg] = process.argv.slice(2);
if (!shellPath || !hostA || !hostB) {
  console.error("usage: node bench/diagnostics_draw.mjs SHELL HOST_A HOST_B [ROUNDS]");
  process.exit(2);
}
const rounds = Number(roundsArg ?? 5);
const READS = ["GetConfigStatus", "CheckTLS", "GetHealthStatus"];

const config = mkdtempSync(path.join(tmpdir(), "kelva-bench-diag-"));
const shell = spawn(shellPath, [], { env: { ...process.env, XDG_CONFIG_HOME: config, HOME: config }, stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise((resolve) => readline.createInterface({ input: shell.stdout }).once("line", (l) => resolve(l.trim())));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
try {
  const page = await browser.newPage({ viewport: { width: 880, height: 600 } });
  // Notes when each read's answer reaches the page, from the page's own clock.
  await page.addInitScript((reads) => {
    const original = window.fetch.bind(window);
    window.__answered = {};
    window.fetch = async (input, init) => {
      const res = await original(input, init);
      try {
        const name = init && typeof init.body === "string" ? JSON.parse(init.body).name : "";
        if (reads.includes(name)) {
          const host = JSON.parse(init.body).args[0];
          const text = await res.clone().text();
          (window.__answered[host] ??= {})[name] = performance.now();
          void text;
        }
      } catch {
        // not a call
      }
      return res;
    };
  }, READS);
  await page.goto(url);
  await page.locator('.controllers[data-scan-seen="yes"][data-scanning="no"]').waitFor({ timeout: 120000 });
  await page.getByRole("tab", { name: "Diagnostics" }).click();

  // Selects a host and resolves with the page's times: the click, each read's
  // answer, and the first frame painted with the screen fully drawn.
  async function measure(host) {
    return page.evaluate(
      (host) =>
        new Promise((resolve) => {
          window.__answered[host] = {};
          const sel = `.diagnostics[data-host="${host}"][data-read="yes"]`;
          const clicked = performance.now();
          const done = () => {
            if (!document.querySelector(sel)) return false;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => resolve({ clicked, drawn: performance.now(), answered: window.__answered[host] }), 0));
            return true;
          };
          const observer = new MutationObserver(done);
          observer.observe(document.body, { subtree: true, childList: true, attributes: true });
          document.querySelector(`.device[data-host="${host}"]`).click();
        }),
      host,
    );
  }

  await measure(hostA);
  const rows = [];
  for (let r = 0; r < rounds; r++) {
    for (const host of [hostB, hostA]) {
      const m = await measure(host);
      const reads = READS.map((n) => m.answered[n]);
      if (reads.some((t) => typeof t !== "number")) throw new Error("a read's answer was not seen: " + JSON.stringify(m));
      const slowest = Math.max(...reads);
      rows.push({ host, total: m.drawn - m.clicked, reads: slowest - m.clicked, after: m.drawn - slowest });
      console.log(
        `${host.padEnd(14)} slowest read ${(slowest - m.clicked).toFixed(0).padStart(6)} ms  drawn ${(m.drawn - m.clicked).toFixed(0).padStart(6)} ms  after the slowest read ${(m.drawn - slowest).toFixed(1).padStart(6)} ms`,
      );
    }
  }
  console.log(
    `median of ${rows.length}: slowest read ${median(rows.map((x) => x.reads)).toFixed(0)} ms, drawn ${median(rows.map((x) => x.total)).toFixed(0)} ms, ` +
      `drawn after the slowest read ${median(rows.map((x) => x.after)).toFixed(1)} ms (bound 1500 ms)`,
  );
} finally {
  await browser.close();
  shell.kill("SIGTERM");
  rmSync(config, { recursive: true, force: true });
}
