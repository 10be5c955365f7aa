// @vitest-environment happy-dom
import { render } from "lit-html";
import { describe, expect, it } from "vitest";
import { startRun, RUNTIME_STEPS, applyJobEvent } from "../src/jobs";
import { initialState, upsert } from "../src/state";
import type { HealthStatus } from "../src/types";
import { renderPage, type Actions, type PageState } from "../src/view";
import { HEALTHY } from "./fixtures";

const actions = new Proxy({}, { get: () => () => undefined }) as Actions;
const HOSTILE = '<img src=x onerror="window.hit=1">';
const HOST = "10.213.1.11";

function page(tab: "update" | "config" | "runtime"): PageState {
  const s: PageState = { ...initialState(), bridgeMissing: false, dialog: null, shellNotice: "", scanSeen: true, packageVersion: "14.33" };
  upsert(s, { host: HOST, status: "kelva", version: "14.33" });
  s.tab = tab;
  s.runtimePackage = { enabled: true, available: true, version: "15.0.1", sha256: "cd".repeat(32), source: "a1b2c3d" };
  return s;
}

function draw(s: PageState): HTMLElement {
  const root = document.createElement("div");
  render(renderPage(s, actions), root);
  return root;
}

const text = (root: HTMLElement, sel: string) => root.querySelector(sel)?.textContent?.replace(/\s+/g, " ").trim() ?? null;

describe("Diagnostics drawing", () => {
  it("shows a controller's text as text everywhere it lands", () => {
    const s = page("config");
    const health: HealthStatus = {
      ...HEALTHY,
      program: { path: HOSTILE, version: HOSTILE },
      databases: [{ name: HOSTILE, path: HOSTILE, size: -1 }],
    };
    s.config = {
      ...s.config,
      host: HOST,
      status: { model: HOSTILE, certificate: { subject: HOSTILE, factory: false }, ssh: {} },
      report: { protocols: [{ name: HOSTILE, accepted: true, suite: HOSTILE }], weak: null },
      health,
      findings: [{ id: "x", category: "security", severity: "high", title: HOSTILE, advice: HOSTILE, fixBlocked: HOSTILE }],
      actions: [{ id: "tls-strong", label: HOSTILE, available: false, reason: HOSTILE }],
      error: HOSTILE,
      notice: HOSTILE,
    };
    const root = draw(s);
    expect(root.querySelector("img")).toBeNull();
    expect(text(root, ".finding-title")).toBe(HOSTILE);
    expect(text(root, ".blocked")).toBe("Not available here: " + HOSTILE);
    expect(text(root, ".error-box")).toBe(HOSTILE);
    expect(text(root, '[data-rows="tls"] .row-value')).toBe(HOSTILE);
    expect(text(root, '[data-tiles="settings"] [data-tile="Controller"] .mini-tile-value')).toBe(HOSTILE);
    expect(text(root, '[data-tiles="health"] [data-tile="Program file"] .mini-tile-value')).toBe(HOSTILE + " · PLC_VER " + HOSTILE);
    expect(text(root, ".change-line")).toBe(HOSTILE);
    expect(text(root, ".notice")).toBe(HOSTILE);
  });

  it("reads the sections in order and says when there is nothing to report", () => {
    const s = page("config");
    s.config = { ...s.config, host: HOST, status: { webMode: "https", ssh: {} }, report: { error: "No HTTPS answer on port 443." }, health: HEALTHY };
    const root = draw(s);
    expect([...root.querySelectorAll(".diagnostics h4")].map((h) => h.textContent)).toEqual([
      "Findings",
      "Control runtime",
      "Databases",
      "Seen from this PC · port 443",
      "Controller settings",
    ]);
    expect(text(root, ".findings .quiet")).toBe("Nothing to report.");
    expect(text(root, ".tls .read-error")).toBe("No HTTPS answer on port 443.");
    expect(root.querySelector(".report-row")).not.toBeNull();
  });

  it("while reading shows the sentence and a disabled Reading… button, and no report buttons", () => {
    const s = page("config");
    s.config = { ...s.config, host: HOST, loading: true };
    const root = draw(s);
    expect(text(root, ".loading")).toMatch(/^Reading the control runtime, the databases and the settings/);
    const refresh = [...root.querySelectorAll(".screen-head button")][0] as HTMLButtonElement;
    expect([refresh.textContent!.trim(), refresh.disabled]).toEqual(["Reading…", true]);
    expect(root.querySelector(".report-row")).toBeNull();
    expect(root.querySelector(".findings")).toBeNull();
  });

  it("the copy box is offered for the TLS changes only, with the action's label on the button", () => {
    const s = page("config");
    s.config = { ...s.config, host: HOST, actions: [{ id: "tls-strong", label: "Switch to Strong", available: true }] };
    s.confirm = { open: true, action: "tls-strong", pcCopy: false };
    let root = draw(s);
    expect(text(root, ".confirm h3")).toBe("Switch the web server to Strong");
    expect([...root.querySelectorAll(".dialog-row dt")].map((d) => d.textContent)).toEqual(["What changes", "Pause", "Backup", "Undo"]);
    expect(text(root, ".caution strong")).toBe("Worth knowing");
    expect(text(root, "label.check")).toBe("Also save a copy of the backup on this PC (a zip, without any key)");
    expect([...root.querySelectorAll(".confirm .dialog-buttons button")].map((b) => b.textContent!.trim())).toEqual(["Cancel", "Switch to Strong"]);
    s.confirm = { open: true, action: "clock-sync", pcCopy: false };
    root = draw(s);
    expect(root.querySelector("label.check")).toBeNull();
    expect([...root.querySelectorAll(".dialog-row dt")].map((d) => d.textContent)).toEqual(["What changes", "Pause", "Undo"]);
    expect(text(root, ".confirm .dialog-buttons .primary")).toBe("clock-sync");
  });

  it("a finished job shows its outcome word, message, steps and the way back", () => {
    const s = page("config");
    s.configRun = startRun(HOST, "clock-sync", [
      ["preflight", "Read the controller clock"],
      ["apply", "Set it from this PC"],
      ["check", "Read it back"],
    ]);
    applyJobEvent(s.configRun, { step: "check", state: "error", message: HOSTILE, outcome: "changed", outcomeMessage: HOSTILE, detail: HOSTILE }, "Switch back", 1);
    const root = draw(s);
    expect(root.querySelector("img")).toBeNull();
    expect(text(root, ".run-title")).toBe("Set the controller clock from this PC");
    expect(text(root, ".outcome-word")).toBe("Changed, but check it");
    expect(text(root, ".outcome-message")).toBe(HOSTILE);
    expect(root.querySelector(".banner.outcome")!.classList.contains("amber")).toBe(true);
    expect(text(root, '[data-step="check"] .step-message')).toBe(HOSTILE);
    expect(text(root, ".details pre")).toBe(HOSTILE);
    expect(text(root, ".job-run > button")).toBe("Back to diagnostics");
  });
});

describe("Runtime drawing", () => {
  it("keeps the install button disabled until a health record is read", () => {
    const s = page("runtime");
    s.runtimeHealth = { host: HOST, loading: true, status: null, error: "", load: 1 };
    let root = draw(s);
    const button = () => root.querySelector(".runtime button.wide") as HTMLButtonElement;
    expect([button().textContent!.trim(), button().disabled]).toEqual(["Install 15.0.1…", true]);
    expect(root.querySelector(".runtime .pill")).toBeNull();
    s.runtimeHealth = { host: HOST, loading: false, status: HEALTHY, error: "", load: 1 };
    root = draw(s);
    expect([button().textContent!.trim(), button().disabled, button().classList.contains("secondary")]).toEqual(["Reinstall 15.0.1…", false, true]);
    expect(text(root, ".runtime .pill")).toBe("Already current");
    expect(text(root, '[data-tile="controller-runtime"]')).toBe("15.0.1");
    expect(text(root, '[data-tile="carried-runtime"]')).toBe("15.0.1");
  });

  it("enables Install in the dialog only while the box is ticked", () => {
    const s = page("runtime");
    s.runtimeHealth = { host: HOST, loading: false, status: HEALTHY, error: "", load: 1 };
    s.runtimeConfirm = { open: true, present: false, reinstall: false };
    let root = draw(s);
    const confirm = () => root.querySelector(".confirm .dialog-buttons .primary") as HTMLButtonElement;
    expect(text(root, ".confirm h3")).toBe("Install runtime 15.0.1");
    expect(text(root, "label.check")).toBe("Someone is at the controller and watching the outputs");
    expect([confirm().textContent!.trim(), confirm().disabled]).toEqual(["Install", true]);
    s.runtimeConfirm.present = true;
    root = draw(s);
    expect(confirm().disabled).toBe(false);
  });

  it("has no Runtime tab unless the build enables it", () => {
    const s = page("update");
    expect([...draw(s).querySelectorAll(".tab")].map((t) => t.textContent!.trim())).toEqual(["UI update", "Diagnostics", "Runtime"]);
    s.runtimePackage = { enabled: false, available: true };
    expect([...draw(s).querySelectorAll(".tab")].map((t) => t.textContent!.trim())).toEqual(["UI update", "Diagnostics"]);
  });

  it("shows the run view with the restore step and no outcome word", () => {
    const s = page("runtime");
    s.runtimeRun = startRun(HOST, "runtime", RUNTIME_STEPS);
    applyJobEvent(s.runtimeRun, { step: "check", state: "running", message: "Watching 15.0.1 for 120 s" }, "", Date.now());
    expect(draw(s).querySelector('[data-step="check"] [role=progressbar]')).not.toBeNull();
    applyJobEvent(s.runtimeRun, { step: "restore", state: "ok", outcome: "restored", outcomeMessage: "Put back." }, "Put the previous runtime back", 1);
    const root = draw(s);
    // The step the job left running no longer pulses or counts down.
    expect(root.querySelector('[data-step="check"]')!.className).toContain("halted");
    expect(root.querySelector('[data-step="check"] [role=progressbar]')).toBeNull();
    expect(text(root, ".run-title")).toBe("Install runtime 15.0.1");
    expect(root.querySelector(".outcome-word")).toBeNull();
    expect(text(root, '[data-step="restore"] .step-label')).toBe("Put the previous runtime back");
    expect(text(root, ".job-run > button")).toBe("Back to the runtime");
  });
});

describe("self-update strip drawing", () => {
  it("disables its action while a job runs, with the reason as tooltip", () => {
    const s = page("update");
    s.release = { state: "available", current: "14.33", latest: "14.34", percent: 0 };
    s.running = true;
    const root = draw(s);
    const b = root.querySelector(".strip .strip-actions button") as HTMLButtonElement;
    expect([b.textContent!.trim(), b.disabled, b.title]).toEqual(["Update", true, "A controller job is running."]);
    expect(text(root, ".strip-text")).toBe("KELVA Updater 14.34 is available. This copy is 14.33.");
  });

  it("draws the download's progress and cannot be hidden meanwhile", () => {
    const s = page("update");
    s.release = { state: "downloading", latest: "14.34", percent: 42 };
    const root = draw(s);
    expect(root.querySelector(".strip [role=progressbar]")!.getAttribute("aria-valuenow")).toBe("42");
    expect((root.querySelector('.strip button[aria-label="Hide this message"]') as HTMLButtonElement).disabled).toBe(true);
    s.releaseDismissed = true;
    s.release = { state: "failed", message: "x", percent: 0 };
    expect(draw(s).querySelector(".strip")).toBeNull();
  });
});
