// The front panel of devsim serve: shows the device's state as the server streams it
// (server-sent events from /api/events) and sends every control as a command to
// /api/command. The page keeps no state of the device itself: what it shows is what the
// server said last, so that every browser on the panel sees the same device.
'use strict';

const SCALE = 1.5;  // screen pixels per device pixel
const CHART_POINTS = 20000;

const $ = (id) => document.getElementById(id);

function showNotice(text) {
  const notice = $('notice');
  notice.textContent = text;
  notice.hidden = !text;
}

// Sends one command; a refusal is shown on the page with the server's reason.
async function command(name, argument = '') {
  try {
    const response = await fetch('/api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ command: name, argument }),
    });
    const answer = await response.json().catch(() => ({}));
    showNotice(response.ok ? '' : (answer.error || `the server answered ${response.status}`));
    return response.ok;
  } catch (error) {
    showNotice(`the server cannot be reached: ${error.message}`);
    return false;
  }
}

// ---- Readings and the chart -------------------------------------------------------------

const chartData = [[], [], [], [], []];  // time, percent, mV, mA, degrees C
let chart = null;

function makeChart() {
  const host = $('chart');
  if (typeof uPlot === 'undefined') {
    host.textContent = 'The chart library is not built into this devsim (run make deps and build again).';
    return;
  }
  chart = new uPlot({
    width: Math.max(320, host.clientWidth || 480),
    height: 240,
    scales: { x: { time: false }, '%': { range: [0, 100] } },
    axes: [
      { label: 'device time (s)' },
      { scale: '%', label: 'percent' },
      { scale: 'mV', side: 1, label: 'mV', grid: { show: false } },
    ],
    series: [
      { label: 'device s' },
      { label: 'percent', scale: '%', stroke: '#1f77b4', width: 2 },
      { label: 'voltage mV', scale: 'mV', stroke: '#2ca02c', width: 1.5 },
      { label: 'current mA', scale: 'mA', stroke: '#d62728', show: false },
      { label: 'temperature °C', scale: 'C', stroke: '#9467bd', show: false },
    ],
  }, chartData, host);
  new ResizeObserver(() => chart.setSize({ width: Math.max(320, host.clientWidth), height: 240 }))
    .observe(host);
}

function addSample(sample) {
  for (let i = 0; i < 5; i++) {
    chartData[i].push(sample[i]);
    if (chartData[i].length > CHART_POINTS) chartData[i].shift();
  }
}

let chartPending = false;
function redrawChart() {
  if (!chart || chartPending) return;
  chartPending = true;
  requestAnimationFrame(() => {
    chartPending = false;
    chart.setData(chartData);
  });
}

function text(id, value) {
  const element = $(id);
  if (element.textContent !== value) element.textContent = value;
}

function showBattery(state) {
  const b = state.battery;
  text('percent', b.percent === null ? '?' : String(b.percent));
  text('flag', b.flag_text);
  text('voltage', b.reading ? `${b.voltage_mv} mV` : '–');
  text('current', b.reading ? `${b.current_ma > 0 ? '+' : ''}${b.current_ma} mA` : '–');
  text('temperature', b.reading ? `${b.temperature_c.toFixed(1)} °C` : '–');
  text('chemistry', b.chemistry);
  text('ac-line', b.ac_line);
  const g = state.gauge;
  text('calibration', !g ? '–' : (g.calibrated ? `calibrated, ${g.capacity_mah} mAh` : 'does not know the charge level')
    + (g && g.vehicle ? ', vehicle mode' : '') + (g && g.charging ? ', charging' : ''));
  const log = state.log;
  if (!log.on) {
    text('log-line', 'off (devsim serve --no-log)');
    text('log-events', '–');
  } else if (!log.latest) {
    text('log-line', 'no line yet');
    text('log-events', '–');
  } else {
    text('log-line', `${log.latest.file}${log.latest.time ? ', last line ' + log.latest.time : ''}`);
    const events = log.latest.events || {};
    const raised = Object.keys(events).filter((name) => events[name]);
    text('log-events', raised.length ? raised.join(', ') : 'none in the last line');
  }
  const p = state.pack;
  text('pack', !p.model ? 'on a host tty' : p.replay ? 'replaying a log'
    : `${p.chemistry} ${(p.state_of_charge * 100).toFixed(1)} %, load ${p.load_ma} mA, charger ${p.phase}`
      + (p.fault !== 'none' ? `, microcontroller ${p.fault}` : ''));
}

function showHeader(state) {
  const board = state.board || {};
  text('board', `${board.identification || ''} (${board.kind || '?'} board, id ${board.device_id || '?'})`);
  const c = state.clock;
  const speed = !c.virtual ? 'real time' : c.speed === 'max' ? 'virtual, as fast as it goes'
    : c.speed === 0 ? 'virtual, standing still' : `virtual, ${c.speed}×`;
  text('clock', `device time ${c.device_s.toFixed(1)} s · ${c.local_time} · ${speed}`
    + (c.stepping_ms > 0 ? ` · stepping, ${Math.ceil(c.stepping_ms / 1000)} s to go` : ''));
  text('clock-mode', c.virtual ? '' : '(real time: start devsim serve --virtual to set it)');
  const asleep = state.power.asleep;
  const power = $('power-state');
  power.className = asleep ? 'asleep' : 'awake';
  text('power-state', asleep ? 'asleep (suspended)' : 'awake');
  $('screen').classList.toggle('asleep', asleep);
}

// ---- The screen ---------------------------------------------------------------------------

function px(value) {
  return `${Math.round(value * SCALE)}px`;
}

function place(element, rect) {
  element.style.left = px(rect.x);
  element.style.top = px(rect.y);
  element.style.width = px(rect.w);
  element.style.height = px(rect.h);
}

function controlElement(control) {
  let element;
  const id = control.id;
  switch (control.kind) {
    case 'push button':
    case 'default push button':
      element = document.createElement('button');
      element.textContent = control.text;
      if (control.kind === 'default push button') element.style.fontWeight = 'bold';
      element.addEventListener('click', () => command('click', String(id)));
      break;
    case 'radio button':
    case 'check box': {
      element = document.createElement('label');
      const input = document.createElement('input');
      input.type = control.kind === 'radio button' ? 'radio' : 'checkbox';
      input.checked = control.checked;
      input.disabled = !control.enabled;
      element.append(input, document.createTextNode(control.text));
      element.classList.add(control.kind === 'radio button' ? 'radio' : 'check');
      element.addEventListener('click', (event) => {
        // The device decides what is checked; the page shows what it says.
        event.preventDefault();
        if (control.enabled) command('click', String(id));
      });
      break;
    }
    case 'edit': {
      element = document.createElement('input');
      element.type = 'text';
      element.value = control.text;
      element.classList.add('edit');
      const send = () => {
        if (element.value === element.dataset.shown) return;
        // Sent: the screen may be redrawn with what the device made of it.
        element.dataset.shown = element.value;
        screenShown = '';
        command('set', `${id} ${element.value}`);
      };
      element.addEventListener('change', send);
      element.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          event.stopPropagation();
          send();
        }
      });
      break;
    }
    case 'up-down': {
      element = document.createElement('div');
      element.classList.add('updown');
      for (const [label, direction] of [['▲', 'up'], ['▼', 'down']]) {
        const arrow = document.createElement('button');
        arrow.textContent = label;
        arrow.title = `${direction} (${control.range[0]}..${control.range[1]})`;
        arrow.disabled = !control.enabled;
        arrow.addEventListener('click', () => command('arrow', `${id} ${direction}`));
        element.append(arrow);
      }
      break;
    }
    case 'group box': {
      element = document.createElement('div');
      element.classList.add('group');
      const caption = document.createElement('span');
      caption.textContent = control.text;
      element.append(caption);
      break;
    }
    default:
      element = document.createElement('div');
      element.classList.add('static');
      element.textContent = control.text;
      break;
  }
  element.classList.add('control');
  element.dataset.id = String(id);
  element.dataset.kind = control.kind;
  if (!control.enabled) {
    element.classList.add('disabled');
    if ('disabled' in element) element.disabled = true;
  }
  if (!control.visible) element.hidden = true;
  if (control.kind === 'edit') element.dataset.shown = control.text;
  const du = control.dialog_units;
  element.title = `${control.kind} ${id === -1 ? '' : id + ' '}at ${du.x},${du.y} size ${du.w}×${du.h} dialog units`;
  place(element, control.pixels);
  return element;
}

let screenShown = '';
function showScreen(state) {
  const screen = $('screen');
  const size = state.board ? state.board.screen : { width: 240, height: 320 };
  screen.style.width = px(size.width);
  screen.style.height = px(size.height);
  text('screen-size', `${size.width} × ${size.height}`);
  // Redrawn only when the dialogs changed, and never under a field being typed in.
  const shown = JSON.stringify(state.screen);
  if (shown === screenShown) return;
  const focused = document.activeElement;
  if (focused && focused.closest && focused.closest('#screen') && focused.classList.contains('edit')
      && focused.value !== focused.dataset.shown) return;
  screenShown = shown;
  const focusedId = focused && focused.closest && focused.closest('#screen') ? focused.dataset.id : null;
  screen.replaceChildren();
  // Back to front, so that the front dialog is drawn last, on top.
  for (const dialog of [...state.screen].reverse()) {
    const frame = document.createElement('div');
    frame.className = 'dialog';
    frame.classList.toggle('message-box', dialog.message_box);
    frame.classList.toggle('disabled', !dialog.enabled);
    frame.classList.toggle('inactive', !dialog.active);
    frame.dataset.title = dialog.title;
    place(frame, dialog.screen);
    const caption = document.createElement('div');
    caption.className = 'caption';
    caption.textContent = dialog.title;
    caption.style.height = px(dialog.client.y - dialog.screen.y);
    caption.style.lineHeight = caption.style.height;
    const client = document.createElement('div');
    client.className = 'client';
    place(client, {
      x: dialog.client.x - dialog.screen.x, y: dialog.client.y - dialog.screen.y,
      w: dialog.client.w, h: dialog.client.h,
    });
    if (dialog.message_box && !dialog.controls.some((c) => c.kind === 'static')) {
      const message = document.createElement('div');
      message.className = 'message';
      message.textContent = dialog.message;
      client.append(message);
    }
    for (const control of dialog.controls) client.append(controlElement(control));
    frame.append(caption, client);
    screen.append(frame);
  }
  if (focusedId) {
    const again = screen.querySelector(`[data-id="${focusedId}"]`);
    if (again) again.focus();
  }
}

$('screen').addEventListener('keydown', (event) => {
  if (event.target.classList.contains('edit') && event.key !== 'Escape') return;
  if (event.key === 'Escape' || event.key === 'Enter') {
    event.preventDefault();
    command('key', event.key === 'Escape' ? 'escape' : 'enter');
  }
});

// ---- Events -------------------------------------------------------------------------------

function addEvent(event) {
  const list = $('event-list');
  const item = document.createElement('li');
  item.textContent = event.line;
  list.append(item);
  while (list.children.length > 1000) list.firstChild.remove();
  list.scrollTop = list.scrollHeight;
}

// ---- Controls -----------------------------------------------------------------------------

for (const button of document.querySelectorAll('button[data-command]'))
  button.addEventListener('click', () => command(button.dataset.command, button.dataset.argument || ''));
$('pack-charge-set').addEventListener('click', () => command('pack', `charge ${$('pack-charge').value}`));
$('pack-load-set').addEventListener('click', () => command('pack', `load ${$('pack-load').value}`));
$('step').addEventListener('click', () => command('step', `${$('step-minutes').value}m`));

// ---- Audio --------------------------------------------------------------------------------

const FULL_SCALE = 32768;
const WAVE_POINTS = 600;
const waveform = [];  // [line peak, speaker peak] of each level, 0..1
let highestPeak = 0;

function decibels(peak) {
  return peak <= 0 ? -Infinity : 20 * Math.log10(peak / FULL_SCALE);
}

function showMeter(id, peak) {
  const db = decibels(peak);
  const meter = $(`${id}-meter`);
  meter.value = Number.isFinite(db) ? Math.max(-60, db) : -60;
  meter.dataset.peak = String(peak);
  text(`${id}-db`, Number.isFinite(db) ? `${db.toFixed(1)} dBFS` : 'silent');
}

function drawWaveform() {
  const canvas = $('waveform');
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, mid = h / 2;
  g.fillStyle = '#0f1720';
  g.fillRect(0, 0, w, h);
  g.strokeStyle = '#33404f';
  g.beginPath(); g.moveTo(0, mid); g.lineTo(w, mid); g.stroke();
  const start = w - waveform.length;
  for (const [index, colour] of [[0, '#4fc3f7'], [1, '#ffb74d']]) {
    g.fillStyle = colour;
    g.globalAlpha = index === 0 ? 0.9 : 0.6;
    waveform.forEach((pair, i) => {
      const half = pair[index] * (mid - 2);
      g.fillRect(start + i, mid - half, 1, Math.max(1, 2 * half));
    });
  }
  g.globalAlpha = 1;
}

function addLevel(level) {
  // [device s, line left, line right, speaker left, speaker right, frames]
  const line = Math.max(level[1], level[2]);
  const speaker = Math.max(level[3], level[4]);
  showMeter('line', line);
  showMeter('speaker', speaker);
  highestPeak = Math.max(highestPeak, line);
  $('line-meter').dataset.highest = String(highestPeak);
  waveform.push([line / FULL_SCALE, speaker / FULL_SCALE]);
  while (waveform.length > WAVE_POINTS) waveform.shift();
  drawWaveform();
}

// The largest sound file the server takes, as it said last.
let maxUploadBytes = 0;

function sizeText(bytes) {
  return bytes >= 1 << 20 ? `${+(bytes / (1 << 20)).toFixed(1)} MiB` : `${+(bytes / 1024).toFixed(1)} KiB`;
}

function showAudio(state) {
  const a = state.audio;
  if (!a) return;
  text('audio-device', a.device);
  if (a.max_upload_bytes) {
    maxUploadBytes = a.max_upload_bytes;
    text('audio-limit', `(at most ${sizeText(maxUploadBytes)})`);
  }
  text('audio-playing', a.playing
    ? `playing ${a.files}: ${a.progress.played_s.toFixed(1)} s played, ${a.progress.left_s.toFixed(1)} s to go`
    : 'nothing plays');
  text('speaker-path', `${a.speaker_path_on ? 'on' : 'off'} (amplifier ${a.amplifier_on ? 'on' : 'off'}), codec at ${a.codec_rate_hz} Hz`);
  text('underruns', String(a.underruns));
  text('audio-last', a.last
    ? `${a.last.files}: ${a.last.frames} frames at ${a.last.output_rate_hz} Hz, ${a.last.underruns} underruns, ${a.last.repeats} repeats`
    : '–');
  $('line-download').hidden = !a.line_output;
  if (!a.playing && waveform.length && waveform[waveform.length - 1][0] > 0) {
    showMeter('line', 0);
    showMeter('speaker', 0);
  }
}

async function playFile(file) {
  if (!file) return;
  if (maxUploadBytes && file.size > maxUploadBytes) {
    showNotice(`"${file.name}" is ${sizeText(file.size)}; the panel plays files of at most ${sizeText(maxUploadBytes)}`);
    return;
  }
  try {
    const response = await fetch(`/api/audio/play?name=${encodeURIComponent(file.name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: file,
    });
    const answer = await response.json().catch(() => ({}));
    showNotice(response.ok ? '' : (answer.error || `the server answered ${response.status}`));
  } catch (error) {
    showNotice(`the file could not be sent: ${error.message}`);
  }
}

const drop = $('audio-drop');
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  playFile(event.dataTransfer.files[0]);
});
$('audio-file').addEventListener('change', (event) => playFile(event.target.files[0]));
drawWaveform();

// ---- Logs and plots -----------------------------------------------------------------------

async function listLogs() {
  const list = $('log-list');
  try {
    const answer = await (await fetch('/api/logs')).json();
    const chosen = new Set([...list.querySelectorAll('input:checked')].map((input) => input.value));
    list.replaceChildren();
    if (!answer.logs.length) list.textContent = 'No log yet.';
    for (const log of answer.logs) {
      const label = document.createElement('label');
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.value = log.name;
      input.checked = chosen.has(log.name) || answer.logs.length === 1;
      label.append(input, document.createTextNode(` ${log.name} (${log.bytes} bytes)`));
      list.append(label);
    }
  } catch (error) {
    list.textContent = `The logs cannot be listed: ${error.message}`;
  }
}

async function plot() {
  const names = [...$('log-list').querySelectorAll('input:checked')].map((input) => input.value);
  const error = $('plot-error');
  const image = $('plot-image');
  if (!names.length) {
    error.textContent = 'Choose one or more logs first.';
    error.hidden = false;
    return;
  }
  const query = names.map((name) => `log=${encodeURIComponent(name)}`).join('&');
  const response = await fetch(`/api/plot?${query}`);
  if (!response.ok) {
    const answer = await response.json().catch(() => ({}));
    error.textContent = answer.error || `the plot failed (${response.status})`;
    error.hidden = false;
    image.hidden = true;
    return;
  }
  const blob = await response.blob();
  if (image.src.startsWith('blob:')) URL.revokeObjectURL(image.src);
  image.src = URL.createObjectURL(blob);
  image.hidden = false;
  error.hidden = true;
}

$('plot').addEventListener('click', plot);
$('logs-refresh').addEventListener('click', listLogs);

// ---- The stream ---------------------------------------------------------------------------

function connect() {
  const source = new EventSource('/api/events');
  source.addEventListener('open', () => {
    $('connection').textContent = 'live';
    $('connection').className = 'on';
  });
  source.addEventListener('error', () => {
    $('connection').textContent = 'disconnected, retrying…';
    $('connection').className = 'off';
  });
  source.addEventListener('history', (message) => {
    for (const column of chartData) column.length = 0;
    for (const sample of JSON.parse(message.data)) addSample(sample);
    $('event-list').replaceChildren();
    redrawChart();
  });
  source.addEventListener('sample', (message) => {
    addSample(JSON.parse(message.data));
    redrawChart();
  });
  source.addEventListener('line', (message) => addEvent(JSON.parse(message.data)));
  source.addEventListener('level', (message) => addLevel(JSON.parse(message.data)));
  source.addEventListener('state', (message) => {
    const state = JSON.parse(message.data);
    window.deviceState = state;
    showHeader(state);
    showBattery(state);
    showScreen(state);
    showAudio(state);
    document.body.dataset.deviceTime = String(state.clock.device_s);
  });
}

makeChart();
listLogs();
connect();
