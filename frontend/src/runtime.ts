// The Runtime screen: the control runtime on the controller beside the one
// this Updater carries, the install button and its confirmation. Pure
// functions on the view state.
import type { Pill } from "./diagnostics";
import type { HealthStatus, RuntimePackage } from "./types";

export interface RuntimeHealthData {
  host: string;
  loading: boolean;
  status: HealthStatus | null;
  error: string;
  load: number;
}

export interface RuntimeConfirm {
  open: boolean;
  present: boolean; // "Someone is at the controller and watching the outputs"
  reinstall: boolean;
}

export function emptyRuntimeHealth(): RuntimeHealthData {
  return { host: "", loading: false, status: null, error: "", load: 0 };
}

export function closedRuntimeConfirm(): RuntimeConfirm {
  return { open: false, present: false, reinstall: false };
}

export const RUNTIME_CAUTION =
  "Choose a moment when no immersion or ventilation runs. A restart during a cycle is not yet proven safe for a running culture.";
export const RUNTIME_PRESENT = "Someone is at the controller and watching the outputs";

// Whether the controller already runs the carried build: its program file
// carries the carried version's marker.
export function runsCarried(pkg: RuntimePackage, health: HealthStatus | null): boolean {
  const v = health?.program?.version ?? "";
  return pkg.available && !!pkg.version && v === pkg.version;
}

export function runtimePill(pkg: RuntimePackage, health: HealthStatus | null): Pill | null {
  if (!health) return null;
  return runsCarried(pkg, health) ? { text: "Already current", tone: "grey" } : { text: "Different build", tone: "brand" };
}

export interface InstallButton {
  label: string;
  enabled: boolean;
  secondary: boolean;
}

export function installButton(
  s: { runtimePackage: RuntimePackage; runtimeHealth: RuntimeHealthData; running: boolean },
  host: string,
): InstallButton {
  const pkg = s.runtimePackage;
  const rh = s.runtimeHealth;
  const health = rh.host === host ? rh.status : null;
  const reinstall = runsCarried(pkg, health);
  const enabled = !!host && pkg.available && health !== null && !rh.loading && !s.running;
  if (!pkg.available) return { label: "This Updater carries no runtime", enabled: false, secondary: false };
  return { label: (reinstall ? "Reinstall " : "Install ") + (pkg.version ?? "") + "…", enabled, secondary: reinstall };
}

// The tile of the runtime on the controller: its version marker and, under
// it, whether it runs.
export function controllerTile(h: HealthStatus | null): { value: string; sub: string } {
  if (!h) return { value: "—", sub: "Unknown" };
  const prog = h.program ?? {};
  const value = !prog.path ? "—" : prog.version || "no version marker";
  const p = h.process ?? {};
  let sub: string;
  if (p.state === "running") sub = "Running, PID " + (p.pid ?? "") + (p.deleted ? " (its file was replaced)" : "");
  else if (p.state === "stopped") sub = "Not running";
  else sub = "Unknown";
  return { value, sub };
}

export function carriedTile(pkg: RuntimePackage): { value: string; sub: string } {
  if (!pkg.available) return { value: "none", sub: "" };
  const sha = pkg.sha256 ? "sha256 " + pkg.sha256.slice(0, 12) : "";
  const sub = [sha, pkg.source ?? ""].filter((x) => x !== "").join(" · ");
  return { value: pkg.version || "none", sub };
}

export interface RuntimeDialog {
  title: string;
  confirm: string;
  changes: string;
  pause: string;
  backup: string;
  undo: string;
}

export function runtimeDialog(version: string, reinstall: boolean): RuntimeDialog {
  return {
    title: (reinstall ? "Reinstall runtime " : "Install runtime ") + version,
    confirm: reinstall ? "Reinstall" : "Install",
    changes: `/usr/bin/cropctlbasic becomes ${version}. The boot launcher is not changed, so a reboot also starts the new runtime.`,
    pause:
      "The runtime is stopped and started again. For a few seconds no valve or light is driven; what the outputs do meanwhile depends on the controller.",
    backup: "The current runtime, test.db and log.db are saved in /root/kelva-deploy/ first.",
    undo: "If the check fails, the previous runtime is put back by itself.",
  };
}
