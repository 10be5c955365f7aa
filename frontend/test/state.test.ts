import { describe, expect, it } from "vitest";
import {
  addressToCheck,
  applyDiscoveryStatus,
  applyProbeResult,
  applyRelease,
  applyRuntimePackage,
  applySignInResult,
  applyStartAnswer,
  applyStartFailure,
  applyUpdateEvent,
  bannerTone,
  beginUpdate,
  compareHosts,
  deviceSentence,
  emptyListText,
  headerVersion,
  initialState,
  select,
  selectedDevice,
  sortedDevices,
  statusDot,
  statusLine,
  updateButton,
  updatePill,
  updateScreen,
  uiTile,
  upsert,
  visibleTabs,
  type ViewState,
} from "../src/state";
import type { Device } from "../src/types";

function withDevices(...devices: Device[]): ViewState {
  const s = initialState();
  for (const d of devices) upsert(s, d);
  return s;
}

const kelva = (host: string, version?: string): Device => ({ host, status: "kelva", version });

describe("controller list", () => {
  it("sorts by status rank, then by host with numbers compared by value", () => {
    const list: Device[] = [
      { host: "10.0.0.5", status: "weird" },
      { host: "10.0.0.4", status: "unreachable" },
      { host: "10.0.0.3", status: "not_kelva" },
      { host: "10.0.0.2", status: "error", error: "x" },
      { host: "192.168.1.10", status: "kelva" },
      { host: "10.0.0.9", status: "host_key_changed" },
      { host: "10.0.0.1", status: "password_rejected" },
      { host: "10.0.0.8", status: "needs_password" },
      { host: "192.168.1.9", status: "kelva" },
    ];
    expect(sortedDevices(list).map((d) => d.host)).toEqual([
      "192.168.1.9",
      "192.168.1.10",
      "10.0.0.1",
      "10.0.0.8",
      "10.0.0.9",
      "10.0.0.2",
      "10.0.0.3",
      "10.0.0.4",
      "10.0.0.5",
    ]);
  });

  it.each([
    ["192.168.1.9", "192.168.1.10", -1],
    ["10.213.0.100", "10.213.0.20", 1],
    ["ctl2", "ctl10", -1],
    ["ctl-a", "ctl-b", -1],
    ["plant", "plant", 0],
    ["10.0.0.1", "10.0.0.1.5", -1],
  ])("compareHosts(%s, %s) has sign %d", (a, b, sign) => {
    expect(Math.sign(compareHosts(a, b))).toBe(sign);
  });

  it("selects the first kelva controller only, and replaces a host's row", () => {
    const s = withDevices({ host: "10.0.0.1", status: "needs_password" }, kelva("10.0.0.3", "14.0"));
    expect(s.selectedHost).toBe("10.0.0.3");
    upsert(s, kelva("10.0.0.2", "14.1"));
    expect(s.selectedHost).toBe("10.0.0.3");
    upsert(s, kelva("10.0.0.1", "14.2"));
    expect(s.devices).toHaveLength(3);
    expect(s.devices.find((d) => d.host === "10.0.0.1")).toEqual(kelva("10.0.0.1", "14.2"));
  });

  it("ignores devices without a host and does not select while a job runs", () => {
    const s = initialState();
    upsert(s, { host: "", status: "invalid", error: "Enter a hostname or IPv4 address." });
    expect(s.devices).toHaveLength(0);
    s.running = true;
    upsert(s, kelva("10.0.0.1"));
    expect(s.selectedHost).toBe("");
  });

  it("select resets the run view and the sign-in form, but not while running", () => {
    const s = withDevices(kelva("a"), kelva("b"));
    s.outcome = "success";
    s.outcomeMessage = "done";
    s.signInPassword = "secret";
    s.signInError = "bad";
    expect(select(s, "b")).toBe(true);
    expect([s.selectedHost, s.outcome, s.signInPassword, s.signInError]).toEqual(["b", "", "", ""]);
    s.running = true;
    expect(select(s, "a")).toBe(false);
    expect(s.selectedHost).toBe("b");
  });

  it.each<[Device, string, string]>([
    [kelva("h", "14.2"), "UI 14.2", "running"],
    [kelva("h"), "UI, version unknown", "running"],
    [{ host: "h", status: "not_kelva" }, "Not a KELVA controller", "idle"],
    [{ host: "h", status: "unreachable" }, "No response", "warning"],
    [{ host: "h", status: "needs_password" }, "Password required", "warning"],
    [{ host: "h", status: "password_rejected" }, "Password not accepted", "warning"],
    [{ host: "h", status: "host_key_changed" }, "SSH key changed", "warning"],
    [{ host: "h", status: "error", error: "An update is running." }, "An update is running.", "fault"],
    [{ host: "h", status: "error" }, "Could not connect", "fault"],
    [{ host: "h", status: "strange" }, "Could not connect", "idle"],
  ])("row of %j reads %s with dot %s", (d, line, dot) => {
    expect(statusLine(d)).toBe(line);
    expect(statusDot(d.status)).toBe(dot);
  });

  it("words the empty list after the discovery status", () => {
    const s = initialState();
    applyDiscoveryStatus(s, { scanning: true, private: true, message: "Scanning 10.213.0.0/24" });
    expect([s.scanning, s.scanMessage, emptyListText(s)]).toEqual([true, "Scanning 10.213.0.0/24", "Looking for controllers…"]);
    applyDiscoveryStatus(s, { scanning: false, private: true, message: "" });
    expect(emptyListText(s)).toBe("No KELVA controller found. Enter an address.");
    applyDiscoveryStatus(s, { scanning: false, private: false, message: "Not on a private network" });
    expect(emptyListText(s)).toBe("Enter the controller address.");
    // A status without the private field keeps the page on a private network.
    applyDiscoveryStatus(s, { scanning: false } as never);
    expect([s.onPrivateNetwork, s.scanMessage]).toEqual([true, ""]);
  });
});

describe("address check", () => {
  it("refuses empty text and runs only when idle", () => {
    const s = initialState();
    s.address = "   ";
    expect(addressToCheck(s)).toBeNull();
    s.address = "  10.0.0.7 ";
    expect(addressToCheck(s)).toBe("10.0.0.7");
    s.probing = true;
    expect(addressToCheck(s)).toBeNull();
    s.probing = false;
    s.running = true;
    expect(addressToCheck(s)).toBeNull();
  });

  it("keeps the text and shows the error for an invalid host", () => {
    const s = initialState();
    s.address = "bad host";
    s.probing = true;
    expect(applyProbeResult(s, { host: "", status: "invalid", error: "Enter a hostname or IPv4 address." })).toBe(false);
    expect([s.address, s.addressError, s.probing, s.devices.length]).toEqual([
      "bad host",
      "Enter a hostname or IPv4 address.",
      false,
      0,
    ]);
    expect(applyProbeResult(s, null)).toBe(false);
    expect(s.addressError).toBe("Enter a hostname or IPv4 address.");
  });

  it("lists and selects any other result, resets the run view and empties the field", () => {
    const s = withDevices(kelva("10.0.0.1", "14.0"));
    s.outcome = "restored";
    s.address = "10.0.0.9";
    expect(applyProbeResult(s, { host: "10.0.0.9", status: "unreachable", error: "No response" })).toBe(true);
    expect([s.selectedHost, s.address, s.outcome, s.devices.length]).toEqual(["10.0.0.9", "", "", 2]);
  });
});

describe("web update screen", () => {
  it.each<[Device, string, { text: string; tone: string } | null, string, string, boolean]>([
    [kelva("h", "14.0"), "14.33", { text: "Update available", tone: "brand" }, "14.0", "Update h", false],
    [kelva("h", "14.33"), "14.33", { text: "Already current", tone: "grey" }, "14.33", "Reinstall 14.33", true],
    [kelva("h"), "14.33", { text: "Version unknown", tone: "amber" }, "Unknown", "Update h", false],
    [kelva("h"), "", { text: "Version unknown", tone: "amber" }, "Unknown", "Update h", false],
    [{ host: "h", status: "not_kelva" }, "14.33", null, "—", "Update h", false],
  ])("%j against package %s", (d, pkg, pill, tile, label, secondary) => {
    const s = withDevices(d);
    s.packageVersion = pkg;
    expect(updatePill(d, pkg)).toEqual(pill);
    expect(uiTile(d)).toBe(tile);
    const b = updateButton(s, d);
    expect([b.label, b.secondary, b.enabled]).toEqual([label, secondary, d.status === "kelva"]);
  });

  it("disables the button while running or with a package error", () => {
    const s = withDevices(kelva("h", "14.0"));
    s.packageVersion = "14.33";
    s.packageError = "this build says 14.33 but the package is 14.32";
    expect(updateButton(s, selectedDevice(s)!).enabled).toBe(false);
    s.packageError = "";
    s.running = true;
    expect(updateButton(s, selectedDevice(s)!)).toEqual({ label: "Updating…", enabled: false, secondary: false });
  });

  it.each<[Device, string]>([
    [{ host: "h", status: "not_kelva" }, "This host answered, but /var/www/KELVA is not there."],
    [{ host: "h", status: "unreachable" }, "No SSH response from this address."],
    [kelva("h"), "Recipes and logs (test.db, log.db) stay on the controller. A backup of the current software is kept on the device."],
    [{ host: "h", status: "error", error: "Could not read the controller." }, "Could not read the controller."],
    [{ host: "h", status: "error" }, "Could not connect."],
  ])("sentence for %j", (d, text) => {
    expect(deviceSentence(d)).toBe(text);
  });

  it("chooses what the tab shows", () => {
    const s = initialState();
    expect(updateScreen(s)).toBe("hint");
    upsert(s, { host: "a", status: "needs_password" });
    select(s, "a");
    expect(updateScreen(s)).toBe("none");
    upsert(s, kelva("a"));
    expect(updateScreen(s)).toBe("device");
    s.outcome = "unchanged";
    expect(updateScreen(s)).toBe("run");
  });

  it("header shows an ellipsis until the version is known", () => {
    const s = initialState();
    expect(headerVersion(s)).toBe("…");
    s.packageVersion = "14.33";
    expect(headerVersion(s)).toBe("14.33");
  });

  it("offers only the web update tab until the other screens exist", () => {
    const s = initialState();
    s.runtimePackage = { enabled: true, available: true };
    expect(visibleTabs(s).map((t) => t.label)).toEqual(["UI update"]);
    expect(visibleTabs(s, new Set(["update", "config", "runtime"])).map((t) => t.label)).toEqual([
      "UI update",
      "Diagnostics",
      "Runtime",
    ]);
    s.runtimePackage = { enabled: false, available: true };
    expect(visibleTabs(s, new Set(["update", "config", "runtime"])).map((t) => t.id)).toEqual(["update", "config"]);
  });

  it.each([
    ["success", "brand"],
    ["restore_failed", "red"],
    ["restored", "amber"],
    ["unchanged", "amber"],
    ["changed", "amber"],
  ])("banner for %s is %s", (outcome, tone) => {
    expect(bannerTone(outcome)).toBe(tone);
  });
});

describe("web update events", () => {
  function started(): ViewState {
    const s = withDevices(kelva("10.0.0.1", "14.0"));
    s.packageVersion = "14.33";
    expect(beginUpdate(s)).toBe("10.0.0.1");
    return s;
  }

  it("walks the steps of a successful run and shows the new version in the row", () => {
    const s = started();
    expect(s.running).toBe(true);
    expect(s.steps.map((x) => [x.id, x.label, x.state, x.percent])).toEqual([
      ["connect", "Connect", "pending", -1],
      ["verify", "Check KELVA", "pending", -1],
      ["backup", "Create backup", "pending", -1],
      ["upload", "Upload", "pending", -1],
      ["extract", "Install", "pending", -1],
      ["verify_files", "Verify", "pending", -1],
    ]);
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyUpdateEvent(s, { step: "connect", state: "ok", message: "Connected", percent: -1 });
    const backup = "/var/www/KELVA-backup-20260101120000.tar.gz";
    applyUpdateEvent(s, { step: "backup", state: "ok", message: "Backup stored on the controller", percent: -1, backup });
    applyUpdateEvent(s, { step: "upload", state: "running", message: "Uploading", percent: 0, backup });
    const upload = s.steps.find((x) => x.id === "upload")!;
    expect(upload.percent).toBe(0);
    applyUpdateEvent(s, { step: "upload", state: "running", message: "Uploading", percent: 42, backup });
    expect([upload.state, upload.percent]).toEqual(["running", 42]);
    // A percent on another step is ignored.
    applyUpdateEvent(s, { step: "extract", state: "running", message: "Installing files", percent: 7, backup });
    expect(s.steps.find((x) => x.id === "extract")!.percent).toBe(-1);
    applyUpdateEvent(s, {
      step: "verify_files",
      state: "ok",
      message: "Files match this package",
      percent: -1,
      backup,
      outcome: "success",
      outcomeMessage: "UI 14.33 is installed.",
      version: "14.33",
    });
    expect([s.running, s.outcome, s.outcomeMessage, s.backupPath]).toEqual([false, "success", "UI 14.33 is installed.", backup]);
    expect(s.devices).toEqual([{ host: "10.0.0.1", status: "kelva", version: "14.33" }]);
    expect(s.steps.some((x) => x.id === "restore")).toBe(false);
  });

  it("shows no percentage before the first event that has one, and keeps it on an upload error", () => {
    const s = started();
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyUpdateEvent(s, { step: "upload", state: "running", message: "Uploading" });
    const upload = s.steps.find((x) => x.id === "upload")!;
    expect(upload.percent).toBe(-1);
    applyUpdateEvent(s, { step: "upload", state: "running", percent: 30 });
    expect(upload.message).toBe("");
    applyUpdateEvent(s, {
      step: "upload",
      state: "error",
      message: "Upload failed.",
      percent: -1,
      detail: "sftp: connection lost",
      outcome: "unchanged",
      outcomeMessage: "Nothing on the controller was changed.",
    });
    expect([upload.state, upload.percent, s.errorDetail, s.outcome]).toEqual(["error", 30, "sftp: connection lost", "unchanged"]);
    expect(s.devices[0].version).toBe("14.0");
  });

  it("appends the restore step once and ends with restore_failed", () => {
    const s = started();
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyUpdateEvent(s, { step: "extract", state: "error", message: "Install failed.", detail: "tar: boom", percent: -1 });
    applyUpdateEvent(s, { step: "restore", state: "running", message: "Putting the previous software back", percent: -1 });
    applyUpdateEvent(s, {
      step: "restore",
      state: "error",
      message: "Could not restore the backup.",
      percent: -1,
      outcome: "restore_failed",
      outcomeMessage: "The update failed and the previous software could not be restored.",
    });
    expect(s.steps.map((x) => x.id).slice(-2)).toEqual(["verify_files", "restore"]);
    expect(s.steps.filter((x) => x.id === "restore")).toHaveLength(1);
    expect(s.steps.at(-1)).toMatchObject({ label: "Restore", state: "error", message: "Could not restore the backup." });
    expect([s.running, bannerTone(s.outcome), s.errorDetail]).toEqual([false, "red", "tar: boom"]);
  });

  it("a refused start ends the run at once as unchanged", () => {
    const s = started();
    applyStartAnswer(s, "An update is running.");
    expect([s.running, s.outcome, s.outcomeMessage, bannerTone(s.outcome), updateScreen(s)]).toEqual([
      false,
      "unchanged",
      "An update is running.",
      "amber",
      "run",
    ]);
  });

  it("ignores events of a job this page did not start", () => {
    const s = started();
    applyStartAnswer(s, "An update is running.");
    applyUpdateEvent(s, { step: "backup", state: "running", message: "Saving the current software", percent: -1 });
    applyUpdateEvent(s, {
      step: "verify_files",
      state: "ok",
      percent: -1,
      outcome: "success",
      outcomeMessage: "UI 14.33 is installed.",
      version: "14.33",
    });
    expect([s.outcome, s.outcomeMessage, s.steps.every((x) => x.state === "pending")]).toEqual([
      "unchanged",
      "An update is running.",
      true,
    ]);
    expect(s.devices[0].version).toBe("14.0");
  });

  it("follows its own run when the answer to the start is lost, and only its own", () => {
    const success = {
      step: "verify_files",
      state: "ok",
      percent: -1,
      outcome: "success",
      outcomeMessage: "UI 14.33 is installed.",
      version: "14.33",
    };
    // Lost after the run's first event: the run simply goes on.
    const early = started();
    applyUpdateEvent(early, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyStartFailure(early, "network error");
    expect([early.running, early.outcome]).toEqual([true, ""]);
    applyUpdateEvent(early, success);
    expect([early.outcome, early.devices[0].version]).toEqual(["success", "14.33"]);

    // Lost before it: the page does not claim that nothing changed ...
    const s = started();
    applyStartFailure(s, "network error");
    expect([s.running, s.outcome, bannerTone(s.outcome), updateScreen(s)]).toEqual([false, "unknown", "amber", "run"]);
    expect(s.outcomeMessage).toBe(
      "Could not confirm that the update started (network error). If it did, its steps appear here.",
    );
    // ... an event from the middle of some other run is not this run ...
    applyUpdateEvent(s, { step: "backup", state: "running", message: "Saving the current software", percent: -1 });
    expect([s.running, s.outcome]).toEqual([false, "unknown"]);
    // ... and the run's first event brings it back, on its controller, even
    // after the user looked at another one.
    s.devices.push(kelva("10.0.0.2", "14.0"));
    select(s, "10.0.0.2");
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    expect([s.running, s.outcome, s.selectedHost, s.steps[0].state]).toEqual([true, "", "10.0.0.1", "running"]);
    applyUpdateEvent(s, success);
    expect([s.running, s.outcome]).toEqual([false, "success"]);
    expect(s.devices.map((d) => [d.host, d.version])).toEqual([
      ["10.0.0.1", "14.33"],
      ["10.0.0.2", "14.0"],
    ]);
    // The run is over: later events belong to nobody here.
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    expect([s.running, s.outcome]).toEqual([false, "success"]);
  });

  it("an empty answer keeps the run going", () => {
    const s = started();
    applyStartAnswer(s, "");
    expect([s.running, s.outcome]).toEqual([true, ""]);
  });

  it("does not start without a kelva controller or while running", () => {
    const s = withDevices({ host: "x", status: "not_kelva" });
    s.selectedHost = "x";
    expect(beginUpdate(s)).toBeNull();
    const t = started();
    expect(beginUpdate(t)).toBeNull();
  });
});

describe("sign-in and start-up loads", () => {
  it("shows the result's error or a fallback unless it signed in", () => {
    const s = withDevices({ host: "h", status: "needs_password" });
    select(s, "h");
    s.signingIn = true;
    applySignInResult(s, { host: "h", status: "password_rejected", error: "Password was not accepted" });
    expect([s.signingIn, s.signInError, s.devices[0].status]).toEqual([false, "Password was not accepted", "password_rejected"]);
    applySignInResult(s, { host: "h", status: "error" });
    expect(s.signInError).toBe("Could not sign in.");
    s.signInError = "";
    applySignInResult(s, kelva("h", "14.0"));
    expect([s.signInError, s.devices[0].status]).toEqual(["", "kelva"]);
  });

  it("falls back when the start-up loads fail", () => {
    const s = initialState();
    applyRuntimePackage(s, null, "unknown operation GetRuntimePackage");
    expect(s.runtimePackage).toEqual({ enabled: false, available: false, error: "unknown operation GetRuntimePackage" });
    applyRelease(s, null);
    expect(s.release.state).toBe("unknown");
    applyRelease(s, { state: "available", latest: "15.0", current: "14.33", percent: 0 });
    expect(s.release.latest).toBe("15.0");
  });
});
