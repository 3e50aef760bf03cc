// The front panel's timeline: the last seconds of device time as devsim records them
// (/api/timeline, the Chrome trace-event JSON that --timeline writes). One lane per thread
// with its turns (green), its waits for a turn (amber) and its waits in a platform call
// (grey for a sleep or a timer spin, blue for an object, red while another thread holds
// it); lanes of the board with its marks; the counters as lines. The wheel zooms around the
// pointer, dragging pans, a double click shows everything; the pointer names what is under
// it. With "follow" on (until a zoom or a pan) the view shows all that is recorded, and
// follows it as the device runs.
'use strict';

(() => {
  const LANE = 18;
  const COUNTER = 34;
  const LABEL = 220;
  const AXIS = 22;
  const FOLLOW_EVERY_MS = 2000;

  const canvas = $('timeline-canvas');
  const tip = $('timeline-tip');
  const context = canvas.getContext('2d');
  let lanes = [];
  let whole = { from: 0, to: 1 };
  let view = { from: 0, to: 1 };
  let loading = false;

  const SPAN_COLOURS = [
    [/^running$/, '#2e7d32'],
    [/^ready/, '#f2b233'],
    [/ held by /, '#c62828'],
    [/^(Sleep|a timer spin)/, '#c9cfd8'],
    [/./, '#7f9cc0'],
  ];
  const MARK_COLOURS = [
    [/^interrupt/, '#7b1fa2'],
    [/^codec/, '#ef6c00'],
    [/^(underrun|repeat)/, '#d50000'],
    [/^dma/, '#00897b'],
    [/^(pic|bytes)/, '#6d4c41'],
    [/^registry/, '#1565c0'],
    [/^wave/, '#283593'],
    [/^battery log/, '#2e7d32'],
    [/^(power|board|main power|amplifier|speaker|suspended|external)/, '#b71c1c'],
    [/./, '#37474f'],
  ];
  const colourOf = (table, name) => table.find(([pattern]) => pattern.test(name))[1];

  // The trace's events as lanes: threads in the order they were met, then the board, then
  // the counters.
  function build(trace) {
    const names = new Map();
    const order = new Map();
    const byKey = new Map();
    const counters = new Map();
    for (const e of trace.traceEvents || []) {
      const key = `${e.pid}/${e.tid}`;
      if (e.ph === 'M' && e.name === 'thread_name') names.set(key, e.args.name);
      if (e.ph === 'M' && e.name === 'thread_sort_index') order.set(key, e.args.sort_index);
    }
    const laneOf = (e) => {
      const key = `${e.pid}/${e.tid}`;
      if (!byKey.has(key)) {
        byKey.set(key, { kind: e.pid === 2 ? 'board' : 'thread', name: names.get(key) || key,
          order: (e.pid === 2 ? 1e6 : 0) + (order.get(key) ?? 1e5), spans: [], marks: [] });
      }
      return byKey.get(key);
    };
    for (const e of trace.traceEvents || []) {
      if (e.ph === 'X') {
        laneOf(e).spans.push({ ts: e.ts, end: e.ts + e.dur, name: e.name, detail: e.args?.end || '' });
      } else if (e.ph === 'i') {
        laneOf(e).marks.push({ ts: e.ts, name: e.name, detail: e.args?.what || '' });
      } else if (e.ph === 'C') {
        if (!counters.has(e.name)) counters.set(e.name, { kind: 'counter', name: e.name, points: [] });
        counters.get(e.name).points.push([e.ts, Number(e.args.value)]);
      }
    }
    const threadsAndBoard = [...byKey.values()].filter((l) => l.spans.length || l.marks.length)
      .sort((a, b) => a.order - b.order);
    lanes = [...threadsAndBoard, ...counters.values()];
    const from = Number(trace.otherData?.from_us ?? 0);
    const to = Math.max(from + 1, Number(trace.otherData?.to_us ?? from + 1));
    whole = { from, to };
  }

  function laneTop(index) {
    let y = AXIS;
    for (let i = 0; i < index; i++) y += lanes[i].kind === 'counter' ? COUNTER : LANE;
    return y;
  }

  const xOf = (ts, width) => LABEL + ((ts - view.from) / (view.to - view.from)) * (width - LABEL);
  const tsOf = (x, width) => view.from + ((x - LABEL) / (width - LABEL)) * (view.to - view.from);

  function seconds(us) {
    const s = us / 1e6;
    return Math.abs(s) >= 100 ? `${s.toFixed(1)} s` : `${s.toFixed(3)} s`;
  }

  function draw() {
    const width = Math.max(LABEL + 100, canvas.clientWidth);
    const height = laneTop(lanes.length) + 4;
    const ratio = window.devicePixelRatio || 1;
    canvas.style.height = `${height}px`;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const c = context;
    c.setTransform(ratio, 0, 0, ratio, 0, 0);
    c.clearRect(0, 0, width, height);
    c.font = '11px system-ui, sans-serif';
    c.textBaseline = 'middle';

    // The axis: a tick at each round step of device time.
    const span = view.to - view.from;
    const step = [1, 2, 5].map((m) => m * 10 ** Math.floor(Math.log10(span / 8)))
      .find((s) => span / s <= 10) || span / 8;
    c.fillStyle = '#5d6778';
    c.strokeStyle = '#e4e7ec';
    for (let t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
      const x = xOf(t, width);
      c.beginPath();
      c.moveTo(x, AXIS - 4);
      c.lineTo(x, height);
      c.stroke();
      c.fillText(seconds(t), x + 2, AXIS / 2);
    }

    let spans = 0;
    let marks = 0;
    lanes.forEach((lane, index) => {
      const top = laneTop(index);
      const tall = lane.kind === 'counter' ? COUNTER : LANE;
      if (index % 2) {
        c.fillStyle = '#f6f7f9';
        c.fillRect(0, top, width, tall);
      }
      c.fillStyle = lane.kind === 'thread' ? '#1d2330' : '#5d6778';
      c.save();
      c.beginPath();
      c.rect(0, top, LABEL - 6, tall);
      c.clip();
      c.fillText(lane.name, 4, top + tall / 2);
      c.restore();
      c.save();
      c.beginPath();
      c.rect(LABEL, top, width - LABEL, tall);
      c.clip();
      if (lane.kind === 'counter') {
        drawCounter(lane, top, width);
      } else {
        for (const s of lane.spans) {
          if (s.end < view.from || s.ts > view.to) continue;
          const x0 = xOf(s.ts, width);
          const x1 = Math.max(x0 + 1, xOf(s.end, width));
          c.fillStyle = colourOf(SPAN_COLOURS, s.name);
          c.fillRect(x0, top + 3, x1 - x0, tall - 6);
          spans++;
        }
        for (const m of lane.marks) {
          if (m.ts < view.from || m.ts > view.to) continue;
          const x = xOf(m.ts, width);
          c.fillStyle = colourOf(MARK_COLOURS, m.name);
          c.fillRect(x - 1, top + 1, 2, tall - 2);
          marks++;
        }
      }
      c.restore();
    });
    // What the browser test and a curious person can read off the drawing.
    Object.assign(canvas.dataset, { lanes: lanes.length, spans, marks,
      from: view.from, to: view.to });
    $('timeline-range').textContent = lanes.length
      ? `${seconds(view.from)} to ${seconds(view.to)} of device time (${lanes.length} lanes)`
      : 'nothing recorded yet';
  }

  function drawCounter(lane, top, width) {
    const c = context;
    const values = lane.points.map(([, v]) => v);
    const low = Math.min(...values);
    const high = Math.max(...values);
    const yOf = (v) => top + COUNTER - 4 - (high > low ? ((v - low) / (high - low)) * (COUNTER - 8) : (COUNTER - 8) / 2);
    c.strokeStyle = '#1f77b4';
    c.lineWidth = 1.5;
    c.beginPath();
    let last = null;
    for (const [ts, v] of lane.points) {
      const x = xOf(ts, width);
      if (last === null) c.moveTo(x, yOf(v));
      else c.lineTo(x, yOf(last));
      c.lineTo(x, yOf(v));
      last = v;
    }
    if (last !== null) c.lineTo(width, yOf(last));
    c.stroke();
    c.lineWidth = 1;
    c.fillStyle = '#5d6778';
    c.fillText(`${low} .. ${high}`, width - 90, top + 8);
  }

  // What lies under the pointer: a span or the nearest mark within a few pixels.
  function under(x, y) {
    const width = canvas.clientWidth;
    const index = lanes.findIndex((l, i) => y >= laneTop(i) && y < laneTop(i + 1));
    if (index < 0 || x < LABEL) return null;
    const lane = lanes[index];
    const t = tsOf(x, width);
    const near = (3 * (view.to - view.from)) / (width - LABEL);
    if (lane.kind === 'counter') {
      let value = null;
      for (const [ts, v] of lane.points) if (ts <= t) value = v;
      return value === null ? null : `${lane.name}: ${value}`;
    }
    let best = null;
    for (const m of lane.marks) {
      const d = Math.abs(m.ts - t);
      if (d <= near && (!best || d < best.d)) best = { d, m };
    }
    if (best) return `${lane.name} at ${seconds(best.m.ts)}\n${best.m.name}${best.m.detail ? `: ${best.m.detail}` : ''}`;
    const s = lane.spans.find((sp) => sp.ts <= t && t <= sp.end);
    if (!s) return null;
    return `${lane.name}\n${s.name}\n${seconds(s.ts)} for ${((s.end - s.ts) / 1000).toFixed(3)} ms${s.detail ? `\n${s.detail}` : ''}`;
  }

  function zoom(factor, atX) {
    const width = canvas.clientWidth;
    const t = tsOf(atX ?? (LABEL + width) / 2, width);
    const span = Math.max(1, (view.to - view.from) * factor);
    const left = (t - view.from) / (view.to - view.from);
    view = { from: t - left * span, to: t - left * span + span };
    $('timeline-follow').checked = false;
    draw();
  }

  function showAll() {
    view = { ...whole };
    draw();
  }

  async function load() {
    if (loading) return;
    loading = true;
    try {
      const response = await fetch('/api/timeline');
      if (!response.ok) throw new Error(`the server answered ${response.status}`);
      const trace = await response.json();
      const first = lanes.length === 0;
      build(trace);
      // A zoom or a pan while the answer came turned following off: the view stays.
      if (first || $('timeline-follow').checked) view = { ...whole };
      canvas.dataset.loads = Number(canvas.dataset.loads || 0) + 1;
      draw();
    } catch (error) {
      $('timeline-range').textContent = `the timeline cannot be read: ${error.message}`;
    } finally {
      loading = false;
    }
  }

  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    zoom(event.deltaY > 0 ? 1.25 : 0.8, event.offsetX);
  }, { passive: false });
  let drag = null;
  canvas.addEventListener('mousedown', (event) => {
    drag = { x: event.offsetX, view: { ...view } };
  });
  window.addEventListener('mouseup', () => { drag = null; });
  canvas.addEventListener('mousemove', (event) => {
    if (drag) {
      const perPixel = (drag.view.to - drag.view.from) / (canvas.clientWidth - LABEL);
      const shift = (drag.x - event.offsetX) * perPixel;
      view = { from: drag.view.from + shift, to: drag.view.to + shift };
      $('timeline-follow').checked = false;
      draw();
      tip.hidden = true;
      return;
    }
    const text = under(event.offsetX, event.offsetY);
    tip.hidden = !text;
    if (text) {
      tip.textContent = text;
      tip.style.left = `${event.offsetX + 14}px`;
      tip.style.top = `${event.offsetY + 14}px`;
    }
  });
  canvas.addEventListener('mouseleave', () => { tip.hidden = true; });
  canvas.addEventListener('dblclick', showAll);
  $('timeline-refresh').addEventListener('click', load);
  $('timeline-zoom-in').addEventListener('click', () => zoom(0.5));
  $('timeline-zoom-out').addEventListener('click', () => zoom(2));
  $('timeline-all').addEventListener('click', showAll);
  new ResizeObserver(() => draw()).observe(canvas);
  setInterval(() => { if ($('timeline-follow').checked) load(); }, FOLLOW_EVERY_MS);
  load();
})();
