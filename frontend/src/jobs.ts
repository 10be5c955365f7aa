// The configuration jobs and the runtime install as the page knows them: the
// texts of their confirmation dialogs, their step lists, and the run record
// that their progress events fill in. Pure functions on plain records.
import type { JobEvent } from "./types";

export interface JobStep {
  id: string;
  label: string;
  state: string; // "pending", then an event state: "running", "ok", "error"
  message: string;
  percent: number;
  since: number; // when the step was first seen running (ms), 0 before
}

export interface JobRun {
  active: boolean;
  host: string;
  action: string;
  steps: JobStep[];
  outcome: string;
  outcomeMessage: string;
  backup: string;
  detail: string;
}

export interface ActionText {
  title: string;
  summary: string;
  copyBox: boolean;
  steps: ReadonlyArray<[string, string]>;
  changes: string;
  pause: string;
  backup: string;
  caution: string;
  undo: string;
}

const TLS_STEPS: ReadonlyArray<[string, string]> = [
  ["preflight", "Check the controller"],
  ["backup", "Back up"],
  ["apply", "Switch profile"],
  ["check", "Check from this PC"],
];

const TIMEZONE_STEPS: ReadonlyArray<[string, string]> = [
  ["preflight", "Check the controller"],
  ["backup", "Back up"],
  ["apply", "Install the list"],
  ["check", "Check what WBM offers"],
];

const CLOCK_STEPS: ReadonlyArray<[string, string]> = [
  ["preflight", "Read the controller clock"],
  ["apply", "Set it from this PC"],
  ["check", "Read it back"],
];

export const RUNTIME_STEPS: ReadonlyArray<[string, string]> = [
  ["preflight", "Check the controller"],
  ["backup", "Back up the runtime and databases"],
  ["stage", "Copy the new runtime"],
  ["switch", "Stop and start"],
  ["check", "Watch it run"],
];

const TLS_PAUSE =
  "The web UI and WBM stop answering for a few seconds while the web server restarts. Plant control keeps running.";
const TLS_BACKUP =
  "The web server settings and the current diagnostics report are saved on the controller in /etc/lighttpd/kelva/backup/. The certificate and its key are not copied.";

export const ACTION_TEXTS: Readonly<Record<string, ActionText>> = {
  "tls-strong": {
    title: "Switch the web server to Strong",
    summary: "TLS 1.2 only, with forward-secret ciphers.",
    copyBox: true,
    steps: TLS_STEPS,
    changes:
      "The web server switches to WAGO's Strong TLS profile: TLS 1.2 only, with forward-secret cipher suites. TLS 1.0 and 1.1 are refused from then on.",
    pause: TLS_PAUSE,
    backup: TLS_BACKUP,
    caution: "Browsers and operator panels that only speak TLS 1.0 or 1.1 can no longer open the controller.",
    undo: "If the check from this PC fails afterwards, the controller is switched back by itself. Later, “Switch back to Standard” is offered here.",
  },
  "tls-standard": {
    title: "Switch the web server back to Standard",
    summary: "Accept TLS 1.0 and 1.1 again.",
    copyBox: true,
    steps: TLS_STEPS,
    changes:
      "The web server switches back to WAGO's Standard TLS profile. TLS 1.0 and 1.1 are accepted again, and security scans report them again.",
    pause: TLS_PAUSE,
    backup: TLS_BACKUP,
    caution: "",
    undo: "Use “Switch to Strong” here to go back.",
  },
  "tz-list-install": {
    title: "Install the full timezone list",
    summary: "Every IANA timezone, with current summer-time rules.",
    copyBox: false,
    steps: TIMEZONE_STEPS,
    changes:
      "The timezone list WBM offers, and the compiled zone data behind it, are replaced with current ones. The zones of Central Asia and of Central and South America become selectable, and outdated summer-time rules are corrected: Brazil, Paraguay, Mexico and Iran no longer appear to use summer time.",
    pause: "Nothing restarts or pauses. The controller's current timezone does not change.",
    backup:
      "The three replaced files in /usr/share/zoneinfo/ are copied beside themselves as .kelva-prev. WAGO's own copies saved as .backup are not touched.",
    caution: "",
    undo: "If WBM does not offer the full list afterwards, the old files are put back by themselves.",
  },
  "clock-sync": {
    title: "Set the controller clock from this PC",
    summary: "Copy this PC's time to the controller.",
    copyBox: false,
    steps: CLOCK_STEPS,
    changes:
      "The controller clock is set to this PC's time in UTC and written through to the hardware clock. The time zones of this PC and of the controller do not matter.",
    pause: "Nothing restarts or pauses. The control loop copes with a clock step in either direction.",
    backup: "",
    caution:
      "Log timestamps already written keep their time, so a report shows a step where the clock was set. Irrigation timing does not read the clock.",
    undo: "There is nothing to undo. Run it again whenever the controller has drifted.",
  },
};

// The texts of an action id; an id the page does not know gets the TLS steps
// and its id as the title, with no other texts.
export function actionText(id: string): ActionText {
  if (Object.prototype.hasOwnProperty.call(ACTION_TEXTS, id)) return ACTION_TEXTS[id];
  return { title: id, summary: "", copyBox: false, steps: TLS_STEPS, changes: "", pause: "", backup: "", caution: "", undo: "" };
}

export function newSteps(list: ReadonlyArray<[string, string]>): JobStep[] {
  return list.map(([id, label]) => ({ id, label, state: "pending", message: "", percent: 0, since: 0 }));
}

export function idleRun(): JobRun {
  return { active: false, host: "", action: "", steps: [], outcome: "", outcomeMessage: "", backup: "", detail: "" };
}

export function startRun(host: string, action: string, steps: ReadonlyArray<[string, string]>): JobRun {
  return { ...idleRun(), active: true, host, action, steps: newSteps(steps) };
}

// Whether the run still waits for its outcome.
export function runOngoing(run: JobRun): boolean {
  return run.active && run.outcome === "";
}

// A refused start (or a start that failed) ends the run at once. Anything an
// event of someone else's job put into the steps meanwhile is cleared, so the
// view shows only the refusal.
export function refuseRun(run: JobRun, message: string, steps: ReadonlyArray<[string, string]>): void {
  run.steps = newSteps(steps);
  run.backup = "";
  run.detail = "";
  run.outcome = "unchanged";
  run.outcomeMessage = message;
}

// Applies one progress event to a run. Returns true when the event ended it.
// Events reach only a run that is waiting for its outcome; the restore step is
// appended, under the given label, the first time it is reported.
export function applyJobEvent(run: JobRun, ev: JobEvent | null | undefined, restoreLabel: string, now: number): boolean {
  if (!ev || typeof ev.step !== "string" || !runOngoing(run)) return false;
  if (ev.step === "restore" && !run.steps.some((x) => x.id === "restore")) {
    run.steps.push({ id: "restore", label: restoreLabel, state: "pending", message: "", percent: 0, since: 0 });
  }
  const step = run.steps.find((x) => x.id === ev.step);
  if (step) {
    if (ev.state === "running" && step.state !== "running") step.since = now;
    step.state = typeof ev.state === "string" ? ev.state : step.state;
    step.message = ev.message ?? "";
  }
  if (ev.backup) run.backup = ev.backup;
  if (ev.detail) run.detail = ev.detail;
  if (ev.outcome) {
    run.outcome = ev.outcome;
    run.outcomeMessage = ev.outcomeMessage ?? "";
    return true;
  }
  return false;
}

// A running step whose message names how long it lasts ("Watching 15.0.1 for
// 120 s, …") gets a bar that fills with the time that has passed; null for
// any other step.
export function stepTimer(step: JobStep, now: number): { percent: number; left: number } | null {
  if (step.state !== "running" || step.since === 0) return null;
  const m = /\bfor (\d+) s\b/.exec(step.message);
  if (!m) return null;
  const total = Number(m[1]);
  if (!(total > 0)) return null;
  const elapsed = Math.max(0, (now - step.since) / 1000);
  return { percent: Math.min(100, Math.floor((elapsed * 100) / total)), left: Math.max(0, Math.ceil(total - elapsed)) };
}
