// What the Diagnostics and Runtime screens and the self-update strip do with
// the bridge: the reads, the report buttons, starting a job after its dialog,
// and the events of the jobs. Each flow changes the view state and calls
// `draw` when there is something new to show.
import type { Bridge } from "./bridge";
import { closedConfirm, emptyConfig, list, needsLoad, screenHost } from "./diagnostics";
import { actionText, applyJobEvent, idleRun, refuseRun, RUNTIME_STEPS, runOngoing, startRun, stepTimer, type JobRun } from "./jobs";
import { releaseFailedLocally } from "./release";
import { closedRuntimeConfirm, emptyRuntimeHealth, runsCarried } from "./runtime";
import type { ViewState } from "./state";
import type { Action, ConfigStatus, Finding, HealthStatus, JobEvent, TLSReport } from "./types";

export interface Screens {
  s: ViewState;
  bridge: Bridge;
  draw: () => void;
  now?: () => number;
}

export const NOTICE_MS = 6000;
export const CONFIG_RESTORE_LABEL = "Switch back";
export const RUNTIME_RESTORE_LABEL = "Put the previous runtime back";

// What the bridge answers for an operation this program does not carry (an
// older or partial build): said as a sentence the engineer can act on.
const UNKNOWN_OPERATION = /^unknown operation\b/;
export const NOT_AVAILABLE = "This copy of KELVA Updater cannot do this. A newer version may.";

function failureText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return UNKNOWN_OPERATION.test(text) ? NOT_AVAILABLE : text;
}

function now(c: Screens): number {
  return c.now ? c.now() : Date.now();
}

let loads = 0;
let notices = 0;

// --- loading

// Loads what the shown tab needs, when the load rule says so.
export function loadShownTab(c: Screens): void {
  if (c.s.tab === "config") void loadConfigIfNeeded(c);
  else if (c.s.tab === "runtime") void loadRuntimeIfNeeded(c);
}

export function loadConfigIfNeeded(c: Screens): Promise<void> {
  if (!needsLoad(screenHost(c.s), c.s.config)) return Promise.resolve();
  return refreshConfig(c);
}

// Reads settings, the TLS check and the runtime health of the controller at
// the same time, then asks the program for the findings and the changes. The
// answers of a controller that is no longer shown are dropped, and the load
// rule then runs again for the one that is.
export async function refreshConfig(c: Screens): Promise<void> {
  const { s } = c;
  const host = screenHost(s);
  if (!host || s.running || s.config.loading) return;
  const load = ++loads;
  s.config = { ...emptyConfig(), host, loading: true, load };
  c.draw();

  const failures: string[] = [];
  const read = async <T>(name: string): Promise<T | null> => {
    try {
      const r = await c.bridge.call<T>(name, host);
      return r && typeof r === "object" ? r : null;
    } catch (e) {
      failures.push(failureText(e));
      return null;
    }
  };
  const [status, report, health] = await Promise.all([
    read<ConfigStatus>("GetConfigStatus"),
    read<TLSReport>("CheckTLS"),
    read<HealthStatus>("GetHealthStatus"),
  ]);
  if (dropped(c, load, host)) return;

  const judge = async <T>(name: string, ...args: unknown[]): Promise<T[]> => {
    try {
      return list(await c.bridge.call<T[] | null>(name, ...args));
    } catch (e) {
      failures.push(failureText(e));
      return [];
    }
  };
  const settingsRead = status !== null && report !== null;
  const [healthFindings, findings, actions, healthActions] = await Promise.all([
    health ? judge<Finding>("HealthFindings", health) : [],
    settingsRead ? judge<Finding>("Findings", status, report) : [],
    settingsRead ? judge<Action>("Actions", status, report) : [],
    health ? judge<Action>("HealthActions", health) : [],
  ]);
  if (dropped(c, load, host)) return;

  s.config = {
    ...s.config,
    loading: false,
    status,
    report,
    health,
    findings: [...healthFindings, ...findings],
    actions: [...actions, ...healthActions],
    error: [...new Set(failures)].join("\n"),
  };
  c.draw();
}

// Whether the answers of load `load` for `host` are to be dropped. A load that
// a newer one replaced is dropped silently; a load for a controller that is no
// longer shown ends loading and lets the load rule run for the shown one.
function dropped(c: Screens, load: number, host: string): boolean {
  const { s } = c;
  if (s.config.load !== load) return true;
  if (screenHost(s) === host) return false;
  s.config = { ...s.config, loading: false };
  c.draw();
  loadShownTab(c);
  return true;
}

export function loadRuntimeIfNeeded(c: Screens): Promise<void> {
  if (!c.s.runtimePackage.enabled || !needsLoad(screenHost(c.s), c.s.runtimeHealth)) return Promise.resolve();
  return refreshRuntime(c);
}

export async function refreshRuntime(c: Screens): Promise<void> {
  const { s } = c;
  const host = screenHost(s);
  if (!host || s.running || s.runtimeHealth.loading) return;
  const load = ++loads;
  s.runtimeHealth = { ...emptyRuntimeHealth(), host, loading: true, load };
  c.draw();
  let status: HealthStatus | null = null;
  let error = "";
  try {
    const r = await c.bridge.call<HealthStatus>("GetHealthStatus", host);
    status = r && typeof r === "object" ? r : null;
    error = status?.error ?? "";
  } catch (e) {
    error = failureText(e);
  }
  if (s.runtimeHealth.load !== load) return;
  if (screenHost(s) !== host) {
    s.runtimeHealth = { ...s.runtimeHealth, loading: false };
    c.draw();
    loadShownTab(c);
    return;
  }
  s.runtimeHealth = { ...s.runtimeHealth, loading: false, status, error };
  c.draw();
}

// --- report buttons

export function showNotice(c: Screens, text: string): void {
  const id = ++notices;
  c.s.config.notice = text;
  c.s.config.noticeId = id;
  c.draw();
  setTimeout(() => {
    if (c.s.config.noticeId !== id) return;
    c.s.config.notice = "";
    c.draw();
  }, NOTICE_MS);
}

function reportArgs(s: ViewState): unknown[] {
  return [s.config.status ?? {}, s.config.report ?? {}, s.config.health ?? {}];
}

function reportFailure(verb: string, e: unknown): string {
  const text = failureText(e);
  return text === NOT_AVAILABLE ? text : `Could not ${verb} the report: ${text}`;
}

export async function copyReport(c: Screens): Promise<void> {
  try {
    await c.bridge.call("CopyConfigReport", ...reportArgs(c.s));
    showNotice(c, "Report copied. Paste it into an email.");
  } catch (e) {
    showNotice(c, reportFailure("copy", e));
  }
}

export async function saveReport(c: Screens): Promise<void> {
  try {
    const path = await c.bridge.call<string>("SaveConfigReport", ...reportArgs(c.s));
    if (typeof path === "string" && path !== "") showNotice(c, "Saved to " + path);
  } catch (e) {
    showNotice(c, reportFailure("save", e));
  }
}

// --- configuration jobs

// A job may change what both screens read, so what they hold is dropped when
// one starts; the screen shown next reads again. A read still under way is
// dropped too when it answers.
function forgetReadings(s: ViewState): void {
  s.config = emptyConfig();
  s.runtimeHealth = emptyRuntimeHealth();
}

// A start that was refused, or whose call failed, ends the page's run at once
// with the answer as its result, whatever events arrived meanwhile: the job
// they came from is not this page's.
function endRefused(s: ViewState, run: JobRun, answer: string, steps: ReadonlyArray<[string, string]>): void {
  if (runOngoing(run)) s.running = false;
  refuseRun(run, answer, steps);
}

export function openConfirm(c: Screens, action: string): void {
  if (c.s.running) return;
  c.s.confirm = { open: true, action, pcCopy: false };
  c.draw();
}

export async function confirmConfigJob(c: Screens): Promise<void> {
  const { s } = c;
  const { action, pcCopy } = s.confirm;
  s.confirm = closedConfirm();
  c.draw();
  const host = screenHost(s);
  if (!host || s.running || !action) return;
  const steps = actionText(action).steps;
  s.running = true;
  const run = startRun(host, action, steps);
  s.configRun = run;
  forgetReadings(s);
  c.draw();
  let answer: string;
  try {
    let name: string;
    let args: unknown[];
    if (action === "tz-list-install") [name, args] = ["StartTimezoneListInstall", [host]];
    else if (action === "clock-sync") [name, args] = ["StartClockSync", [host]];
    else [name, args] = ["StartProfileChange", [host, action, pcCopy]];
    answer = (await c.bridge.call<string>(name, ...args)) ?? "";
  } catch (e) {
    answer = failureText(e) || "The change could not be started.";
  }
  if (answer !== "" && s.configRun === run) endRefused(s, run, answer, steps);
  c.draw();
}

export function onConfigEvent(c: Screens, ev: JobEvent | null | undefined): void {
  if (applyJobEvent(c.s.configRun, ev, CONFIG_RESTORE_LABEL, now(c))) c.s.running = false;
  c.draw();
}

export function backToDiagnostics(c: Screens): void {
  if (c.s.running) return;
  c.s.configRun = idleRun();
  void refreshConfig(c);
  c.draw();
}

// --- runtime install

export function openRuntimeConfirm(c: Screens): void {
  const { s } = c;
  if (s.running) return;
  const host = screenHost(s);
  const health = s.runtimeHealth.host === host ? s.runtimeHealth.status : null;
  s.runtimeConfirm = { open: true, present: false, reinstall: runsCarried(s.runtimePackage, health) };
  c.draw();
}

export async function confirmRuntimeInstall(c: Screens): Promise<void> {
  const { s } = c;
  const { present, reinstall } = s.runtimeConfirm;
  if (!present) return;
  s.runtimeConfirm = closedRuntimeConfirm();
  c.draw();
  const host = screenHost(s);
  if (!host || s.running) return;
  s.running = true;
  const run = startRun(host, "runtime", RUNTIME_STEPS);
  s.runtimeRun = run;
  forgetReadings(s);
  c.draw();
  let answer: string;
  try {
    answer = (await c.bridge.call<string>("StartRuntimeInstall", host, reinstall)) ?? "";
  } catch (e) {
    answer = failureText(e) || "The install could not be started.";
  }
  if (answer !== "" && s.runtimeRun === run) endRefused(s, run, answer, RUNTIME_STEPS);
  c.draw();
}

export function onRuntimeEvent(c: Screens, ev: JobEvent | null | undefined): void {
  if (applyJobEvent(c.s.runtimeRun, ev, RUNTIME_RESTORE_LABEL, now(c))) c.s.running = false;
  c.draw();
}

export function backToRuntime(c: Screens): void {
  if (c.s.running) return;
  c.s.runtimeRun = idleRun();
  void refreshRuntime(c);
  c.draw();
}

// --- self-update strip

export async function stripAct(c: Screens): Promise<void> {
  const { s } = c;
  const state = s.release.state;
  if (state === "offline") {
    s.releaseDismissed = false;
    c.draw();
    try {
      await c.bridge.call("CheckForRelease");
    } catch (e) {
      console.error("CheckForRelease failed", e);
    }
    return;
  }
  if (state === "downloaded") {
    if (!s.release.download) return;
    try {
      await c.bridge.call("RevealDownload");
    } catch (e) {
      console.error("RevealDownload failed", e);
    }
    return;
  }
  if ((state !== "available" && state !== "failed") || s.running) return;
  let answer: string;
  try {
    answer = (await c.bridge.call<string>("StartSelfUpdate")) ?? "";
  } catch (e) {
    answer = failureText(e) || "The update could not be started.";
  }
  if (answer !== "") releaseFailedLocally(s, answer);
  c.draw();
}

// Another controller chosen: a finished job's view belongs to the one before,
// so it goes, as the web update's does.
export function leaveFinishedRuns(s: ViewState): void {
  if (s.configRun.active && !runOngoing(s.configRun)) s.configRun = idleRun();
  if (s.runtimeRun.active && !runOngoing(s.runtimeRun)) s.runtimeRun = idleRun();
}

// Whether a step's time bar is moving, so the page redraws it every second.
export function timerRunning(s: ViewState, at: number): boolean {
  return [s.configRun, s.runtimeRun].some((r) => runOngoing(r) && r.steps.some((x) => stepTimer(x, at) !== null));
}
