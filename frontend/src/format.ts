// Number and word formatting of the Diagnostics and Runtime screens. The
// program sends -1 for a number it could not read; such a number, like a field
// that is missing altogether, is "not known".

export function isKnown(n: unknown): n is number {
  return typeof n === "number" && Number.isFinite(n) && n !== -1;
}

export function formatCount(n: unknown): string {
  return isKnown(n) ? String(n) : "Unknown";
}

const KB = 1024;
const MB = 1048576;

// Below 1 MiB in KB, else in MB, each rounded to the nearest whole number, so
// 1,048,575 bytes reads "1024 KB".
export function formatSize(n: unknown): string {
  if (!isKnown(n)) return "Unknown";
  if (n < MB) return Math.round(n / KB) + " KB";
  return Math.round(n / MB) + " MB";
}

// Seconds since the runtime started, in the largest unit that still reads
// well; empty for 0 (not known).
export function formatUptime(secs: unknown): string {
  if (!isKnown(secs) || secs <= 0) return "";
  if (secs >= 172800) return Math.floor(secs / 86400) + " days";
  if (secs >= 7200) return Math.floor(secs / 3600) + " hours";
  if (secs >= 120) return Math.floor(secs / 60) + " minutes";
  return Math.floor(secs) + " seconds";
}

// The controller's clock against this PC's (negative: the controller is behind).
export function formatOffset(secs: number): string {
  const a = Math.abs(secs);
  const direction = secs < 0 ? "behind" : "ahead of";
  let amount: string;
  if (a >= 7200) amount = Math.floor(a / 3600) + " h ";
  else if (a >= 120) amount = Math.floor(a / 60) + " min ";
  else amount = Math.floor(a) + " s ";
  return amount + direction + " this PC";
}

const LABELS: Record<string, Record<string, string>> = {
  webMode: {
    https: "HTTPS only",
    "http+https": "HTTP and HTTPS",
    http: "HTTP only",
    off: "Off (local only)",
    unknown: "Unknown",
  },
  tlsProfile: { standard: "WAGO standard", strong: "WAGO strong", unknown: "Unknown" },
  layout: { unmodified: "WAGO original", modified: "Modified", unknown: "Not recognised" },
};

// A value from one of the label tables; a value the table lacks is shown as it is.
export function label(table: "webMode" | "tlsProfile" | "layout", value: string | undefined): string {
  const v = value ?? "";
  return Object.prototype.hasOwnProperty.call(LABELS[table], v) ? LABELS[table][v] : v;
}

const OUTCOME_WORDS: Record<string, string> = {
  success: "Done",
  unchanged: "Nothing changed",
  changed: "Changed, but check it",
  restored: "Put back as it was",
  restore_failed: "Needs attention",
};

export function outcomeWord(outcome: string): string {
  return Object.prototype.hasOwnProperty.call(OUTCOME_WORDS, outcome) ? OUTCOME_WORDS[outcome] : "Result";
}
