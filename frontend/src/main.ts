// The page: wires the bridge's calls and events to the view state and draws
// the screen after every change.
import { render } from "lit-html";
import { connect, isWebBridge, type Bridge } from "./bridge";
import {
  addressToCheck,
  applyDiscoveryStatus,
  applyProbeResult,
  applyRelease,
  applyRuntimePackage,
  applySignInResult,
  applyStartAnswer,
  applyStartFailure,
  applyTrustResult,
  applyUpdateEvent,
  beginUpdate,
  canSignIn,
  initialState,
  OUTSIDE_PROGRAM,
  resetUpdateView,
  select,
  selectedDevice,
  upsert,
  visibleTabs,
} from "./state";
import type { Device, DiscoveryStatus, JobEvent, ReleaseStatus, RuntimePackage } from "./types";
import { renderPage, type Actions, type PageState } from "./view";
import "./app.css";

const state: PageState = { ...initialState(), bridgeMissing: false, dialog: null, shellNotice: "", scanSeen: false };
const root = document.getElementById("app")!;
let drawQueued = false;

function draw(): void {
  if (drawQueued) return;
  drawQueued = true;
  queueMicrotask(() => {
    drawQueued = false;
    render(renderPage(state, actions), root);
  });
}

function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

let bridge: Bridge;

const actions: Actions = {
  select(host) {
    if (select(state, host)) draw();
  },
  setAddress(text) {
    state.address = text;
  },
  async checkAddress() {
    const text = addressToCheck(state);
    if (text === null) return;
    state.addressError = "";
    state.probing = true;
    draw();
    try {
      applyProbeResult(state, await bridge.call<Device>("Probe", text));
    } catch (e) {
      state.probing = false;
      state.addressError = failureText(e);
    }
    draw();
  },
  setPassword(text) {
    const before = canSignIn(state);
    state.signInPassword = text;
    if (canSignIn(state) !== before) draw();
  },
  async signIn() {
    const d = selectedDevice(state);
    if (!d || !canSignIn(state)) return;
    const password = state.signInPassword;
    state.signInPassword = "";
    state.signInError = "";
    state.signingIn = true;
    draw();
    try {
      applySignInResult(state, await bridge.call<Device>("SignIn", d.host, password));
    } catch (e) {
      state.signingIn = false;
      state.signInError = failureText(e);
    }
    draw();
  },
  async trustKey() {
    const d = selectedDevice(state);
    if (!d || state.trusting || state.running) return;
    state.trusting = true;
    state.trustError = "";
    draw();
    try {
      applyTrustResult(state, await bridge.call<Device>("TrustHostKey", d.host));
    } catch (e) {
      state.trusting = false;
      state.trustError = failureText(e);
    }
    draw();
  },
  chooseTab(tab) {
    if (state.running || !visibleTabs(state).some((t) => t.id === tab)) return;
    state.tab = tab;
    draw();
  },
  async startUpdate() {
    const host = beginUpdate(state);
    if (host === null) return;
    draw();
    try {
      applyStartAnswer(state, (await bridge.call<string>("StartUpdate", host)) ?? "");
    } catch (e) {
      applyStartFailure(state, failureText(e));
    }
    draw();
  },
  showController() {
    if (state.running) return;
    resetUpdateView(state);
    draw();
  },
  answerDialog(answer) {
    const d = state.dialog;
    if (!d) return;
    state.dialog = null;
    draw();
    if (isWebBridge(bridge)) void bridge.answer(d.id, answer);
  },
  setDialogPath(text) {
    if (state.dialog) state.dialog.path = text;
    draw();
  },
  dismissNotice() {
    state.shellNotice = "";
    draw();
  },
};

// Requests that the desktop window handles itself reach the page in the
// browser shell; they are answered here.
function wireShellRequests(b: Bridge): void {
  type Req = Record<string, unknown>;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  b.on("shell:question", (p) => {
    const r = p as Req;
    const buttons = Array.isArray(r.buttons) ? r.buttons.map(str) : ["OK"];
    state.dialog = {
      id: Number(r.id),
      kind: "question",
      title: str(r.title),
      message: str(r.message),
      buttons,
      defaultButton: str(r.defaultButton),
      cancelButton: str(r.cancelButton),
      path: "",
    };
    draw();
  });
  b.on("shell:save", (p) => {
    const r = p as Req;
    state.dialog = {
      id: Number(r.id),
      kind: "save",
      title: str(r.title),
      message: "",
      buttons: [],
      defaultButton: "",
      cancelButton: "",
      path: str(r.defaultFilename),
    };
    draw();
  });
  b.on("shell:clipboard", (p) => {
    void navigator.clipboard?.writeText(str((p as Req).text)).catch(() => undefined);
  });
  b.on("shell:open", (p) => {
    const url = str((p as Req).url);
    if (/^https?:\/\//i.test(url)) window.open(url, "_blank", "noopener");
  });
  b.on("shell:reveal", (p) => {
    state.shellNotice = "The file is at " + str((p as Req).path);
    draw();
  });
}

async function start(): Promise<void> {
  const b = connect();
  if (!b) {
    state.bridgeMissing = true;
    state.packageError = OUTSIDE_PROGRAM;
    draw();
    return;
  }
  bridge = b;
  draw();
  try {
    state.packageVersion = (await b.call<string>("GetPackageVersion")) ?? "";
  } catch (e) {
    state.packageError = failureText(e);
  }
  try {
    const err = (await b.call<string>("PackageError")) ?? "";
    if (err) state.packageError = err;
  } catch (e) {
    state.packageError = failureText(e);
  }
  draw();

  b.on("discovery:device", (p) => {
    upsert(state, p as Device);
    draw();
  });
  b.on("discovery:status", (p) => {
    applyDiscoveryStatus(state, p as DiscoveryStatus);
    state.scanSeen = true;
    draw();
  });
  b.on("update:progress", (p) => {
    applyUpdateEvent(state, p as JobEvent);
    draw();
  });
  // Diagnostics and runtime jobs report here once their screens exist.
  b.on("config:progress", () => undefined);
  b.on("runtime:progress", () => undefined);
  b.on("release:status", (p) => {
    applyRelease(state, p as ReleaseStatus);
    draw();
  });
  wireShellRequests(b);
  await b.ready();

  try {
    applyRuntimePackage(state, await b.call<RuntimePackage>("GetRuntimePackage"));
  } catch (e) {
    applyRuntimePackage(state, null, failureText(e));
  }
  try {
    applyRelease(state, await b.call<ReleaseStatus>("GetReleaseStatus"));
  } catch {
    applyRelease(state, null);
  }
  draw();
  try {
    await b.call("StartDiscovery");
  } catch (e) {
    console.error("StartDiscovery failed", e);
  }
}

void start();
