// Scripts of the KELVA pages: the seven components that the markup names
// in x-data, and the report charts. Built with the CSP build of the
// reactive-markup library, so pages need neither inline script nor eval.
import Alpine from '@alpinejs/csp';
import { drawTrendCharts } from './trend.js';

const pad2 = (n) => String(n).padStart(2, '0');

// Opens and closes the navigation drawer of narrow screens.
Alpine.data('appShell', () => ({
  open: false,
  toggle() { this.open = !this.open; },
  close() { this.open = false; },
  resized() { if (window.innerWidth >= 1024) this.open = false; },
  get drawerClass() { return this.open ? 'is-open' : ''; },
}));

// Reads the controller's clock once, then advances it every second.
export function parseClock(text) {
  for (const word of String(text).split(' ')) {
    const m = /^([0-9]{1,2}):([0-9]{2}):([0-9]{2})$/.exec(word.trim());
    if (m && +m[1] < 24 && +m[2] < 60 && +m[3] < 60) return +m[1] * 3600 + +m[2] * 60 + +m[3];
  }
  return null;
}

Alpine.data('serverClock', () => ({
  seconds: null,
  init() {
    fetch('func-get-time.php', { cache: 'no-store', credentials: 'same-origin' })
      .then((r) => (r.ok ? r.text() : ''))
      .then((text) => {
        this.seconds = parseClock(text);
        if (this.seconds === null) return;
        setInterval(() => { this.seconds = (this.seconds + 1) % 86400; }, 1000);
      })
      .catch(() => {});
  },
  get text() {
    if (this.seconds === null) return '--:--:--';
    const s = this.seconds;
    return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
  },
}));

// Counts down and reloads the page. A confirmation dialog holds it while it
// is open ("kelva:hold-refresh") and lets it go again when it is cancelled
// ("kelva:release-refresh"); a pause by the user stays until resumed.
Alpine.data('autoRefresh', () => ({
  period: 60,
  remaining: 60,
  paused: false,
  held: false,
  init() {
    const p = parseInt(this.$el.dataset.period || '60', 10);
    this.period = p > 0 ? p : 60;
    this.remaining = this.period;
    window.addEventListener('kelva:hold-refresh', () => { this.held = true; });
    window.addEventListener('kelva:release-refresh', () => { this.held = false; });
    setInterval(() => {
      if (this.paused || this.held) return;
      this.remaining -= 1;
      if (this.remaining <= 0) this.trigger();
    }, 1000);
  },
  togglePause() {
    const stopped = this.paused || this.held;
    this.held = false;
    this.paused = !stopped;
  },
  trigger() { this.remaining = 0; window.location.reload(); },
  get label() { return this.paused || this.held ? 'Auto-refresh paused' : `Refresh in ${Math.max(0, this.remaining)} s`; },
  get pauseLabel() { return this.paused || this.held ? 'Resume auto-refresh' : 'Pause auto-refresh'; },
}));

// Asks before a form is sent. data-confirm holds the question; with
// data-blocked the dialog only informs and nothing is sent.
Alpine.data('confirmAction', () => ({
  ask(event) {
    event.preventDefault();
    const button = this.$el;
    const form = button.form;
    const blocked = button.dataset.blocked === '1';
    window.dispatchEvent(new CustomEvent('kelva:hold-refresh'));
    window.dispatchEvent(new CustomEvent('kelva-confirm', {
      detail: {
        title: button.dataset.title || 'Confirm action',
        message: button.dataset.confirm || 'Are you sure?',
        confirmLabel: button.dataset.confirmLabel || 'Confirm',
        blocked,
        onConfirm: () => { if (form && !blocked) form.requestSubmit(button); },
      },
    }));
  },
}));

// The page's one dialog, shown by confirmAction.
Alpine.data('confirmDialog', () => ({
  open: false,
  title: 'Confirm action',
  message: 'Are you sure?',
  confirmLabel: 'Confirm',
  allowed: true,
  pending: null,
  show(event) {
    const d = event.detail || {};
    this.title = d.title || 'Confirm action';
    this.message = d.message || 'Are you sure?';
    this.confirmLabel = d.confirmLabel || 'Confirm';
    this.allowed = !d.blocked;
    this.pending = d.onConfirm || null;
    this.open = true;
  },
  get cancelLabel() { return this.allowed ? 'Cancel' : 'Close'; },
  cancel() {
    if (!this.open) return;
    this.open = false;
    this.pending = null;
    window.dispatchEvent(new CustomEvent('kelva:release-refresh'));
  },
  accept() {
    const run = this.pending;
    this.open = false;
    this.pending = null;
    if (run) run();
  },
}));

// Hides the records whose text does not contain the filter, ignoring case.
export function matchesFilter(text, query) {
  return String(text).toLowerCase().includes(String(query).trim().toLowerCase());
}

Alpine.data('filterList', () => ({
  query: '',
  apply() {
    const list = document.querySelector(this.$root.dataset.target || '#records');
    if (!list) return;
    for (const item of list.querySelectorAll('[data-filter-text]')) {
      item.hidden = !matchesFilter(item.dataset.filterText, this.query);
    }
  },
}));

// Works out the periods of a light condition for the 24-hour bar.
export function schedulePeriods(periods) {
  const out = [];
  for (const p of periods || []) {
    if (!p || !p.active) continue;
    const on = p.on[0] * 60 + p.on[1];
    const off = p.off[0] >= 24 ? 1440 : p.off[0] * 60 + p.off[1];
    const text = `${pad2(p.on[0])}:${pad2(p.on[1])}–${pad2(p.off[0])}:${pad2(p.off[1])}`;
    const length = off >= on ? off - on : 1440 - on + off;
    const duration = `${Math.floor(length / 60)} h ${length % 60} min`;
    out.push({ on, off, text, duration, crossesMidnight: off < on, empty: off === on });
  }
  return out;
}

Alpine.data('lightSchedule', () => ({
  init() {
    let periods = [];
    try { periods = JSON.parse(this.$el.dataset.periods || '[]'); } catch (e) { periods = []; }
    const bar = this.$refs.bar;
    const list = this.$refs.list;
    for (const p of schedulePeriods(periods)) {
      const item = document.createElement('li');
      item.textContent = `${p.text} (${p.duration})`;
      if (p.crossesMidnight) {
        item.className = 'schedule-warning';
        item.textContent += ': crosses midnight — the runtime does not apply this period';
      } else if (p.empty) {
        item.className = 'schedule-warning';
        item.textContent += ': empty period';
      } else {
        const seg = document.createElement('span');
        seg.className = 'schedule-segment';
        seg.style.left = `${(p.on / 1440) * 100}%`;
        seg.style.width = `${((p.off - p.on) / 1440) * 100}%`;
        seg.title = p.text;
        bar.appendChild(seg);
      }
      list.appendChild(item);
    }
    if (!list.children.length) {
      const item = document.createElement('li');
      item.className = 'muted';
      item.textContent = 'No period switched on.';
      list.appendChild(item);
    }
  },
}));

// Ignores a second submission of the same form within 3 seconds.
Alpine.data('submitOnce', () => ({
  last: 0,
  guard(event) {
    const now = Date.now();
    if (this.last && now - this.last < 3000) {
      event.preventDefault();
      return;
    }
    this.last = now;
  },
}));

window.Alpine = Alpine;
Alpine.start();
document.addEventListener('DOMContentLoaded', drawTrendCharts);
if (document.readyState !== 'loading') drawTrendCharts();
