import { describe, expect, it } from "vitest";
import {
  actionLabel,
  actionLine,
  databaseRows,
  findingGroups,
  healthTiles,
  needsLoad,
  orderedActions,
  screenHost,
  settingsTiles,
  tlsRow,
  tlsRows,
} from "../src/diagnostics";
import type { ConfigStatus, HealthStatus } from "../src/types";
import { HEALTHY } from "./fixtures";


function tile(h: HealthStatus, label: string) {
  const t = healthTiles(h).find((x) => x.label === label);
  expect(t, label).toBeDefined();
  return t!;
}

describe("control runtime tiles", () => {
  it("draws a healthy controller", () => {
    expect(healthTiles(HEALTHY).map((t) => [t.label, t.value, t.pill?.text ?? "", t.pill?.tone ?? ""])).toEqual([
      ["Control program", "PID 412 · up 2 hours", "Running", "brand"],
      ["Terminal bus", "held by KELVA", "KELVA", "brand"],
      ["Program file", "/usr/bin/cropctlbasic · 1024 KB · 2026-12-01 · PLC_VER 15.0.1", "", ""],
      ["Starts at boot", "/etc/init.d/runtime", "", ""],
      ["I/O addresses", "16 digital · 4 analog out · 8 analog in", "Found", "brand"],
      ["Control points", "5 configured · 3 usable by the runtime", "", ""],
      ["Logged events", "1200", "", ""],
      ["Last control event", "2026-12-15 10:04:11 (controller's time)", "", ""],
      ["Controller clock", "2026-12-15 10:05:00 UTC · 90 min behind this PC · TZ CET-1CEST,M3.5.0,M10.5.0/3 · 44 timezones", "", ""],
    ]);
  });

  it.each<[string, HealthStatus, string, string, string]>([
    [
      "a replaced binary",
      { process: { state: "running", pid: 7, deleted: true } },
      "Control program",
      "PID 7 · binary replaced since it started",
      "Running",
    ],
    ["a stopped runtime", { process: { state: "stopped" } }, "Control program", "nothing is driving the plant", "Stopped"],
    ["no answer", { process: { state: "unknown" } }, "Control program", "this controller did not answer", "Unknown"],
    ["no process part at all", {}, "Control program", "this controller did not answer", "Unknown"],
    [
      "a PLC runtime on the bus",
      { process: { state: "stopped", busOwner: "plclinux_rt", busPid: 812 } },
      "Terminal bus",
      "WAGO PLC runtime · plclinux_rt · PID 812",
      "Taken",
    ],
    ["a free bus", { process: { state: "stopped" } }, "Terminal bus", "no other owner seen", "Free"],
    ["an unknown bus", { process: { state: "unknown" } }, "Terminal bus", "not established", "Unknown"],
    [
      "all addresses empty",
      { counts: { digital: 0, analogOut: 0, analogIn: 0 } },
      "I/O addresses",
      "0 digital · 0 analog out · 0 analog in",
      "None",
    ],
  ])("%s", (_, h, label, value, pillText) => {
    const t = tile(h, label);
    expect([t.value, t.pill?.text]).toEqual([value, pillText]);
  });

  it("leaves out what is not known", () => {
    const h: HealthStatus = {
      process: { state: "running", pid: 9 },
      program: { path: "/usr/bin/cropctlbasic" },
      autostart: { state: "present", path: "/etc/rc.d/S98_runtime", sudo: "missing" },
      counts: { digital: -1, analogOut: 3, analogIn: 0, configured: 4, usable: -1, logged: -1 },
      clock: { known: false, zoneCount: 44 },
    };
    expect(tile(h, "Program file").value).toBe("/usr/bin/cropctlbasic · no version marker");
    expect(tile(h, "Starts at boot").value).toBe("/etc/rc.d/S98_runtime (but sudo is not installed)");
    const io = tile(h, "I/O addresses");
    expect([io.value, io.pill]).toEqual(["Unknown digital · 3 analog out · 0 analog in", undefined]);
    expect(tile(h, "Control points").value).toBe("4 configured");
    expect(tile(h, "Logged events").value).toBe("Unknown");
    expect(tile(h, "Last control event").value).toBe("None");
    expect(tile(h, "Controller clock").value).toBe("Unknown · 44 timezones");
    expect(tile({ counts: { configured: -1 } }, "Control points").value).toBe("Unknown");
  });

  it("a controller without a runtime program says so", () => {
    const h: HealthStatus = { process: { state: "stopped" }, program: {}, autostart: { state: "missing", sudo: "present" } };
    expect(tile(h, "Program file").value).toBe("not installed");
    expect(tile(h, "Starts at boot").value).toBe("no launcher found");
    expect(tile({ autostart: { state: "unknown" } }, "Starts at boot").value).toBe("Unknown");
  });
});

describe("database rows", () => {
  it("shows a missing file, leftovers, damage and the two fixed rows", () => {
    const h: HealthStatus = {
      databases: [
        { name: "Configuration", path: "/var/www/KELVA/test.db", size: -1, check: "unknown" },
        {
          name: "Logging",
          path: "/var/www/KELVA/log.db",
          size: 2048,
          modified: "2026-12-15 10:04",
          check: "failed",
          journal: ["-wal", "-shm"],
        },
      ],
      freeBytes: 8388607,
      sqlite: "ok",
      sqliteReadonly: false,
    };
    expect(databaseRows(h).map((r) => [r.label, r.value, r.pill.text, r.pill.tone])).toEqual([
      ["Configuration", "/var/www/KELVA/test.db", "Missing", "red"],
      ["Logging", "2 KB · 2026-12-15 10:04 · leftover -wal and -shm", "Damaged", "red"],
      ["Free space on /var/www", "8 MB", "Free", "red"],
      ["sqlite3 on the controller", "read (this CLI has no -readonly option)", "Read", "brand"],
    ]);
  });

  it.each<[number | undefined, string, string]>([
    [8388608, "Free", "amber"],
    [33554431, "Free", "amber"],
    [33554432, "Free", "brand"],
    [-1, "Unknown", "grey"],
    [undefined, "Unknown", "grey"],
  ])("free space %j is %s in %s", (free, text, tone) => {
    const row = databaseRows({ freeBytes: free }).find((r) => r.label === "Free space on /var/www")!;
    expect([row.pill.text, row.pill.tone]).toEqual([text, tone]);
  });

  it.each<[string | undefined, boolean, string, string]>([
    ["ok", true, "read with -readonly", "Read"],
    ["missing", false, "", "Not installed"],
    ["unknown", false, "", "Unknown"],
    [undefined, false, "", "Unknown"],
  ])("sqlite %j", (sqlite, ro, value, text) => {
    const row = databaseRows({ sqlite, sqliteReadonly: ro }).at(-1)!;
    expect([row.value, row.pill.text]).toEqual([value, text]);
  });

  it("an unchecked database and a list sent as null", () => {
    expect(databaseRows({ databases: null }).map((r) => r.label)).toEqual(["Free space on /var/www", "sqlite3 on the controller"]);
    const [row] = databaseRows({ databases: [{ name: "Logging", size: 0, check: "unknown", journal: null }] });
    expect([row.value, row.pill.text, row.pill.tone]).toEqual(["0 KB", "Not checked", "grey"]);
  });
});

describe("the TLS check from this PC", () => {
  it.each<[string, boolean, string, string]>([
    ["TLS 1.0", true, "Accepted", "red"],
    ["TLS 1.0", false, "Refused", "grey"],
    ["TLS 1.1", true, "Accepted", "red"],
    ["TLS 1.2", true, "Accepted", "brand"],
    ["TLS 1.2", false, "Refused", "amber"],
    ["TLS 1.3", false, "Refused", "amber"],
    ["TLS 1.3", true, "Accepted", "brand"],
    ["CBC cipher suites", true, "Accepted", "red"],
    ["RSA key exchange", false, "Refused", "grey"],
    ["3DES", true, "Accepted", "red"],
    ["SSLv3", true, "Accepted", "grey"],
  ])("%s accepted=%s shows %s in %s", (name, accepted, text, tone) => {
    expect(tlsRow({ name, accepted }).pill).toEqual({ text, tone });
  });

  it("lists protocols, then weak families, and takes null lists as empty", () => {
    const rows = tlsRows({
      protocols: [
        { name: "TLS 1.2", accepted: true, suite: "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" },
        { name: "TLS 1.0", accepted: false },
      ],
      weak: [{ name: "3DES", accepted: false }],
    });
    expect(rows.map((r) => [r.name, r.suite])).toEqual([
      ["TLS 1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"],
      ["TLS 1.0", ""],
      ["3DES", ""],
    ]);
    expect(tlsRows({ protocols: null, weak: null })).toEqual([]);
    expect(tlsRows({})).toEqual([]);
  });
});

describe("controller settings tiles", () => {
  const full: ConfigStatus = {
    model: "750-8212",
    firmware: "03.10.08(22)",
    openssl: "1.1.1k",
    tls13Capable: true,
    lighttpd: "1.4.59",
    webMode: "http+https",
    tlsProfile: "standard",
    layout: "unmodified",
    certificate: { subject: "PFC200", keyType: "RSA", keyBits: 1024, signature: "SHA1-RSA", notAfter: "2031-06-30", factory: true },
    ssh: { state: "enabled", rootAccess: "enabled", passwordLogin: "enabled", emptyPassword: true },
  };

  it("draws a full settings record", () => {
    expect(settingsTiles(full).map((t) => [t.label, t.value])).toEqual([
      ["Controller", "750-8212 · 03.10.08(22)"],
      ["Web server", "lighttpd 1.4.59 · OpenSSL 1.1.1k"],
      ["Web access", "HTTP and HTTPS"],
      ["TLS profile", "WAGO standard"],
      ["Certificate", "WAGO factory"],
      ["Key · signature", "RSA 1024 · SHA1-RSA"],
      ["Valid until", "2031-06-30"],
      ["SSH root login", "Enabled, no password"],
      ["Web server files", "WAGO original"],
      ["TLS 1.3 support", "Yes"],
    ]);
  });

  it("shows a dash for what it does not know", () => {
    const tiles = settingsTiles({ webMode: "", tlsProfile: "", layout: "", certificate: null, ssh: null });
    expect(tiles.filter((t) => t.label !== "SSH root login").map((t) => t.value)).toEqual(Array(9).fill("—"));
  });

  it.each<[ConfigStatus["ssh"], string]>([
    [{ rootAccess: "disabled", passwordLogin: "disabled" }, "Disabled"],
    [{ rootAccess: "enabled", passwordLogin: "disabled", emptyPassword: true }, "Enabled, key only"],
    [{ rootAccess: "enabled", passwordLogin: "enabled", emptyPassword: false }, "Enabled, password set"],
  ])("SSH %j reads %s", (ssh, text) => {
    expect(settingsTiles({ ssh }).find((t) => t.label === "SSH root login")!.value).toBe(text);
  });

  it("names a certificate by its subject and an old OpenSSL as needing firmware", () => {
    const tiles = settingsTiles({
      openssl: "1.1.0l",
      tls13Capable: false,
      certificate: { subject: "plant.example", keyType: "ECDSA", keyBits: 256, signature: "ECDSA-SHA256", factory: false },
    });
    const get = (l: string) => tiles.find((t) => t.label === l)!.value;
    expect([get("Certificate"), get("Key · signature"), get("TLS 1.3 support"), get("Web server")]).toEqual([
      "plant.example",
      "ECDSA 256 · ECDSA-SHA256",
      "Needs newer firmware",
      "OpenSSL 1.1.0l",
    ]);
  });
});

describe("findings and changes", () => {
  it("groups control findings before security ones and keeps their order", () => {
    const groups = findingGroups([
      { id: "tls-old", category: "security", severity: "high" },
      { id: "runtime-stopped", category: "control", severity: "high" },
      { id: "cert-factory", severity: "high" },
      { id: "log-window-short", category: "control", severity: "info" },
    ]);
    expect(groups.map((g) => [g.title, g.findings.map((f) => f.id)])).toEqual([
      ["Control system", ["runtime-stopped", "log-window-short"]],
      ["Security", ["tls-old", "cert-factory"]],
    ]);
    expect(findingGroups([])).toEqual([]);
  });

  it("orders available changes first and words each line", () => {
    const actions = [
      { id: "clock-sync", label: "Set the clock from this PC", available: false, reason: "The controller clock could not be read." },
      { id: "tls-strong", label: "Switch to Strong", available: true },
      { id: "tz-list-install", label: "Install the full timezone list", available: true },
    ];
    expect(orderedActions(actions).map((a) => [a.id, actionLine(a)])).toEqual([
      ["tls-strong", "TLS 1.2 only, with forward-secret ciphers."],
      ["tz-list-install", "Every IANA timezone, with current summer-time rules."],
      ["clock-sync", "The controller clock could not be read."],
    ]);
    expect(actionLabel(actions, "tls-strong")).toBe("Switch to Strong");
    expect(actionLabel(actions, "tls-standard")).toBe("tls-standard");
    expect(actionLine({ id: "mystery", available: true })).toBe("");
  });
});

describe("the load rule", () => {
  const idle = { host: "", loading: false, status: null, error: "" };
  it.each<[string, string, typeof idle, boolean]>([
    ["no controller", "", idle, false],
    ["nothing read yet", "a", idle, true],
    ["read for this host", "a", { ...idle, host: "a", status: {} as never }, false],
    ["an error for this host", "a", { ...idle, host: "a", error: "x" }, false],
    ["this host, nothing held", "a", { ...idle, host: "a" }, true],
    ["read for another host", "b", { ...idle, host: "a", status: {} as never }, true],
    ["loading", "b", { ...idle, host: "a", loading: true }, false],
  ])("%s", (_, host, data, expected) => {
    expect(needsLoad(host, data)).toBe(expected);
  });

  it("works on the selected controller only while it is a KELVA one", () => {
    const devices = [
      { host: "a", status: "kelva" },
      { host: "b", status: "needs_password" },
    ];
    expect(screenHost({ devices, selectedHost: "a" })).toBe("a");
    expect(screenHost({ devices, selectedHost: "b" })).toBe("");
    expect(screenHost({ devices, selectedHost: "" })).toBe("");
  });
});
