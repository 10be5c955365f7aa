// Draws the main screen from the view state. Every text that comes from the
// program or a controller goes in through lit-html's text bindings, so it is
// shown as text and never parsed as markup.
import { html, nothing, type TemplateResult } from "lit-html";
import { live } from "lit-html/directives/live.js";
import {
  bannerTone,
  canSignIn,
  deviceSentence,
  emptyListText,
  headerTitle,
  headerVersion,
  isAttention,
  packageTile,
  selectedDevice,
  sortedDevices,
  statusDot,
  statusLine,
  uiTile,
  updateButton,
  updatePill,
  updateScreen,
  visibleTabs,
  type Step,
  type Tab,
  type ViewState,
} from "./state";
import type { Device } from "./types";
import { diagnosticsTab, runtimeTab, screenDialogs, strip, type ScreenActions } from "./view-screens";

export interface ShellDialog {
  id: number;
  kind: "question" | "save";
  title: string;
  message: string;
  buttons: string[];
  defaultButton: string;
  cancelButton: string;
  path: string;
}

export interface PageState extends ViewState {
  bridgeMissing: boolean;
  dialog: ShellDialog | null;
  shellNotice: string;
  scanSeen: boolean; // a discovery status has arrived
}

export interface Actions extends ScreenActions {
  select(host: string): void;
  setAddress(text: string): void;
  checkAddress(): void;
  setPassword(text: string): void;
  signIn(): void;
  trustKey(): void;
  chooseTab(tab: Tab): void;
  startUpdate(): void;
  showController(): void;
  answerDialog(answer: string): void;
  setDialogPath(text: string): void;
  dismissNotice(): void;
}

export function renderPage(s: PageState, a: Actions): TemplateResult {
  if (s.bridgeMissing) {
    return html`<div class="outside" role="alert">${s.packageError}</div>`;
  }
  return html`
    ${header(s)}
    ${s.packageError ? html`<div class="banner red page-banner" role="alert">${s.packageError}</div>` : nothing}
    ${s.shellNotice
      ? html`<div class="banner brand page-banner" role="status">
          <span>${s.shellNotice}</span>
          <button class="link" @click=${a.dismissNotice}>Hide this message</button>
        </div>`
      : nothing}
    ${strip(s, a)}
    <div class="columns">
      ${controllerColumn(s, a)}
      <main class="panel">${mainPanel(s, a)}</main>
    </div>
    ${screenDialogs(s, a)}
    ${s.dialog ? dialog(s.dialog, a) : nothing}
  `;
}

function header(s: PageState): TemplateResult {
  return html`<header class="top">
    <div class="mark">KELVA</div>
    <div class="top-right">
      <div class="top-title">${headerTitle(s)}</div>
      <div class="top-version">This copy installs <span class="mono">${headerVersion(s)}</span></div>
    </div>
  </header>`;
}

function controllerColumn(s: PageState, a: Actions): TemplateResult {
  const list = sortedDevices(s.devices);
  const formDisabled = s.running || s.probing;
  return html`<aside class="controllers" data-scanning=${s.scanning ? "yes" : "no"} data-scan-seen=${s.scanSeen ? "yes" : "no"}>
    <h2>Controllers</h2>
    ${s.scanMessage ? html`<div class="scan-message">${s.scanMessage}</div>` : nothing}
    ${list.length === 0
      ? html`<div class="device-list"><div class="empty">${emptyListText(s)}</div></div>`
      : html`<ul class="device-list">
          ${list.map((d) => html`<li>${deviceRow(s, d, a)}</li>`)}
        </ul>`}
    <form
      class="address"
      @submit=${(e: Event) => {
        e.preventDefault();
        a.checkAddress();
      }}
    >
      <label for="address">Address</label>
      <div class="address-row">
        <input
          id="address"
          class="mono"
          type="text"
          autocomplete="off"
          spellcheck="false"
          placeholder="192.168.10.10"
          .value=${live(s.address)}
          ?disabled=${formDisabled}
          @input=${(e: Event) => a.setAddress((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="secondary" ?disabled=${formDisabled}>${s.probing ? "Checking" : "Check"}</button>
      </div>
      ${s.addressError ? html`<div class="field-error" role="alert">${s.addressError}</div>` : nothing}
    </form>
  </aside>`;
}

function deviceRow(s: PageState, d: Device, a: Actions): TemplateResult {
  const selected = d.host === s.selectedHost;
  return html`<button
    class="device ${selected ? "selected" : ""}"
    aria-current=${selected ? "true" : "false"}
    data-host=${d.host}
    ?disabled=${s.running}
    @click=${() => a.select(d.host)}
  >
    <span class="dot ${statusDot(d.status)}"></span>
    <span class="device-text">
      <span class="device-host mono">${d.host}</span>
      <span class="device-status">${statusLine(d)}</span>
    </span>
  </button>`;
}

function mainPanel(s: PageState, a: Actions): TemplateResult {
  const tabs = visibleTabs(s);
  return html`
    <nav class="tabs" role="tablist">
      ${tabs.map(
        (t) => html`<button
          role="tab"
          class="tab ${s.tab === t.id ? "active" : ""}"
          aria-selected=${s.tab === t.id ? "true" : "false"}
          ?disabled=${s.running}
          @click=${() => a.chooseTab(t.id)}
        >
          ${t.label}
        </button>`,
      )}
    </nav>
    <div class="tab-body">
      ${attentionPanel(s, a)}
      ${s.tab === "update" ? updateTab(s, a) : nothing}
      ${s.tab === "config" ? diagnosticsTab(s, a) : nothing}
      ${s.tab === "runtime" ? runtimeTab(s, a) : nothing}
    </div>
  `;
}

function attentionPanel(s: PageState, a: Actions): TemplateResult | typeof nothing {
  const d = selectedDevice(s);
  if (!d || !isAttention(d.status)) return nothing;
  if (d.status === "host_key_changed") {
    return html`<section class="attention card">
      <h3 class="mono">${d.host}</h3>
      <p>
        The SSH key of this controller is not the one this PC stored when it last signed in. A WAGO firmware
        update changes the key. If nobody updated the firmware, check the network before you go on.
      </p>
      ${d.detail ? html`<pre class="mono detail">${d.detail}</pre>` : nothing}
      <button class="primary" ?disabled=${s.trusting || s.running} @click=${a.trustKey}>
        ${s.trusting ? "Checking…" : "Trust the new key"}
      </button>
      ${s.trustError ? html`<div class="field-error" role="alert">${s.trustError}</div>` : nothing}
    </section>`;
  }
  return html`<section class="attention card">
    <h3 class="mono">${d.host}</h3>
    <p>This controller has a root password. Enter it to continue. It is kept only until this window closes.</p>
    <form
      class="sign-in"
      @submit=${(e: Event) => {
        e.preventDefault();
        a.signIn();
      }}
    >
      <label for="root-password">Root password</label>
      <div class="address-row">
        <input
          id="root-password"
          type="password"
          autocomplete="off"
          .value=${live(s.signInPassword)}
          @input=${(e: Event) => a.setPassword((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="primary" ?disabled=${!canSignIn(s)}>
          ${s.signingIn ? "Signing in…" : "Sign in"}
        </button>
      </div>
      ${s.signInError ? html`<div class="field-error" role="alert">${s.signInError}</div>` : nothing}
    </form>
  </section>`;
}

function updateTab(s: PageState, a: Actions): TemplateResult | typeof nothing {
  switch (updateScreen(s)) {
    case "hint":
      return html`<p class="hint">Select a controller, or enter its address.</p>`;
    case "none":
      return nothing;
    case "device":
      return deviceView(s, selectedDevice(s)!, a);
    case "run":
      return runView(s, a);
  }
}

function deviceView(s: PageState, d: Device, a: Actions): TemplateResult {
  const pill = updatePill(d, s.packageVersion);
  const button = updateButton(s, d);
  return html`<section class="device-view">
    <div class="device-head">
      <h3 class="mono">${d.host}</h3>
      ${pill ? html`<span class="pill ${pill.tone}">${pill.text}</span>` : nothing}
    </div>
    <div class="tiles">
      <div class="tile">
        <div class="tile-label">UI</div>
        <div class="tile-value mono" data-tile="ui">${uiTile(d)}</div>
      </div>
      <div class="tile">
        <div class="tile-label">This package</div>
        <div class="tile-value mono" data-tile="package">${packageTile(s.packageVersion)}</div>
      </div>
    </div>
    <p class="sentence">${deviceSentence(d)}</p>
    <button class="${button.secondary ? "secondary" : "primary"} wide" ?disabled=${!button.enabled} @click=${a.startUpdate}>
      ${button.label}
    </button>
  </section>`;
}

function runView(s: PageState, a: Actions): TemplateResult {
  const tone = bannerTone(s.outcome);
  return html`<section class="run-view">
    ${s.outcome
      ? html`<div class="banner ${tone}" role="status" data-outcome=${s.outcome}>${s.outcomeMessage}</div>`
      : nothing}
    <ol class="steps">
      ${s.steps.map(stepRow)}
    </ol>
    ${s.backupPath
      ? html`<div class="backup"><span class="backup-label">Backup</span> <span class="mono">${s.backupPath}</span></div>`
      : nothing}
    ${s.errorDetail
      ? html`<details class="details">
          <summary>Details</summary>
          <pre class="mono">${s.errorDetail}</pre>
        </details>`
      : nothing}
    ${s.outcome && !s.running
      ? html`<button class="link" @click=${a.showController}>Show controller</button>`
      : nothing}
  </section>`;
}

function stepRow(step: Step): TemplateResult {
  const showPercent = step.id === "upload" && step.percent >= 0;
  return html`<li class="step ${step.state}" data-step=${step.id} data-state=${step.state}>
    <span class="dot step-dot ${step.state}"></span>
    <div class="step-body">
      <div class="step-line">
        <span class="step-label">${step.label}</span>
        ${showPercent ? html`<span class="step-percent">${step.percent}%</span>` : nothing}
      </div>
      ${step.message ? html`<div class="step-message">${step.message}</div>` : nothing}
      ${showPercent
        ? html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${step.percent}>
            <div class="progress-bar" style="width: ${Math.min(100, step.percent)}%"></div>
          </div>`
        : nothing}
    </div>
  </li>`;
}

function dialog(d: ShellDialog, a: Actions): TemplateResult {
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") a.answerDialog(d.kind === "question" ? d.cancelButton : "");
  };
  return html`<div class="overlay" @keydown=${onKey}>
    <div class="dialog card" role="dialog" aria-modal="true" aria-label=${d.title}>
      <h3>${d.title}</h3>
      ${d.message ? html`<p class="dialog-message">${d.message}</p>` : nothing}
      ${d.kind === "save"
        ? html`<label for="save-path">File on this PC</label>
            <input
              id="save-path"
              class="mono"
              type="text"
              .value=${live(d.path)}
              @input=${(e: Event) => a.setDialogPath((e.target as HTMLInputElement).value)}
            />
            <div class="dialog-buttons">
              <button class="secondary" @click=${() => a.answerDialog("")}>Cancel</button>
              <button class="primary" ?disabled=${d.path.trim() === ""} @click=${() => a.answerDialog(d.path.trim())}>
                Save
              </button>
            </div>`
        : html`<div class="dialog-buttons">
            ${d.buttons.map(
              (b) => html`<button
                class=${b === d.defaultButton ? "primary" : "secondary"}
                @click=${() => a.answerDialog(b)}
              >
                ${b}
              </button>`,
            )}
          </div>`}
    </div>
  </div>`;
}
