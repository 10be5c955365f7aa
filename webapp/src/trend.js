// Draws one chart per control point from the report page's JSON block
// with the charting library the page loads beside app.js. Every chart
// covers the same window: the report's hours up to the controller's time
// when the page was made, so the charts line up one under the other.

let drawn = false;

// Joins the immersion and ventilation steps of one control point into the
// aligned columns the chart library expects.
export function alignSeries(point) {
  const times = new Set();
  for (const kind of ['immersion', 'ventilation']) for (const [t] of point[kind]) times.add(t);
  const xs = [...times].sort((a, b) => a - b);
  const column = (rows) => {
    const byTime = new Map(rows.map(([t, v]) => [t, v]));
    let last = null;
    return xs.map((t) => {
      if (byTime.has(t)) last = byTime.get(t);
      return last;
    });
  };
  return [xs, column(point.immersion), column(point.ventilation).map((v) => (v === null ? null : v + 1.5))];
}

// The window [start, end] of every chart, in the log's seconds.
export function chartWindow(data) {
  const end = Number.isFinite(data.now) ? data.now : Math.floor(Date.now() / 1000);
  return [end - (data.hours || 194) * 3600, end];
}

const pad2 = (n) => String(n).padStart(2, '0');

// "YYYY-MM-DD HH:MM" of a time in the log's seconds.
export function logTime(seconds) {
  const d = new Date(seconds * 1000);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`;
}

export function drawTrendCharts() {
  const source = document.getElementById('trend-data');
  const host = document.getElementById('trend-charts');
  const uPlot = window.uPlot;
  if (drawn || !source || !host || !uPlot) return;
  drawn = true;
  let data;
  try { data = JSON.parse(source.textContent || '{}'); } catch (e) { return; }
  const stepped = uPlot.paths.stepped({ align: 1 });
  const [start, end] = chartWindow(data);
  for (const point of data.series || []) {
    const card = document.createElement('section');
    card.className = 'card chart-card';
    card.dataset.windowStart = String(start);
    card.dataset.windowEnd = String(end);
    const title = document.createElement('h2');
    title.className = 'card-title';
    title.textContent = point.name;
    card.appendChild(title);
    if (Number.isFinite(point.from)) {
      const cut = document.createElement('p');
      cut.className = 'muted small';
      cut.textContent = `Drawn from ${logTime(point.from)} on; older rows of the window are left out.`;
      card.appendChild(cut);
    }
    host.appendChild(card);
    const aligned = alignSeries(point);
    // Timestamps are the controller's local time read as UTC: show them so.
    const opts = {
      width: Math.max(320, card.clientWidth - 32),
      height: 180,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      scales: { x: { time: true, min: start, max: end }, y: { range: [-0.2, 2.7] } },
      axes: [{}, { size: 64, values: (u, splits) => splits.map((v) => (v === 0 || v === 1.5 ? 'closed' : v === 1 || v === 2.5 ? 'open' : '')), splits: () => [0, 1, 1.5, 2.5] }],
      series: [
        {},
        { label: 'Immersion', stroke: '#2f7d32', fill: 'rgba(47,125,50,0.15)', paths: stepped, width: 1.5 },
        { label: 'Ventilation', stroke: '#1565c0', fill: 'rgba(21,101,192,0.12)', paths: stepped, width: 1.5 },
      ],
    };
    // eslint-disable-next-line no-new
    new uPlot(opts, aligned, card);
  }
}
