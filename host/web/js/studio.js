// The studio page: beat transport, voice settings, route, live read-outs and
// the publish recorder, all driven through the host's command channel.

import { CoreBridge, HostExtras, replyError } from './bridge.js';
import { encodeWav, bytesToBase64 } from './pcm.js';
import { RoleRecorder } from './recorder.js';
import { noteNumber, noteLabel, scalePitchClasses, NOTE_NAMES } from './music.js';
import { GROUPS, PRESETS, REVERB_MODES } from './params.js';

const cfg = Object.assign({
  timeoutMs: 5000,          // an ordinary command
  loadTimeoutMs: 120000,    // decoding a long track happens inside the command
  pollMs: 80,               // state read-outs at 12.5 Hz
  statusPollMs: 250,        // player position while playing
  idleStatusPollMs: 1000,
  traceSeconds: 8,
  maxRecordSeconds: 15 * 60, // a take lives in memory (23 MB a minute as floats)
}, window.__zantaroStudioConfig || {});

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (v === true) node.setAttribute(k, '');
    else if (v !== false && v !== undefined && v !== null) node.setAttribute(k, String(v));
  }
  for (const c of children) node.append(c);
  return node;
}

const core = new CoreBridge({ timeoutMs: cfg.timeoutMs });
const host = new HostExtras();

const model = { state: null, params: null, player: null, telemetry: null };

// ---- messages ------------------------------------------------------------------

function toast(message, kind = 'error', ms = 10000) {
  const box = $('toasts');
  for (const t of box.children) {
    if (t.dataset.text === message) {
      clearTimeout(Number(t.dataset.timer));
      t.dataset.timer = String(setTimeout(() => t.remove(), ms));
      return;
    }
  }
  const close = el('button', { type: 'button', 'aria-label': 'Dismiss', text: '✕' });
  const t = el('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { text: message }), close);
  t.dataset.text = message;
  close.addEventListener('click', () => t.remove());
  t.dataset.timer = String(setTimeout(() => t.remove(), ms));
  box.append(t);
  while (box.children.length > 4) box.firstElementChild.remove();
}

let connState = 'waiting';
function setConn(state, text) {
  connState = state;
  $('conn').dataset.state = state;
  $('connText').textContent = text;
}

function markAlive() {
  if (connState !== 'ok') setConn('ok', 'Connected');
}

function bridgeFailed(e, { quiet = false } = {}) {
  if (e.kind === 'unavailable') {
    setConn('none', 'No host bridge');
    if (!quiet) toast(e.message);
    return;
  }
  if (e.kind === 'timeout') {
    const fresh = connState !== 'timeout';
    setConn('timeout', 'Core not answering');
    if (!quiet || fresh) toast(e.message);
    return;
  }
  toast(e.message);
}

// Sends one command; resolves with the reply (null when none came). Error
// replies are shown unless `quiet`.
async function send(operation, args = {}, { timeoutMs, quiet = false } = {}) {
  try {
    const reply = await core.invoke(operation, args, { timeoutMs });
    markAlive();
    const err = replyError(reply);
    if (err && !quiet) toast(err);
    return reply;
  } catch (e) {
    bridgeFailed(e, { quiet });
    return null;
  }
}

// Keeps at most one request of a kind on the way and sends only the newest
// value once it returns, so a dragged slider does not flood the host.
// With `merge`, values are objects and a waiting one is merged with the next
// (a toggle followed by a level change sends both).
class Latest {
  constructor(fn, { merge = false } = {}) {
    this.fn = fn;
    this.merge = merge;
    this.busy = false;
    this.has = false;
  }
  push(value) {
    this.value = this.merge && this.has ? Object.assign({}, this.value, value) : value;
    this.has = true;
    if (!this.busy) this.pump();
  }
  get pending() {
    return this.busy || this.has;
  }
  async pump() {
    this.busy = true;
    try {
      while (this.has) {
        const v = this.value;
        this.has = false;
        await this.fn(v);
      }
    } finally {
      this.busy = false;
    }
  }
}

// Controls the user is holding are not overwritten by polled values.
const held = new Set();
function holdWhileTouched(input) {
  input.addEventListener('pointerdown', () => held.add(input));
  const release = () => held.delete(input);
  input.addEventListener('pointerup', release);
  input.addEventListener('pointercancel', release);
  input.addEventListener('blur', release);
  input.addEventListener('change', release);
}

function fmtTime(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

const isNum = (v) => typeof v === 'number' && isFinite(v);
const fmtDb = (v, digits = 1) => (isNum(v) ? `${v.toFixed(digits)} dB` : v === null ? '−∞ dB' : '–');
const pctText = (v) => `${Math.round(v * 100)}%`;

// ---- parameters ------------------------------------------------------------------

// Parameter patches are merged while one is on its way; each reply carries the
// record in force, which the controls then show.
const paramWriter = {
  patch: {},
  inflight: null,
  busy(key) {
    return key in this.patch || (this.inflight !== null && key in this.inflight);
  },
  current(key) {
    if (key in this.patch) return this.patch[key];
    if (this.inflight && key in this.inflight) return this.inflight[key];
    return model.params ? model.params[key] : undefined;
  },
  set(key, value) {
    this.patch[key] = value;
    this.flush();
  },
  async flush() {
    if (this.inflight || Object.keys(this.patch).length === 0) return;
    const sent = this.patch;
    this.patch = {};
    this.inflight = sent;
    const reply = await send('audio.korvex.setParams', { params: sent });
    this.inflight = null;
    if (reply && reply.params) {
      applyParams(reply.params);
      const refused = Object.keys(sent).filter((k) => !sameValue(sent[k], reply.params[k]));
      if (refused.length) toast(`The studio core kept its values for ${refused.join(', ')}`);
    } else if (model.params) {
      applyParams(model.params); // show what is still in force
    }
    this.flush();
  },
};

function sameValue(a, b) {
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  if (typeof a === 'number' && typeof b === 'number') return Math.abs(a - b) <= 1e-4 * Math.max(1, Math.abs(a));
  return a === b;
}

const paramControls = []; // { key, update(params) }
let activeStep = -1;

function toggleControl(c, id) {
  const input = el('input', { type: 'checkbox', id });
  input.addEventListener('change', () => paramWriter.set(c.key, input.checked));
  paramControls.push({ key: c.key, update: (p) => { if (typeof p[c.key] === 'boolean') input.checked = p[c.key]; } });
  return el('label', { class: 'switch' }, input, el('span'), c.label);
}

function rangeControl(c, id, read, write) {
  const input = el('input', { type: 'range', id, min: c.min, max: c.max, step: c.step });
  const out = el('output', { for: id });
  const show = (v) => { out.textContent = c.fmt ? c.fmt(v) : String(v); };
  input.addEventListener('input', () => {
    const v = c.int ? Math.round(Number(input.value)) : Number(input.value);
    show(v);
    write(v);
  });
  holdWhileTouched(input);
  paramControls.push({
    key: c.key,
    update: (p) => {
      const v = read(p);
      if (!isNum(v) || held.has(input)) return;
      input.value = String(v);
      show(v);
    },
  });
  return el('div', { class: 'field' }, el('label', { for: id, text: c.label }), input, out);
}

function selectControl(c, id) {
  const select = el('select', { id, class: 'grow' });
  for (const o of c.options) {
    const opt = el('option', { value: String(o.value), text: o.label });
    if (o.hint) opt.title = o.hint;
    select.append(opt);
  }
  // The chosen option's explanation, on its own line under the control.
  const hint = c.options.some((o) => o.hint) ? el('p', { class: 'hint ellipsis', id: `${id}-hint` }) : null;
  const showHint = () => {
    if (!hint) return;
    const o = c.options.find((x) => String(x.value) === select.value);
    hint.textContent = o && o.hint ? o.hint : '';
    hint.title = hint.textContent;
    select.title = hint.textContent;
  };
  holdWhileTouched(select);
  select.addEventListener('change', () => {
    showHint();
    let v = select.value;
    if (c.int) v = Math.round(Number(v));
    else if (c.bool) v = v === 'true';
    paramWriter.set(c.key, v);
  });
  paramControls.push({
    key: c.key,
    update: (p) => {
      const v = p[c.key];
      if (v === undefined || v === null || held.has(select)) return;
      const text = String(v);
      if (![...select.options].some((o) => o.value === text)) {
        select.prepend(el('option', { value: text, text }));
      }
      select.value = text;
      showHint();
    },
  });
  showHint();
  const field = el('div', { class: 'field' }, el('label', { for: id, text: c.label }), select);
  return hint ? [field, hint] : [field];
}

function stepsControl(c, id) {
  const grid = el('div', { class: 'steps', id, role: 'group', 'aria-label': c.label });
  const cells = [];
  for (let i = 0; i < c.length; i++) {
    const b = el('button', { type: 'button', class: 'step', id: `${id}-${i}`, 'aria-label': `Step ${i + 1}`, 'aria-pressed': 'false' });
    b.addEventListener('click', () => {
      const steps = (paramWriter.current(c.key) || new Array(c.length).fill(1)).slice();
      steps[i] = steps[i] ? 0 : 1;
      paramWriter.set(c.key, steps);
      paint(steps);
    });
    cells.push(b);
    grid.append(b);
  }
  function paint(steps) {
    cells.forEach((b, i) => {
      const on = !!steps[i];
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
      b.classList.toggle('now', i === activeStep);
    });
  }
  paramControls.push({ key: c.key, update: (p) => { if (Array.isArray(p[c.key])) paint(p[c.key]); }, paint, cells });
  return el('div', { class: 'field wide' }, el('label', { text: c.label }), grid);
}

function buildGroups() {
  const tabs = $('groupTabs');
  const panels = $('groupPanels');
  GROUPS.forEach((g, gi) => {
    const tab = el('button', { type: 'button', role: 'tab', id: `tab-${g.id}`, 'aria-controls': `panel-${g.id}`,
      'aria-selected': String(gi === 0), text: g.title });
    const panel = el('div', { class: 'panel', role: 'tabpanel', id: `panel-${g.id}`, 'aria-labelledby': `tab-${g.id}` });
    panel.hidden = gi !== 0;
    tab.addEventListener('click', () => {
      for (const t of tabs.children) t.setAttribute('aria-selected', String(t === tab));
      for (const p of panels.children) p.hidden = p !== panel;
    });
    let row = null; // { name, box } of the line being shared
    let after = []; // what goes under the shared line (a select's explanation)
    const place = (c, nodes) => {
      const [main, ...rest] = Array.isArray(nodes) ? nodes : [nodes];
      if (c.row && row && row.name === c.row) {
        row.box.append(main);
      } else {
        panel.append(...after);
        after = [];
        row = c.row ? { name: c.row, box: el('div', { class: 'pair' }, main) } : null;
        panel.append(row ? row.box : main);
      }
      if (row) after.push(...rest);
      else panel.append(...rest);
    };
    for (const c of g.controls) {
      const id = c.kind === 'element' ? `p-${c.key}-${c.index}` : `p-${c.key}`;
      if (c.kind === 'toggle') place(c, toggleControl(c, id));
      else if (c.kind === 'range') {
        place(c, rangeControl(c, id, (p) => p[c.key], (v) => paramWriter.set(c.key, v)));
      } else if (c.kind === 'element') {
        place(c, rangeControl(c, id, (p) => (Array.isArray(p[c.key]) ? p[c.key][c.index] : undefined), (v) => {
          const arr = (paramWriter.current(c.key) || new Array(c.length).fill(0)).slice();
          arr[c.index] = v;
          paramWriter.set(c.key, arr);
        }));
      } else if (c.kind === 'select') place(c, selectControl(c, id));
      else if (c.kind === 'steps') place(c, stepsControl(c, id));
    }
    panel.append(...after);
    tabs.append(tab);
    panels.append(panel);
  });
}

function applyParams(p) {
  model.params = p;
  for (const c of paramControls) {
    if (!(c.key in p) || paramWriter.busy(c.key)) continue;
    c.update(p);
  }
  if (isNum(p.beat_semitone_shift) && !pitchSender.pending && !held.has($('beatKey'))) {
    showKeyShift(p.beat_semitone_shift);
  }
  if (Array.isArray(p.beat_gate_steps)) paintLiveSteps(p.beat_gate_steps);
  if (isNum(p.root_key)) traceScale = scalePitchClasses(p.root_key, !!p.scale_is_minor);
}

// ---- beat ------------------------------------------------------------------------

let beatLoading = false;

function showBeatError(text) {
  const box = $('beatError');
  box.textContent = text || '';
  box.hidden = !text;
}

function applyStatus(st) {
  if (!st || typeof st.state !== 'string') return;
  model.player = st;
  const badge = $('beatState');
  badge.textContent = st.state;
  badge.dataset.state = st.state;
  const src = $('beatSource');
  src.textContent = st.source || 'No track loaded';
  src.title = st.source || '';
  const seek = $('beatSeek');
  const dur = isNum(st.durationMs) ? st.durationMs : 0;
  seek.max = String(dur);
  if (!held.has(seek) && !seekSender.pending) {
    seek.value = String(st.positionMs || 0);
    $('beatPos').textContent = fmtTime(st.positionMs || 0);
  }
  $('beatDur').textContent = fmtTime(dur);
  if (isNum(st.gain) && !gainSender.pending && !held.has($('beatGain'))) showGain(st.gain);
}

function showGain(g) {
  $('beatGain').value = String(g);
  $('beatGainOut').textContent = pctText(g);
}

function showKeyShift(st) {
  $('beatKey').value = String(st);
  $('beatKeyOut').textContent = `${st > 0 ? '+' : ''}${st} st`;
}

async function loadBeat() {
  const path = $('beatPath').value.trim();
  if (!path) {
    showBeatError('Type the path of a backing-track file first.');
    return;
  }
  showBeatError('');
  beatLoading = true;
  $('beatLoad').disabled = true;
  $('beatLoad').textContent = 'Loading…';
  const badge = $('beatState');
  badge.textContent = 'loading';
  badge.dataset.state = 'loading';
  try {
    const reply = await core.invoke('player.load', { source: path }, { timeoutMs: cfg.loadTimeoutMs });
    markAlive();
    const err = replyError(reply);
    if (err) {
      showBeatError(err); // the core's own words
      if (model.player) applyStatus(model.player);
      refreshStatus();
    } else {
      applyStatus(reply);
    }
  } catch (e) {
    showBeatError(e.message);
    bridgeFailed(e, { quiet: true });
    if (model.player) applyStatus(model.player);
  } finally {
    beatLoading = false;
    $('beatLoad').disabled = false;
    $('beatLoad').textContent = 'Load';
  }
}

async function playerCommand(operation, args) {
  const reply = await send(operation, args);
  if (reply && !replyError(reply)) applyStatus(reply);
  return reply;
}

const gainSender = new Latest((gain) => playerCommand('player.setGain', { gain }));
const seekSender = new Latest((positionMs) => playerCommand('player.seek', { positionMs }));
const pitchSender = new Latest(async (semitones) => {
  const reply = await playerCommand('player.setPitch', { semitones });
  if (reply) pollState(); // the shift lives in the parameter record
});

function setKeyShift(st) {
  const v = Math.max(-12, Math.min(12, Math.round(st)));
  showKeyShift(v);
  pitchSender.push(v);
}

async function chooseBeatFile() {
  try {
    const reply = await host.chooseFile('beat');
    if (reply.ok && typeof reply.path === 'string' && reply.path) {
      $('beatPath').value = reply.path;
      loadBeat();
    } else if (!reply.cancelled && reply.ok === false) {
      toast(replyError(reply) || 'The file chooser failed');
    }
  } catch (e) {
    toast(e.message);
  }
}

function pathFromUri(uri) {
  try {
    const u = new URL(uri.trim());
    if (u.protocol !== 'file:') return null;
    return decodeURIComponent(u.pathname);
  } catch (e) {
    return null;
  }
}

function wireBeat() {
  $('beatLoad').addEventListener('click', loadBeat);
  $('beatPath').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') loadBeat(); });
  $('beatPlay').addEventListener('click', () => playerCommand('player.play'));
  $('beatPause').addEventListener('click', () => playerCommand('player.pause'));
  $('beatStop').addEventListener('click', () => playerCommand('player.stop'));

  const seek = $('beatSeek');
  holdWhileTouched(seek);
  seek.addEventListener('input', () => { $('beatPos').textContent = fmtTime(Number(seek.value)); });
  seek.addEventListener('change', () => seekSender.push(Math.max(0, Math.round(Number(seek.value)))));

  const gain = $('beatGain');
  holdWhileTouched(gain);
  gain.addEventListener('input', () => {
    const g = Number(gain.value);
    $('beatGainOut').textContent = pctText(g);
    gainSender.push(g);
  });

  const key = $('beatKey');
  holdWhileTouched(key);
  key.addEventListener('input', () => setKeyShift(Number(key.value)));
  $('beatKeyDown').addEventListener('click', () => setKeyShift(Number(key.value) - 1));
  $('beatKeyUp').addEventListener('click', () => setKeyShift(Number(key.value) + 1));

  if (host.available()) {
    $('beatBrowse').hidden = false;
    $('beatBrowse').addEventListener('click', chooseBeatFile);
  }

  // A drop carries a file's location only where the view reveals it (a
  // file:// entry in the URI list); otherwise the path has to be typed.
  const card = $('beatCard');
  card.addEventListener('dragover', (ev) => { ev.preventDefault(); card.classList.add('drop'); });
  card.addEventListener('dragleave', () => card.classList.remove('drop'));
  card.addEventListener('drop', (ev) => {
    ev.preventDefault();
    card.classList.remove('drop');
    const dt = ev.dataTransfer;
    const list = `${dt.getData('text/uri-list') || ''}\n${dt.getData('text/plain') || ''}`;
    for (const line of list.split(/\r?\n/)) {
      if (!line || line.startsWith('#')) continue;
      const path = pathFromUri(line) || (line.startsWith('/') ? line.trim() : null);
      if (path) {
        $('beatPath').value = path;
        loadBeat();
        return;
      }
    }
    if (dt.files && dt.files.length) {
      showBeatError(`This view does not reveal where “${dt.files[0].name}” is stored: type its path` +
        (host.available() ? ' or use Browse….' : '.'));
    }
  });
}

// ---- voice -----------------------------------------------------------------------

function fillNamed(select, list) {
  for (const item of list) select.append(el('option', { value: item.name, text: item.label }));
}

function showNamed(select, name) {
  if (typeof name !== 'string' || held.has(select) || select.dataset.busy) return;
  if (![...select.options].some((o) => o.value === name)) select.prepend(el('option', { value: name, text: name }));
  select.value = name;
}

const monitorSender = new Latest(async (args) => {
  const reply = await send('audio.setMonitor', args);
  if (reply && reply.ok) showMonitor(reply.monitorEnabled, reply.monitorGain);
}, { merge: true });
let inputMuteBusy = false;
let publishMuteBusy = false;

function showMonitor(enabled, gain) {
  if (typeof enabled === 'boolean') $('monitorOn').checked = enabled;
  if (isNum(gain) && !held.has($('monitorGain'))) {
    $('monitorGain').value = String(gain);
    $('monitorGainOut').textContent = pctText(gain);
  }
}

function wireVoice() {
  const preset = $('presetSelect');
  fillNamed(preset, PRESETS);
  holdWhileTouched(preset);
  preset.addEventListener('change', async () => {
    preset.dataset.busy = '1';
    const reply = await send('audio.korvex.applyPreset', { preset: preset.value });
    delete preset.dataset.busy;
    if (reply && reply.ok) {
      if (reply.params) applyParams(reply.params);
      showNamed(preset, reply.preset);
      $('hdrPreset').textContent = reply.preset;
    }
  });
  const reverb = $('reverbSelect');
  fillNamed(reverb, REVERB_MODES);
  holdWhileTouched(reverb);
  reverb.addEventListener('change', async () => {
    reverb.dataset.busy = '1';
    const reply = await send('audio.korvex.applyReverbMode', { mode: reverb.value });
    delete reverb.dataset.busy;
    if (reply && reply.ok) {
      if (reply.params) applyParams(reply.params);
      showNamed(reverb, reply.reverb_mode);
    }
  });

  $('monitorOn').addEventListener('change', () => monitorSender.push({ enabled: $('monitorOn').checked }));
  const mg = $('monitorGain');
  holdWhileTouched(mg);
  mg.addEventListener('input', () => {
    $('monitorGainOut').textContent = pctText(Number(mg.value));
    monitorSender.push({ gain: Number(mg.value) });
  });
  $('micMute').addEventListener('change', async () => {
    inputMuteBusy = true;
    const reply = await send('audio.setInputMuted', { muted: $('micMute').checked });
    inputMuteBusy = false;
    if (reply && typeof reply.inputMuted === 'boolean') $('micMute').checked = reply.inputMuted;
  });
  $('pubMute').addEventListener('change', async () => {
    publishMuteBusy = true;
    const reply = await send('audio.setMuted', { muted: $('pubMute').checked });
    publishMuteBusy = false;
    if (reply && typeof reply.muted === 'boolean') $('pubMute').checked = reply.muted;
  });
}

// ---- route -----------------------------------------------------------------------

const OUTPUT_NAMES = {
  wired_headset: 'Wired headset', usb_dac: 'USB audio interface',
  bluetooth_a2dp: 'Bluetooth headphones', speaker: 'Built-in speaker',
};
const INPUT_NAMES = {
  headset_mic48k: 'Headset mic', usb_mic48k: 'USB mic', builtin_bottom_mic48k: 'Built-in mic',
};

function applyRouting(r) {
  const out = OUTPUT_NAMES[r.output_route] || r.output_route || '–';
  $('routeOutput').textContent = out;
  let input = INPUT_NAMES[r.input_route] || r.input_route || '–';
  if (r.bluetooth_a2dp_mic_fallback) input += ' (Bluetooth fallback)';
  $('routeInput').textContent = input;
  const profile = isNum(r.hardware_input_profile) ? `, microphone profile ${r.hardware_input_profile}` : '';
  $('routeChip').title = `Output: ${out}; input: ${input}${profile}`;
  const w = $('routeWarning');
  const text = typeof r.warning_message === 'string' ? r.warning_message : '';
  if (w.textContent !== text) w.textContent = text;
  w.hidden = !text;
}

// ---- state and live read-outs ------------------------------------------------------

function applyState(s) {
  model.state = s;
  if (!monitorSender.pending) showMonitor(s.monitor_enabled, s.monitor_gain);
  if (!inputMuteBusy && typeof s.input_muted === 'boolean') $('micMute').checked = s.input_muted;
  if (!publishMuteBusy && typeof s.publish_muted === 'boolean') $('pubMute').checked = s.publish_muted;
  if (typeof s.preset === 'string') {
    showNamed($('presetSelect'), s.preset);
    $('hdrPreset').textContent = s.preset;
    $('hdrPreset').title = s.preset;
  }
  if (typeof s.reverb_mode === 'string') showNamed($('reverbSelect'), s.reverb_mode);
  if (typeof s.voice_profile === 'string') $('voiceCard').querySelector('h2').textContent = `Voice · ${s.voice_profile}`;
  if (s.params && typeof s.params === 'object') applyParams(s.params);
  if (s.routing && typeof s.routing === 'object') applyRouting(s.routing);
  if (s.telemetry && typeof s.telemetry === 'object') applyTelemetry(s.telemetry);
}

function setMeter(id, db) {
  const m = $(id);
  const frac = isNum(db) ? Math.max(0, Math.min(1, (db + 60) / 60)) : 0;
  const bar = m.querySelector('.bar');
  bar.style.setProperty('--meter-width', `${bar.clientWidth}px`);
  m.querySelector('i').style.width = `${(frac * 100).toFixed(1)}%`;
  m.querySelector('.v').textContent = fmtDb(db);
}

const trace = []; // { t, det, cor } in note numbers
let traceScale = null;
let traceDirty = false;

function applyTelemetry(t) {
  model.telemetry = t;
  setMeter('meterVoice', t.vocal_rms_db);
  setMeter('meterBeat', t.beat_rms_db);
  setMeter('meterMaster', t.master_peak_db);
  const ref = model.params && model.params.pitch_432hz_mode ? 432 : 440;
  const det = isNum(t.detected_vocal_hz) ? t.detected_vocal_hz : 0;
  const cor = isNum(t.corrected_vocal_hz) ? t.corrected_vocal_hz : 0;
  $('pitchDetNote').textContent = noteLabel(det, ref);
  $('pitchDetHz').textContent = det > 0 ? `${det.toFixed(1)} Hz` : '– Hz';
  $('pitchCorNote').textContent = noteLabel(cor, ref);
  $('pitchCorHz').textContent = cor > 0 ? `${cor.toFixed(1)} Hz` : '– Hz';
  const now = performance.now();
  trace.push({ t: now, det: noteNumber(det, ref), cor: noteNumber(cor, ref) });
  while (trace.length && now - trace[0].t > cfg.traceSeconds * 1000 + 500) trace.shift();
  traceDirty = true;

  const key = typeof t.detected_key_name === 'string' ? t.detected_key_name : '–';
  const bpm = isNum(t.detected_bpm) ? `${t.detected_bpm.toFixed(1)} BPM` : '–';
  $('roKey').textContent = key;
  $('roBpm').textContent = bpm;
  const gate = $('roGate');
  gate.dataset.on = String(!!t.gate_open);
  gate.textContent = t.gate_open ? 'open' : 'closed';
  $('roDeess').textContent = fmtDb(t.deesser_reduction_db);
  $('roComp').textContent = fmtDb(t.comp_reduction_db);
  $('roReverb').textContent = isNum(t.reverb_active_gain) ? t.reverb_active_gain.toFixed(2) : '–';
  $('roCrackle').textContent = isNum(t.crackle_index_pct) ? `${t.crackle_index_pct.toFixed(1)} %` : '–';
  $('roWarmth').textContent = isNum(t.warmth_blend_pct) ? `${t.warmth_blend_pct.toFixed(1)} %` : '–';
  $('roPurity').textContent = fmtDb(t.signal_purity_db);
  $('roLatency').textContent = isNum(t.latency_ms) ? `${t.latency_ms.toFixed(2)} ms` : '–';
  const step = isNum(t.active_beatgate_step) ? t.active_beatgate_step : -1;
  $('roStep').textContent = step >= 0 ? String(step + 1) : '–';
  if (step !== activeStep) {
    activeStep = step;
    if (model.params && Array.isArray(model.params.beat_gate_steps)) paintLiveSteps(model.params.beat_gate_steps);
    const editor = paramControls.find((c) => c.key === 'beat_gate_steps');
    if (editor) editor.cells.forEach((b, i) => b.classList.toggle('now', i === activeStep));
  }
}

function paintLiveSteps(steps) {
  const box = $('liveSteps');
  if (box.children.length !== steps.length) {
    box.replaceChildren(...steps.map(() => el('div', { class: 'step' })));
  }
  [...box.children].forEach((c, i) => {
    c.classList.toggle('on', !!steps[i]);
    c.classList.toggle('now', i === activeStep);
  });
}

let polling = false;
async function pollState() {
  if (polling) return;
  polling = true;
  try {
    const reply = await core.invoke('audio.getState', {});
    markAlive();
    if (reply.ok !== false) applyState(reply);
    else toast(replyError(reply));
  } catch (e) {
    bridgeFailed(e, { quiet: true });
  } finally {
    polling = false;
  }
}

let statusPolling = false;
async function refreshStatus() {
  if (statusPolling) return;
  statusPolling = true;
  try {
    const reply = await core.invoke('player.status', {});
    markAlive();
    if (!beatLoading) applyStatus(reply);
  } catch (e) {
    bridgeFailed(e, { quiet: true });
  } finally {
    statusPolling = false;
  }
}

function startPolling() {
  // The core answers one command at a time; a decode in progress holds the
  // queue, so the read-outs pause instead of timing out behind it.
  const canPoll = () => !document.hidden && !beatLoading && core.available();
  setInterval(() => { if (canPoll()) pollState(); }, cfg.pollMs);
  let lastStatus = 0;
  setInterval(() => {
    const every = model.player && model.player.state === 'playing' ? cfg.statusPollMs : cfg.idleStatusPollMs;
    const now = performance.now();
    if (canPoll() && now - lastStatus >= every) {
      lastStatus = now;
      refreshStatus();
    }
  }, Math.min(cfg.statusPollMs, 100));
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && canPoll()) {
      pollState();
      refreshStatus();
    }
  });
}

// ---- recording -------------------------------------------------------------------

const recorders = { primary: new RoleRecorder('primary'), backing: new RoleRecorder('backing') };
let recording = false;
let stopping = false;
let statsDirty = true;
const lastSaved = { primary: null, backing: null };

// Waveform columns (min, max) of the primary feed: 4 per 20 ms packet.
const WAVE_COLS_PER_PACKET = 4;
const WAVE_MAX_COLS = 1600;
let waveMin = new Float32Array(WAVE_MAX_COLS);
let waveMax = new Float32Array(WAVE_MAX_COLS);
let waveCount = 0;
let waveHead = 0;
let waveDirty = true;

function pushWave(samples, channels) {
  const frames = Math.floor(samples.length / channels);
  const per = Math.max(1, Math.floor(frames / WAVE_COLS_PER_PACKET));
  for (let start = 0; start + per <= frames; start += per) {
    let lo = 0;
    let hi = 0;
    for (let i = start * channels; i < (start + per) * channels; i++) {
      const x = samples[i];
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    waveMin[waveHead] = lo;
    waveMax[waveHead] = hi;
    waveHead = (waveHead + 1) % WAVE_MAX_COLS;
    if (waveCount < WAVE_MAX_COLS) waveCount++;
  }
  waveDirty = true;
}

core.onPacket((packet) => {
  const r = recorders[packet.role];
  if (!r) return;
  const samples = r.accept(packet);
  if (!samples) return;
  if (packet.role === 'primary') pushWave(samples, r.channels);
  statsDirty = true;
  if (r.seconds >= cfg.maxRecordSeconds && recording && !stopping) {
    toast(`Recording stopped at the ${Math.round(cfg.maxRecordSeconds / 60)}-minute limit of a take`, 'info');
    stopRecording();
  }
});

function recordingRoles() {
  return $('recBacking').checked ? ['backing', 'primary'] : ['primary'];
}

async function startRecording() {
  const roles = recordingRoles();
  recording = true;
  for (const role of Object.keys(recorders)) {
    const r = recorders[role];
    r.reset();
    r.generation = null;
    r.state = roles.includes(role) ? 'opening' : 'closed';
  }
  waveCount = 0;
  waveHead = 0;
  waveDirty = true;
  statsDirty = true;
  $('recSaved').textContent = '';
  updateRecordButtons();
  // With the beat on a track of its own the primary feed carries the voice
  // alone, so a backing endpoint left open earlier is closed first.
  if (!roles.includes('backing')) await send('publishOutput.close', { role: 'backing' }, { quiet: true });
  for (const role of roles) {
    const r = recorders[role];
    if (r.state !== 'opening') break; // stopped while the opens were on their way
    const args = role === 'primary' ? { role, sourceMode: $('recSource').value } : { role };
    const reply = await send('publishOutput.open', args);
    if (!reply || replyError(reply) || reply.ok !== true) {
      r.state = 'closed';
      await stopRecording();
      return;
    }
    r.generation = isNum(reply.generation) ? reply.generation : null;
    if (r.state === 'opening') r.state = 'recording';
  }
  statsDirty = true;
}

async function stopRecording() {
  if (stopping) return;
  stopping = true;
  const open = Object.values(recorders).filter((r) => r.state !== 'closed');
  for (const r of open) r.state = 'closing';
  updateRecordButtons();
  for (const r of open) {
    const args = { role: r.role };
    if (r.generation !== null) args.generation = r.generation;
    await send('publishOutput.close', args);
    r.state = 'closed';
  }
  recording = false;
  stopping = false;
  statsDirty = true;
  updateRecordButtons();
}

function updateRecordButtons() {
  const p = recorders.primary;
  const b = recorders.backing;
  $('recStart').disabled = recording;
  $('recStart').classList.toggle('on', recording);
  $('recStop').disabled = !recording;
  $('recSave').disabled = p.packets === 0;
  $('recSaveBacking').hidden = b.packets === 0;
  $('recSaveBacking').disabled = b.packets === 0;
  $('recBackingStats').hidden = b.packets === 0 && b.state === 'closed';
  $('recSource').disabled = recording;
  $('recBacking').disabled = recording;
}

function stamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

function takeWav(role, format) {
  const r = recorders[role];
  return encodeWav(r.chunks, { sampleRate: r.sampleRate, channels: r.channels, format });
}

async function saveTake(role) {
  const r = recorders[role];
  if (r.packets === 0) return;
  const bytes = takeWav(role, $('recFormat').value);
  const name = `zantaro-${role === 'backing' ? 'beat' : 'take'}-${stamp()}.wav`;
  const size = `${(bytes.length / 1048576).toFixed(1)} MB, ${r.seconds.toFixed(1)} s`;
  const line = $('recSaved');
  if (host.available()) {
    line.textContent = `Saving ${name}…`;
    try {
      const reply = await host.saveFile(name, 'audio/wav', bytesToBase64(bytes));
      if (reply.ok && typeof reply.path === 'string') {
        lastSaved[role] = { name, path: reply.path, bytes: bytes.length, packets: r.packets };
        line.textContent = `Saved ${reply.path} (${size})`;
        line.title = reply.path;
      } else if (reply.cancelled) {
        line.textContent = 'Not saved';
      } else {
        line.textContent = '';
        toast(replyError(reply) || 'The host could not save the file');
      }
    } catch (e) {
      line.textContent = '';
      toast(e.message);
    }
    return;
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  lastSaved[role] = { name, path: null, bytes: bytes.length, packets: r.packets };
  line.textContent = `Downloaded ${name} (${size})`;
  line.title = name;
}

function renderRecordStats() {
  const p = recorders.primary;
  const b = recorders.backing;
  const state = $('recState');
  const label = { opening: 'opening…', recording: 'recording', closing: 'stopping…', closed: p.packets ? 'stopped' : 'idle' };
  state.textContent = label[p.state];
  state.dataset.state = p.state === 'closed' ? (p.packets ? 'stopped' : 'idle') : p.state;
  const secs = p.seconds;
  $('recLength').textContent = `${Math.floor(secs / 60)}:${(secs % 60).toFixed(1).padStart(4, '0')}`;
  $('recPackets').textContent = String(p.packets);
  $('recGaps').textContent = String(p.gaps);
  $('recBackingPackets').textContent = `${b.packets} / ${b.gaps}`;
  $('recRevision').textContent = p.revision === null ? '–' : String(p.revision);
  updateRecordButtons();
}

function wireRecord() {
  $('recStart').addEventListener('click', startRecording);
  $('recStop').addEventListener('click', stopRecording);
  $('recSave').addEventListener('click', () => saveTake('primary'));
  $('recSaveBacking').addEventListener('click', () => saveTake('backing'));
}

// ---- canvases ----------------------------------------------------------------------

function fit(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, w: canvas.clientWidth, h: canvas.clientHeight };
}

function drawWave() {
  const { ctx, w, h } = fit($('recWave'));
  ctx.clearRect(0, 0, w, h);
  const mid = h / 2;
  ctx.strokeStyle = '#2a3142';
  ctx.beginPath();
  ctx.moveTo(0, mid + 0.5);
  ctx.lineTo(w, mid + 0.5);
  ctx.stroke();
  const cols = Math.min(waveCount, Math.floor(w));
  ctx.fillStyle = recording ? '#ef5d6b' : '#35c6b4';
  for (let i = 0; i < cols; i++) {
    const idx = (waveHead - cols + i + WAVE_MAX_COLS) % WAVE_MAX_COLS;
    const lo = Math.max(-1, waveMin[idx]);
    const hi = Math.min(1, waveMax[idx]);
    const y0 = mid - hi * (mid - 2);
    const y1 = mid - lo * (mid - 2);
    ctx.fillRect(w - cols + i, y0, 1, Math.max(1, y1 - y0));
  }
}

let traceLo = 55;
let traceHi = 79;

function drawTrace() {
  const { ctx, w, h } = fit($('pitchTrace'));
  ctx.clearRect(0, 0, w, h);
  const now = performance.now();
  const span = cfg.traceSeconds * 1000;
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of trace) {
    for (const n of [s.det, s.cor]) {
      if (n !== null) {
        lo = Math.min(lo, n);
        hi = Math.max(hi, n);
      }
    }
  }
  if (lo === Infinity) {
    lo = traceLo;
    hi = traceHi;
  }
  const centre = (lo + hi) / 2;
  const half = Math.max(7, (hi - lo) / 2 + 2);
  // ease the scale so the trace does not jump with every new note
  traceLo += (centre - half - traceLo) * 0.25;
  traceHi += (centre + half - traceHi) * 0.25;
  const y = (n) => h - ((n - traceLo) / (traceHi - traceLo)) * h;
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  for (let n = Math.ceil(traceLo); n <= Math.floor(traceHi); n++) {
    const pc = ((n % 12) + 12) % 12;
    const inKey = traceScale ? traceScale.has(pc) : true;
    ctx.fillStyle = inKey ? 'rgba(143,124,247,0.10)' : 'rgba(255,255,255,0.02)';
    const yy = y(n);
    const band = h / (traceHi - traceLo);
    ctx.fillRect(0, yy - band / 2, w, band);
    // name the Cs, and the notes of the key where there is room
    if ((pc === 0 || (band >= 13 && inKey)) && yy > 7 && yy < h - 7) {
      ctx.fillStyle = pc === 0 ? '#8b93a7' : '#5a6278';
      ctx.fillText(`${NOTE_NAMES[pc]}${Math.floor(n / 12) - 1}`, 4, yy);
    }
  }
  const line = (field, colour, width) => {
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    ctx.beginPath();
    let pen = false;
    for (const s of trace) {
      const n = s[field];
      const x = w - ((now - s.t) / span) * w;
      if (n === null || x < 0) {
        pen = false;
        continue;
      }
      if (pen) ctx.lineTo(x, y(n));
      else ctx.moveTo(x, y(n));
      pen = true;
    }
    ctx.stroke();
  };
  line('cor', '#35c6b4', 3);
  line('det', '#f5c26b', 1.5);
  ctx.lineWidth = 1;
}

function frame() {
  if (statsDirty) {
    statsDirty = false;
    renderRecordStats();
  }
  if (waveDirty) {
    waveDirty = false;
    drawWave();
  }
  if (traceDirty || trace.length) {
    traceDirty = false;
    drawTrace();
  }
  requestAnimationFrame(frame);
}

// ---- start -------------------------------------------------------------------------

function start() {
  buildGroups();
  wireBeat();
  wireVoice();
  wireRecord();
  const q = new URLSearchParams(location.search);
  const beat = q.get('beat');
  if (beat) $('beatPath').value = beat;
  if (!core.available()) {
    setConn('none', 'No host bridge');
    toast('No native bridge: open this page inside Zantaro Studio. The controls stay inactive.', 'info', 15000);
  } else {
    pollState();
    refreshStatus();
    if (beat && q.get('autoload') === '1') loadBeat();
  }
  startPolling();
  new ResizeObserver(() => { waveDirty = true; traceDirty = true; }).observe(document.body);
  requestAnimationFrame(frame);
}

// A read-only view for end-to-end tests driving the page from the host.
window.zantaroStudio = {
  snapshot() {
    const rec = (r) => ({ state: r.state, packets: r.packets, gaps: r.gaps, frames: r.frames,
      revision: r.revision, generation: r.generation, lastSequence: r.lastSequence });
    return JSON.parse(JSON.stringify({
      connection: connState, player: model.player, state: model.state,
      recorders: { primary: rec(recorders.primary), backing: rec(recorders.backing) },
      saved: lastSaved, lateReplies: core.channel.lateReplies,
    }));
  },
  wavBase64(role = 'primary', format = 'pcm16') {
    return bytesToBase64(takeWav(role, format));
  },
};

start();
