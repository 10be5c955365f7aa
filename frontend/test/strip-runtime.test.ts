import { describe, expect, it } from "vitest";
import { actionText, applyJobEvent, RUNTIME_STEPS, startRun, stepTimer } from "../src/jobs";
import { applyReleaseEvent, stripButton, stripCanHide, stripShown, stripText, stripTone } from "../src/release";
import { carriedTile, controllerTile, emptyRuntimeHealth, installButton, runtimePill } from "../src/runtime";
import type { HealthStatus, ReleaseStatus, RuntimePackage } from "../src/types";

describe("self-update strip", () => {
  const base = { current: "14.33", latest: "14.34", percent: 0 };
  it.each<[ReleaseStatus, boolean, string, string, string | null]>([
    [{ ...base, state: "unknown" }, false, "", "brand", null],
    [{ ...base, state: "checking" }, false, "", "brand", null],
    [{ ...base, state: "current" }, false, "", "brand", null],
    [{ ...base, state: "available" }, true, "KELVA Updater 14.34 is available. This copy is 14.33.", "brand", "Update"],
    [{ ...base, state: "available", current: "" }, true, "KELVA Updater 14.34 is available. This copy is ….", "brand", "Update"],
    [{ ...base, state: "downloading", percent: 42 }, true, "Downloading KELVA Updater 14.34… 42%", "brand", null],
    [{ state: "downloading", latest: "14.34" }, true, "Downloading KELVA Updater 14.34… 0%", "brand", null],
    [{ ...base, state: "downloaded" }, true, "KELVA Updater 14.34 is ready.", "brand", null],
    [
      { ...base, state: "downloaded", message: "The new version was downloaded to /tmp.", download: "/tmp/KELVA-Updater-14.34.exe" },
      true,
      "The new version was downloaded to /tmp.",
      "brand",
      "Show the file",
    ],
    [{ ...base, state: "failed" }, true, "The update could not be downloaded.", "red", "Try again"],
    [{ ...base, state: "failed", message: "the download answered 404 Not Found" }, true, "the download answered 404 Not Found", "red", "Try again"],
    [
      { ...base, state: "offline" },
      true,
      "No internet connection, so new versions cannot be checked for. Controller updates work as usual.",
      "grey",
      "Check again",
    ],
  ])("%j", (r, shown, text, tone, button) => {
    expect(stripShown(r, false)).toBe(shown);
    expect(stripShown(r, true)).toBe(false);
    if (!shown) return;
    expect([stripText(r), stripTone(r), stripButton(r, false)?.label ?? null]).toEqual([text, tone, button]);
  });

  it("disables its button while a controller job runs, and while downloading cannot be hidden", () => {
    const b = stripButton({ state: "available", latest: "14.34" }, true)!;
    expect([b.enabled, b.title]).toEqual([false, "A controller job is running."]);
    expect(stripButton({ state: "failed" }, false)).toMatchObject({ enabled: true, title: "" });
    expect(stripCanHide({ state: "downloading" })).toBe(false);
    expect(stripCanHide({ state: "failed" })).toBe(true);
  });

  it("comes back on any change of state except to offline", () => {
    const s = { release: { state: "available", latest: "14.34" } as ReleaseStatus, releaseDismissed: true };
    applyReleaseEvent(s, { state: "available", latest: "14.34", percent: 0 });
    expect(s.releaseDismissed).toBe(true);
    applyReleaseEvent(s, { state: "offline" });
    expect([s.release.state, s.releaseDismissed]).toEqual(["offline", true]);
    applyReleaseEvent(s, { state: "checking" });
    expect(s.releaseDismissed).toBe(false);
    s.releaseDismissed = true;
    applyReleaseEvent(s, null);
    applyReleaseEvent(s, { percent: 3 } as never);
    expect([s.release.state, s.releaseDismissed]).toEqual(["checking", true]);
    applyReleaseEvent(s, { state: "downloading", percent: 0 });
    expect(s.releaseDismissed).toBe(false);
  });
});

describe("runtime screen", () => {
  const pkg: RuntimePackage = { enabled: true, available: true, version: "15.0.1", sha256: "0123456789abcdef".repeat(4), source: "a1b2c3d" };
  const health = (version?: string): HealthStatus => ({
    process: { state: "running", pid: 300 },
    program: { path: "/usr/bin/cropctlbasic", version },
  });
  const view = (status: HealthStatus | null, extra: Partial<{ loading: boolean; running: boolean; host: string }> = {}) => ({
    runtimePackage: pkg,
    runtimeHealth: { ...emptyRuntimeHealth(), host: extra.host ?? "a", status, loading: extra.loading ?? false },
    running: extra.running ?? false,
  });

  it.each<[string, ReturnType<typeof view>, string, boolean, boolean]>([
    ["before health arrived", view(null), "Install 15.0.1…", false, false],
    ["while it loads", view(health("15.0"), { loading: true }), "Install 15.0.1…", false, false],
    ["another build", view(health("15.0")), "Install 15.0.1…", true, false],
    ["no version marker", view(health(undefined)), "Install 15.0.1…", true, false],
    ["the same build", view(health("15.0.1")), "Reinstall 15.0.1…", true, true],
    ["while a job runs", view(health("15.0"), { running: true }), "Install 15.0.1…", false, false],
    ["health of another controller", view(health("15.0"), { host: "b" }), "Install 15.0.1…", false, false],
  ])("install button %s", (_, s, label, enabled, secondary) => {
    expect(installButton(s, "a")).toEqual({ label, enabled, secondary });
  });

  it("says when this Updater carries no runtime", () => {
    const s = { ...view(health("15.0")), runtimePackage: { enabled: true, available: false, error: "the runtime binary is empty" } };
    expect(installButton(s, "a")).toEqual({ label: "This Updater carries no runtime", enabled: false, secondary: false });
    expect(carriedTile(s.runtimePackage)).toEqual({ value: "none", sub: "" });
    expect(installButton(view(health("15.0")), "")).toMatchObject({ enabled: false });
  });

  it("draws the two tiles and the pill", () => {
    expect(carriedTile(pkg)).toEqual({ value: "15.0.1", sub: "sha256 0123456789ab · a1b2c3d" });
    expect(carriedTile({ ...pkg, source: undefined })).toEqual({ value: "15.0.1", sub: "sha256 0123456789ab" });
    expect(controllerTile(null)).toEqual({ value: "—", sub: "Unknown" });
    expect(controllerTile({ process: { state: "stopped" }, program: {} })).toEqual({ value: "—", sub: "Not running" });
    expect(controllerTile({ process: { state: "running", pid: 5, deleted: true }, program: { path: "/usr/bin/cropctlbasic" } })).toEqual({
      value: "no version marker",
      sub: "Running, PID 5 (its file was replaced)",
    });
    expect(runtimePill(pkg, null)).toBeNull();
    expect(runtimePill(pkg, health("15.0.1"))).toEqual({ text: "Already current", tone: "grey" });
    expect(runtimePill(pkg, health("14.9"))).toEqual({ text: "Different build", tone: "brand" });
  });
});

describe("job runs", () => {
  it("appends the restore step under its label once, and ends with the outcome", () => {
    const run = startRun("a", "runtime", RUNTIME_STEPS);
    expect(applyJobEvent(run, { step: "preflight", state: "running", message: "Reading the control runtime on the controller" }, "Put the previous runtime back", 1000)).toBe(false);
    applyJobEvent(run, { step: "check", state: "running", message: "Watching 15.0.1 for 120 s" }, "Put the previous runtime back", 5000);
    applyJobEvent(run, { step: "restore", state: "running" }, "Put the previous runtime back", 6000);
    const ended = applyJobEvent(
      run,
      {
        step: "restore",
        state: "ok",
        message: "The new runtime did not pass the check, so the previous one was put back and started.",
        outcome: "restored",
        outcomeMessage: "The new runtime did not pass the check, so the previous one was put back and started.",
        backup: "/root/kelva-deploy/20261215100000",
        detail: "Check forced to fail for testing.",
      },
      "Put the previous runtime back",
      7000,
    );
    expect(ended).toBe(true);
    expect(run.steps.map((x) => [x.id, x.label, x.state])).toEqual([
      ["preflight", "Check the controller", "running"],
      ["backup", "Back up the runtime and databases", "pending"],
      ["stage", "Copy the new runtime", "pending"],
      ["switch", "Stop and start", "pending"],
      ["check", "Watch it run", "running"],
      ["restore", "Put the previous runtime back", "ok"],
    ]);
    expect([run.outcome, run.backup, run.detail]).toEqual(["restored", "/root/kelva-deploy/20261215100000", "Check forced to fail for testing."]);
    // Once ended, the run takes no more events.
    applyJobEvent(run, { step: "preflight", state: "error", outcome: "unchanged", outcomeMessage: "other" }, "x", 8000);
    expect([run.outcome, run.steps[0].state]).toEqual(["restored", "running"]);
    applyJobEvent(run, null, "x", 0);
  });

  it("times a step whose message names its length", () => {
    const run = startRun("a", "runtime", RUNTIME_STEPS);
    applyJobEvent(run, { step: "check", state: "running", message: "Watching 15.0.1 for 120 s, then reading its start in the event log" }, "", 10000);
    const check = run.steps.find((x) => x.id === "check")!;
    expect(stepTimer(check, 10000)).toEqual({ percent: 0, left: 120 });
    expect(stepTimer(check, 70000)).toEqual({ percent: 50, left: 60 });
    expect(stepTimer(check, 500000)).toEqual({ percent: 100, left: 0 });
    applyJobEvent(run, { step: "preflight", state: "running", message: "Reading" }, "", 10000);
    expect(stepTimer(run.steps[0], 20000)).toBeNull();
    applyJobEvent(run, { step: "check", state: "ok" }, "", 130000);
    expect(stepTimer(check, 130000)).toBeNull();
  });

  it("knows the texts of every action, and an unknown one gets the TLS steps", () => {
    for (const id of ["tls-strong", "tls-standard", "tz-list-install", "clock-sync"]) {
      const t = actionText(id);
      expect(t.title.length, id).toBeGreaterThan(0);
      expect(t.changes.length, id).toBeGreaterThan(0);
      expect(t.undo.length, id).toBeGreaterThan(0);
    }
    expect(actionText("clock-sync").steps.map(([id]) => id)).toEqual(["preflight", "apply", "check"]);
    expect(actionText("clock-sync").backup).toBe("");
    expect([actionText("tls-strong").copyBox, actionText("tz-list-install").copyBox]).toEqual([true, false]);
    const unknown = actionText("rotate-keys");
    expect([unknown.title, unknown.changes, unknown.steps.map(([, l]) => l)]).toEqual([
      "rotate-keys",
      "",
      ["Check the controller", "Back up", "Switch profile", "Check from this PC"],
    ]);
  });
});
