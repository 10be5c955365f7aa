// What the Diagnostics screen shows, derived from the three records it reads
// (settings, the TLS check from this PC, the runtime health) and the findings
// and actions the program judged from them. Pure functions: no DOM, no bridge.
import { formatCount, formatOffset, formatSize, formatUptime, isKnown, label } from "./format";
import { actionText } from "./jobs";
import type { Tone } from "./state";
import type { Action, ConfigStatus, DatabaseInfo, Device, Finding, HealthStatus, ProtocolResult, TLSReport } from "./types";

export type Verdict = "good" | "bad" | "warn" | "none";

export interface Pill {
  text: string;
  tone: Tone;
}

export interface Tile {
  label: string;
  value: string;
  pill?: Pill;
}

export interface ConfigData {
  host: string;
  loading: boolean;
  status: ConfigStatus | null;
  report: TLSReport | null;
  health: HealthStatus | null;
  findings: Finding[];
  actions: Action[];
  error: string;
  notice: string;
  noticeId: number;
  load: number; // which load filled (or is filling) this record
}

export interface ConfirmState {
  open: boolean;
  action: string;
  pcCopy: boolean;
}

export function emptyConfig(): ConfigData {
  return {
    host: "",
    loading: false,
    status: null,
    report: null,
    health: null,
    findings: [],
    actions: [],
    error: "",
    notice: "",
    noticeId: 0,
    load: 0,
  };
}

export function closedConfirm(): ConfirmState {
  return { open: false, action: "", pcCopy: false };
}

export function verdictTone(v: Verdict): Tone {
  switch (v) {
    case "good":
      return "brand";
    case "bad":
      return "red";
    case "warn":
      return "amber";
    default:
      return "grey";
  }
}

function pill(text: string, v: Verdict): Pill {
  return { text, tone: verdictTone(v) };
}

// The controller the Diagnostics and Runtime screens work on: the selected
// one while it is a KELVA controller; "" otherwise.
export function screenHost(s: { devices: readonly Device[]; selectedHost: string }): string {
  if (!s.selectedHost) return "";
  const d = s.devices.find((x) => x.host === s.selectedHost);
  return d && d.status === "kelva" ? d.host : "";
}

// The load rule: read when there is a controller, nothing is loading, and the
// data held is for another host or holds neither settings nor an error.
export function needsLoad(host: string, data: { host: string; loading: boolean; status: unknown; error: string }): boolean {
  if (!host || data.loading) return false;
  return data.host !== host || (!data.status && !data.error);
}

// A list the program may send as null (or not at all).
export function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}

// --- findings and changes

export interface FindingGroup {
  title: string;
  findings: Finding[];
}

export function findingGroups(findings: readonly Finding[]): FindingGroup[] {
  const control = findings.filter((f) => f.category === "control");
  const security = findings.filter((f) => f.category !== "control");
  const groups: FindingGroup[] = [];
  if (control.length > 0) groups.push({ title: "Control system", findings: control });
  if (security.length > 0) groups.push({ title: "Security", findings: security });
  return groups;
}

export function severityTone(severity: string | undefined): Tone {
  if (severity === "high") return "red";
  if (severity === "medium") return "amber";
  return "grey";
}

// The label of an action as the actions list gives it; the id when the list
// lacks it.
export function actionLabel(actions: readonly Action[], id: string): string {
  const a = actions.find((x) => x.id === id);
  return a && a.label ? a.label : id;
}

// Available changes first, then the others, each group in list order.
export function orderedActions(actions: readonly Action[]): Action[] {
  return [...actions.filter((a) => a.available === true), ...actions.filter((a) => a.available !== true)];
}

// The line under a change: what it does when it can run, why not otherwise.
export function actionLine(a: Action): string {
  return a.available === true ? actionText(a.id).summary : (a.reason ?? "");
}

// --- the TLS check from this PC

const EXPECTED: Record<string, boolean> = {
  "TLS 1.0": false,
  "TLS 1.1": false,
  "TLS 1.2": true,
  "TLS 1.3": true,
  "CBC cipher suites": false,
  "RSA key exchange": false,
  "3DES": false,
};

export interface TLSRow {
  name: string;
  suite: string;
  pill: Pill;
}

// Accepted and expected: brand; accepted, not expected: red; refused and
// expected refused: grey; refused, expected accepted: amber. A row of a name
// without an expectation is grey.
export function tlsRow(r: ProtocolResult): TLSRow {
  const text = r.accepted ? "Accepted" : "Refused";
  const expected = Object.prototype.hasOwnProperty.call(EXPECTED, r.name) ? EXPECTED[r.name] : undefined;
  let tone: Tone = "grey";
  if (expected !== undefined) {
    if (r.accepted) tone = expected ? "brand" : "red";
    else tone = expected ? "amber" : "grey";
  }
  return { name: r.name, suite: r.suite ?? "", pill: { text, tone } };
}

export function tlsRows(report: TLSReport): TLSRow[] {
  return [...list(report.protocols), ...list(report.weak)].filter((r) => r && typeof r.name === "string").map(tlsRow);
}

// --- control runtime tiles

function join(parts: (string | undefined)[], sep: string): string {
  return parts.filter((p): p is string => !!p).join(sep);
}

export function healthTiles(h: HealthStatus): Tile[] {
  const p = h.process ?? {};
  const prog = h.program ?? {};
  const auto = h.autostart ?? {};
  const c = h.counts ?? {};
  const clock = h.clock ?? {};
  const running = p.state === "running";
  const stopped = p.state === "stopped";
  const tiles: Tile[] = [];

  let value: string;
  if (running) {
    const up = formatUptime(p.upSecs);
    value = "PID " + (p.pid ?? "") + (up ? " · up " + up : "") + (p.deleted ? " · binary replaced since it started" : "");
  } else if (stopped) value = "nothing is driving the plant";
  else value = "this controller did not answer";
  tiles.push({
    label: "Control program",
    value,
    pill: running ? pill("Running", "good") : stopped ? pill("Stopped", "bad") : pill("Unknown", "none"),
  });

  if (p.busOwner) {
    tiles.push({ label: "Terminal bus", value: "WAGO PLC runtime · " + p.busOwner + " · PID " + (p.busPid ?? ""), pill: pill("Taken", "bad") });
  } else if (running) tiles.push({ label: "Terminal bus", value: "held by KELVA", pill: pill("KELVA", "good") });
  else if (stopped) tiles.push({ label: "Terminal bus", value: "no other owner seen", pill: pill("Free", "warn") });
  else tiles.push({ label: "Terminal bus", value: "not established", pill: pill("Unknown", "none") });

  tiles.push({
    label: "Program file",
    value: prog.path
      ? join([prog.path, prog.size ? formatSize(prog.size) : "", prog.modified, prog.version ? "PLC_VER " + prog.version : "no version marker"], " · ")
      : "not installed",
  });

  let boot: string;
  if (auto.state === "present") boot = (auto.path ?? "") + (auto.sudo === "missing" ? " (but sudo is not installed)" : "");
  else if (auto.state === "missing") boot = "no launcher found";
  else boot = "Unknown";
  tiles.push({ label: "Starts at boot", value: boot });

  const io = [c.digital, c.analogOut, c.analogIn];
  const ioTile: Tile = {
    label: "I/O addresses",
    value:
      formatCount(c.digital) + " digital · " + formatCount(c.analogOut) + " analog out · " + formatCount(c.analogIn) + " analog in",
  };
  if (io.every(isKnown)) ioTile.pill = io.every((n) => n === 0) ? pill("None", "bad") : pill("Found", "good");
  tiles.push(ioTile);

  let points: string;
  if (isKnown(c.configured) && isKnown(c.usable)) points = c.configured + " configured · " + c.usable + " usable by the runtime";
  else if (isKnown(c.configured)) points = c.configured + " configured";
  else points = "Unknown";
  tiles.push({ label: "Control points", value: points });

  tiles.push({ label: "Logged events", value: formatCount(c.logged) });
  // The valve log stores the controller's local time, not UTC.
  tiles.push({ label: "Last control event", value: c.lastEvent ? c.lastEvent + " (controller's time)" : "None" });

  let clockText = clock.known
    ? (clock.controllerUtc ?? "") + " UTC · " + formatOffset(clock.skewSecs ?? 0) + (clock.tz ? " · TZ " + clock.tz : "")
    : "Unknown";
  if (clock.zoneCount) clockText += " · " + clock.zoneCount + " timezones";
  tiles.push({ label: "Controller clock", value: clockText });
  return tiles;
}

// --- databases

export interface DatabaseRow {
  label: string;
  value: string;
  pill: Pill;
  mono?: boolean;
}

export function databaseRow(db: DatabaseInfo): DatabaseRow {
  const name = db.name || db.path || "Database";
  if (db.size === -1 || !isKnown(db.size)) return { label: name, value: db.path ?? "", pill: pill("Missing", "bad"), mono: true };
  const journal = list(db.journal);
  const value = join([formatSize(db.size), db.modified, journal.length > 0 ? "leftover " + journal.join(" and ") : ""], " · ");
  let p: Pill;
  if (db.check === "ok") p = pill("Sound", "good");
  else if (db.check === "failed") p = pill("Damaged", "bad");
  else p = pill("Not checked", "none");
  return { label: name, value, pill: p };
}

export function databaseRows(h: HealthStatus): DatabaseRow[] {
  const rows = list(h.databases).filter((d) => d && typeof d === "object").map(databaseRow);
  const free = h.freeBytes;
  let v: Verdict = "none";
  if (isKnown(free)) v = free < 8388608 ? "bad" : free < 33554432 ? "warn" : "good";
  rows.push({
    label: "Free space on /var/www",
    value: formatSize(free),
    pill: isKnown(free) ? pill("Free", v) : pill("Unknown", "none"),
  });
  if (h.sqlite === "ok") {
    rows.push({
      label: "sqlite3 on the controller",
      value: h.sqliteReadonly ? "read with -readonly" : "read (this CLI has no -readonly option)",
      pill: pill("Read", "good"),
    });
  } else if (h.sqlite === "missing") {
    rows.push({ label: "sqlite3 on the controller", value: "", pill: pill("Not installed", "warn") });
  } else {
    rows.push({ label: "sqlite3 on the controller", value: "", pill: pill("Unknown", "none") });
  }
  return rows;
}

// --- controller settings

export function settingsTiles(st: ConfigStatus): Tile[] {
  const cert = st.certificate ?? null;
  const ssh = st.ssh ?? {};
  const dash = (v: string) => v || "—";
  let sshText: string;
  if (ssh.rootAccess === "disabled") sshText = "Disabled";
  else if (ssh.passwordLogin === "disabled") sshText = "Enabled, key only";
  else if (ssh.emptyPassword) sshText = "Enabled, no password";
  else sshText = "Enabled, password set";
  let keySig = "";
  if (cert && (cert.keyType || cert.signature)) {
    keySig = join([join([cert.keyType, cert.keyBits ? String(cert.keyBits) : ""], " "), cert.signature], " · ");
  }
  return [
    { label: "Controller", value: dash(join([st.model, st.firmware], " · ")) },
    { label: "Web server", value: dash(join([st.lighttpd ? "lighttpd " + st.lighttpd : "", st.openssl ? "OpenSSL " + st.openssl : ""], " · ")) },
    { label: "Web access", value: dash(label("webMode", st.webMode)) },
    { label: "TLS profile", value: dash(label("tlsProfile", st.tlsProfile)) },
    { label: "Certificate", value: dash(cert ? (cert.factory ? "WAGO factory" : (cert.subject ?? "")) : "") },
    { label: "Key · signature", value: dash(keySig) },
    { label: "Valid until", value: dash(cert?.notAfter ?? "") },
    { label: "SSH root login", value: sshText },
    { label: "Web server files", value: dash(label("layout", st.layout)) },
    { label: "TLS 1.3 support", value: st.openssl ? (st.tls13Capable ? "Yes" : "Needs newer firmware") : "—" },
  ];
}
