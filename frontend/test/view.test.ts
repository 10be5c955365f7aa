// @vitest-environment happy-dom
import { render } from "lit-html";
import { describe, expect, it } from "vitest";
import { applyUpdateEvent, beginUpdate, initialState, upsert } from "../src/state";
import { renderPage, type Actions, type PageState } from "../src/view";

const noop = () => undefined;
const actions: Actions = {
  select: noop,
  setAddress: noop,
  checkAddress: noop,
  setPassword: noop,
  signIn: noop,
  trustKey: noop,
  chooseTab: noop,
  startUpdate: noop,
  showController: noop,
  answerDialog: noop,
  setDialogPath: noop,
  dismissNotice: noop,
};

function page(): PageState {
  return { ...initialState(), bridgeMissing: false, dialog: null, shellNotice: "", scanSeen: true, packageVersion: "14.33" };
}

function draw(s: PageState): HTMLElement {
  const root = document.createElement("div");
  render(renderPage(s, actions), root);
  return root;
}

const HOSTILE = '<img src=x onerror="window.hit=1">';

describe("page drawing", () => {
  it("shows text from controllers as text, never as markup", () => {
    const s = page();
    upsert(s, { host: "10.0.0.1", status: "kelva", version: HOSTILE });
    upsert(s, { host: "10.0.0.2", status: "error", error: "<b>bad</b>" });
    const root = draw(s);
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector("b")).toBeNull();
    expect(root.querySelector('[data-host="10.0.0.1"] .device-status')!.textContent).toBe("UI " + HOSTILE);
    expect(root.querySelector('[data-tile="ui"]')!.textContent).toBe(HOSTILE);
    expect(root.querySelector('[data-host="10.0.0.2"] .device-status')!.textContent).toBe("<b>bad</b>");
  });

  it("shows a host key change's detail and a run's messages as text", () => {
    const s = page();
    upsert(s, { host: "10.0.0.3", status: "host_key_changed", error: "x", detail: HOSTILE });
    s.selectedHost = "10.0.0.3";
    let root = draw(s);
    expect(root.querySelector(".attention .detail")!.textContent).toBe(HOSTILE);
    expect(root.querySelector("img")).toBeNull();

    upsert(s, { host: "10.0.0.3", status: "kelva", version: "14.0" });
    beginUpdate(s);
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyUpdateEvent(s, { step: "extract", state: "error", message: HOSTILE, detail: HOSTILE, backup: HOSTILE, percent: -1 });
    applyUpdateEvent(s, { step: "restore", state: "ok", percent: -1, outcome: "restored", outcomeMessage: HOSTILE });
    root = draw(s);
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector(".run-view .banner")!.textContent).toBe(HOSTILE);
    expect(root.querySelector('[data-step="extract"] .step-message')!.textContent).toBe(HOSTILE);
    expect(root.querySelector(".details pre")!.textContent).toBe(HOSTILE);
  });

  it("outside the program shows only the one sentence", () => {
    const s = page();
    s.bridgeMissing = true;
    s.packageError = "Open this screen in KELVA Updater.";
    const root = draw(s);
    expect(root.textContent!.trim()).toBe("Open this screen in KELVA Updater.");
    expect(root.querySelector("header")).toBeNull();
  });

  it("draws the upload percentage and bar only once a percentage arrived", () => {
    const s = page();
    upsert(s, { host: "10.0.0.4", status: "kelva", version: "14.0" });
    beginUpdate(s);
    applyUpdateEvent(s, { step: "connect", state: "running", message: "Connecting", percent: -1 });
    applyUpdateEvent(s, { step: "upload", state: "running", message: "Uploading", percent: -1 });
    let root = draw(s);
    expect(root.querySelector('[data-step="upload"] .step-percent')).toBeNull();
    expect(root.querySelector('[data-step="upload"] [role="progressbar"]')).toBeNull();
    applyUpdateEvent(s, { step: "upload", state: "running", message: "Uploading", percent: 37 });
    root = draw(s);
    expect(root.querySelector('[data-step="upload"] .step-percent')!.textContent).toBe("37%");
    expect((root.querySelector(".progress-bar") as HTMLElement).getAttribute("style")).toContain("width: 37%");
    // While the run goes on the rows, tabs and address form are disabled.
    expect((root.querySelector('[data-host="10.0.0.4"]') as HTMLButtonElement).disabled).toBe(true);
    expect((root.querySelector("#address") as HTMLInputElement).disabled).toBe(true);
    expect((root.querySelector(".tab") as HTMLButtonElement).disabled).toBe(true);
  });
});
