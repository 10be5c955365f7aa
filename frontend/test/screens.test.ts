// The flows of the Diagnostics and Runtime screens and the strip, against a
// fake bridge whose answers the tests hand out one by one.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Bridge } from "../src/bridge";
import * as screen from "../src/screens";
import { initialState, select, upsert, type ViewState } from "../src/state";
import type { ConfigStatus, HealthStatus, TLSReport } from "../src/types";

interface Pending {
  name: string;
  args: unknown[];
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

class FakeBridge implements Bridge {
  calls: [string, unknown[]][] = [];
  pending: Pending[] = [];
  // Operations that answer at once; a thrown error makes the call fail.
  auto: Record<string, (...args: unknown[]) => unknown> = {};

  call<T>(name: string, ...args: unknown[]): Promise<T> {
    this.calls.push([name, args]);
    const f = this.auto[name];
    if (f) {
      try {
        return Promise.resolve(f(...args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return new Promise<T>((resolve, reject) => this.pending.push({ name, args, resolve: resolve as (v: unknown) => void, reject }));
  }
  on(): void {}
  ready(): Promise<void> {
    return Promise.resolve();
  }
  names(): string[] {
    return this.calls.map(([n]) => n);
  }
  // Answers the waiting call of that name (and host, when given).
  answer(name: string, value: unknown, host?: string): void {
    const i = this.pending.findIndex((p) => p.name === name && (host === undefined || p.args[0] === host));
    if (i < 0) throw new Error(`no pending ${name} ${host ?? ""}; pending: ${this.pending.map((p) => p.name).join(", ")}`);
    const [p] = this.pending.splice(i, 1);
    p.resolve(value);
  }
  fail(name: string, text: string, host?: string): void {
    const i = this.pending.findIndex((p) => p.name === name && (host === undefined || p.args[0] === host));
    const [p] = this.pending.splice(i, 1);
    p.reject(new Error(text));
  }
}

const settle = () => new Promise<void>((r) => setImmediate(r));

const STATUS = (host: string): ConfigStatus => ({ host, webMode: "https", tlsProfile: "standard", layout: "unmodified" });
const REPORT = (host: string): TLSReport => ({ host, protocols: [{ name: "TLS 1.0", accepted: true }], weak: [] });
const HEALTH = (host: string): HealthStatus => ({ host, process: { state: "running", pid: 3 }, sqlite: "ok" });

function judged(b: FakeBridge): void {
  b.auto.HealthFindings = (h) => [{ id: "clock-off:" + (h as HealthStatus).host, category: "control" }];
  b.auto.Findings = (st) => [{ id: "tls-old:" + (st as ConfigStatus).host, category: "security" }];
  b.auto.Actions = () => [{ id: "tls-strong", label: "Switch to Strong", available: true }];
  b.auto.HealthActions = () => [{ id: "clock-sync", label: "Set the clock from this PC", available: true }];
}

function setup(...hosts: string[]): { c: screen.Screens; b: FakeBridge; s: ViewState; draws: () => number } {
  const s = initialState();
  for (const h of hosts) upsert(s, { host: h, status: "kelva", version: "14.33" });
  s.tab = "config";
  const b = new FakeBridge();
  let n = 0;
  const c: screen.Screens = { s, bridge: b, draw: () => n++ };
  return { c, b, s, draws: () => n };
}

function answerReads(b: FakeBridge, host: string): void {
  b.answer("GetConfigStatus", STATUS(host), host);
  b.answer("CheckTLS", REPORT(host), host);
  b.answer("GetHealthStatus", HEALTH(host), host);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("loading the Diagnostics data", () => {
  it("reads the three records at once, then findings health first and actions settings first", async () => {
    const { c, b, s } = setup("10.0.0.1");
    judged(b);
    screen.loadShownTab(c);
    expect(b.names()).toEqual(["GetConfigStatus", "CheckTLS", "GetHealthStatus"]);
    expect(s.config).toMatchObject({ host: "10.0.0.1", loading: true });
    answerReads(b, "10.0.0.1");
    await settle();
    expect(s.config.loading).toBe(false);
    expect(s.config.findings.map((f) => f.id)).toEqual(["clock-off:10.0.0.1", "tls-old:10.0.0.1"]);
    expect(s.config.actions.map((a) => a.id)).toEqual(["tls-strong", "clock-sync"]);
    const findingsCall = b.calls.find(([n]) => n === "Findings")!;
    expect(findingsCall[1]).toEqual([STATUS("10.0.0.1"), REPORT("10.0.0.1")]);
    expect(s.config.error).toBe("");
    // Loaded once: choosing the tab again does not read again.
    screen.loadShownTab(c);
    expect(b.names().filter((n) => n === "GetConfigStatus")).toHaveLength(1);
  });

  it("takes lists sent as null as empty", async () => {
    const { c, b, s } = setup("10.0.0.1");
    for (const n of ["HealthFindings", "Findings", "Actions", "HealthActions"]) b.auto[n] = () => null;
    screen.loadShownTab(c);
    answerReads(b, "10.0.0.1");
    await settle();
    expect([s.config.findings, s.config.actions, s.config.loading]).toEqual([[], [], false]);
  });

  it("a failed read puts its text in the error, keeps the others and ends loading", async () => {
    const { c, b, s } = setup("10.0.0.1");
    judged(b);
    screen.loadShownTab(c);
    b.fail("GetConfigStatus", 'unknown operation "GetConfigStatus"');
    b.answer("CheckTLS", REPORT("10.0.0.1"));
    b.fail("GetHealthStatus", "KELVA Updater did not answer: socket closed");
    await settle();
    expect(s.config).toMatchObject({
      loading: false,
      status: null,
      report: REPORT("10.0.0.1"),
      health: null,
      error: screen.NOT_AVAILABLE + "\nKELVA Updater did not answer: socket closed",
      findings: [],
      actions: [],
    });
    // Findings need both settings and report; health findings need the health.
    expect(b.names()).not.toContain("Findings");
    expect(b.names()).not.toContain("HealthFindings");
    // Something was read, so the error stands until the user refreshes.
    screen.loadShownTab(c);
    expect(b.names().filter((n) => n === "GetConfigStatus")).toHaveLength(1);
  });

  it("drops the answers of a controller switched away from mid-load and loads the new one", async () => {
    const { c, b, s } = setup("10.0.0.1", "10.0.0.2");
    judged(b);
    screen.loadShownTab(c);
    expect(select(s, "10.0.0.2")).toBe(true);
    screen.loadShownTab(c); // loading: the rule waits
    expect(b.names().filter((n) => n === "GetConfigStatus")).toHaveLength(1);
    answerReads(b, "10.0.0.1");
    await settle();
    // The first controller's answers are gone and the second one is read.
    expect(b.pending.map((p) => [p.name, p.args[0]])).toEqual([
      ["GetConfigStatus", "10.0.0.2"],
      ["CheckTLS", "10.0.0.2"],
      ["GetHealthStatus", "10.0.0.2"],
    ]);
    expect(b.names()).not.toContain("Findings");
    expect(s.config).toMatchObject({ host: "10.0.0.2", loading: true, status: null });
    answerReads(b, "10.0.0.2");
    await settle();
    expect(s.config).toMatchObject({ host: "10.0.0.2", loading: false, status: STATUS("10.0.0.2") });
    expect(s.config.findings.map((f) => f.id)).toEqual(["clock-off:10.0.0.2", "tls-old:10.0.0.2"]);
  });

  it("keeps answers that arrive once the user came back to the same controller", async () => {
    const { c, b, s } = setup("10.0.0.1", "10.0.0.2");
    judged(b);
    screen.loadShownTab(c);
    select(s, "10.0.0.2");
    select(s, "10.0.0.1");
    answerReads(b, "10.0.0.1");
    await settle();
    expect(s.config).toMatchObject({ host: "10.0.0.1", loading: false, status: STATUS("10.0.0.1") });
    expect(b.pending).toEqual([]);
  });

  it("drops answers when the controller comes to need a password mid-load, and loads nothing", async () => {
    const { c, b, s } = setup("10.0.0.1");
    screen.loadShownTab(c);
    upsert(s, { host: "10.0.0.1", status: "password_rejected", error: "Password was not accepted" });
    answerReads(b, "10.0.0.1");
    await settle();
    expect([s.config.status, s.config.loading, b.pending.length]).toEqual([null, false, 0]);
  });

  it("does not read while a job runs or without a KELVA controller", () => {
    const { c, b, s } = setup("10.0.0.1");
    s.running = true;
    void screen.refreshConfig(c);
    s.running = false;
    upsert(s, { host: "10.0.0.1", status: "needs_password" });
    screen.loadShownTab(c);
    expect(b.calls).toEqual([]);
  });
});

describe("report notices", () => {
  it("a notice shown 4 s after another stays 6 s from its own start", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { c, b, s } = setup("10.0.0.1");
    b.auto.CopyConfigReport = () => null;
    b.auto.SaveConfigReport = () => "/home/eng/report.txt";
    await screen.copyReport(c);
    expect(s.config.notice).toBe("Report copied. Paste it into an email.");
    vi.advanceTimersByTime(4000);
    await screen.saveReport(c);
    expect(s.config.notice).toBe("Saved to /home/eng/report.txt");
    vi.advanceTimersByTime(2500); // the first notice's timer has run out
    expect(s.config.notice).toBe("Saved to /home/eng/report.txt");
    vi.advanceTimersByTime(3400);
    expect(s.config.notice).toBe("Saved to /home/eng/report.txt");
    vi.advanceTimersByTime(200);
    expect(s.config.notice).toBe("");
  });

  it("sends an empty record for a missing one, says nothing for a cancelled save, and words failures", async () => {
    const { c, b, s } = setup("10.0.0.1");
    s.config.status = STATUS("10.0.0.1");
    b.auto.SaveConfigReport = () => "";
    await screen.saveReport(c);
    expect(b.calls[0]).toEqual(["SaveConfigReport", [STATUS("10.0.0.1"), {}, {}]]);
    expect(s.config.notice).toBe("");
    b.auto.SaveConfigReport = () => {
      throw new Error("permission denied");
    };
    await screen.saveReport(c);
    expect(s.config.notice).toBe("Could not save the report: permission denied");
    b.auto.CopyConfigReport = () => {
      throw new Error("the window is not ready");
    };
    await screen.copyReport(c);
    expect(s.config.notice).toBe("Could not copy the report: the window is not ready");
    b.auto.CopyConfigReport = () => {
      throw new Error('unknown operation "CopyConfigReport"');
    };
    await screen.copyReport(c);
    expect(s.config.notice).toBe(screen.NOT_AVAILABLE);
  });
});

describe("configuration jobs", () => {
  it.each<[string, boolean, string, unknown[]]>([
    ["tls-strong", true, "StartProfileChange", ["10.0.0.1", "tls-strong", true]],
    ["tls-standard", false, "StartProfileChange", ["10.0.0.1", "tls-standard", false]],
    ["tz-list-install", false, "StartTimezoneListInstall", ["10.0.0.1"]],
    ["clock-sync", false, "StartClockSync", ["10.0.0.1"]],
  ])("%s starts with %s", async (action, pcCopy, name, args) => {
    const { c, b, s } = setup("10.0.0.1");
    b.auto[name] = () => "";
    screen.openConfirm(c, action);
    s.confirm.pcCopy = pcCopy;
    await screen.confirmConfigJob(c);
    expect(b.calls).toEqual([[name, args]]);
    expect([s.confirm.open, s.running, s.configRun.active, s.configRun.action]).toEqual([false, true, true, action]);
  });

  it("a refusal shows the run view under Nothing changed, without what other jobs reported", async () => {
    const { c, b, s } = setup("10.0.0.1");
    screen.openConfirm(c, "tls-strong");
    s.confirm.pcCopy = true;
    const started = screen.confirmConfigJob(c);
    // Another client's job reports before the refusal arrives.
    screen.onConfigEvent(c, { step: "preflight", state: "running", message: "Reading the controller" });
    b.answer("StartProfileChange", "No change was made: no place was picked for the copy on this PC.");
    await started;
    expect([s.running, s.configRun.outcome, s.configRun.outcomeMessage]).toEqual([
      false,
      "unchanged",
      "No change was made: no place was picked for the copy on this PC.",
    ]);
    expect(s.configRun.steps.every((x) => x.state === "pending" && x.message === "")).toBe(true);
    screen.onConfigEvent(c, { step: "check", state: "ok", outcome: "success", outcomeMessage: "someone else's" });
    expect(s.configRun.outcome).toBe("unchanged");
  });

  it.each([
    ['unknown operation "StartClockSync"', screen.NOT_AVAILABLE],
    ["the connection to the program was lost", "the connection to the program was lost"],
  ])("a failed call (%s) ends the run at once and says why", async (error, shown) => {
    const { c, b, s } = setup("10.0.0.1");
    b.auto.StartClockSync = () => {
      throw new Error(error);
    };
    screen.openConfirm(c, "clock-sync");
    await screen.confirmConfigJob(c);
    expect([s.running, s.configRun.outcome, s.configRun.outcomeMessage]).toEqual([false, "unchanged", shown]);
  });

  it("walks the steps, appends Switch back, and goes back to a fresh read", async () => {
    const { c, b, s } = setup("10.0.0.1");
    b.auto.StartProfileChange = () => "";
    screen.openConfirm(c, "tls-strong");
    await screen.confirmConfigJob(c);
    const events = [
      { step: "preflight", state: "running", message: "Reading the controller and testing HTTPS from this PC" },
      { step: "preflight", state: "ok" },
      { step: "backup", state: "ok", message: "/etc/lighttpd/kelva/backup/20261215100000", backup: "/etc/lighttpd/kelva/backup/20261215100000" },
      { step: "apply", state: "ok" },
      { step: "check", state: "running", message: "Checking the web UI from this PC" },
      {
        step: "restore",
        state: "ok",
        message: "The change did not pass the check, so the controller was switched back to Standard.",
        outcome: "restored",
        outcomeMessage: "The change did not pass the check, so the controller was switched back to Standard.",
        detail: "Check forced to fail for testing.",
        backup: "/etc/lighttpd/kelva/backup/20261215100000",
      },
    ];
    for (const ev of events) screen.onConfigEvent(c, ev);
    expect(s.running).toBe(false);
    expect(s.configRun.steps.map((x) => [x.label, x.state])).toEqual([
      ["Check the controller", "ok"],
      ["Back up", "ok"],
      ["Switch profile", "ok"],
      ["Check from this PC", "running"],
      ["Switch back", "ok"],
    ]);
    expect([s.configRun.outcome, s.configRun.detail, s.configRun.backup]).toEqual([
      "restored",
      "Check forced to fail for testing.",
      "/etc/lighttpd/kelva/backup/20261215100000",
    ]);
    screen.backToDiagnostics(c);
    expect(s.configRun.active).toBe(false);
    expect(b.names().slice(-3)).toEqual(["GetConfigStatus", "CheckTLS", "GetHealthStatus"]);
  });

  it("does not start while a job runs or without a controller", async () => {
    const { c, b, s } = setup("10.0.0.1");
    s.running = true;
    screen.openConfirm(c, "clock-sync");
    expect(s.confirm.open).toBe(false);
    s.running = false;
    screen.openConfirm(c, "clock-sync");
    s.selectedHost = "";
    await screen.confirmConfigJob(c);
    expect([b.calls, s.configRun.active, s.confirm.open]).toEqual([[], false, false]);
  });
});

describe("runtime install", () => {
  function runtimeSetup(version?: string) {
    const t = setup("10.0.0.1");
    t.s.tab = "runtime";
    t.s.runtimePackage = { enabled: true, available: true, version: "15.0.1", sha256: "ab".repeat(32) };
    t.s.runtimeHealth = { host: "10.0.0.1", loading: false, status: { program: { path: "/usr/bin/cropctlbasic", version } }, error: "", load: 0 };
    return t;
  }

  it("loads the health alone, and its error becomes the screen's", async () => {
    const { c, b, s } = runtimeSetup();
    s.runtimeHealth = { host: "", loading: false, status: null, error: "", load: 0 };
    screen.loadShownTab(c);
    expect(b.names()).toEqual(["GetHealthStatus"]);
    b.answer("GetHealthStatus", { host: "10.0.0.1", error: "A configuration change is running." });
    await settle();
    expect([s.runtimeHealth.loading, s.runtimeHealth.error]).toEqual([false, "A configuration change is running."]);
  });

  it("loads nothing when the build does not enable the install", () => {
    const { c, b, s } = runtimeSetup();
    s.runtimePackage = { enabled: false, available: true };
    s.runtimeHealth = { host: "", loading: false, status: null, error: "", load: 0 };
    screen.loadShownTab(c);
    expect(b.calls).toEqual([]);
  });

  it("confirms only with the box ticked and passes the reinstall flag", async () => {
    const { c, b, s } = runtimeSetup("15.0.1");
    b.auto.StartRuntimeInstall = () => "";
    screen.openRuntimeConfirm(c);
    expect(s.runtimeConfirm).toEqual({ open: true, present: false, reinstall: true });
    await screen.confirmRuntimeInstall(c);
    expect([s.runtimeConfirm.open, b.calls]).toEqual([true, []]);
    s.runtimeConfirm.present = true;
    await screen.confirmRuntimeInstall(c);
    expect(b.calls).toEqual([["StartRuntimeInstall", ["10.0.0.1", true]]]);
    expect([s.runtimeConfirm.open, s.running, s.runtimeRun.steps.map((x) => x.id)]).toEqual([
      false,
      true,
      ["preflight", "backup", "stage", "switch", "check"],
    ]);
    screen.onRuntimeEvent(c, { step: "restore", state: "error", outcome: "restore_failed", outcomeMessage: "Copy it back by hand." });
    expect(s.runtimeRun.steps.at(-1)).toMatchObject({ id: "restore", label: "Put the previous runtime back", state: "error" });
    expect([s.running, s.runtimeRun.outcome]).toEqual([false, "restore_failed"]);
    // A config event does not touch the runtime run.
    screen.onConfigEvent(c, { step: "check", state: "ok", outcome: "success" });
    expect(s.runtimeRun.outcome).toBe("restore_failed");
  });

  it("a refused install ends the run as unchanged", async () => {
    const { c, b, s } = runtimeSetup("15.0");
    b.auto.StartRuntimeInstall = () => "A configuration change is running.";
    screen.openRuntimeConfirm(c);
    s.runtimeConfirm.present = true;
    await screen.confirmRuntimeInstall(c);
    expect(b.calls).toEqual([["StartRuntimeInstall", ["10.0.0.1", false]]]);
    expect([s.running, s.runtimeRun.outcome, s.runtimeRun.outcomeMessage]).toEqual([false, "unchanged", "A configuration change is running."]);
    screen.backToRuntime(c);
    expect([s.runtimeRun.active, b.names().at(-1)]).toEqual([false, "GetHealthStatus"]);
  });

  it("a job makes both screens read again, and a read under way when it started is dropped", async () => {
    const { c, b, s } = runtimeSetup("15.0");
    s.tab = "config";
    screen.loadShownTab(c); // a Diagnostics read is under way
    s.tab = "runtime";
    b.auto.StartRuntimeInstall = () => "";
    screen.openRuntimeConfirm(c);
    s.runtimeConfirm.present = true;
    await screen.confirmRuntimeInstall(c);
    answerReads(b, "10.0.0.1");
    await settle();
    expect([s.config.status, s.config.loading, s.runtimeHealth.status]).toEqual([null, false, null]);
    screen.onRuntimeEvent(c, { step: "check", state: "ok", outcome: "success", outcomeMessage: "The controller now runs 15.0.1." });
    s.tab = "config";
    screen.loadShownTab(c);
    expect(b.pending.map((p) => p.name)).toEqual(["GetConfigStatus", "CheckTLS", "GetHealthStatus"]);
  });

  it("a finished run goes when another controller is chosen; a running one stays", () => {
    const { s } = runtimeSetup();
    s.runtimeRun = { ...s.runtimeRun, active: true, outcome: "success" };
    s.configRun = { ...s.configRun, active: true, outcome: "" };
    screen.leaveFinishedRuns(s);
    expect([s.runtimeRun.active, s.configRun.active]).toEqual([false, true]);
  });
});

describe("strip actions", () => {
  it("shows the reason in the strip when the self-update is refused", async () => {
    const { c, b, s } = setup();
    s.release = { state: "available", current: "14.33", latest: "14.34", percent: 0 };
    b.auto.StartSelfUpdate = () => "An update is running.";
    await screen.stripAct(c);
    expect([s.release.state, s.release.message, s.releaseDismissed]).toEqual(["failed", "An update is running.", false]);
    b.auto.StartSelfUpdate = () => {
      throw new Error("KELVA Updater did not answer: reset");
    };
    await screen.stripAct(c);
    expect(s.release.message).toBe("KELVA Updater did not answer: reset");
  });

  it("checks again when offline, reveals a download, and starts nothing while a job runs", async () => {
    const { c, b, s } = setup();
    b.auto.CheckForRelease = () => null;
    b.auto.RevealDownload = () => null;
    s.release = { state: "offline", percent: 0 };
    s.releaseDismissed = true;
    await screen.stripAct(c);
    expect(s.releaseDismissed).toBe(false);
    s.release = { state: "downloaded", percent: 100, download: "/tmp/KELVA-Updater-14.34.exe" };
    await screen.stripAct(c);
    s.release = { state: "available", latest: "14.34", percent: 0 };
    s.running = true;
    await screen.stripAct(c);
    s.running = false;
    s.release = { state: "downloading", percent: 40 };
    await screen.stripAct(c);
    expect(b.names()).toEqual(["CheckForRelease", "RevealDownload"]);
  });
});
