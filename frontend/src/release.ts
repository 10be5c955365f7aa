// The self-update strip under the header: what it says in each state of the
// release check and the download, and which button it offers.
import type { Tone } from "./state";
import type { ReleaseStatus } from "./types";

const SHOWN = new Set(["available", "downloading", "downloaded", "failed", "offline"]);

export function stripShown(release: ReleaseStatus, dismissed: boolean): boolean {
  return !dismissed && SHOWN.has(release.state);
}

export function stripTone(release: ReleaseStatus): Tone {
  if (release.state === "failed") return "red";
  if (release.state === "offline") return "grey";
  return "brand";
}

export function stripPercent(release: ReleaseStatus): number {
  const p = release.percent;
  return typeof p === "number" && Number.isFinite(p) ? Math.max(0, Math.min(100, Math.floor(p))) : 0;
}

export function stripText(release: ReleaseStatus): string {
  const latest = release.latest ?? "";
  const current = release.current || "…";
  switch (release.state) {
    case "available":
      return `KELVA Updater ${latest} is available. This copy is ${current}.`;
    case "downloading":
      return `Downloading KELVA Updater ${latest}… ${stripPercent(release)}%`;
    case "downloaded":
      return release.message || `KELVA Updater ${latest} is ready.`;
    case "failed":
      return release.message || "The update could not be downloaded.";
    case "offline":
      return "No internet connection, so new versions cannot be checked for. Controller updates work as usual.";
    default:
      return "";
  }
}

export type StripDo = "update" | "check" | "reveal";

export interface StripButton {
  label: string;
  does: StripDo;
  enabled: boolean;
  title: string;
}

export const JOB_RUNNING_TIP = "A controller job is running.";

export function stripButton(release: ReleaseStatus, running: boolean): StripButton | null {
  let b: { label: string; does: StripDo } | null = null;
  switch (release.state) {
    case "available":
      b = { label: "Update", does: "update" };
      break;
    case "failed":
      b = { label: "Try again", does: "update" };
      break;
    case "offline":
      b = { label: "Check again", does: "check" };
      break;
    case "downloaded":
      if (release.download) b = { label: "Show the file", does: "reveal" };
      break;
  }
  if (!b) return null;
  const downloading = release.state === "downloading";
  return { ...b, enabled: !running && !downloading, title: running ? JOB_RUNNING_TIP : "" };
}

// The strip's close button hides it until the state changes; not while a
// download runs.
export function stripCanHide(release: ReleaseStatus): boolean {
  return release.state !== "downloading";
}

// A "release:status" event: any change of state other than to "offline"
// shows the strip again.
export function applyReleaseEvent(
  s: { release: ReleaseStatus; releaseDismissed: boolean },
  r: ReleaseStatus | null | undefined,
): void {
  if (!r || typeof r.state !== "string") return;
  if (r.state !== s.release.state && r.state !== "offline") s.releaseDismissed = false;
  s.release = r;
}

// A self-update that could not be started shows the reason in the strip.
export function releaseFailedLocally(s: { release: ReleaseStatus; releaseDismissed: boolean }, message: string): void {
  s.release = { ...s.release, state: "failed", message, percent: 0 };
  s.releaseDismissed = false;
}
