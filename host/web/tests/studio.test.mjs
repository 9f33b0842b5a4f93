// The studio page in headless Chromium against a fake host and core
// (fake-core.js): what each control sends, how replies show, timeouts, the
// publish recorder and its WAV files, live read-outs and the layout.

import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const WEB_ROOT = path.resolve(here, '..');
const FAKE = path.join(here, 'fake-core.js');
const OUT = process.env.STUDIO_TEST_OUT || path.join(here, 'out');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml',
};

let server;
let origin;
let context;
let userDir;
const localeContexts = new Map(); // browser contexts of a set locale, by locale

before(async () => {
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(WEB_ROOT, rel);
    if (!file.startsWith(WEB_ROOT + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'studio-page-test-'));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'en-US', // the page speaks the system's language: the tests read English
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  fs.mkdirSync(OUT, { recursive: true });
});

after(async () => {
  for (const c of localeContexts.values()) await (await c).browser.close();
  if (context) await context.close();
  if (server) await new Promise((resolve) => server.close(resolve));
  if (userDir) fs.rmSync(userDir, { recursive: true, force: true });
});

// Opens the page with the fake host (unless fake: false); fails the test on
// any script error in the page.
// A browser whose system language is `locale` ('vi-VN'), started on first use.
function localeContext(locale) {
  if (!localeContexts.has(locale)) {
    localeContexts.set(locale, chromium.launch({ executablePath: CHROMIUM, headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] })
      .then(async (browser) => ({ browser, context: await browser.newContext({ locale }) })));
  }
  return localeContexts.get(locale).then((c) => c.context);
}

async function openStudio({ options = {}, config = {}, query = '?desktop=1', viewport = { width: 1280, height: 800 },
  fake = true, waitConnected = true, locale = null } = {}) {
  const page = await (locale ? await localeContext(locale) : context).newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  await page.setViewportSize(viewport);
  await page.addInitScript(([o, c]) => {
    window.__fakeOptions = o;
    window.__zantaroStudioConfig = c;
  }, [options, config]);
  if (fake) await page.addInitScript({ path: FAKE });
  await page.goto(origin + '/' + query);
  if (waitConnected) {
    await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'ok' &&
      window.__fake.sent('audio.getState').length > 0);
  }
  return page;
}

async function closeStudio(page) {
  const errors = page.errors;
  await page.close();
  assert.deepEqual(errors, [], 'script errors in the page');
}

const POLLS = new Set(['audio.getState', 'player.status']);

// The commands a control sent, polls left out.
function commands(page) {
  return page.evaluate((polls) => window.__fake.messages.filter((m) => !polls.includes(m.operation)), [...POLLS]);
}

async function waitForCommands(page, count) {
  await page.waitForFunction(([n, polls]) =>
    window.__fake.messages.filter((m) => !polls.includes(m.operation)).length >= n, [count, [...POLLS]]);
  await page.waitForTimeout(150); // nothing more should follow
  return commands(page);
}

async function setRange(page, selector, value, event = 'input') {
  await page.$eval(selector, (el, [v, ev]) => {
    el.value = String(v);
    el.dispatchEvent(new Event(ev, { bubbles: true }));
    if (ev === 'input') el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [value, event]);
}

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

// ---- packets and WAV files ------------------------------------------------------------

// A deterministic packet: 1920 interleaved samples, exact in 32-bit floats.
function packetSamples(k) {
  const s = new Float32Array(1920);
  for (let i = 0; i < s.length; i++) s[i] = (((k * 1920 + i * 7) % 251) - 125) / 128;
  return s;
}

function toBase64(samples) {
  const b = Buffer.alloc(samples.length * 4);
  samples.forEach((x, i) => b.writeFloatLE(x, i * 4));
  return b.toString('base64');
}

async function push(page, role, sequence, revision, k) {
  await page.evaluate(([r, s, v, b]) => window.__zantaroMobilePushPacket(r, s, v, 48000, 2, 960, b),
    [role, sequence, revision, toBase64(packetSamples(k))]);
}

function parseWav(buf) {
  assert.equal(buf.toString('ascii', 0, 4), 'RIFF');
  assert.equal(buf.readUInt32LE(4), buf.length - 8);
  assert.equal(buf.toString('ascii', 8, 12), 'WAVE');
  const chunks = {};
  for (let p = 12; p + 8 <= buf.length;) {
    const id = buf.toString('ascii', p, p + 4);
    const size = buf.readUInt32LE(p + 4);
    chunks[id] = buf.subarray(p + 8, p + 8 + size);
    p += 8 + size + (size & 1);
  }
  const fmt = chunks['fmt '];
  return {
    format: fmt.readUInt16LE(0), channels: fmt.readUInt16LE(2), rate: fmt.readUInt32LE(4),
    byteRate: fmt.readUInt32LE(8), align: fmt.readUInt16LE(12), bits: fmt.readUInt16LE(14),
    fact: chunks.fact ? chunks.fact.readUInt32LE(0) : null, data: chunks.data,
  };
}

function expectedPcm16(x) {
  const s = Math.max(-1, Math.min(1, x));
  return Math.round(s < 0 ? s * 32768 : s * 32767);
}

// ---- tests ------------------------------------------------------------------------------

describe('controls', () => {
  const steppedSteps = [1, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1];
  const cases = [
    { name: 'load a beat', act: async (p) => { await p.fill('#beatPath', '  /music/beat.mp3 '); await p.click('#beatLoad'); },
      sent: [['player.load', { source: '/music/beat.mp3' }]] },
    { name: 'play', act: (p) => p.click('#beatPlay'), sent: [['player.play', {}]] },
    { name: 'pause', act: (p) => p.click('#beatPause'), sent: [['player.pause', {}]] },
    { name: 'stop', act: (p) => p.click('#beatStop'), sent: [['player.stop', {}]] },
    { name: 'seek', act: (p) => setRange(p, '#beatSeek', 1500, 'change'), sent: [['player.seek', { positionMs: 1500 }]] },
    { name: 'beat gain', act: (p) => setRange(p, '#beatGain', 1.25), sent: [['player.setGain', { gain: 1.25 }]] },
    { name: 'key up', act: (p) => p.click('#beatKeyUp'), sent: [['player.setPitch', { semitones: 1 }]] },
    { name: 'key slider by keyboard', act: async (p) => { await p.focus('#beatKey'); await p.keyboard.press('ArrowLeft'); },
      sent: [['player.setPitch', { semitones: 0 }]] },
    { name: 'monitor off', act: (p) => p.click('label:has(#monitorOn)'), sent: [['audio.setMonitor', { enabled: false }]] },
    { name: 'monitor level', act: (p) => setRange(p, '#monitorGain', 1.5), sent: [['audio.setMonitor', { gain: 1.5 }]] },
    { name: 'mute mic', act: (p) => p.click('label:has(#micMute)'), sent: [['audio.setInputMuted', { muted: true }]] },
    { name: 'mute recording', act: (p) => p.click('label:has(#pubMute)'), sent: [['audio.setMuted', { muted: true }]] },
    { name: 'autotune off', act: (p) => p.click('label:has(#p-autotune_enabled)'),
      sent: [['audio.korvex.setParams', { params: { autotune_enabled: false } }]] },
    { name: 'autotune style', act: (p) => p.selectOption('#p-autotune_style', 'exact'),
      sent: [['audio.korvex.setParams', { params: { autotune_style: 'exact' } }]] },
    { name: 'retune speed', act: (p) => setRange(p, '#p-retune_speed', 0.8),
      sent: [['audio.korvex.setParams', { params: { retune_speed: 0.8 } }]] },
    { name: 'key of the song', act: (p) => p.selectOption('#p-root_key', '7'),
      sent: [['audio.korvex.setParams', { params: { root_key: 7 } }]] },
    { name: 'scale', act: (p) => p.selectOption('#p-scale_is_minor', 'false'),
      sent: [['audio.korvex.setParams', { params: { scale_is_minor: false } }]] },
    { name: 'harmony voice 2', act: async (p) => { await p.click('#tab-harmony'); await setRange(p, '#p-harmony_gains-1', 0.5); },
      sent: [['audio.korvex.setParams', { params: { harmony_gains: [0.4000000059604645, 0.5, 0.25999999046325684, 0.18000000715255737] } }]] },
    { name: 'echo level', act: async (p) => { await p.click('#tab-space'); await setRange(p, '#p-tc_delay_level', 0.3); },
      sent: [['audio.korvex.setParams', { params: { tc_delay_level: 0.3 } }]] },
    { name: 'EQ high', act: async (p) => { await p.click('#tab-tone'); await setRange(p, '#p-eq_high_db', 3.5); },
      sent: [['audio.korvex.setParams', { params: { eq_high_db: 3.5 } }]] },
    { name: 'DJ effect', act: async (p) => { await p.click('#tab-fx'); await p.selectOption('#p-dj_fx_mode', '01 - Chipmunk'); },
      sent: [['audio.korvex.setParams', { params: { dj_fx_mode: '01 - Chipmunk' } }]] },
    { name: 'beat-gate step', act: async (p) => { await p.click('#tab-fx'); await p.click('#p-beat_gate_steps-1'); },
      sent: [['audio.korvex.setParams', { params: { beat_gate_steps: steppedSteps } }]] },
    { name: 'karaoke remover', act: async (p) => { await p.click('#tab-master'); await p.click('label:has(#p-vocal_remover_karaoke)'); },
      sent: [['audio.korvex.setParams', { params: { vocal_remover_karaoke: true } }]] },
    { name: 'limiter ceiling', act: async (p) => { await p.click('#tab-master'); await setRange(p, '#p-master_limiter_ceiling_db', -1.2); },
      sent: [['audio.korvex.setParams', { params: { master_limiter_ceiling_db: -1.2 } }]] },
    { name: 'preset', act: (p) => p.selectOption('#presetSelect', 'PK'), sent: [['audio.korvex.applyPreset', { preset: 'PK' }]] },
    { name: 'reverb mode', act: (p) => p.selectOption('#reverbSelect', '5-Deep Reverb'),
      sent: [['audio.korvex.applyReverbMode', { mode: '5-Deep Reverb' }]] },
    { name: 'record', act: (p) => p.click('#recStart'),
      sent: [['publishOutput.close', { role: 'backing' }], ['publishOutput.open', { role: 'primary', sourceMode: 'microphone' }]] },
    { name: 'record voice and beat apart', act: async (p) => {
      await p.selectOption('#recSource', 'shared-karaoke');
      await p.check('#recBacking');
      await p.click('#recStart');
    }, sent: [['publishOutput.open', { role: 'backing' }], ['publishOutput.open', { role: 'primary', sourceMode: 'shared-karaoke' }]] },
  ];

  test('each control sends its command with its arguments', async () => {
    const page = await openStudio();
    for (const c of cases) {
      await page.evaluate(() => window.__fake.clear());
      await c.act(page);
      const sent = await waitForCommands(page, c.sent.length);
      assert.deepEqual(sent.map((m) => [m.operation, m.args]), c.sent, c.name);
      for (const m of sent) {
        assert.equal(m.type, 'invoke', c.name);
        assert.match(m.requestId, /^zs-/, c.name);
      }
      if (c.name.startsWith('record')) {
        await page.waitForFunction(() => !document.getElementById('recStop').disabled);
        await page.click('#recStop');
        await page.waitForFunction(() => document.getElementById('recStop').disabled);
      }
    }
    const ids = await page.evaluate(() => window.__fake.messages.map((m) => m.requestId));
    assert.equal(new Set(ids).size, ids.length, 'request ids are unique');
    await closeStudio(page);
  });

  test('a dragged slider sends only the newest value once the reply is back', async () => {
    const page = await openStudio({ options: { drop: [] } });
    await page.evaluate(() => window.__fake.clear());
    await page.$eval('#beatGain', (el) => {
      for (const v of [0.1, 0.2, 0.3, 0.4]) {
        el.value = String(v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    const sent = await waitForCommands(page, 2);
    assert.deepEqual(sent.map((m) => m.args.gain), [0.1, 0.4]);

    // a switch flipped while a level change is on its way is not lost
    await page.evaluate(() => window.__fake.clear());
    await page.evaluate(() => {
      const level = document.getElementById('monitorGain');
      level.value = '0.5';
      level.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('monitorOn').click();
      level.value = '0.7';
      level.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const monitor = await waitForCommands(page, 2);
    assert.deepEqual(monitor.map((m) => [m.operation, m.args]),
      [['audio.setMonitor', { gain: 0.5 }], ['audio.setMonitor', { gain: 0.7, enabled: false }]]);
    await page.waitForFunction(() => window.__fake.core.monitor_enabled === false);
    await closeStudio(page);
  });
});

describe('replies', () => {
  test('the beat card follows the player status and shows load errors in the page’s language', async () => {
    const page = await openStudio();
    await page.fill('#beatPath', '/music/missing.mp3');
    await page.press('#beatPath', 'Enter');
    await page.waitForSelector('#beatError:not([hidden])');
    assert.equal(await text(page, '#beatError'), 'Could not open the beat file: No such file or directory');
    assert.equal(await text(page, '#beatState'), 'idle');

    await page.fill('#beatPath', '/music/beat.mp3');
    await page.click('#beatLoad');
    await page.waitForFunction(() => document.getElementById('beatState').textContent === 'stopped');
    assert.equal(await page.isHidden('#beatError'), true);
    assert.equal(await text(page, '#beatSource'), '/music/beat.mp3');
    assert.equal(await text(page, '#beatDur'), '0:30');
    assert.equal(await page.$eval('#beatSeek', (el) => el.max), '30000');

    await page.click('#beatPlay');
    await page.waitForFunction(() => document.getElementById('beatState').textContent === 'playing');
    await page.evaluate(() => { window.__fake.core.player.positionMs = 12500; });
    await page.waitForFunction(() => document.getElementById('beatPos').textContent === '0:12');
    assert.equal(await page.$eval('#beatSeek', (el) => el.value), '12500');
    await page.click('#beatPause');
    await page.waitForFunction(() => document.getElementById('beatState').textContent === 'paused');

    await setRange(page, '#beatGain', 5);
    await page.waitForFunction(() => window.__fake.sent('player.setGain').length === 1);
    await page.waitForFunction(() => document.getElementById('beatGainOut').textContent === '200%');

    await page.click('#beatKeyUp');
    await page.click('#beatKeyUp');
    await page.waitForFunction(() => window.__fake.core.params.beat_semitone_shift === 2);
    // the shift is read back from the parameter record in the state reply
    await page.evaluate(() => { window.__fake.core.params.beat_semitone_shift = -4; });
    await page.waitForFunction(() => document.getElementById('beatKeyOut').textContent === '-4 st');
    await closeStudio(page);
  });

  test('voice controls show what the core replies and what the state reports', async () => {
    const page = await openStudio({ options: { refuse: ['bpm'] } });
    assert.equal(await page.isChecked('#p-autotune_enabled'), true);
    assert.equal(await page.$eval('#presetSelect', (el) => el.value), 'Sân khấu 3D (Nổi Giọng, Vang Nhung)');
    assert.equal(await page.$eval('#p-root_key', (el) => el.value), '2');
    assert.equal(await text(page, '#voiceCard h2'), 'Voice · My Vocal');

    await page.selectOption('#presetSelect', 'PK');
    await page.waitForFunction(() => !document.getElementById('p-autotune_enabled').checked);
    assert.equal(await page.isChecked('#p-reverb_enabled'), false);
    assert.equal(await text(page, '#hdrPreset'), 'PK talk — ducking, dry');

    // written with the overlay update, read back from its reply
    await setRange(page, '#p-retune_speed', 0.9);
    await page.waitForFunction(() => Math.abs(window.__fake.core.params.retune_speed - 0.9) < 1e-6);
    await page.waitForFunction(() => document.querySelector('#p-retune_speed + output').textContent === '90%');

    // an update the record refuses snaps back and says so
    await page.click('#tab-master');
    await setRange(page, '#p-bpm', 120);
    await page.waitForSelector('.toast:has-text("kept its values for bpm")');
    await page.waitForFunction(() => document.getElementById('p-bpm').value === '70');

    // changes made elsewhere (the key tracker, another client) reach the controls
    await page.evaluate(() => {
      const f = window.__fake.core;
      f.params.root_key = 9;
      f.params.scale_is_minor = false;
      f.params.autotune_style = 'hard';
      f.monitor_enabled = false;
      f.input_muted = true;
      f.reverb_mode = '7-Studio MK2';
      f.params.dj_fx_mode = '99 - Something New';
    });
    await page.waitForFunction(() => document.getElementById('p-root_key').value === '9');
    assert.equal(await page.$eval('#p-scale_is_minor', (el) => el.value), 'false');
    assert.equal(await page.$eval('#p-autotune_style', (el) => el.value), 'hard');
    assert.match(await text(page, '#p-autotune_style-hint'), /robot/);
    assert.equal(await page.isChecked('#monitorOn'), false);
    assert.equal(await page.isChecked('#micMute'), true);
    assert.equal(await page.$eval('#reverbSelect', (el) => el.value), '7-Studio MK2');
    assert.equal(await page.$eval('#p-dj_fx_mode', (el) => el.value), '99 - Something New');

    await page.click('label:has(#pubMute)');
    await page.waitForFunction(() => window.__fake.core.publish_muted === true);
    assert.equal(await page.isChecked('#pubMute'), true);
    await closeStudio(page);
  });

  test('the route and its warning show as reported', async () => {
    const page = await openStudio();
    assert.equal(await text(page, '#routeOutput'), 'Wired headset');
    assert.equal(await page.isHidden('#routeWarning'), true);
    const warning = 'Đang phát loa ngoài: Hệ thống tự động tắt Kiểm âm tai nghe để chống hú vòng lặp.';
    await page.evaluate((w) => {
      Object.assign(window.__fake.core.routing, {
        output_route: 'speaker', input_route: 'builtin_bottom_mic48k', warning_message: w,
      });
    }, warning);
    await page.waitForSelector('#routeWarning:not([hidden])');
    assert.equal(await text(page, '#routeWarning'), warning);
    assert.equal(await text(page, '#routeOutput'), 'Built-in speaker');
    assert.equal(await text(page, '#routeInput'), 'Built-in mic');
    await page.evaluate(() => {
      Object.assign(window.__fake.core.routing, {
        output_route: 'bluetooth_a2dp', bluetooth_a2dp_mic_fallback: true, warning_message: null,
      });
    });
    await page.waitForFunction(() => document.getElementById('routeWarning').hidden);
    assert.equal(await text(page, '#routeInput'), 'Built-in mic (Bluetooth fallback)');
    await closeStudio(page);
  });

  test('replies handed over as objects work as well as JSON text', async () => {
    const page = await openStudio({ options: { replyAsObject: true } });
    await page.fill('#beatPath', '/music/beat.mp3');
    await page.click('#beatLoad');
    await page.waitForFunction(() => document.getElementById('beatState').textContent === 'stopped');
    await closeStudio(page);
  });
});

describe('song key and tempo', () => {
  // The lock and follow commands a page sent, in order.
  const trackerCommands = async (page) => (await commands(page))
    .filter((m) => m.operation.startsWith('korvex.tracker.')).map((m) => [m.operation, m.args]);

  async function loadBeat(page, file = '/music/beat.mp3') {
    await page.fill('#beatPath', file);
    await page.click('#beatLoad');
    await page.waitForFunction((f) => document.getElementById('beatSource').textContent === f, file);
  }

  test('the song’s key and tempo show with their source, and the tracker says whether it is locked', async () => {
    const page = await openStudio();
    assert.equal(await page.isHidden('#songAnalysis'), true, 'no track, no key');
    await page.waitForFunction(() => document.getElementById('roTrack').textContent === 'following');

    await loadBeat(page);
    await page.waitForSelector('#songAnalysis:not([hidden])');
    assert.equal(await text(page, '#songAnalysis'), 'Key Am (title) · 100 bpm (audio)');
    // the core locks its tracker to the song on load
    await page.waitForFunction(() => document.getElementById('roTrack').textContent === 'locked');
    assert.equal(await page.$eval('#trackKey', (el) => el.value), 'Am');
    assert.equal(await page.inputValue('#trackBpm'), '100');
    assert.equal(await page.getAttribute('#trackSong', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#trackFollow', 'aria-pressed'), 'false');

    // the player status carries the analysis too
    await page.evaluate(() => {
      window.__fake.core.analysis = { bpm: 128, bpm_source: 'title', is_minor: true, key_name: 'C#m', key_source: 'audio', scale_id: 'C#_Minor' };
    });
    await page.waitForFunction(() => document.getElementById('songAnalysis').textContent === 'Key C#m (audio) · 128 bpm (title)');

    // so does the state reply's tracker
    await page.evaluate(() => { window.__fake.core.tracker = { bpm: 90, key_name: 'G', mode: 'locked' }; });
    await page.waitForFunction(() => document.getElementById('trackKey').value === 'G');
    assert.equal(await page.inputValue('#trackBpm'), '90');
    assert.equal(await page.getAttribute('#roTrack', 'title'), 'Locked to G at 90 bpm');

    // a track the analysis found nothing in; the tracker then follows live
    await loadBeat(page, '/music/chosen-beat.flac');
    await page.waitForFunction(() => document.getElementById('songAnalysis').textContent === 'Key and tempo unknown');
    await page.waitForFunction(() => document.getElementById('roTrack').textContent === 'following');
    assert.equal(await page.getAttribute('#trackFollow', 'aria-pressed'), 'true');
    assert.equal(await page.$eval('#trackKey', (el) => el.value), '');
    assert.equal(await page.inputValue('#trackBpm'), '');
    await closeStudio(page);
  });

  test('the key menu, the tempo field and the buttons send the lock and follow commands', async () => {
    const page = await openStudio();
    await loadBeat(page);
    await page.waitForFunction(() => document.getElementById('roTrack').textContent === 'locked');
    const keys = await page.$$eval('#trackKey option:not([disabled])', (os) => os.map((o) => o.value));
    assert.equal(keys.length, 24);
    assert.deepEqual([keys[0], keys[1], keys[11], keys[12], keys[13], keys[23]], ['C', 'C#', 'B', 'Cm', 'C#m', 'Bm']);

    const cases = [
      // a correction of one keeps the other as shown
      { name: 'key menu', act: (p) => p.selectOption('#trackKey', 'F#m'),
        sent: [['korvex.tracker.lock', { key: 'F#m', bpm: 100 }]], mode: 'locked', key: 'F#m' },
      { name: 'tempo field', act: async (p) => { await p.fill('#trackBpm', '92.5'); await p.press('#trackBpm', 'Enter'); },
        sent: [['korvex.tracker.lock', { key: 'F#m', bpm: 92.5 }]], mode: 'locked', key: 'F#m' },
      { name: 'follow live', act: (p) => p.click('#trackFollow'),
        sent: [['korvex.tracker.follow', {}]], mode: 'following', key: 'Am' },
      { name: 'lock to song', act: (p) => p.click('#trackSong'),
        sent: [['korvex.tracker.lock', {}]], mode: 'locked', key: 'Am' },
    ];
    for (const c of cases) {
      await page.evaluate(() => window.__fake.clear());
      await c.act(page);
      await waitForCommands(page, c.sent.length);
      assert.deepEqual(await trackerCommands(page), c.sent, c.name);
      await page.waitForFunction((m) => document.getElementById('roTrack').textContent === m, c.mode);
      assert.equal(await page.$eval('#trackKey', (el) => el.value), c.key, c.name);
    }
    assert.deepEqual(await page.evaluate(() => window.__fake.core.tracker), { bpm: 100, key_name: 'Am', mode: 'locked' });

    // a refused lock is reported in the page's language
    await page.evaluate(() => {
      window.__fake.extra['korvex.tracker.lock'] = { ok: false, error: 'Nhịp độ (bpm) không hợp lệ' };
    });
    await page.fill('#trackBpm', '300');
    await page.press('#trackBpm', 'Enter');
    await page.waitForSelector('.toast.error:has-text("The tempo (bpm) is not valid")');
    // and the field goes back to the tempo in force
    await page.waitForFunction(() => document.getElementById('trackBpm').value === '100');
    await closeStudio(page);
  });

  test('tap tempo averages the last taps and starts again after a pause', async () => {
    const page = await openStudio();
    await loadBeat(page);
    await page.evaluate(async () => {
      const { cfg } = await import('/js/state.js');
      window.__t = 0;
      cfg.now = () => window.__t;
    });
    const tapAt = async (times) => {
      for (const t of times) {
        await page.evaluate((x) => { window.__t = x; }, t);
        await page.click('#trackTap');
      }
    };
    const lastLock = async (bpm) => {
      await page.waitForFunction((b) => {
        const locks = window.__fake.sent('korvex.tracker.lock');
        return locks.length > 0 && locks[locks.length - 1].args.bpm === b;
      }, bpm);
      return page.evaluate(() => window.__fake.sent('korvex.tracker.lock').map((m) => m.args));
    };

    await page.evaluate(() => window.__fake.clear());
    await tapAt([1000]);
    await page.waitForTimeout(200);
    assert.equal((await commands(page)).length, 0, 'one tap is no tempo');
    // intervals of 500 and 600 ms: the average is 550 ms
    await tapAt([1500, 2100]);
    const locks = await lastLock(109.1);
    assert.deepEqual(locks[locks.length - 1], { key: 'Am', bpm: 109.1 });
    assert.equal(await page.inputValue('#trackBpm'), '109.1');

    // after more than 2 s without a tap the count starts again
    await tapAt([4200, 4950]);
    await lastLock(80);
    await page.waitForFunction(() => window.__fake.core.tracker.bpm === 80);
    await closeStudio(page);
  });
});

describe('diagnostics in replies', () => {
  const cases = [
    { name: 'a refused member of an update', operation: 'audio.korvex.setParams',
      extra: { rejected: ['retune_speed: expected a number', 'root_key: expected a whole number'] },
      act: (p) => setRange(p, '#p-retune_speed', 0.7),
      shown: 'Not applied: retune_speed: expected a number; root_key: expected a whole number' },
    { name: 'an unknown preset', operation: 'audio.korvex.applyPreset',
      extra: { warning: 'Unknown preset "PK": known are Bolero, Studio' },
      act: (p) => p.selectOption('#presetSelect', 'PK'), shown: 'Unknown preset "PK": known are Bolero, Studio' },
    { name: 'an unknown reverb mode', operation: 'audio.korvex.applyReverbMode',
      extra: { warning: 'Unknown reverb mode "Room"' },
      act: (p) => p.selectOption('#reverbSelect', 'Room'), shown: 'Unknown reverb mode "Room"' },
  ];

  test('what the core refused or warns about shows in the message line, without blocking', async () => {
    const page = await openStudio();
    // replies without them show nothing
    await setRange(page, '#p-retune_speed', 0.6);
    await page.selectOption('#presetSelect', 'Bolero');
    await page.waitForFunction(() => window.__fake.sent('audio.korvex.applyPreset').length === 1);
    await page.waitForTimeout(200);
    assert.equal(await page.locator('.toast').count(), 0);

    for (const c of cases) {
      await page.evaluate(([op, extra]) => { window.__fake.extra = { [op]: extra }; }, [c.operation, c.extra]);
      await c.act(page);
      const toast = page.locator('.toast.warn', { hasText: c.shown });
      await toast.waitFor();
      assert.equal(await toast.getAttribute('role'), 'status', c.name);
      assert.equal(await toast.locator('span').textContent(), c.shown, c.name);
    }
    // the update itself went through: the page goes on working
    await page.evaluate(() => { window.__fake.extra = {}; });
    await page.click('#beatPlay');
    await page.waitForFunction(() => window.__fake.sent('player.play').length === 1);
    await closeStudio(page);
  });
});

describe('no reply', () => {
  test('a command the host never answers shows an error after the timeout', async () => {
    const page = await openStudio({ options: { drop: ['player.play'] }, config: { timeoutMs: 400 } });
    const started = Date.now();
    await page.click('#beatPlay');
    await page.waitForSelector('.toast:has-text("No reply to player.play after 400 ms")');
    assert.ok(Date.now() - started >= 350, 'not before the timeout');
    await closeStudio(page);
  });

  test('a load that never returns is reported on the beat card', async () => {
    const page = await openStudio({ options: { drop: ['player.load'] }, config: { loadTimeoutMs: 400 } });
    await page.fill('#beatPath', '/music/beat.mp3');
    await page.click('#beatLoad');
    assert.equal(await page.isDisabled('#beatLoad'), true);
    await page.waitForSelector('#beatError:not([hidden])');
    assert.equal(await text(page, '#beatError'), 'No reply to player.load after 400 ms');
    assert.equal(await page.isDisabled('#beatLoad'), false);
    await closeStudio(page);
  });

  test('polls that go unanswered mark the core as not answering', async () => {
    const page = await openStudio({ options: { drop: ['audio.getState', 'player.status'] }, config: { timeoutMs: 300 },
      waitConnected: false });
    await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'timeout');
    assert.equal(await text(page, '#connText'), 'Core not answering');
    await page.waitForSelector('.toast:has-text("No reply to")');
    await closeStudio(page);
  });

  test('without a native bridge the page says so', async () => {
    const page = await openStudio({ fake: false, waitConnected: false });
    await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'none');
    assert.equal(await text(page, '#connText'), 'No host bridge');
    await page.click('#beatPlay');
    await page.waitForSelector('.toast:has-text("No native bridge")');
    await closeStudio(page);
  });
});

describe('recording', () => {
  test('publish packets are decoded, counted and saved as a WAV file', async () => {
    const page = await openStudio();
    await push(page, 'primary', 1, 1, 99); // not recording yet: ignored
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    const sequences = [1, 2, 4, 5]; // packet 3 never arrives
    for (const [k, seq] of sequences.entries()) await push(page, 'primary', seq, 7, k);
    await push(page, 'backing', 1, 7, 50); // not asked for: ignored
    await page.waitForFunction(() => document.getElementById('recPackets').textContent === '4');
    assert.equal(await text(page, '#recGaps'), '1');
    assert.equal(await text(page, '#recRevision'), '7');
    assert.equal(await text(page, '#recLength'), '0:00.1');
    const inked = await page.$eval('#recWave', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
      return n;
    });
    assert.ok(inked > 50, 'the waveform shows the packets');

    await page.click('#recStop');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'stopped');
    const close = (await commands(page)).filter((m) => m.operation === 'publishOutput.close').pop();
    assert.deepEqual(close.args, { role: 'primary', generation: 1 });
    await push(page, 'primary', 6, 7, 9); // after the stop: ignored

    for (const format of ['pcm16', 'float32']) {
      await page.selectOption('#recFormat', format);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#recSave')]);
      assert.match(download.suggestedFilename(), /^zantaro-take-\d{8}-\d{6}\.wav$/);
      const file = path.join(OUT, `take-${format}.wav`);
      await download.saveAs(file);
      const wav = parseWav(fs.readFileSync(file));
      assert.equal(wav.channels, 2);
      assert.equal(wav.rate, 48000);
      const frames = sequences.length * 960;
      if (format === 'pcm16') {
        assert.deepEqual([wav.format, wav.bits, wav.align, wav.byteRate], [1, 16, 4, 192000]);
        assert.equal(wav.data.length, frames * 4);
      } else {
        assert.deepEqual([wav.format, wav.bits, wav.align, wav.byteRate], [3, 32, 8, 384000]);
        assert.equal(wav.fact, frames);
        assert.equal(wav.data.length, frames * 8);
      }
      for (let k = 0; k < sequences.length; k++) {
        const want = packetSamples(k);
        for (let i = 0; i < want.length; i++) {
          const got = format === 'pcm16' ? wav.data.readInt16LE((k * 1920 + i) * 2) : wav.data.readFloatLE((k * 1920 + i) * 4);
          const exp = format === 'pcm16' ? expectedPcm16(want[i]) : want[i];
          if (got !== exp) assert.fail(`${format} packet ${k} sample ${i}: ${got} != ${exp}`);
        }
      }
    }
    assert.match(await text(page, '#recSaved'), /^Downloaded zantaro-take-.*\.wav/);
    await closeStudio(page);
  });

  test('the beat recorded on its own track is saved separately', async () => {
    const page = await openStudio();
    await page.check('#recBacking');
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    for (let s = 1; s <= 3; s++) {
      await push(page, 'primary', s, 2, s);
      await push(page, 'backing', s, 2, 10 + s);
    }
    await page.waitForSelector('#recSaveBacking:not([hidden])');
    assert.equal(await text(page, '#recBackingPackets'), '3 / 0');
    await page.click('#recStop');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'stopped');
    const closes = (await commands(page)).filter((m) => m.operation === 'publishOutput.close').map((m) => m.args);
    assert.deepEqual(closes, [{ role: 'primary', generation: 1 }, { role: 'backing', generation: 1 }]);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#recSaveBacking')]);
    assert.match(download.suggestedFilename(), /^zantaro-beat-.*\.wav$/);
    const file = path.join(OUT, 'beat.wav');
    await download.saveAs(file);
    const wav = parseWav(fs.readFileSync(file));
    assert.equal(wav.data.length, 3 * 960 * 4);
    assert.equal(wav.data.readInt16LE(0), expectedPcm16(packetSamples(11)[0]));
    await closeStudio(page);
  });

  test('a take stops by itself at the length limit', async () => {
    const page = await openStudio({ config: { maxRecordSeconds: 0.05 } });
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    for (let s = 1; s <= 3; s++) await push(page, 'primary', s, 1, s);
    await page.waitForSelector('.toast:has-text("Recording stopped at the")');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'stopped');
    const close = (await commands(page)).filter((m) => m.operation === 'publishOutput.close').pop();
    assert.deepEqual(close.args, { role: 'primary', generation: 1 });
    assert.equal(await text(page, '#recPackets'), '3');
    await closeStudio(page);
  });

  test('sequence bookkeeping of the recorder', async () => {
    const page = await openStudio();
    const result = await page.evaluate(async () => {
      const { RoleRecorder } = await import('/js/recorder.js');
      const { float32ToBase64 } = await import('/js/pcm.js');
      const b64 = float32ToBase64(new Float32Array(1920).fill(0.5));
      const pk = (sequence) => ({ role: 'primary', sequence, revision: 3, sampleRate: 48000, channels: 2, frames: 960, base64: b64 });
      const out = {};
      const r = new RoleRecorder('primary');
      out.closed = r.accept(pk(1)) === null;
      r.state = 'opening';
      r.accept(pk(17)); // queued before the open took effect
      r.accept(pk(18));
      r.accept(pk(1)); // the open's first packet starts the take afresh
      r.state = 'recording';
      r.accept(pk(2));
      r.accept(pk(6));
      out.afterOpen = [r.packets, r.gaps, r.frames];
      const late = new RoleRecorder('primary');
      late.state = 'recording';
      late.accept(pk(3)); // the first two were lost before the page saw them
      out.lateStart = [late.packets, late.gaps];
      const bad = new RoleRecorder('primary');
      bad.state = 'recording';
      out.badIgnored = bad.accept(Object.assign(pk(1), { base64: '!!' })) === null && bad.packets === 0;
      return out;
    });
    assert.deepEqual(result, { closed: true, afterOpen: [3, 3, 2880], lateStart: [1, 2], badIgnored: true });
    await closeStudio(page);
  });
});

describe('live read-outs', () => {
  test('telemetry from the polled state reply renders', async () => {
    const page = await openStudio();
    await page.evaluate(() => window.__fake.clear());
    await page.waitForFunction(() => window.__fake.sent('audio.getState').length >= 5); // the state is polled again and again
    await page.evaluate(() => {
      window.__fake.core.params.beat_gate_enabled = true;
      Object.assign(window.__fake.core.telemetry, {
        vocal_rms_db: -12.0, beat_rms_db: -30.0, master_peak_db: null, detected_vocal_hz: 225.0,
        corrected_vocal_hz: 220.0, detected_key_name: 'Em', detected_bpm: 96.5, gate_open: true,
        deesser_reduction_db: 3.2, comp_reduction_db: 6.4, active_beatgate_step: 5,
        crackle_index_pct: 0.4, warmth_blend_pct: 88.6, signal_purity_db: 47.3,
      });
    });
    await page.waitForFunction(() => document.getElementById('roKey').textContent === 'Em');
    const view = await page.evaluate(() => {
      const t = (id) => document.getElementById(id).textContent;
      return {
        voice: document.querySelector('#meterVoice .v').textContent,
        voiceWidth: document.querySelector('#meterVoice i').style.width,
        master: document.querySelector('#meterMaster .v').textContent,
        det: [t('pitchDetNote'), t('pitchDetHz')], cor: [t('pitchCorNote'), t('pitchCorHz')],
        key: [t('roKey'), t('roBpm')], gate: t('roGate'),
        dyn: [t('roDeess'), t('roComp')], step: t('roStep'),
        stepLit: [...document.querySelectorAll('#liveSteps .step')].findIndex((s) => s.classList.contains('now')),
        quality: [t('roCrackle'), t('roWarmth'), t('roPurity')],
      };
    });
    assert.deepEqual(view, {
      voice: '-12.0 dB', voiceWidth: '80%', master: '−∞ dB',
      det: ['A3 +39¢', '225.0 Hz'], cor: ['A3 ±0¢', '220.0 Hz'],
      key: ['Em', '96.5 BPM'], gate: 'open', dyn: ['3.2 dB', '6.4 dB'], step: '6', stepLit: 5,
      quality: ['0.4 %', '88.6 %', '47.3 dB'],
    });
    // With the gate off no step plays, though its clock goes on: nothing lit,
    // so an idle page has nothing to repaint.
    await page.evaluate(() => { window.__fake.core.params.beat_gate_enabled = false; });
    await page.waitForFunction(() => document.getElementById('roStep').textContent === '–');
    assert.equal(await page.evaluate(() =>
      [...document.querySelectorAll('#liveSteps .step')].findIndex((s) => s.classList.contains('now'))), -1);
    // the pitch trace draws the sung pitch
    await page.waitForFunction(() => {
      const c = document.getElementById('pitchTrace');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 150 && d[i + 2] < 140) n++;
      return n > 20;
    });
    await closeStudio(page);
  });
});

describe('drawing', () => {
  // Canvas draws per canvas id since the last call (each draw starts with a clear).
  const countDraws = (page) => page.evaluate(() => {
    if (!window.__draws) {
      window.__draws = {};
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...a) {
        window.__draws[this.canvas.id] = (window.__draws[this.canvas.id] || 0) + 1;
        return clear.apply(this, a);
      };
    }
    const n = Object.assign({ pitchTrace: 0, recWave: 0 }, window.__draws);
    window.__draws = {};
    return n;
  });
  const sing = (page, hz) => page.evaluate((f) => Object.assign(window.__fake.core.telemetry,
    { detected_vocal_hz: f, corrected_vocal_hz: f }), hz);

  test('an idle page draws and rewrites nothing; the trace draws while pitch flows and stops after it scrolled out', async () => {
    const page = await openStudio({ config: { traceSeconds: 1 } });
    await countDraws(page);
    await page.waitForTimeout(600);
    await countDraws(page);
    // the polls repeat the same values: no text or attribute is written again
    // either (rewriting an attribute with its own value still restyles the page)
    await page.evaluate(() => {
      window.__rewrites = [];
      new MutationObserver((ms) => window.__rewrites.push(...ms.map((m) =>
        (m.target.id || m.target.parentNode.id) + (m.attributeName ? `[${m.attributeName}]` : ''))))
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // five polls of the same values, however long a busy machine takes for them
    const polledBefore = await page.evaluate(() => window.__fake.sent('audio.getState').length);
    await page.waitForFunction((n) => window.__fake.sent('audio.getState').length >= n + 5, polledBefore);
    const idle = await countDraws(page);
    assert.ok(idle.pitchTrace + idle.recWave <= 1, `idle draws over five polls: ${JSON.stringify(idle)}`);
    assert.deepEqual(await page.evaluate(() => window.__rewrites), [], 'text or attributes rewritten while idle');

    await sing(page, 220);
    await page.waitForFunction(() => (window.__draws.pitchTrace || 0) >= 10, null, { polling: 100 });

    await sing(page, 0);
    // the last pitch leaves the 1 s trace and the axis relaxes back
    await page.evaluate(async () => { window.__canvases = await import('/js/canvases.js'); });
    await page.waitForFunction(() => !window.__canvases.traceIsMoving(), null, { polling: 100 });
    assert.deepEqual(await page.evaluate(() => window.__canvases.currentTraceAxis()),
      await page.evaluate(() => Object.assign({}, window.__canvases.AXIS_DEFAULT)), 'the axis relaxed back once nobody sang');
    await countDraws(page);
    const polledIdle = await page.evaluate(() => window.__fake.sent('audio.getState').length);
    await page.waitForFunction((n) => window.__fake.sent('audio.getState').length >= n + 5, polledIdle);
    const after = await countDraws(page);
    assert.ok(after.pitchTrace <= 1, `draws over five polls after the trace emptied: ${after.pitchTrace}`);

    // packets wake the waveform
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    await countDraws(page);
    for (let s = 1; s <= 3; s++) await push(page, 'primary', s, 1, s);
    await page.waitForFunction(() => document.getElementById('recPackets').textContent === '3');
    await page.waitForFunction(() => (window.__draws.recWave || 0) >= 1, null, { polling: 100 }); // the waveform draws new packets
    await closeStudio(page);
  });

  test('the note axis keeps a sensible range through silence and wild readings', async () => {
    const page = await openStudio();
    const r = await page.evaluate(async () => {
      const { traceAxis, AXIS_DEFAULT } = await import('/js/canvases.js');
      const run = (from, notes, frames) => {
        let a = from;
        let widest = 0;
        for (let i = 0; i < frames; i++) {
          a = traceAxis(a, notes);
          widest = Math.max(widest, a.hi - a.lo);
        }
        return { a, widest };
      };
      const silent = run(AXIS_DEFAULT, [null, null], 20000); // minutes of idle frames
      const relaxed = run({ lo: -200, hi: 300 }, [], 200);
      const sung = run(AXIS_DEFAULT, [60, 62.5, null, 64], 200).a;
      const wild = run(AXIS_DEFAULT, [5, 140, 70], 200);
      const single = run(AXIS_DEFAULT, [72], 200).a;
      return { def: Object.assign({}, AXIS_DEFAULT), silent, relaxed, sung, wild, single };
    });
    assert.deepEqual(r.silent.a, r.def, 'silence keeps the default range');
    assert.equal(r.silent.widest, r.def.hi - r.def.lo);
    assert.deepEqual(r.relaxed.a, r.def, 'a wide axis relaxes back to the default in silence');
    assert.ok(r.sung.lo <= 60 && r.sung.hi >= 64, `sung notes on the axis: ${JSON.stringify(r.sung)}`);
    assert.ok(r.sung.hi - r.sung.lo <= 20, 'a narrow phrase gets a close-up');
    assert.ok(r.wild.widest <= 36 + 1e-9, `wild readings keep the span bounded: ${r.wild.widest}`);
    assert.ok(r.single.hi - r.single.lo >= 14 && r.single.lo < 72 && r.single.hi > 72, 'one note still gets a readable range');
    await closeStudio(page);
  });
});

describe('lyrics', () => {
  test('the LRC reader: time tags, offset, metadata, pauses, skipped lines, odd input', async () => {
    const page = await openStudio();
    const r = await page.evaluate(async () => {
      const { parseLrc } = await import('/js/lyrics.js');
      const cases = {
        forms: '[00:01.50]centis\n[00:02.125]millis\n[00:03]whole\n[1:02.5]tenths\n[00:04:20]colon',
        repeats: '[00:10.00][00:30.00] chorus\n[00:20.00]verse',
        offsetMeta: '[ar:Someone]\n[ti:Title]\n[al:Album]\n[by:me]\n[length: 03:20]\n[offset:+250]\n[re:tool]\n[00:01.00]one',
        negativeOffset: '[offset:-300]\n[00:01.00]one',
        pauses: '[00:01.00]one\n[00:02.00]\n[00:03.00]   \n[00:04.00]four',
        skipped: 'no tag here\n[00:01.00]ok\n[00:7x.00]broken\n[00:75.00]bad seconds\n[1:2:3:4]odd\n[Chorus]\n[00:02.00][0x:12]mixed\n\n   \n',
        words: '[00:01.00][Chorus] la <00:01.20>la  <00:01.40>la',
        crlfBom: '\ufeff[ti:x]\r\n[00:02.00]two\r\n[00:01.00]one\r[00:03.00]three\r\n',
        stable: '[00:05.00]first\n[00:01.00]early\n[00:05.00]second\n[00:05.00]third',
        hugeOffset: `[offset:${'9'.repeat(400)}]\n[00:01.00]one`,
        hugeNegativeOffset: `[offset:-${'9'.repeat(400)}]\n[00:01.00]one`,
        unsafeOffset: '[offset:9007199254740993]\n[00:01.00]one',
        hourAndOne: '[offset:-3600001]\n[00:01.00]one',
        hour: '[offset:-3600000]\n[00:01.00]one',
      };
      const out = {};
      for (const [k, v] of Object.entries(cases)) {
        const p = parseLrc(v);
        out[k] = { lines: p.lines.map((l) => [l.timeMs, l.text]), offsetMs: p.offsetMs, skipped: p.skipped };
      }
      const odd = [null, undefined, 42, {}, '', '[', ']]]', '[[[[', '[00:01.00', '[:]', '\ufeff', '[99:99.99]x',
        '[00:01.00]' + 'x'.repeat(100000), Array.from({ length: 2000 }, (_, i) => String.fromCharCode((i * 7919) % 0x3000)).join('')];
      out.odd = odd.map((v) => {
        try {
          const p = parseLrc(v);
          return Array.isArray(p.lines) && Number.isFinite(p.offsetMs) && Number.isInteger(p.skipped);
        } catch (e) {
          return String(e);
        }
      });
      return out;
    });
    assert.deepEqual(r.forms.lines, [[1500, 'centis'], [2125, 'millis'], [3000, 'whole'], [4200, 'colon'], [62500, 'tenths']]);
    assert.equal(r.forms.skipped, 0);
    assert.deepEqual(r.repeats.lines, [[10000, 'chorus'], [20000, 'verse'], [30000, 'chorus']]);
    assert.deepEqual(r.offsetMeta, { lines: [[1000, 'one']], offsetMs: 250, skipped: 0 }, 'metadata is ignored, not skipped');
    assert.equal(r.negativeOffset.offsetMs, -300);
    assert.deepEqual(r.pauses.lines, [[1000, 'one'], [2000, ''], [3000, ''], [4000, 'four']]);
    assert.deepEqual(r.skipped, { lines: [[1000, 'ok']], offsetMs: 0, skipped: 6 });
    assert.deepEqual(r.words.lines, [[1000, '[Chorus] la la la']]);
    assert.deepEqual(r.crlfBom, { lines: [[1000, 'one'], [2000, 'two'], [3000, 'three']], offsetMs: 0, skipped: 0 });
    assert.deepEqual(r.stable.lines.map((l) => l[1]), ['early', 'first', 'second', 'third']);
    for (const k of ['hugeOffset', 'hugeNegativeOffset', 'unsafeOffset', 'hourAndOne']) {
      assert.deepEqual(r[k], { lines: [[1000, 'one']], offsetMs: 0, skipped: 1 }, `${k}: beyond an hour is a malformed line`);
    }
    assert.equal(r.hour.offsetMs, -3600000);
    assert.deepEqual(r.odd, r.odd.map(() => true), 'odd input never throws');
    await closeStudio(page);
  });

  const SONG = '[ti:Beat]\n[00:01.00]one\n[00:02.00]two\n[00:03.00]\n[00:04.00]four\nstray words\n[00:05.00]five';

  async function loadBeat(page, file = '/music/beat.mp3') {
    await page.fill('#beatPath', file);
    await page.click('#beatLoad');
    await page.waitForFunction((f) => document.getElementById('beatSource').textContent === f, file);
  }

  const shown = (page) => page.evaluate(() => ['lyricsPrev', 'lyricsCurrent', 'lyricsNext']
    .map((id) => document.getElementById(id).textContent));
  // Clicks as fast as a singer never could: no timer runs between them.
  const clickInOneGo = (page, ids) => page.evaluate((list) => list.forEach((id) => document.getElementById(id).click()), ids);

  test('lyrics beside the beat follow its position, seeks and the singer’s stored timing', async () => {
    const page = await openStudio({
      options: { hostExtras: true, lyrics: { '/music/beat.lrc': SONG }, lyricsOffsets: { '/music/beat.mp3': 200 } },
    });
    assert.equal(await page.isVisible('#lyricsPanel'), true);
    await loadBeat(page);
    await page.waitForFunction(() => document.getElementById('lyricsNext').textContent === 'one');
    const find = await page.evaluate(() => window.__fake.hostSent('lyrics.find'));
    assert.deepEqual(find.map((m) => m.args), [{ beatPath: '/music/beat.mp3' }]);
    assert.equal(await text(page, '#lyricsSkipped'), '1 line skipped');
    assert.equal(await text(page, '#lyricsOffset'), '−200 ms');
    assert.equal(await text(page, '#lyricsSource'), 'beat.lrc');
    assert.deepEqual((await page.evaluate(() => window.zantaroStudio.snapshot())).lyrics, {
      beatPath: '/music/beat.mp3', file: '/music/beat.lrc', lines: 5, skipped: 1, fileOffsetMs: 0, singerOffsetMs: 200,
    });

    // position 0.8 s plus the stored 200 ms: the second line is due
    await setRange(page, '#beatSeek', 800, 'change');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'one');
    assert.deepEqual(await shown(page), ['', 'one', 'two']);
    await clickInOneGo(page, ['lyricsLater', 'lyricsLater', 'lyricsLater']);
    assert.equal(await text(page, '#lyricsOffset'), '+100 ms');
    // a run of nudges is stored once, after the singer stopped
    await page.waitForFunction(() => window.__fake.offsetWrites.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__fake.offsetWrites), [{ path: '/music/beat.mp3', offsetMs: -100 }]);
    await setRange(page, '#beatSeek', 2050, 'change');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'one');
    assert.deepEqual(await shown(page), ['', 'one', 'two'], '2.05 s − 0.1 s is still the first line');
    await page.click('#lyricsEarlier');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'two');
    // a pause line shows as a pause, the next words under it
    await setRange(page, '#beatSeek', 3500, 'change');
    await page.waitForFunction(() => document.getElementById('lyricsNext').textContent === 'four');
    assert.deepEqual(await shown(page), ['two', '', 'four']);
    assert.equal(await page.$eval('#lyricsCurrent', (e) => e.classList.contains('pause')), true);

    await page.waitForFunction(() => window.__fake.offsetWrites.length > 1);
    assert.deepEqual((await page.evaluate(() => window.__fake.offsetWrites))[1], { path: '/music/beat.mp3', offsetMs: 0 });
    await clickInOneGo(page, ['lyricsEarlier', 'lyricsReset', 'lyricsEarlier']);
    await page.waitForFunction(() => window.__fake.offsetWrites.length > 2);
    await page.waitForTimeout(1000); // room for a write too many
    assert.deepEqual((await page.evaluate(() => window.__fake.offsetWrites)).slice(2),
      [{ path: '/music/beat.mp3', offsetMs: 100 }]);

    // a file's own [offset:] adds to the singer's
    await page.evaluate(() => {
      window.__fake.lyricsFiles['/music/picked.lrc'] = '[offset:+500]\n[00:01.00]alpha\n[00:02.00]beta\n[00:03.00]gamma';
    });
    await page.click('#lyricsChoose');
    await page.waitForFunction(() => document.getElementById('lyricsSource').textContent === 'picked.lrc');
    const chooser = await page.evaluate(() => window.__fake.hostMessages.filter((m) => m.type === 'chooseFile').pop());
    assert.equal(chooser.purpose, 'lyrics');
    const read = await page.evaluate(() => window.__fake.hostSent('lyrics.read').map((m) => m.args));
    // the chosen file goes back by the id the host gave it
    assert.equal(read.length, 1);
    assert.match(read[0].path, /^zid:/);
    assert.equal(read[0].beatPath, '/music/beat.mp3');
    await setRange(page, '#beatSeek', 1450, 'change'); // 1.45 + 0.5 + 0.1 = 2.05 s
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'beta');
    assert.equal(await page.isHidden('#lyricsSkipped'), true);
    await closeStudio(page);
  });

  // The core may answer a seek before a status poll that was asked first;
  // that poll tells of the position before the seek.
  test('a status poll answered after a newer seek takes neither the lyrics nor the slider back', async () => {
    const page = await openStudio({
      options: { hostExtras: true, lyrics: { '/music/beat.lrc': SONG } }, config: { idleStatusPollMs: 50 },
    });
    await loadBeat(page);
    await setRange(page, '#beatSeek', 2500, 'change');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'two');
    await page.evaluate(() => { window.__fake.opts.hold = ['player.status']; });
    await page.waitForFunction(() => window.__fake.held.length > 0);
    await setRange(page, '#beatSeek', 4500, 'change');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'four');
    await page.evaluate(() => { window.__fake.opts.hold = []; window.__fake.release(); });
    await page.waitForFunction(() => window.__fake.released > 0);
    assert.deepEqual(await shown(page), ['', 'four', 'five']);
    assert.equal(await page.$eval('#beatSeek', (e) => e.value), '4500');
    await closeStudio(page);
  });

  test('while the beat plays the lines change on time between status polls', async () => {
    const page = await openStudio({
      options: { hostExtras: true, advance: true, lyrics: { '/music/beat.lrc': '[00:00.50]one\n[00:01.50]two\n[00:02.50]three' } },
      config: { statusPollMs: 60000, idleStatusPollMs: 60000 },
    });
    await loadBeat(page);
    await page.waitForFunction(() => document.getElementById('lyricsNext').textContent === 'one');
    const polls = () => page.evaluate(() => window.__fake.sent('player.status').length);
    const before = await polls();
    const t0 = Date.now();
    await page.click('#beatPlay');
    await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent === 'three');
    const took = Date.now() - t0;
    assert.equal(await polls(), before, 'no status poll in between: the page ran the clock itself');
    assert.ok(took >= 2000, `three came after ${took} ms, not before its time`);
    await page.click('#beatPause');
    await closeStudio(page);
  });

  test('a song without lyrics, a host that cannot find them, and a page without host extras', async () => {
    const page = await openStudio({ options: { hostExtras: true, chosenLyricsPath: null } });
    assert.equal(await page.isDisabled('#lyricsChoose'), true, 'nothing to pick lyrics for before a song');
    await loadBeat(page);
    await page.waitForFunction(() => document.getElementById('lyricsSource').textContent === 'No lyrics for this song');
    assert.equal(await page.isHidden('#lyricsCurrent'), true);
    await page.click('#lyricsChoose'); // cancelled: nothing changes, no error
    await page.waitForFunction(() => window.__fake.hostMessages.some((m) => m.purpose === 'lyrics'));
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__fake.hostSent('lyrics.read').length), 0);
    assert.equal(await page.$$eval('.toast', (t) => t.length), 0);
    await closeStudio(page);

    const old = await openStudio({ options: { hostExtras: true, extra: {} } });
    await old.evaluate(() => { window.__fake.lyricsFiles = null; }); // the host's command fails
    await loadBeat(old);
    await old.waitForFunction(() => document.getElementById('lyricsSource').textContent === 'Lyrics unavailable');
    await closeStudio(old);

    const plain = await openStudio();
    await loadBeat(plain);
    assert.equal(await plain.isHidden('#lyricsPanel'), true);
    await closeStudio(plain);
  });
});

describe('host extras', () => {
  test('a host with a file chooser and a save dialog is used for both', async () => {
    const page = await openStudio({ options: { hostExtras: true } });
    await page.click('#beatBrowse');
    await page.waitForFunction(() => document.getElementById('beatSource').textContent === '/music/chosen-beat.flac');
    // the host's own commands (library, settings) go out at start as well
    const chooser = await page.evaluate(() => window.__fake.hostMessages.filter((m) => m.type !== 'command')[0]);
    assert.equal(chooser.type, 'chooseFile');
    assert.equal(chooser.purpose, 'beat');

    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    await push(page, 'primary', 1, 1, 0);
    await push(page, 'primary', 2, 1, 1);
    await page.waitForFunction(() => document.getElementById('recPackets').textContent === '2');
    await page.click('#recSave');
    await page.waitForFunction(() => document.getElementById('recSaved').textContent.startsWith('Saved '));
    const save = await page.evaluate(() => window.__fake.hostMessages.find((m) => m.type === 'saveFile'));
    assert.match(save.suggestedName, /^zantaro-take-.*\.wav$/);
    assert.equal(save.mimeType, 'audio/wav');
    const wav = parseWav(Buffer.from(save.dataBase64, 'base64'));
    assert.equal(wav.data.length, 2 * 960 * 4);
    assert.match(await text(page, '#recSaved'), /^Saved \/home\/singer\/Music\/zantaro-take-.*\.wav/);
    const snap = await page.evaluate(() => window.zantaroStudio.snapshot());
    assert.equal(snap.saved.primary.packets, 2);
    await closeStudio(page);
  });

  test('a beat named on the command line is filled in and loaded', async () => {
    const page = await openStudio({ query: '?desktop=1&beat=%2Fmusic%2Fbeat.mp3&autoload=1' });
    assert.equal(await page.inputValue('#beatPath'), '/music/beat.mp3');
    await page.waitForFunction(() => document.getElementById('beatState').textContent === 'stopped');
    await closeStudio(page);
  });

  test('without the extras there is no browse button', async () => {
    const page = await openStudio();
    assert.equal(await page.isHidden('#beatBrowse'), true);
    await closeStudio(page);
  });
});

// The library drawer opened on a host whose library already holds /music.
async function openLibrary(options = {}, config = {}) {
  const page = await openStudio({ options: Object.assign({ hostExtras: true }, options), config });
  await page.click('#libraryToggle');
  await page.click('#libraryAddFolder');
  await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 4);
  return page;
}

const rowPaths = (page) => page.$$eval('#libraryList li.song', (rows) => rows.map((r) => r.dataset.path));

describe('library', () => {
  test('adding a folder scans it and shows the summary with unreadable files and folder errors', async () => {
    const page = await openLibrary();
    const added = await page.evaluate(() => window.__fake.hostMessages.filter((m) => m.type === 'chooseFolder' ||
      (m.type === 'command' && m.operation === 'library.addFolder')).map((m) => [m.type, m.args && m.args.path]));
    assert.deepEqual(added.map(([type]) => type), ['chooseFolder', 'command']);
    assert.match(added[1][1], /^zid:/, 'the folder goes by the id of the singer\'s choice');
    assert.equal(await text(page, '#libraryStatus'), 'Scan: 4 added, 0 changed, 0 removed, 1 unreadable');
    // a folder the host cannot open: its error is named; a cancelled chooser changes nothing
    await page.evaluate(() => { window.__fake.opts.chosenFolder = '/mnt/gone'; });
    await page.click('#libraryAddFolder');
    await page.waitForFunction(() => document.getElementById('libraryStatus').textContent.includes('folder error'));
    assert.equal(await text(page, '#libraryStatus'),
      'Scan: 0 added, 0 changed, 0 removed, 1 unreadable, 1 folder error: /mnt/gone: cannot open the folder');
    // rescanning reads the folders again
    await page.click('#libraryRescan');
    await page.waitForFunction(() => window.__fake.hostSent('library.scan').length === 1 &&
      document.getElementById('libraryStatus').textContent.startsWith('Scan: 0 added'));
    assert.equal(await text(page, '#libraryStatus'),
      'Scan: 0 added, 0 changed, 0 removed, 1 unreadable, 1 folder error: /mnt/gone: cannot open the folder');
    await page.evaluate(() => { window.__fake.opts.chosenFolder = null; window.__fake.clear(); });
    await page.click('#libraryAddFolder');
    await page.waitForTimeout(200);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('library.addFolder').length), 0);
    await closeStudio(page);
  });

  test('typing searches once the keys pause; sort, favourites and recent narrow the list', async () => {
    const page = await openLibrary();
    assert.deepEqual(await rowPaths(page), ['/music/beat.mp3', '/music/broken.mp3', '/music/chosen-beat.flac', '/music/new-song.m4a']);
    await page.evaluate(() => window.__fake.clear());
    // keys 40 ms apart, timed in the page so the test's own round trips do not stretch them
    await page.evaluate(async () => {
      const input = document.getElementById('librarySearch');
      for (const ch of 'alpha') {
        input.value += ch;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((resolve) => setTimeout(resolve, 40));
      }
    });
    await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 1);
    await page.waitForTimeout(300);
    const searches = await page.evaluate(() => window.__fake.hostSent('library.search').map((m) => m.args));
    assert.equal(searches.length, 1, 'one search for the whole word');
    assert.deepEqual(searches[0], { query: 'alpha', favourites: false, recent: false, sort: 'title', descending: false, limit: 500 });
    assert.deepEqual(await rowPaths(page), ['/music/chosen-beat.flac']);
    // by key
    await page.fill('#librarySearch', 'am');
    await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 1 &&
      document.querySelector('#libraryList li.song').dataset.path === '/music/beat.mp3');
    assert.match(await text(page, '#libraryList li.song .song-meta'), /^Zed Artist · Am \(title\) · 100 bpm \(audio\) · 0:30$/);
    await page.fill('#librarySearch', '');
    await page.selectOption('#librarySort', 'artist');
    await page.waitForFunction(() => document.querySelector('#libraryList li.song').dataset.path === '/music/broken.mp3');
    assert.deepEqual(await rowPaths(page), ['/music/broken.mp3', '/music/chosen-beat.flac', '/music/new-song.m4a', '/music/beat.mp3']);
    await page.selectOption('#librarySort', 'added:desc');
    await page.waitForFunction(() => document.querySelector('#libraryList li.song').dataset.path === '/music/new-song.m4a');
    const last = await page.evaluate(() => window.__fake.hostSent('library.search').pop().args);
    assert.deepEqual([last.sort, last.descending], ['added', true]);
    assert.equal(await text(page, '[data-path="/music/new-song.m4a"] .song-meta'), 'Bảo Anh · analysing… · 3:20');

    // the star keeps a favourite; "★ only" shows those
    await page.click('[data-path="/music/chosen-beat.flac"] .star');
    await page.waitForFunction(() => document.querySelector('[data-path="/music/chosen-beat.flac"] .star').textContent === '★');
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('library.setFavourite').map((m) => m.args)),
      [{ path: '/music/chosen-beat.flac', favourite: true }]);
    await page.check('#libraryFavourites');
    await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 1);
    assert.deepEqual(await rowPaths(page), ['/music/chosen-beat.flac']);
    await page.uncheck('#libraryFavourites');
    // recent: only what was sung
    await page.check('#libraryRecent');
    await page.waitForFunction(() => document.querySelector('#libraryList li.empty') !== null);
    assert.equal(await page.evaluate(() => window.__fake.hostSent('library.search').pop().args.recent), true);
    await closeStudio(page);
  });

  test('Sing loads the song like Load does and counts it sung; an unreadable song cannot be loaded', async () => {
    const page = await openLibrary({ lyrics: { '/music/beat.lrc': '[00:01.00]Hello\n' } });
    const broken = await page.$eval('[data-path="/music/broken.mp3"]', (r) => ({
      error: r.querySelector('.song-error').textContent, disabled: r.querySelector('.sing').disabled }));
    assert.deepEqual(broken, { error: 'Cannot decode: invalid data', disabled: true });
    await page.click('[data-path="/music/broken.mp3"] .sing', { force: true });
    await page.waitForTimeout(200);
    assert.equal((await page.evaluate(() => window.__fake.sent('player.load'))).length, 0);

    await page.click('[data-path="/music/beat.mp3"] .sing');
    await page.waitForFunction(() => document.getElementById('beatSource').textContent === '/music/beat.mp3');
    assert.equal(await page.inputValue('#beatPath'), '/music/beat.mp3');
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('player.load'))).map((m) => m.args), [{ source: '/music/beat.mp3' }]);
    await page.waitForFunction(() => window.__fake.hostSent('library.markSung').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('library.markSung')[0].args), { path: '/music/beat.mp3' });
    // lyrics follow as after Load
    await page.waitForFunction(() => document.getElementById('lyricsSource').textContent === 'beat.lrc');
    // now it is recent
    await page.check('#libraryRecent');
    await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 1);
    assert.deepEqual(await rowPaths(page), ['/music/beat.mp3']);
    await closeStudio(page);
  });

  test('the library’s notice shows once; without host extras there is no library', async () => {
    const page = await openStudio({ options: { hostExtras: true, libraryNotice: 'The library file was damaged and rebuilt' } });
    await page.waitForFunction(() => document.getElementById('toasts').textContent.includes('damaged'));
    assert.equal(await page.isVisible('#libraryToggle'), true);
    assert.equal(await page.isHidden('#libraryPanel'), true, 'closed until asked for');
    await page.click('#libraryToggle');
    assert.equal(await page.isVisible('#libraryPanel'), true);
    await page.click('#libraryToggle');
    await page.click('#libraryToggle');
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval('#toasts .toast', (t) => t.filter((x) => x.textContent.includes('damaged')).length), 1);
    await closeStudio(page);
    const bare = await openStudio();
    assert.deepEqual([await bare.isHidden('#libraryToggle'), await bare.isHidden('#libraryPanel')], [true, true]);
    await closeStudio(bare);
  });
});

const TAKES = [
  { id: 7, path: '/home/singer/Music/take-one.wav', songPath: '/music/beat.mp3', name: 'First try',
    recordedMs: Date.UTC(2026, 11, 1, 20, 0), durationMs: 95000, preset: 'Karaoke', keyShift: 0 },
  { id: 8, path: '/home/singer/Music/take.two.flac', songPath: null, name: 'Second',
    recordedMs: Date.UTC(2026, 11, 2, 20, 0), durationMs: 61000, preset: 'Karaoke', keyShift: -1 },
];

async function openTakes(options = {}) {
  const page = await openStudio({ options: Object.assign({ hostExtras: true, takes: TAKES }, options) });
  await page.click('#libraryToggle');
  await page.waitForFunction(() => document.querySelectorAll('#takesList li.take').length === 2);
  return page;
}

const takeNames = (page) => page.$$eval('#takesList li.take .song-title', (n) => n.map((x) => x.textContent));

describe('takes', () => {
  test('a take saved through the host is added with its song, length, preset and key shift, and listed', async () => {
    const page = await openStudio({ options: { hostExtras: true } });
    await page.fill('#beatPath', '/music/beat.mp3');
    await page.click('#beatLoad');
    await page.waitForFunction(() => document.getElementById('beatSource').textContent === '/music/beat.mp3');
    await page.click('#beatKeyUp');
    await page.click('#beatKeyUp');
    await page.waitForFunction(() => window.__fake.core.params.beat_semitone_shift === 2);
    await page.waitForFunction(() => window.zantaroStudio.snapshot().state.params.beat_semitone_shift === 2);
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    for (let k = 1; k <= 3; k++) await push(page, 'primary', k, 1, k);
    await page.click('#recStop');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'stopped');
    await page.click('#recSave');
    await page.waitForFunction(() => window.__fake.hostSent('take.add').length === 1);
    const add = await page.evaluate(() => window.__fake.hostSent('take.add')[0].args);
    const saved = await page.evaluate(() => window.zantaroStudio.snapshot().saved.primary);
    assert.deepEqual({ ...add, path: undefined }, { path: undefined, songPath: '/music/beat.mp3',
      name: saved.name.replace(/\.wav$/, ''), durationMs: 60, preset: 'Sân khấu 3D (Nổi Giọng, Vang Nhung)', keyShift: 2 });
    assert.match(add.path, /^zid:/, 'the take is listed by the id of the file the host wrote');
    assert.match(saved.path, /^\/home\/singer\/Music\/zantaro-take-\d{8}-\d{6}\.wav$/);
    await page.click('#libraryToggle');
    await page.waitForFunction(() => document.querySelectorAll('#takesList li.take').length === 1);
    assert.deepEqual(await takeNames(page), [add.name]);
    assert.match(await text(page, '#takesList li.take .song-meta'), / · 0:00$/);
    await closeStudio(page);
  });

  test('rename in place, delete after asking, export beside the take', async () => {
    const page = await openTakes({ exportFails: true });
    assert.match(await text(page, '#takesList li.take .song-meta'), /2026.* · 1:35$/);
    await page.click('[data-id="7"] .take-rename');
    await page.fill('[data-id="7"] .take-name', 'Best one');
    await page.press('[data-id="7"] .take-name', 'Enter');
    await page.waitForFunction(() => document.querySelector('[data-id="7"] .song-title').textContent === 'Best one');
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('take.rename').map((m) => m.args)), [{ id: 7, name: 'Best one' }]);
    // Escape keeps the name
    await page.click('[data-id="8"] .take-rename');
    await page.fill('[data-id="8"] .take-name', 'Nope');
    await page.press('[data-id="8"] .take-name', 'Escape');
    assert.deepEqual(await takeNames(page), ['Best one', 'Second']);

    // export: beside the take, the time in the name, the host's answer shown
    await page.selectOption('[data-id="8"] .take-format', 'mp3');
    await page.click('[data-id="8"] .take-export');
    await page.waitForFunction(() => document.getElementById('takesStatus').textContent.startsWith('Exported'));
    const exp = await page.evaluate(() => window.__fake.hostSent('take.export')[0].args);
    assert.equal(exp.id, 8);
    assert.equal(exp.format, 'mp3');
    assert.match(exp.output, /^take\.two-\d{8}-\d{6}\.mp3$/, 'the page names only the file; the host puts it beside the take');
    assert.equal(await text(page, '#takesStatus'), `Exported /home/singer/Music/${exp.output}`);
    await page.selectOption('[data-id="7"] .take-format', 'opus');
    await page.click('[data-id="7"] .take-export');
    await page.waitForFunction(() => document.getElementById('takesStatus').textContent.startsWith('Export failed'));
    assert.equal(await text(page, '#takesStatus'), 'Export failed: No opus encoder (encoder_missing)');

    // delete: nothing without the singer's yes
    page.once('dialog', (d) => d.dismiss());
    await page.click('[data-id="7"] .take-delete');
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__fake.hostSent('take.delete').length), 0);
    page.once('dialog', (d) => d.accept());
    await page.click('[data-id="7"] .take-delete');
    await page.waitForFunction(() => document.querySelectorAll('#takesList li.take').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('take.delete').map((m) => m.args)), [{ id: 7 }]);
    assert.deepEqual(await takeNames(page), ['Second']);
    await closeStudio(page);
  });

  test('a take plays as the beat, but not while recording', async () => {
    const page = await openTakes();
    await page.click('#recStart');
    await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
    await page.click('[data-id="7"] .take-play');
    await page.waitForTimeout(200);
    assert.equal(await text(page, '#takesStatus'), 'Stop recording before playing a take');
    assert.equal((await page.evaluate(() => window.__fake.sent('player.load'))).length, 0);
    await page.click('#recStop');
    await page.waitForFunction(() => document.getElementById('recState').textContent !== 'recording');
    await page.click('[data-id="7"] .take-play');
    await page.waitForFunction(() => document.getElementById('beatSource').textContent === '/home/singer/Music/take-one.wav');
    assert.deepEqual((await page.evaluate(() => window.__fake.sent('player.load'))).map((m) => m.args),
      [{ source: '/home/singer/Music/take-one.wav' }]);
    assert.equal(await text(page, '#beatDur'), '1:35');
    await page.waitForTimeout(1300);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('settings.set')), [], 'a take is not the last song');
    await closeStudio(page);
  });
});

describe('settings that stay', () => {
  const sets = (page) => page.evaluate(() => window.__fake.hostSent('settings.set').map((m) => m.args));

  test('the stored preset, reverb, monitoring and last song are restored on start, without loading the song', async () => {
    const stored = { preset: 'Bolero', myPreset: null, reverbMode: '5-Deep Reverb', monitorEnabled: false,
      monitorGain: 1.25, songPath: '/music/chosen-beat.flac' };
    const page = await openStudio({ options: { hostExtras: true, settings: { studio: stored } } });
    await page.waitForFunction(() => window.__fake.sent('audio.setMonitor').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('settings.get').map((m) => m.args)
      .filter((a) => a.name !== 'language')), [{ name: 'studio' }]);
    const restored = (await commands(page)).map((m) => [m.operation, m.args]);
    assert.deepEqual(restored, [['audio.korvex.applyPreset', { preset: 'Bolero' }],
      ['audio.korvex.applyReverbMode', { mode: '5-Deep Reverb' }], ['audio.setMonitor', { enabled: false, gain: 1.25 }]]);
    assert.equal(await page.inputValue('#beatPath'), '/music/chosen-beat.flac');
    await page.waitForFunction(() => document.getElementById('presetSelect').value === 'Bolero' &&
      document.getElementById('reverbSelect').value === '5-Deep Reverb' && !document.getElementById('monitorOn').checked);
    await page.waitForTimeout(1500);
    assert.deepEqual(await sets(page), [], 'restoring writes nothing back');
    assert.equal(await text(page, '#beatSource'), 'No track loaded');
    await closeStudio(page);

    // the singer's own preset, over the built-in one it was applied on
    const warm = { name: 'Warm room', settings: { reverb_room_size: 0.875 } };
    const mine = await openStudio({ options: { hostExtras: true, presets: [warm],
      settings: { studio: Object.assign({}, stored, { myPreset: 'Warm room' }) } } });
    await mine.waitForFunction(() => window.__fake.sent('audio.setMonitor').length === 1);
    assert.deepEqual((await commands(mine)).map((m) => m.operation), ['audio.korvex.applyPreset',
      'audio.korvex.applyReverbMode', 'korvex.dsp.update', 'audio.setMonitor']);
    await mine.waitForFunction(() => document.getElementById('presetSelect').value === 'my:Warm room');
    await mine.waitForTimeout(1300);
    assert.deepEqual(await sets(mine), []);
    await closeStudio(mine);

    // the voice as the singer left it, over the preset; the song's own key,
    // tempo and key shift are not brought back with it
    const voiced = await openStudio({ options: { hostExtras: true, settings: { studio: Object.assign({}, stored,
      { voice: { vocal_gain: 1.5, eq_low_db: 2, root_key: 9, bpm: 150, beat_semitone_shift: 3 } }) } } });
    await voiced.waitForFunction(() => window.__fake.sent('audio.setMonitor').length === 1);
    const sent = (await commands(voiced)).map((m) => [m.operation, m.args]);
    assert.deepEqual(sent.slice(0, 3), [['audio.korvex.applyPreset', { preset: 'Bolero' }],
      ['audio.korvex.applyReverbMode', { mode: '5-Deep Reverb' }], ['korvex.dsp.update', { params: { vocal_gain: 1.5, eq_low_db: 2 } }]]);
    assert.equal(await voiced.evaluate(() => window.__fake.core.params.vocal_gain), 1.5);
    await voiced.waitForTimeout(1500);
    assert.deepEqual(await sets(voiced), [], 'restoring writes nothing back');
    await closeStudio(voiced);
  });

  test('a change is written once it rests; a song loaded is the last song', async () => {
    const page = await openStudio({ options: { hostExtras: true } });
    await page.waitForTimeout(1300);
    assert.deepEqual(await sets(page), [], 'nothing changed yet');
    // a menu and a dragged level within the write delay, however busy the machine
    await page.evaluate(() => {
      const menu = document.getElementById('reverbSelect');
      menu.value = 'Room';
      menu.dispatchEvent(new Event('change', { bubbles: true }));
      const level = document.getElementById('monitorGain');
      for (const g of [0.5, 0.6, 0.7]) {
        level.value = String(g);
        level.dispatchEvent(new Event('input', { bubbles: true }));
        level.dispatchEvent(new Event('change', { bubbles: true }));
      }
    });
    await page.waitForFunction(() => window.__fake.hostSent('settings.set').length >= 1);
    await page.waitForTimeout(1300); // room for a write too many
    // the voice settings come along, without what belongs to the song
    const voice = await page.evaluate(() => {
      const p = Object.assign({}, window.zantaroStudio.snapshot().state.params);
      for (const k of ['root_key', 'scale_is_minor', 'scale_chromatic', 'bpm', 'beat_semitone_shift', 'dj_fx_stop']) delete p[k];
      return p;
    });
    assert.deepEqual(await sets(page), [{ name: 'studio', value: { preset: 'Sân khấu 3D (Nổi Giọng, Vang Nhung)', myPreset: null,
      reverbMode: 'Room', monitorEnabled: true, monitorGain: Math.fround(0.7), songPath: null, voice } }]);
    await page.fill('#beatPath', '/music/beat.mp3');
    await page.click('#beatLoad');
    await page.waitForFunction(() => window.__fake.hostSent('settings.set').length === 2);
    assert.equal((await sets(page))[1].value.songPath, '/music/beat.mp3');
    // what was written comes back on the next start
    const lib = await page.evaluate(() => window.__fake.lib.settings);
    await closeStudio(page);
    const again = await openStudio({ options: { hostExtras: true, settings: lib } });
    await again.waitForFunction(() => document.getElementById('reverbSelect').value === 'Room' &&
      document.getElementById('beatPath').value === '/music/beat.mp3');
    await closeStudio(again);
  });

  test('a preset of the singer’s own is saved from the state’s record, listed apart and applied as one update', async () => {
    const warm = { name: 'Warm room', settings: { reverb_room_size: 0.875, eq_low_db: 3 } };
    const page = await openStudio({ options: { hostExtras: true, presets: [warm] } });
    await page.waitForFunction(() => document.querySelector('#presetSelect optgroup.own option') !== null);
    const menu = await page.$eval('#presetSelect', (s) => [...s.querySelectorAll('optgroup')].map((g) =>
      [g.label, [...g.children].map((o) => [o.value, o.textContent])]));
    assert.deepEqual(menu, [['My presets', [['my:Warm room', 'Warm room']]]]);
    await page.evaluate(() => window.__fake.clear());
    await page.selectOption('#presetSelect', 'my:Warm room');
    const sent = await waitForCommands(page, 1);
    assert.deepEqual(sent.map((m) => [m.operation, m.args]), [['korvex.dsp.update', { params: warm.settings }]]);
    assert.equal(await page.evaluate(() => window.__fake.core.params.reverb_room_size), 0.875);
    await page.waitForTimeout(300); // polls keep showing it
    assert.equal(await page.inputValue('#presetSelect'), 'my:Warm room');
    assert.equal(await text(page, '#hdrPreset'), 'Warm room');
    await page.waitForFunction(() => window.__fake.hostSent('settings.set').length === 1);
    assert.equal((await sets(page))[0].value.myPreset, 'Warm room');

    // saving the record in force under a name
    await page.evaluate(() => { window.__fake.core.params.vocal_gain = 1.5; });
    await page.waitForFunction(() => window.zantaroStudio.snapshot().state.params.vocal_gain === 1.5);
    page.once('dialog', (d) => d.accept('Bright'));
    await page.click('#presetSaveOwn');
    await page.waitForFunction(() => document.querySelectorAll('#presetSelect optgroup.own option').length === 2);
    const saved = await page.evaluate(() => window.__fake.hostSent('presets.save')[0].args);
    const params = await page.evaluate(() => window.zantaroStudio.snapshot().state.params);
    assert.equal(saved.name, 'Bright');
    assert.deepEqual(saved.settings, params);
    assert.equal(saved.settings.vocal_gain, 1.5);
    // a built-in preset takes over again
    await page.selectOption('#presetSelect', 'Studio');
    await page.waitForFunction(() => document.getElementById('hdrPreset').textContent === 'Clean studio');
    await closeStudio(page);
  });
});

describe('the host cannot store', () => {
  test('a full disk or a read-only library is said, and nothing is taken for stored', async () => {
    const full = { code: 'disk_full', message: 'The disk is full: nothing was stored' };
    const page = await openStudio({ options: { hostExtras: true, hostFails: { 'presets.save': full, 'settings.set': full } } });
    await page.waitForFunction(() => window.zantaroStudio.snapshot().state.params);
    page.once('dialog', (d) => d.accept('Bright'));
    await page.click('#presetSaveOwn');
    await page.locator('.toast', { hasText: 'Preset not saved: The disk is full: nothing was stored' }).waitFor();
    assert.equal(await page.$$eval('#presetSelect optgroup.own option', (o) => o.length), 0, 'no preset listed as kept');
    await page.selectOption('#reverbSelect', 'Room');
    await page.locator('.toast', { hasText: 'Settings not kept: The disk is full: nothing was stored' }).waitFor();
    await closeStudio(page);
  });
});

// A singer (on a Bluetooth route with its long warning, unless `warning` is
// false): a wobbling voice on a few notes, lit meters and gate steps (stopped
// with clearInterval(window.__wobble)).
async function singAlong(page, { warning = true } = {}) {
  await page.evaluate((bluetooth) => {
    const f = window.__fake.core;
    f.player.positionMs = 41000;
    f.player.durationMs = 30000 * 7;
    if (bluetooth) Object.assign(f.routing, { output_route: 'bluetooth_a2dp', input_route: 'builtin_bottom_mic48k',
      bluetooth_a2dp_mic_fallback: true,
      warning_message: 'Đang dùng tai nghe Bluetooth: Hệ thống tự động thu bằng Mic 48kHz của điện thoại để giữ âm thanh Stereo chất lượng cao (khuyến nghị dùng tai nghe dây để kiểm âm 0 độ trễ).' });
    let k = 0;
    window.__wobble = setInterval(() => {
      k++;
      const hz = 196 * Math.pow(2, (Math.round(k / 12) % 5) / 12) * (1 + 0.01 * Math.sin(k / 3));
      Object.assign(f.telemetry, { vocal_rms_db: -18 + 6 * Math.sin(k / 5), beat_rms_db: -24, master_peak_db: -4.5,
        detected_vocal_hz: hz, corrected_vocal_hz: 196 * Math.pow(2, (Math.round(k / 12) % 5) / 12),
        gate_open: true, active_beatgate_step: k % 16, comp_reduction_db: 4.1, deesser_reduction_db: 1.2 });
    }, 80);
  }, warning);
}

describe('languages', () => {
  // What the page shows in each language: a static title, a preset's name in
  // the menu, a read-out word, a state badge.
  const WORDS = {
    en: { beat: 'Beat', tab: 'Harmony', preset: '3D Stage — vocal forward, velvet reverb', reverb: '3D stage',
      gate: 'closed', badge: 'idle', search: 'Title, artist or key' },
    vi: { beat: 'Nhạc nền', tab: 'Bè', preset: 'Sân khấu 3D — nổi giọng, vang nhung', reverb: 'Sân khấu 3D',
      gate: 'đóng', badge: 'chờ', search: 'Tên bài, ca sĩ hoặc tông' },
  };
  const shown = (page) => page.evaluate(() => {
    const chosen = (id) => { const s = document.getElementById(id); return s.options[s.selectedIndex].textContent; };
    return {
      lang: document.getElementById('languageSelect').value, htmlLang: document.documentElement.lang,
      beat: document.querySelector('#beatCard h2').textContent, tab: document.getElementById('tab-harmony').textContent,
      preset: chosen('presetSelect'), header: document.getElementById('hdrPreset').textContent,
      presetValue: document.getElementById('presetSelect').value, reverb: chosen('reverbSelect'),
      gate: document.getElementById('roGate').textContent, badge: document.getElementById('beatState').textContent,
      search: document.getElementById('librarySearch').placeholder,
    };
  });
  const expect = (lang) => {
    const w = WORDS[lang];
    return { lang, htmlLang: lang, beat: w.beat, tab: w.tab, preset: w.preset, header: w.preset,
      presetValue: 'Sân khấu 3D (Nổi Giọng, Vang Nhung)', reverb: w.reverb, gate: w.gate, badge: w.badge, search: w.search };
  };

  for (const [locale, lang] of [['vi-VN', 'vi'], ['en-US', 'en']]) {
    test(`a system in ${locale} starts the page in ${lang === 'vi' ? 'Vietnamese' : 'English'}`, async () => {
      const page = await openStudio({ locale });
      await page.waitForFunction(() => document.getElementById('hdrPreset').textContent !== '–');
      assert.deepEqual(await shown(page), expect(lang));
      await closeStudio(page);
    });
  }

  test('switching renames the page at once, header and menus alike, and sends the core nothing', async () => {
    const page = await openStudio({ options: { hostExtras: true } });
    await page.waitForFunction(() => document.getElementById('hdrPreset').textContent !== '–');
    await page.evaluate(() => window.__fake.clear());
    for (const lang of ['vi', 'en', 'vi']) {
      await page.selectOption('#languageSelect', lang);
      // in the same task as the choice: nothing waits for a poll or a reply
      assert.deepEqual(await shown(page), expect(lang));
    }
    await page.waitForTimeout(300);
    assert.deepEqual(await commands(page), [], 'a switch of language sends the core no command');
    // a preset chosen afterwards is named in the header as in the menu
    await page.selectOption('#presetSelect', 'Bolero');
    await page.waitForFunction(() => document.getElementById('hdrPreset').textContent === 'Bolero trữ tình');
    assert.equal(await page.$eval('#presetSelect', (s) => s.options[s.selectedIndex].textContent), 'Bolero trữ tình');
    assert.deepEqual((await commands(page)).map((m) => m.args), [{ preset: 'Bolero' }], 'the core gets its own name');
    await closeStudio(page);
  });

  test('a reply of the core the page knows shows in the chosen language, an unknown one as it came', async () => {
    const page = await openStudio();
    await page.fill('#beatPath', '/music/missing.mp3');
    await page.press('#beatPath', 'Enter');
    await page.waitForSelector('#beatError:not([hidden])');
    assert.equal(await text(page, '#beatError'), 'Could not open the beat file: No such file or directory');
    await page.selectOption('#languageSelect', 'vi');
    assert.equal(await text(page, '#beatError'), 'Không mở được file nhạc: No such file or directory');

    for (const [error, expected] of [
      ['Không đọc được tên tông nhạc', 'Không đọc được tên tông nhạc'],
      ['Preset engine busy (7)', 'Preset engine busy (7)'],
    ]) {
      await page.evaluate((e) => { window.__fake.extra['korvex.tracker.lock'] = { ok: false, error: e }; }, error);
      await page.click('#trackSong');
      await page.waitForSelector(`.toast.error:has-text("${expected}")`);
    }
    await page.selectOption('#languageSelect', 'en');
    await page.evaluate(() => { window.__fake.extra['korvex.tracker.lock'] = { ok: false, error: 'Không đọc được tên tông nhạc' }; });
    await page.click('#trackSong');
    await page.waitForSelector('.toast.error:has-text("Could not read the key name")');
    await page.evaluate(() => localStorage.removeItem('zantaro.studio.language')); // the next pages start as the system says
    await closeStudio(page);
  });

  test('the choice is kept through the host’s settings, or the page’s storage without them', async () => {
    // with host extras
    let page = await openStudio({ options: { hostExtras: true } });
    await page.evaluate(() => localStorage.removeItem('zantaro.studio.language'));
    await page.selectOption('#languageSelect', 'vi');
    await page.waitForFunction(() => window.__fake.hostSent('settings.set').length === 1);
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('settings.set')[0].args), { name: 'language', value: 'vi' });
    assert.equal(await page.evaluate(() => localStorage.getItem('zantaro.studio.language')), null, 'the host keeps it');
    await closeStudio(page);
    page = await openStudio({ options: { hostExtras: true, settings: { language: 'vi' } } });
    await page.waitForFunction(() => document.getElementById('languageSelect').value === 'vi');
    assert.equal(await text(page, '#beatCard h2'), 'Nhạc nền');
    assert.deepEqual(await page.evaluate(() => window.__fake.hostSent('settings.get').map((m) => m.args)
      .filter((a) => a.name === 'language')), [{ name: 'language' }]);
    await closeStudio(page);

    // without them
    page = await openStudio();
    await page.selectOption('#languageSelect', 'vi');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('conn').dataset.state === 'ok');
    assert.equal(await page.inputValue('#languageSelect'), 'vi');
    assert.equal(await text(page, '#beatCard h2'), 'Nhạc nền');
    await page.evaluate(() => localStorage.removeItem('zantaro.studio.language'));
    await closeStudio(page);
  });

  test('every key the page and its modules use is in both dictionaries', async () => {
    const keys = new Set();
    const html = fs.readFileSync(path.join(WEB_ROOT, 'index.html'), 'utf8');
    for (const m of html.matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g)) keys.add(m[1]);
    const page = await openStudio({ options: { hostExtras: true } });
    const dict = await page.evaluate(async () => {
      const { DICTIONARIES } = await import('./js/i18n.js');
      return { en: Object.keys(DICTIONARIES.en), vi: Object.keys(DICTIONARIES.vi) };
    });
    // the modules' keys: quoted words in the dictionary's own namespaces, commands left out
    const spaces = new Set(dict.en.map((k) => k.split('.')[0]));
    const jsDir = path.join(WEB_ROOT, 'js');
    for (const file of fs.readdirSync(jsDir).filter((f) => f.endsWith('.js') && f !== 'i18n.js')) {
      for (const m of fs.readFileSync(path.join(jsDir, file), 'utf8').matchAll(/(?<![cC]ommand\(|send\(|invoke\()'([a-z]+)\.([A-Za-z0-9_.]+)'/g)) {
        if (spaces.has(m[1])) keys.add(`${m[1]}.${m[2]}`);
      }
    }
    // and the keys the built controls carry
    const built = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((n) => n.getAttributeNames()
      .filter((a) => a === 'data-i18n' || a.startsWith('data-i18n-')).map((a) => n.getAttribute(a))));
    for (const k of built) keys.add(k);
    assert.ok(keys.size > 250, `only ${keys.size} keys found`);
    for (const lang of ['en', 'vi']) {
      const have = new Set(dict[lang]);
      assert.deepEqual([...keys].filter((k) => !have.has(k)), [], `missing in ${lang}`);
    }
    // each of the core's presets and reverb modes has its Vietnamese name
    const named = await page.evaluate(async () => {
      const { PRESETS, REVERB_MODES } = await import('./js/params.js');
      return [...PRESETS.map((p) => `preset.${p.name}`), ...REVERB_MODES.map((r) => `reverb.${r.name}`)];
    });
    assert.deepEqual(named.filter((k) => !dict.vi.includes(k)), []);
    await closeStudio(page);
  });
});

describe('layout', () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }, { width: 1024, height: 768 }]) {
    test(`nothing overlaps or is cut off at ${viewport.width}×${viewport.height}`, async () => {
      const page = await openStudio({ viewport });
      await page.fill('#beatPath', '/music/beat.mp3');
      await page.click('#beatLoad');
      await page.click('#beatPlay');
      await singAlong(page);
      await page.click('#recStart');
      await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
      for (let s = 1; s <= 60; s++) {
        const samples = new Float32Array(1920);
        for (let i = 0; i < 1920; i++) samples[i] = 0.6 * Math.sin((s * 960 + (i >> 1)) / 40) * Math.sin((s * 960 + i) / 9000);
        await page.evaluate(([seq, b]) => window.__zantaroMobilePushPacket('primary', seq, 3, 48000, 2, 960, b),
          [s, toBase64(samples)]);
      }
      await page.waitForTimeout(2500);
      const shot = path.join(OUT, `studio-${viewport.width}x${viewport.height}.png`);
      await page.screenshot({ path: shot });

      const problems = await page.evaluate(() => {
        const out = [];
        const vw = document.documentElement.clientWidth;
        if (document.documentElement.scrollWidth > vw) out.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${vw})`);
        const cards = [...document.querySelectorAll('.card')];
        const rects = cards.map((c) => c.getBoundingClientRect());
        for (let i = 0; i < rects.length; i++) {
          for (let j = i + 1; j < rects.length; j++) {
            const a = rects[i];
            const b = rects[j];
            if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) {
              out.push(`${cards[i].id} overlaps ${cards[j].id}`);
            }
          }
        }
        for (const [ci, card] of cards.entries()) {
          const r = rects[ci];
          if (r.right > vw + 0.5) out.push(`${card.id} leaves the window`);
          for (const e of card.querySelectorAll('button, input, select, output, label, canvas, .v, .note, .k, .warning, .error, h2')) {
            if (e.closest('[hidden]') || e.offsetParent === null) continue;
            const er = e.getBoundingClientRect();
            if (er.width === 0) continue;
            if (er.left < r.left - 0.5 || er.right > r.right + 0.5) out.push(`${card.id}: ${e.id || e.tagName + '.' + e.className} sticks out sideways`);
            // cut-off text inside a fixed-size cell
            if (e.matches('.v, .note, .k, button, label') && !e.classList.contains('ellipsis') && e.scrollWidth > e.clientWidth + 1) {
              out.push(`${card.id}: text of ${e.id || e.tagName + '.' + e.className} is cut (${e.textContent.trim()})`);
            }
          }
        }
        // Columns that need scrolling hide something below the fold.
        for (const col of document.querySelectorAll('.col')) {
          if (getComputedStyle(col).overflowY === 'auto' && col.scrollHeight > col.clientHeight + 1) {
            out.push(`a column needs scrolling (${col.scrollHeight} > ${col.clientHeight}): ${[...col.children].map((c) => c.id).join(',')}`);
          }
        }
        for (const sel of ['#groupPanels']) {
          const p = document.querySelector(sel);
          if (p.scrollHeight > p.clientHeight + 1) out.push(`${sel} needs scrolling (${p.scrollHeight} > ${p.clientHeight})`);
        }
        return out;
      });
      await page.evaluate(() => clearInterval(window.__wobble));
      assert.deepEqual(problems, []);
      await closeStudio(page);
    });
  }
  // Everything opened up: lyrics with long lines, the beat on its own track,
  // both saves offered, a take saved to a long folder, the longest key name.
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    test(`expanded controls stay inside the window at ${viewport.width}×${viewport.height}`, async () => {
      const folder = '/home/singer/Music/Zantaro Studio takes/2026 December sessions';
      const page = await openStudio({ viewport, options: {
        hostExtras: true, savedDir: folder,
        lyrics: { '/music/beat.lrc': '[ar:Someone]\n[00:40.00]Anh đi về đâu khi mùa thu lá vàng rơi đầy trên phố cũ\n' +
          '[00:42.00]Em ở lại nghe tiếng mưa rơi trên mái hiên nhà ngày xưa ấy\n[00:45.00]\nno time here' },
      } });
      await page.fill('#beatPath', '/music/beat.mp3');
      await page.click('#beatLoad');
      await page.waitForFunction(() => document.getElementById('lyricsSource').textContent === 'beat.lrc');
      await page.selectOption('#trackKey', 'C#m');
      await page.click('#beatPlay');
      await singAlong(page, { warning: false });
      await page.waitForFunction(() => document.getElementById('lyricsCurrent').textContent.startsWith('Anh đi'));
      await page.click('#lyricsEarlier');
      await page.check('#recBacking');
      await page.click('#recStart');
      await page.waitForFunction(() => document.getElementById('recState').textContent === 'recording');
      for (let s = 1; s <= 30; s++) {
        await push(page, 'primary', s, 3, s);
        await push(page, 'backing', s, 3, s + 7);
      }
      await page.click('#recStop');
      await page.waitForFunction(() => document.getElementById('recState').textContent === 'stopped');
      await page.click('#recSave');
      await page.waitForFunction(() => document.getElementById('recSaved').textContent.startsWith('Saved '));
      await page.waitForTimeout(1200);
      await page.screenshot({ path: path.join(OUT, `studio-expanded-${viewport.width}x${viewport.height}.png`) });

      const check = () => page.evaluate((single) => {
        const out = [];
        const vw = window.innerWidth;
        const sw = document.scrollingElement.scrollWidth;
        if (sw > vw) out.push(`page scrolls sideways (${sw} > ${vw})`);
        for (const e of document.body.querySelectorAll('*')) {
          // a list's rows scroll inside it
          if (e.closest('[hidden]') || e.closest('.toasts') || e.closest('.list > li')) continue;
          const r = e.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.right > vw + 0.5 || r.left < -0.5) out.push(`${e.id || e.tagName + '.' + e.className} leaves the window (${r.left}–${r.right})`);
          // the desktop layout does not scroll: menus and all sit inside the window
          if (!single && r.bottom > window.innerHeight + 0.5 && !e.closest('.panels')) {
            out.push(`${e.id || e.tagName + '.' + e.className} is below the window (${r.bottom})`);
          }
        }
        if (!single) {
          for (const col of document.querySelectorAll('.col')) {
            if (col.scrollHeight > col.clientHeight + 1) {
              out.push(`a column overflows (${col.scrollHeight} > ${col.clientHeight}): ${[...col.children].map((c) => c.id).join(',')}`);
            }
          }
        }
        return out;
      }, viewport.width < 760);
      const problems = await check();
      // the library drawer open over it, with the songs and the take listed
      await page.click('#libraryToggle');
      await page.click('#libraryAddFolder');
      await page.waitForFunction(() => document.querySelectorAll('#libraryList li.song').length === 4);
      await page.screenshot({ path: path.join(OUT, `studio-library-${viewport.width}x${viewport.height}.png`) });
      const drawer = await check();
      const lists = await page.$$eval('#libraryList, #takesList', (ls) => ls.map((l) => l.clientHeight));
      const saved = await page.$eval('#recSaved', (e) => ({
        text: e.textContent, title: e.title, cut: e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1,
        inCard: e.getBoundingClientRect().bottom <= e.closest('.card').getBoundingClientRect().bottom + 0.5,
      }));
      await page.evaluate(() => clearInterval(window.__wobble));
      assert.deepEqual(problems, []);
      assert.deepEqual(drawer, [], 'with the library open');
      assert.ok(lists.every((h) => h >= 60), `the lists have room (${lists})`);
      assert.ok(saved.text.includes(`${folder}/zantaro-take-`), saved.text);
      assert.equal(saved.title.startsWith(`${folder}/zantaro-take-`), true);
      assert.deepEqual([saved.cut, saved.inCard], [false, true], 'the saved path shows whole');
      await closeStudio(page);
    });
  }
});
