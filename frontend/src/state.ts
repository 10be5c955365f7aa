// The page's view state and the pure operations on it. Everything the main
// screen shows is derived from one ViewState; the functions here change it or
// read from it and never touch the DOM or the bridge, so they run under unit
// tests unchanged.
import type { Device, DiscoveryStatus, JobEvent, ReleaseStatus, RuntimePackage } from "./types";

export type Tab = "update" | "config" | "runtime";

export interface Step {
  id: string;
  label: string;
  state: string; // "pending", then an event state: "running", "ok", "error"
  message: string;
  percent: number;
}

export interface ViewState {
  packageVersion: string;
  packageError: string;
  devices: Device[];
  selectedHost: string;
  scanning: boolean;
  scanMessage: string;
  onPrivateNetwork: boolean;
  address: string;
  addressError: string;
  probing: boolean;
  tab: Tab;
  running: boolean;
  // The web update this page started: its host, and whether the run's first
  // event has been taken. Events are taken only for this run, so neither a
  // lost answer to StartUpdate nor another client's job decides what shows.
  runHost: string;
  runSeen: boolean;
  steps: Step[];
  outcome: string;
  outcomeMessage: string;
  backupPath: string;
  errorDetail: string;
  signInPassword: string;
  signInError: string;
  signingIn: boolean;
  trusting: boolean;
  trustError: string;
  runtimePackage: RuntimePackage;
  release: ReleaseStatus;
}

export const INVALID_HOST = "Enter a hostname or IPv4 address.";
export const OUTSIDE_PROGRAM = "Open this screen in KELVA Updater.";

const UPDATE_STEPS: ReadonlyArray<[string, string]> = [
  ["connect", "Connect"],
  ["verify", "Check KELVA"],
  ["backup", "Create backup"],
  ["upload", "Upload"],
  ["extract", "Install"],
  ["verify_files", "Verify"],
];

export function newUpdateSteps(): Step[] {
  return UPDATE_STEPS.map(([id, label]) => ({ id, label, state: "pending", message: "", percent: -1 }));
}

export function initialRelease(): ReleaseStatus {
  return { state: "unknown", current: "", latest: "", checked: "", percent: 0, message: "", download: "" };
}

export function initialState(): ViewState {
  return {
    packageVersion: "",
    packageError: "",
    devices: [],
    selectedHost: "",
    scanning: false,
    scanMessage: "",
    onPrivateNetwork: true,
    address: "",
    addressError: "",
    probing: false,
    tab: "update",
    running: false,
    runHost: "",
    runSeen: false,
    steps: newUpdateSteps(),
    outcome: "",
    outcomeMessage: "",
    backupPath: "",
    errorDetail: "",
    signInPassword: "",
    signInError: "",
    signingIn: false,
    trusting: false,
    trustError: "",
    runtimePackage: { enabled: false, available: false },
    release: initialRelease(),
  };
}

// --- controller list

const ATTENTION = new Set(["needs_password", "password_rejected", "host_key_changed"]);

export function isAttention(status: string | undefined): boolean {
  return status !== undefined && ATTENTION.has(status);
}

export function statusRank(status: string): number {
  switch (status) {
    case "kelva":
      return 0;
    case "needs_password":
    case "password_rejected":
    case "host_key_changed":
      return 1;
    case "error":
      return 3;
    case "not_kelva":
      return 4;
    case "unreachable":
      return 5;
    default:
      return 9;
  }
}

// Compares two host names so that runs of digits compare by their value:
// 192.168.1.9 sorts before 192.168.1.10, and ctl2 before ctl10.
export function compareHosts(a: string, b: string): number {
  const chunk = /(\d+|\D+)/g;
  const pa = a.match(chunk) ?? [];
  const pb = b.match(chunk) ?? [];
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i];
    const y = pb[i];
    if (x === y) continue;
    const xd = /^\d/.test(x);
    const yd = /^\d/.test(y);
    if (xd && yd) {
      const xs = x.replace(/^0+(?=\d)/, "");
      const ys = y.replace(/^0+(?=\d)/, "");
      if (xs.length !== ys.length) return xs.length - ys.length;
      if (xs !== ys) return xs < ys ? -1 : 1;
      // Same value, different zero padding: fall through to plain order.
    }
    return x < y ? -1 : 1;
  }
  if (pa.length !== pb.length) return pa.length - pb.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

export function sortedDevices(devices: readonly Device[]): Device[] {
  return [...devices].sort(
    (a, b) => statusRank(a.status) - statusRank(b.status) || compareHosts(a.host, b.host),
  );
}

export function selectedDevice(s: ViewState): Device | undefined {
  if (!s.selectedHost) return undefined;
  return s.devices.find((d) => d.host === s.selectedHost);
}

export function upsert(s: ViewState, d: Device | null | undefined): void {
  if (!d || !d.host) return;
  const i = s.devices.findIndex((x) => x.host === d.host);
  if (i >= 0) s.devices[i] = d;
  else s.devices.push(d);
  if (!s.selectedHost && d.status === "kelva" && !s.running) s.selectedHost = d.host;
}

export function resetUpdateView(s: ViewState): void {
  s.steps = newUpdateSteps();
  s.outcome = "";
  s.outcomeMessage = "";
  s.backupPath = "";
  s.errorDetail = "";
}

// Selects a controller; returns false (and changes nothing) while a job runs.
export function select(s: ViewState, host: string): boolean {
  if (s.running) return false;
  s.selectedHost = host;
  resetUpdateView(s);
  s.signInPassword = "";
  s.signInError = "";
  s.trustError = "";
  return true;
}

export function applyDiscoveryStatus(s: ViewState, st: DiscoveryStatus | null | undefined): void {
  if (!st) return;
  s.scanning = st.scanning === true;
  s.scanMessage = st.message ?? "";
  s.onPrivateNetwork = st.private !== false;
}

export type Dot = "running" | "fault" | "warning" | "idle";

export function statusLine(d: Device): string {
  switch (d.status) {
    case "kelva":
      return d.version ? "UI " + d.version : "UI, version unknown";
    case "not_kelva":
      return "Not a KELVA controller";
    case "unreachable":
      return "No response";
    case "needs_password":
      return "Password required";
    case "password_rejected":
      return "Password not accepted";
    case "host_key_changed":
      return "SSH key changed";
    default:
      return d.error || "Could not connect";
  }
}

export function statusDot(status: string): Dot {
  switch (status) {
    case "kelva":
      return "running";
    case "unreachable":
    case "needs_password":
    case "password_rejected":
    case "host_key_changed":
      return "warning";
    case "error":
      return "fault";
    default:
      return "idle";
  }
}

export function emptyListText(s: ViewState): string {
  if (s.scanning) return "Looking for controllers…";
  if (s.onPrivateNetwork) return "No KELVA controller found. Enter an address.";
  return "Enter the controller address.";
}

// --- address check

// Whether the address form may be submitted now; the trimmed text when it may.
export function addressToCheck(s: ViewState): string | null {
  if (s.running || s.probing) return null;
  const text = s.address.trim();
  return text === "" ? null : text;
}

// Applies the answer of Probe for the address field. Returns true when the
// controller was taken into the list and selected.
export function applyProbeResult(s: ViewState, d: Device | null | undefined): boolean {
  s.probing = false;
  if (!d || d.status === "invalid" || !d.status) {
    s.addressError = (d && d.error) || INVALID_HOST;
    return false;
  }
  upsert(s, d);
  if (!d.host) {
    s.addressError = d.error || INVALID_HOST;
    return false;
  }
  s.selectedHost = d.host;
  resetUpdateView(s);
  s.signInPassword = "";
  s.signInError = "";
  s.trustError = "";
  s.address = "";
  return true;
}

// --- header and tabs

export function headerTitle(s: ViewState): string {
  return s.tab === "config" ? "Controller diagnostics" : "Controller update";
}

// The build's version as the header shows it after "This copy installs".
export function headerVersion(s: ViewState): string {
  return s.packageVersion || "…";
}

// The screens this page has. Diagnostics and Runtime join when they are built;
// until then only the web update is offered.
export const BUILT_SCREENS: ReadonlySet<Tab> = new Set<Tab>(["update"]);

export function visibleTabs(s: ViewState, built: ReadonlySet<Tab> = BUILT_SCREENS): { id: Tab; label: string }[] {
  const tabs: { id: Tab; label: string }[] = [{ id: "update", label: "UI update" }];
  if (built.has("config")) tabs.push({ id: "config", label: "Diagnostics" });
  if (built.has("runtime") && s.runtimePackage.enabled) tabs.push({ id: "runtime", label: "Runtime" });
  return tabs;
}

// --- web update screen

export type Tone = "brand" | "amber" | "grey" | "red";

export function updatePill(d: Device, packageVersion: string): { text: string; tone: Tone } | null {
  if (d.status !== "kelva") return null;
  if (!d.version) return { text: "Version unknown", tone: "amber" };
  if (d.version === packageVersion) return { text: "Already current", tone: "grey" };
  return { text: "Update available", tone: "brand" };
}

export function uiTile(d: Device): string {
  if (d.status !== "kelva") return "—";
  return d.version || "Unknown";
}

export function packageTile(packageVersion: string): string {
  return packageVersion || "—";
}

export function deviceSentence(d: Device): string {
  switch (d.status) {
    case "not_kelva":
      return "This host answered, but /var/www/KELVA is not there.";
    case "unreachable":
      return "No SSH response from this address.";
    case "kelva":
      return "Recipes and logs (test.db, log.db) stay on the controller. A backup of the current software is kept on the device.";
    default:
      return d.error || "Could not connect.";
  }
}

export function isReinstall(d: Device, packageVersion: string): boolean {
  return !!d.version && d.version === packageVersion;
}

export function updateButton(s: ViewState, d: Device): { label: string; enabled: boolean; secondary: boolean } {
  const reinstall = isReinstall(d, s.packageVersion);
  let label: string;
  if (s.running) label = "Updating…";
  else if (reinstall) label = "Reinstall " + s.packageVersion;
  else label = "Update " + d.host;
  return {
    label,
    enabled: d.status === "kelva" && !s.running && s.packageError === "",
    secondary: reinstall,
  };
}

export type UpdateScreen = "hint" | "device" | "run" | "none";

// What the update tab shows below the attention panel.
export function updateScreen(s: ViewState): UpdateScreen {
  if (s.running || s.outcome !== "") return "run";
  const d = selectedDevice(s);
  if (!d) return "hint";
  return isAttention(d.status) ? "none" : "device";
}

export function bannerTone(outcome: string): Tone {
  if (outcome === "success") return "brand";
  if (outcome === "restore_failed") return "red";
  return "amber";
}

// Starts a web-update run in the view; returns the host to update, or null
// when the button could not have been pressed.
export function beginUpdate(s: ViewState): string | null {
  const d = selectedDevice(s);
  if (!d || !updateButton(s, d).enabled) return null;
  s.running = true;
  s.runHost = d.host;
  s.runSeen = false;
  resetUpdateView(s);
  return d.host;
}

// The answer of StartUpdate: empty means the job runs; anything else ends the
// run at once as a refusal, and no event belongs to this page.
export function applyStartAnswer(s: ViewState, answer: string): void {
  if (answer === "") return;
  s.running = false;
  s.runHost = "";
  resetUpdateView(s);
  s.outcome = "unchanged";
  s.outcomeMessage = answer;
}

// StartUpdate's answer did not arrive (the call failed on its way back): the
// job may be running. If its first event came already, the run goes on as
// shown; otherwise the page says it does not know, and the run's first event
// still brings it back.
export function applyStartFailure(s: ViewState, text: string): void {
  if (!s.runHost || s.runSeen) return;
  s.running = false;
  s.outcome = "unknown";
  s.outcomeMessage =
    "Could not confirm that the update started (" + (text || "no answer") + "). If it did, its steps appear here.";
}

// The web update's first event on the channel ("connect" comes first in every
// run).
const FIRST_STEP = "connect";

// Handles one "update:progress" event. Only the run this page started takes
// events: in the browser shell another client's job reports on the same
// channel, and its steps and outcome must not be shown as this page's run or
// land on this page's selected controller. The run is recognised by its first
// event after this page's start; from then on its events are taken until the
// one with the outcome.
export function applyUpdateEvent(s: ViewState, ev: JobEvent | null | undefined): void {
  if (!ev || !s.runHost) return;
  if (!s.runSeen) {
    if (ev.step !== FIRST_STEP) return;
    s.runSeen = true;
    if (!s.running) {
      // The start's answer was lost, but the run did start.
      s.running = true;
      s.selectedHost = s.runHost;
      resetUpdateView(s);
    }
  }
  if (ev.step === "restore" && !s.steps.some((x) => x.id === "restore")) {
    s.steps.push({ id: "restore", label: "Restore", state: "pending", message: "", percent: -1 });
  }
  const step = s.steps.find((x) => x.id === ev.step);
  if (step) {
    step.state = ev.state;
    step.message = ev.message ?? "";
    if (ev.step === "upload" && typeof ev.percent === "number" && ev.percent >= 0) step.percent = ev.percent;
  }
  if (ev.backup) s.backupPath = ev.backup;
  if (ev.detail) s.errorDetail = ev.detail;
  if (ev.outcome) {
    s.outcome = ev.outcome;
    s.outcomeMessage = ev.outcomeMessage ?? "";
    s.running = false;
    const host = s.runHost;
    s.runHost = "";
    if (ev.outcome === "success" && ev.version) upsert(s, { host, status: "kelva", version: ev.version });
  }
}

// --- attention panel

export function canSignIn(s: ViewState): boolean {
  return !s.signingIn && !s.running && s.signInPassword !== "";
}

export function applySignInResult(s: ViewState, d: Device | null | undefined): void {
  s.signingIn = false;
  if (!d) {
    s.signInError = "Could not sign in.";
    return;
  }
  upsert(s, d);
  if (d.status !== "kelva") s.signInError = d.error || "Could not sign in.";
}

export function applyTrustResult(s: ViewState, d: Device | null | undefined): void {
  s.trusting = false;
  if (d) upsert(s, d);
}

// --- start-up loads

export function applyRuntimePackage(s: ViewState, p: RuntimePackage | null | undefined, failure?: string): void {
  if (failure !== undefined || !p) {
    s.runtimePackage = { enabled: false, available: false, error: failure ?? "" };
    return;
  }
  s.runtimePackage = p;
}

export function applyRelease(s: ViewState, r: ReleaseStatus | null | undefined): void {
  s.release = r && typeof r.state === "string" ? r : initialRelease();
}
