// Draws the Diagnostics and Runtime tabs, their job run views and dialogs, and
// the self-update strip. As in view.ts, every text from the program or a
// controller goes through lit-html's text bindings and is never parsed as
// markup.
import { html, nothing, type TemplateResult } from "lit-html";
import {
  actionLabel,
  actionLine,
  databaseRows,
  findingGroups,
  healthTiles,
  orderedActions,
  screenHost,
  settingsTiles,
  severityTone,
  tlsRows,
  type Pill,
  type Tile,
} from "./diagnostics";
import { outcomeWord } from "./format";
import { actionText, stepTimer, type JobRun, type JobStep } from "./jobs";
import { stripButton, stripCanHide, stripPercent, stripShown, stripText, stripTone } from "./release";
import {
  carriedTile,
  controllerTile,
  installButton,
  RUNTIME_CAUTION,
  RUNTIME_PRESENT,
  runtimeDialog,
  runtimePill,
} from "./runtime";
import { bannerTone, selectedDevice, isAttention, type ViewState } from "./state";
import type { Finding } from "./types";

export interface ScreenActions {
  refreshConfig(): void;
  copyReport(): void;
  saveReport(): void;
  openConfirm(action: string): void;
  setPcCopy(on: boolean): void;
  cancelConfirm(): void;
  confirmJob(): void;
  backToDiagnostics(): void;
  refreshRuntime(): void;
  openRuntimeConfirm(): void;
  setPresent(on: boolean): void;
  cancelRuntimeConfirm(): void;
  confirmRuntime(): void;
  backToRuntime(): void;
  stripAct(): void;
  hideStrip(): void;
}

function pillOf(p: Pill | undefined): TemplateResult | typeof nothing {
  return p ? html`<span class="pill ${p.tone}">${p.text}</span>` : nothing;
}

// Nothing to draw below the attention panel when the selected controller
// needs a password or a key decision: the panel says what to do.
function needsAttention(s: ViewState): boolean {
  const d = selectedDevice(s);
  return !!d && isAttention(d.status);
}

// --- self-update strip

export function strip(s: ViewState, a: ScreenActions): TemplateResult | typeof nothing {
  const r = s.release;
  if (!stripShown(r, s.releaseDismissed)) return nothing;
  const button = stripButton(r, s.running);
  const downloading = r.state === "downloading";
  const percent = stripPercent(r);
  return html`<div class="banner ${stripTone(r)} page-banner strip" role="status" data-state=${r.state}>
    <div class="strip-body">
      <span class="strip-text">${stripText(r)}</span>
      ${downloading
        ? html`<div class="progress strip-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${percent}>
            <div class="progress-bar" style="width: ${percent}%"></div>
          </div>`
        : nothing}
    </div>
    <div class="strip-actions">
      ${button
        ? html`<button class="secondary small" ?disabled=${!button.enabled} title=${button.title} @click=${a.stripAct}>
            ${button.label}
          </button>`
        : nothing}
      <button
        class="close"
        aria-label="Hide this message"
        title="Hide this message"
        ?disabled=${!stripCanHide(r)}
        @click=${a.hideStrip}
      >
        ×
      </button>
    </div>
  </div>`;
}

// --- shared parts

function tileGrid(tiles: Tile[], key: string): TemplateResult {
  return html`<div class="mini-tiles" data-tiles=${key}>
    ${tiles.map(
      (t) => html`<div class="mini-tile" data-tile=${t.label}>
        <div class="mini-tile-head"><span class="tile-label">${t.label}</span>${pillOf(t.pill)}</div>
        <div class="mini-tile-value">${t.value}</div>
      </div>`,
    )}
  </div>`;
}

// Steps as a timeline. Once the job has ended, a step it left running is
// drawn as halted: it no longer pulses and its time bar is gone.
function timeline(steps: JobStep[], now: number, ended: boolean): TemplateResult {
  return html`<ol class="timeline">
    ${steps.map((step) => {
      const timer = ended ? null : stepTimer(step, now);
      const look = ended && step.state === "running" ? "halted" : step.state;
      return html`<li class="step ${look}" data-step=${step.id} data-state=${step.state}>
        <span class="dot step-dot ${look}"></span>
        <div class="step-body">
          <div class="step-line">
            <span class="step-label">${step.label}</span>
            ${timer ? html`<span class="step-percent">${timer.left} s left</span>` : nothing}
          </div>
          ${step.message ? html`<div class="step-message">${step.message}</div>` : nothing}
          ${timer
            ? html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${timer.percent}>
                <div class="progress-bar" style="width: ${timer.percent}%"></div>
              </div>`
            : nothing}
        </div>
      </li>`;
    })}
  </ol>`;
}

function jobRunView(run: JobRun, title: string, withWord: boolean, back: TemplateResult, now: number): TemplateResult {
  const tone = bannerTone(run.outcome);
  return html`<section class="run-view job-run">
    <div class="run-head">
      <h3 class="mono">${run.host}</h3>
      <div class="run-title">${title}</div>
    </div>
    ${run.outcome
      ? html`<div class="banner ${tone} outcome" role="status" data-outcome=${run.outcome}>
          <div>
            ${withWord ? html`<div class="outcome-word">${outcomeWord(run.outcome)}</div>` : nothing}
            <div class="outcome-message">${run.outcomeMessage}</div>
          </div>
        </div>`
      : nothing}
    ${timeline(run.steps, now, run.outcome !== "")}
    ${run.backup
      ? html`<div class="backup"><span class="backup-label">Backup</span> <span class="mono">${run.backup}</span></div>`
      : nothing}
    ${run.detail
      ? html`<details class="details">
          <summary>Details</summary>
          <pre class="mono">${run.detail}</pre>
        </details>`
      : nothing}
    ${run.outcome ? back : nothing}
  </section>`;
}

// --- Diagnostics

export function diagnosticsTab(s: ViewState, a: ScreenActions): TemplateResult | typeof nothing {
  const now = Date.now();
  if (s.configRun.active) {
    return jobRunView(
      s.configRun,
      actionText(s.configRun.action).title,
      true,
      html`<button class="secondary" ?disabled=${s.running} @click=${a.backToDiagnostics}>Back to diagnostics</button>`,
      now,
    );
  }
  if (needsAttention(s)) return nothing;
  const host = screenHost(s);
  if (!host) {
    return html`<p class="hint">Select a KELVA controller to read its control runtime, its databases and its web server and SSH settings.</p>`;
  }
  const c = s.config;
  const mine = c.host === host;
  const loading = mine && c.loading;
  const read = mine && !c.loading && (c.status !== null || c.report !== null || c.health !== null);
  return html`<section class="diagnostics" data-host=${host} data-loading=${loading ? "yes" : "no"} data-read=${read ? "yes" : "no"}>
    <div class="screen-head">
      <div>
        <h3 class="mono">${host}</h3>
        <p class="note">Reading changes nothing. A change runs only after you confirm it.</p>
      </div>
      <button class="secondary" ?disabled=${c.loading || s.running} @click=${a.refreshConfig}>
        ${c.loading ? "Reading…" : "Refresh"}
      </button>
    </div>
    ${mine && !c.loading && (c.status !== null || c.report !== null)
      ? html`<div class="report-row">
          <button class="secondary small" @click=${a.copyReport}>Copy report</button>
          <button class="secondary small" @click=${a.saveReport}>Save report…</button>
          ${c.notice ? html`<span class="notice" role="status">${c.notice}</span>` : nothing}
        </div>`
      : nothing}
    ${mine && c.error ? html`<div class="banner red error-box" role="alert">${c.error}</div>` : nothing}
    ${loading
      ? html`<p class="loading">Reading the control runtime, the databases and the settings, and testing HTTPS from this PC…</p>`
      : nothing}
    ${read ? findingsCard(s, a) : nothing}
    ${read ? changesCard(s, a) : nothing}
    ${read && c.health ? healthCards(c.health) : nothing}
    ${read && c.report ? tlsCard(c.report) : nothing}
    ${read && c.status ? settingsCard(c.status) : nothing}
  </section>`;
}

function severityWord(sev: string | undefined): string {
  const v = sev ?? "";
  return v ? v.charAt(0).toUpperCase() + v.slice(1) : "Note";
}

function findingItem(s: ViewState, f: Finding, a: ScreenActions): TemplateResult {
  return html`<li class="finding" data-finding=${f.id} data-severity=${f.severity ?? ""}>
    <span class="pill ${severityTone(f.severity)}">${severityWord(f.severity)}</span>
    <div class="finding-body">
      <div class="finding-title">${f.title ?? f.id}</div>
      ${f.advice ? html`<p class="advice">${f.advice}</p>` : nothing}
      ${f.fix
        ? html`<button class="primary small" ?disabled=${s.running} @click=${() => a.openConfirm(f.fix!)}>
            ${actionLabel(s.config.actions, f.fix)}
          </button>`
        : nothing}
      ${f.fixBlocked ? html`<div class="blocked">Not available here: ${f.fixBlocked}</div>` : nothing}
    </div>
  </li>`;
}

function findingsCard(s: ViewState, a: ScreenActions): TemplateResult {
  const groups = findingGroups(s.config.findings);
  return html`<section class="card findings">
    <h4>Findings</h4>
    ${groups.length === 0
      ? html`<p class="quiet">Nothing to report.</p>`
      : groups.map(
          (g) => html`<div class="finding-group">
            <h5>${g.title}</h5>
            <ul class="finding-list">
              ${g.findings.map((f) => findingItem(s, f, a))}
            </ul>
          </div>`,
        )}
  </section>`;
}

function changesCard(s: ViewState, a: ScreenActions): TemplateResult | typeof nothing {
  const actions = orderedActions(s.config.actions);
  if (actions.length === 0) return nothing;
  return html`<section class="card changes">
    <h4>Changes</h4>
    <ul class="change-list">
      ${actions.map(
        (x) => html`<li class="change ${x.available ? "available" : "blocked"}" data-action=${x.id}>
          <div class="change-body">
            <div class="change-label">${x.label || x.id}</div>
            <div class="change-line">${actionLine(x)}</div>
          </div>
          ${x.available
            ? html`<button class="secondary small" ?disabled=${s.running} @click=${() => a.openConfirm(x.id)}>Review…</button>`
            : nothing}
        </li>`,
      )}
    </ul>
  </section>`;
}

function rowList(rows: { label: string; value: string; suite?: string; pill: Pill; mono?: boolean }[], key: string): TemplateResult {
  return html`<ul class="rows" data-rows=${key}>
    ${rows.map(
      (r) => html`<li class="row" data-row=${r.label}>
        <span class="row-label">${r.label}</span>
        <span class="row-value ${r.mono || r.suite !== undefined ? "mono" : ""}">${r.suite ?? r.value}</span>
        ${pillOf(r.pill)}
      </li>`,
    )}
  </ul>`;
}

function healthCards(h: NonNullable<ViewState["config"]["health"]>): TemplateResult {
  return html`<section class="card">
      <h4>Control runtime</h4>
      ${h.error
        ? html`<p class="read-error">Could not read the runtime over SSH: ${h.error}</p>`
        : tileGrid(healthTiles(h), "health")}
    </section>
    ${h.error
      ? nothing
      : html`<section class="card">
          <h4>Databases</h4>
          ${rowList(databaseRows(h), "databases")}
        </section>`}`;
}

function tlsCard(r: NonNullable<ViewState["config"]["report"]>): TemplateResult {
  return html`<section class="card tls">
    <h4>Seen from this PC · port 443</h4>
    ${r.error
      ? html`<p class="read-error">${r.error}</p>`
      : rowList(
          tlsRows(r).map((x) => ({ label: x.name, value: "", suite: x.suite, pill: x.pill })),
          "tls",
        )}
    <p class="quiet small-note">DHE cipher suites and SSLv3 cannot be tested from this PC.</p>
  </section>`;
}

function settingsCard(st: NonNullable<ViewState["config"]["status"]>): TemplateResult {
  return html`<section class="card">
    <h4>Controller settings</h4>
    ${st.error ? html`<p class="read-error">Could not read the settings over SSH: ${st.error}</p>` : tileGrid(settingsTiles(st), "settings")}
  </section>`;
}

// --- Runtime

export function runtimeTab(s: ViewState, a: ScreenActions): TemplateResult | typeof nothing {
  const pkg = s.runtimePackage;
  const version = pkg.version ?? "";
  if (s.runtimeRun.active) {
    return jobRunView(
      s.runtimeRun,
      "Install runtime " + version,
      false,
      html`<button class="secondary" ?disabled=${s.running} @click=${a.backToRuntime}>Back to the runtime</button>`,
      Date.now(),
    );
  }
  if (needsAttention(s)) return nothing;
  const host = screenHost(s);
  if (!host) {
    return html`<p class="hint">Select a KELVA controller to compare its control runtime with the one this Updater carries.</p>`;
  }
  const rh = s.runtimeHealth;
  const mine = rh.host === host;
  const health = mine ? rh.status : null;
  const pill = runtimePill(pkg, health);
  const here = controllerTile(health);
  const carried = carriedTile(pkg);
  const button = installButton(s, host);
  return html`<section class="runtime" data-host=${host} data-loading=${mine && rh.loading ? "yes" : "no"}>
    <div class="screen-head">
      <div>
        <div class="device-head">
          <h3 class="mono">${host}</h3>
          ${pillOf(pill ?? undefined)}
        </div>
        <p class="note">Installing stops plant control for a few seconds.</p>
      </div>
      <button class="secondary" ?disabled=${rh.loading || s.running} @click=${a.refreshRuntime}>
        ${rh.loading ? "Reading…" : "Refresh"}
      </button>
    </div>
    ${mine && rh.error ? html`<div class="banner red error-box" role="alert">${rh.error}</div>` : nothing}
    ${pkg.error ? html`<div class="banner red error-box" role="alert">The embedded runtime is unusable: ${pkg.error}</div>` : nothing}
    <div class="tiles">
      <div class="tile">
        <div class="tile-label">On the controller</div>
        <div class="tile-value mono" data-tile="controller-runtime">${here.value}</div>
        <div class="tile-sub">${here.sub}</div>
      </div>
      <div class="tile">
        <div class="tile-label">This Updater</div>
        <div class="tile-value mono" data-tile="carried-runtime">${carried.value}</div>
        ${carried.sub ? html`<div class="tile-sub mono">${carried.sub}</div>` : nothing}
      </div>
    </div>
    <p class="sentence">
      Before anything changes, the current runtime and both databases are saved in /root/kelva-deploy/ on the controller.
      If the new runtime stops, restarts or reads a different terminal bus within two minutes, the previous one is put
      back and started by itself.
    </p>
    <button class="${button.secondary ? "secondary" : "primary"} wide" ?disabled=${!button.enabled} @click=${a.openRuntimeConfirm}>
      ${button.label}
    </button>
  </section>`;
}

// --- dialogs

function dialogRows(rows: [string, string][]): TemplateResult {
  return html`<dl class="dialog-rows">
    ${rows
      .filter(([, text]) => text !== "")
      .map(([name, text]) => html`<div class="dialog-row"><dt>${name}</dt><dd>${text}</dd></div>`)}
  </dl>`;
}

export function screenDialogs(s: ViewState, a: ScreenActions): TemplateResult | typeof nothing {
  if (s.confirm.open) return confirmDialog(s, a);
  if (s.runtimeConfirm.open) return runtimeConfirmDialog(s, a);
  return nothing;
}

function confirmDialog(s: ViewState, a: ScreenActions): TemplateResult {
  const t = actionText(s.confirm.action);
  return html`<div class="overlay">
    <div class="dialog card confirm" role="dialog" aria-modal="true" aria-label=${t.title}>
      <h3>${t.title}</h3>
      <div class="dialog-host mono">${screenHost(s)}</div>
      ${dialogRows([
        ["What changes", t.changes],
        ["Pause", t.pause],
        ["Backup", t.backup],
        ["Undo", t.undo],
      ])}
      ${t.caution ? html`<div class="caution"><strong>Worth knowing</strong><p>${t.caution}</p></div>` : nothing}
      ${t.copyBox
        ? html`<label class="check">
            <input
              type="checkbox"
              .checked=${s.confirm.pcCopy}
              @change=${(e: Event) => a.setPcCopy((e.target as HTMLInputElement).checked)}
            />
            <span>Also save a copy of the backup on this PC (a zip, without any key)</span>
          </label>`
        : nothing}
      <div class="dialog-buttons">
        <button class="secondary" @click=${a.cancelConfirm}>Cancel</button>
        <button class="primary" @click=${a.confirmJob}>${actionLabel(s.config.actions, s.confirm.action)}</button>
      </div>
    </div>
  </div>`;
}

function runtimeConfirmDialog(s: ViewState, a: ScreenActions): TemplateResult {
  const d = runtimeDialog(s.runtimePackage.version ?? "", s.runtimeConfirm.reinstall);
  return html`<div class="overlay">
    <div class="dialog card confirm" role="dialog" aria-modal="true" aria-label=${d.title}>
      <h3>${d.title}</h3>
      <div class="dialog-host mono">${screenHost(s)}</div>
      ${dialogRows([
        ["What changes", d.changes],
        ["Pause", d.pause],
        ["Backup", d.backup],
        ["Undo", d.undo],
      ])}
      <div class="caution"><strong>Worth knowing</strong><p>${RUNTIME_CAUTION}</p></div>
      <label class="check">
        <input
          type="checkbox"
          .checked=${s.runtimeConfirm.present}
          @change=${(e: Event) => a.setPresent((e.target as HTMLInputElement).checked)}
        />
        <span>${RUNTIME_PRESENT}</span>
      </label>
      <div class="dialog-buttons">
        <button class="secondary" @click=${a.cancelRuntimeConfirm}>Cancel</button>
        <button class="primary" ?disabled=${!s.runtimeConfirm.present} @click=${a.confirmRuntime}>${d.confirm}</button>
      </div>
    </div>
  </div>`;
}
