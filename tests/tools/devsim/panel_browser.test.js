// The front panel of devsim serve in Debian's chromium, as a person uses it: the page
// loads and follows the device, the setup dialog and its message box are answered by
// clicking and typing on the drawn screen, external power and a power failure show in the
// readings and the event list, suspend and resume show on the screen, a second browser
// sees the same device, and a battery log is plotted. The device runs on the virtual clock
// standing still, and time moves only by the page's own "step" control, so every wait is
// for a condition (with a time-out), never for time to pass.
//
// Screenshots of the panel and of a plot are left in $ARTIFACTS.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const os = require('node:os');

const { chromium } = require(path.join(process.env.PANEL_NODE_MODULES, 'playwright-core'));

const WAIT = { timeout: 30000 };
const artifacts = process.env.ARTIFACTS;
let serverOutput = [];
const pageErrors = [];

// Starts devsim serve on a fresh root and resolves with its address once it listens.
function startServer(root, options = []) {
  const server = spawn(process.env.DEVSIM,
    ['--root', root, 'serve', '--port', '0', '--virtual', '--speed', '0', ...options],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  server.stderr.on('data', (data) => output.push(String(data)));
  const lines = readline.createInterface({ input: server.stdout });
  const address = new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      output.push(line);
      const found = /front panel is at (http:\/\/[^ ]+)/.exec(line);
      if (found) resolve(found[1]);
    });
    server.on('exit', (code) => reject(new Error(`devsim serve ended (${code}): ${output.join('\n')}`)));
  });
  return { server, address, output };
}

// Debian's chromium, headless; the browser, the server and its root go when the test ends.
async function launchBrowser(t, server, root) {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args });
  t.after(async () => {
    await browser.close();
    server.kill('SIGTERM');
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.on('exit', resolve)));
    fs.rmSync(root, { recursive: true, force: true });
  });
  return browser;
}

// The page's own clock control: a step of `minutes`, then the device time it reaches.
async function step(page, minutes) {
  const before = Number(await page.locator('body').getAttribute('data-device-time'));
  await page.fill('#step-minutes', String(minutes));
  await page.click('#step');
  await page.waitForFunction((target) => Number(document.body.dataset.deviceTime) >= target,
    // The step starts where the device loop stands, which may be a little before the time
    // the page saw last (a dialog's thread moves the clock on by microseconds).
    before + minutes * 60 - 1, WAIT).catch(async (error) => {
    const seen = await page.evaluate(() =>
      `${document.getElementById('connection').textContent}, last state at ${window.deviceState?.clock?.device_s} s`);
    throw new Error(`(the page: ${seen}) ` +`the step of ${minutes} min from ${before} s did not come: ${error.message}\n`
      + `the server said:\n${serverOutput.slice(-15).join('\n')}\nthe page said: ${pageErrors.join('; ')}`);
  });
}

// One second of a 440 Hz tone at half scale: 22050 Hz, 16-bit mono PCM WAV.
function toneWav() {
  const rate = 22050, frames = rate;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++)
    data.writeInt16LE(Math.round(16384 * Math.sin(2 * Math.PI * 440 * i / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22); head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

async function eventsText(page) {
  return page.locator('#event-list').innerText();
}

test('the front panel in a browser', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'devsim_panel.'));
  fs.mkdirSync(artifacts, { recursive: true });
  const { server, address, output } = startServer(path.join(root, 'root'));
  serverOutput = output;
  const browser = await launchBrowser(t, server, root);

  const url = await address;
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(url);
  await page.locator('#connection', { hasText: 'live' }).waitFor(WAIT);

  await t.test('the setup dialog is drawn and answered by clicking and typing', async () => {
    await step(page, 1);
    const setup = page.locator('#screen .dialog:not(.message-box)');
    await setup.waitFor(WAIT);
    // The custom choice, a charge the dialog refuses, OK: its message box, answered.
    await setup.locator('[data-id="1003"]').click();
    await page.waitForFunction(() =>
      document.querySelector('#screen [data-id="1003"] input')?.checked, null, WAIT);
    const charge = setup.locator('[data-id="1004"]');
    await page.waitForFunction(() => !document.querySelector('#screen [data-id="1004"]').disabled, null, WAIT);
    await charge.fill('101');
    await charge.press('Enter');
    await page.waitForFunction(() =>
      window.deviceState.screen[0].controls.some((c) => c.id === 1004 && c.text === '101'), null, WAIT);
    await setup.locator('[data-id="1"]').click();
    const box = page.locator('#screen .dialog.message-box');
    await box.waitFor(WAIT);
    await box.locator('button').first().click();
    await box.waitFor({ state: 'detached', ...WAIT });
    await page.waitForFunction(() =>
      document.querySelector('#screen [data-id="1004"]').value === '100', null, WAIT);
    // "The battery is full", OK: the dialog closes and the gauge knows the charge.
    await setup.locator('[data-id="1001"]').click();
    await page.waitForFunction(() =>
      document.querySelector('#screen [data-id="1001"] input')?.checked, null, WAIT);
    await setup.locator('[data-id="1"]').click();
    await setup.waitFor({ state: 'detached', ...WAIT });
    await step(page, 1);
    await page.locator('#calibration', { hasText: 'calibrated' }).waitFor(WAIT);
    // Full, less what a minute on battery took.
    assert.ok(Number(await page.locator('#percent').innerText()) >= 95);
  });

  await t.test('external power switched on, and the reading follows', async () => {
    assert.strictEqual(await page.locator('#ac-line').innerText(), 'offline');
    await page.click('#ac-on');
    await step(page, 1);
    await page.locator('#ac-line', { hasText: 'online' }).waitFor(WAIT);
    assert.match(await eventsText(page), /external power plugged in/);
    assert.match(output.join('\n'), /external power plugged in/, 'the server prints it too');
  });

  await t.test('a second browser sees the same device', async () => {
    const other = await browser.newContext();
    const second = await other.newPage();
    await second.goto(url);
    await second.locator('#ac-line', { hasText: 'online' }).waitFor(WAIT);
    await second.locator('#event-list', { hasText: 'external power plugged in' }).waitFor(WAIT);
    assert.strictEqual(await second.locator('#percent').innerText(),
      await page.locator('#percent').innerText());
    await other.close();
  });

  await t.test('a power failure suspends the device and it resumes', async () => {
    await page.click('#powerfail');
    await step(page, 1);
    await page.locator('#event-list', { hasText: 'the device has resumed' }).waitFor(WAIT);
    const events = await eventsText(page);
    const failed = events.indexOf('main power fails');
    assert.ok(failed >= 0, events);
    assert.ok(events.indexOf('the device suspends', failed) > failed, events);
    assert.ok(events.indexOf('the device has resumed', failed) > failed, events);
  });

  await t.test('suspend and resume from the panel', async () => {
    // The drivers take some device time to power down and up: the clock steps each time.
    await page.click('#suspend');
    await step(page, 1);
    await page.locator('#power-state', { hasText: 'asleep' }).waitFor(WAIT);
    assert.ok(await page.locator('#screen.asleep').count() === 1);
    await page.click('#resume');
    await step(page, 1);
    await page.locator('#power-state', { hasText: 'awake' }).waitFor(WAIT);
    await page.locator('#event-list', { hasText: 'the power button wakes the device' }).waitFor(WAIT);
  });

  await t.test('a WAV file dropped on the page plays through SonicBay and the meter moves', async () => {
    const bytes = [...toneWav()];
    const dataTransfer = await page.evaluateHandle((content) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(content)], 'tone.wav', { type: 'audio/wav' }));
      return transfer;
    }, bytes);
    await page.dispatchEvent('#audio-drop', 'drop', { dataTransfer });
    await page.locator('#event-list', { hasText: 'plays "tone.wav" through SonicBay' }).waitFor(WAIT);
    await step(page, 1);
    // Half scale is -6 dBFS at the line output.
    await page.waitForFunction(() => Number(document.getElementById('line-meter').dataset.highest) > 8000,
      null, WAIT);
    await page.locator('#event-list', { hasText: 'played "tone.wav"' }).waitFor(WAIT);
    const events = await eventsText(page);
    assert.match(events, /the speaker path switches on/);
    assert.match(events, /played "tone.wav": \d+ frames reached the codec at \d+ Hz, 0 underruns/);
    await page.locator('#line-download').waitFor(WAIT);
    const wav = await page.request.get(new URL('/api/audio/line.wav', url).href);
    assert.strictEqual(wav.status(), 200);
    const body = await wav.body();
    assert.strictEqual(body.subarray(0, 4).toString(), 'RIFF');
    assert.ok(body.length > 44 + 22050 * 4 * 0.9, `the line output holds the second: ${body.length} bytes`);
    // Something that is no sound file is refused with the reader's reason.
    const refused = await page.evaluate(async () => {
      const response = await fetch('/api/audio/play?name=notes.txt', {
        method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: 'not a sound',
      });
      return { status: response.status, answer: await response.json() };
    });
    assert.strictEqual(refused.status, 400);
    assert.match(refused.answer.error, /notes\.txt/);
  });

  await t.test('the timeline of the last seconds draws the threads as lanes and the board\'s marks', async () => {
    const loads = await page.evaluate(() => Number(document.getElementById('timeline-canvas').dataset.loads || 0));
    await page.click('#timeline-refresh');
    await page.waitForFunction((before) => {
      const d = document.getElementById('timeline-canvas').dataset;
      return Number(d.loads) > before && Number(d.lanes) > 8 && Number(d.spans) > 20 && Number(d.marks) > 10;
    }, loads, WAIT);
    // The page draws what the server recorded: the drivers' threads by their code's names.
    const trace = await (await page.request.get(new URL('/api/timeline', url).href)).json();
    const names = trace.traceEvents.filter((e) => e.ph === 'M' && e.name === 'thread_name').map((e) => e.args.name);
    for (const thread of ['DmaThread (SonicBay.so)', 'GaugePollThread (CellWatch.so)', 'dma controller'])
      assert.ok(names.includes(thread), `${thread} in ${names.join(', ')}`);
    await page.locator('#timeline').screenshot({ path: path.join(artifacts, 'timeline.png') });
    // Zooming in around the middle shows less time; a double click shows it all again.
    await page.locator('#timeline-canvas').scrollIntoViewIfNeeded();
    const box = await page.locator('#timeline-canvas').boundingBox();
    const shown = await page.evaluate(() => {
      const d = document.getElementById('timeline-canvas').dataset;
      return Number(d.to) - Number(d.from);
    });
    await page.mouse.move(box.x + box.width * 0.6, box.y + 30);
    await page.mouse.wheel(0, -300);
    await page.waitForFunction((before) => {
      const d = document.getElementById('timeline-canvas').dataset;
      return Number(d.to) - Number(d.from) < before;
    }, shown, WAIT);
    await page.locator('#timeline-canvas').dblclick();
    await page.waitForFunction((before) => {
      const d = document.getElementById('timeline-canvas').dataset;
      return Number(d.to) - Number(d.from) >= before;
    }, shown, WAIT);
    // The downloads: the JSON for the trace viewers and the waveform.
    const json = await page.request.get(new URL(await page.getAttribute('#timeline-json', 'href'), url).href);
    assert.strictEqual(json.status(), 200);
    assert.match(json.headers()['content-disposition'], /devsim-timeline\.json/);
    assert.ok(Array.isArray((await json.json()).traceEvents));
    const vcd = await page.request.get(new URL(await page.getAttribute('#timeline-vcd', 'href'), url).href);
    assert.strictEqual(vcd.status(), 200);
    assert.match(await vcd.text(), /\$var wire 1 \S+ speaker_path \$end/);
  });

  await t.test('the page says how large a sound file may be, and refuses a larger one itself', async () => {
    await page.locator('#audio-limit', { hasText: 'at most 32 MiB' }).waitFor(WAIT);
    const dataTransfer = await page.evaluateHandle(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array((32 << 20) + 1)], 'long.wav', { type: 'audio/wav' }));
      return transfer;
    });
    await page.dispatchEvent('#audio-drop', 'drop', { dataTransfer });
    await page.locator('#notice', { hasText: '"long.wav" is 32 MiB; the panel plays files of at most 32 MiB' })
      .waitFor(WAIT);
    assert.doesNotMatch(output.join('\n'), /long\.wav/, 'nothing was sent');
  });

  await t.test('the battery log is plotted on the panel', async () => {
    await step(page, 30);
    await page.click('#logs-refresh');
    await page.locator('#log-list input[type=checkbox]').first().waitFor(WAIT);
    await page.locator('#log-list input[type=checkbox]').first().check();
    await page.click('#plot');
    await page.waitForFunction(() => {
      const image = document.getElementById('plot-image');
      return !image.hidden && image.complete && image.naturalWidth > 0;
    }, null, WAIT);
    await page.locator('#plot-image').screenshot({ path: path.join(artifacts, 'plot.png') });
  });

  await page.screenshot({ path: path.join(artifacts, 'panel.png'), fullPage: true });
  assert.deepStrictEqual(pageErrors, []);
});

test('a panel away from loopback opens with the token of its address, and not without', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'devsim_panel_token.'));
  const { server, address, output } = startServer(path.join(root, 'root'), ['--listen', '0.0.0.0']);
  const browser = await launchBrowser(t, server, root);
  // The address names one of this machine's addresses; the test reaches the same server
  // on the loopback, with the token of that address.
  const printed = new URL(await address);
  assert.notStrictEqual(printed.hostname, '0.0.0.0');
  const token = printed.searchParams.get('token');
  assert.match(token ?? '', /^[0-9a-f]{32}$/, `the address carries a token: ${printed}`);
  const local = `http://127.0.0.1:${printed.port}/`;

  const page = await browser.newPage();
  await page.goto(`${local}?token=${token}`);
  assert.strictEqual(new URL(page.url()).search, '', 'the token leaves the address bar');
  await page.locator('#connection', { hasText: 'live' }).waitFor(WAIT);
  await page.click('#ac-on');
  await page.locator('#event-list', { hasText: 'external power plugged in' }).waitFor(WAIT);

  const stranger = await (await browser.newContext()).newPage();
  const refused = await stranger.goto(local);
  assert.strictEqual(refused.status(), 403);
  assert.match(await refused.text(), /needs its token/);
  assert.doesNotMatch(output.join('\n'), /needs its token/);
});
