// The studio page: beat transport, voice settings, route, live read-outs and
// the publish recorder, all driven through the host's command channel.
// This module starts the page, polls the core's state and shows the route and
// the live read-outs; the cards live in their own modules around the shared
// state object of state.js.

import { replyError } from './bridge.js';
import { bytesToBase64 } from './pcm.js';
import { noteLabel } from './music.js';
import {
  ui, cfg, core, $, el, toast, setConn, markAlive, bridgeFailed, listen, emit, isNum, fmtDb, onFrame, requestFrame, setText, setAttr, setHidden,
} from './state.js';
import { buildGroups, wireVoice, applyVoiceState, markEditorStep } from './controls.js';
import { wireBeat, loadBeat, refreshStatus } from './transport.js';
import { recorders, lastSaved, takeWav, wireRecord, renderRecordStatsIfDirty } from './recording.js';
import { pushPitch, redrawAll, drawCanvases } from './canvases.js';
import { wireTracker, applyTracker } from './tracker.js';
import { wireLyrics, lyricsSnapshot } from './lyrics.js';
import { wireLibrary } from './library.js';
import { wireSettings } from './settings.js';
import { wireLanguage } from './language.js';
import { t as tr, onLanguage } from './i18n.js';

// ---- route -----------------------------------------------------------------------

// The routes the core names, by their dictionary keys.
const OUTPUT_NAMES = {
  wired_headset: 'route.wiredHeadset', usb_dac: 'route.usbDac',
  bluetooth_a2dp: 'route.bluetooth', speaker: 'route.speaker',
};
const INPUT_NAMES = {
  headset_mic48k: 'route.headsetMic', usb_mic48k: 'route.usbMic', builtin_bottom_mic48k: 'route.builtinMic',
};

function applyRouting(r) {
  const out = OUTPUT_NAMES[r.output_route] ? tr(OUTPUT_NAMES[r.output_route]) : r.output_route || '–';
  setText($('routeOutput'), out);
  let input = INPUT_NAMES[r.input_route] ? tr(INPUT_NAMES[r.input_route]) : r.input_route || '–';
  if (r.bluetooth_a2dp_mic_fallback) input += tr('route.fallback');
  setText($('routeInput'), input);
  const title = tr('route.title', { output: out, input });
  const profile = isNum(r.hardware_input_profile) ? tr('route.profile', { profile: r.hardware_input_profile }) : '';
  setAttr($('routeChip'), 'title', title + profile);
  const w = $('routeWarning');
  const text = typeof r.warning_message === 'string' ? r.warning_message : '';
  if (w.textContent !== text) w.textContent = text;
  setHidden(w, !text);
}

// ---- state and live read-outs ------------------------------------------------------

function applyState(s) {
  ui.model.state = s;
  emit('state', s);
  applyVoiceState(s);
  if (s.routing && typeof s.routing === 'object') applyRouting(s.routing);
  if (s.telemetry && typeof s.telemetry === 'object') applyTelemetry(s.telemetry);
  if (s.tracker && typeof s.tracker === 'object') applyTracker(s.tracker);
}

function setMeter(id, db) {
  const m = $(id);
  const frac = isNum(db) ? Math.max(0, Math.min(1, (db + 60) / 60)) : 0;
  const bar = m.querySelector('.bar');
  const barWidth = `${bar.clientWidth}px`;
  if (bar.style.getPropertyValue('--meter-width') !== barWidth) bar.style.setProperty('--meter-width', barWidth);
  const fill = m.querySelector('i');
  const width = `${(frac * 100).toFixed(1)}%`;
  if (fill.style.width !== width) fill.style.width = width;
  setText(m.querySelector('.v'), fmtDb(db));
}

function applyTelemetry(t) {
  ui.model.telemetry = t;
  setMeter('meterVoice', t.vocal_rms_db);
  setMeter('meterBeat', t.beat_rms_db);
  setMeter('meterMaster', t.master_peak_db);
  const ref = ui.model.params && ui.model.params.pitch_432hz_mode ? 432 : 440;
  const det = isNum(t.detected_vocal_hz) ? t.detected_vocal_hz : 0;
  const cor = isNum(t.corrected_vocal_hz) ? t.corrected_vocal_hz : 0;
  setText($('pitchDetNote'), noteLabel(det, ref));
  setText($('pitchDetHz'), det > 0 ? `${det.toFixed(1)} Hz` : '– Hz');
  setText($('pitchCorNote'), noteLabel(cor, ref));
  setText($('pitchCorHz'), cor > 0 ? `${cor.toFixed(1)} Hz` : '– Hz');
  pushPitch(det, cor, ref);

  const key = typeof t.detected_key_name === 'string' ? t.detected_key_name : '–';
  const bpm = isNum(t.detected_bpm) ? `${t.detected_bpm.toFixed(1)} BPM` : '–';
  setText($('roKey'), key);
  setText($('roBpm'), bpm);
  const gate = $('roGate');
  setAttr(gate, 'data-on', String(!!t.gate_open));
  showGateWord();
  setText($('roDeess'), fmtDb(t.deesser_reduction_db));
  setText($('roComp'), fmtDb(t.comp_reduction_db));
  setText($('roReverb'), isNum(t.reverb_active_gain) ? t.reverb_active_gain.toFixed(2) : '–');
  setText($('roCrackle'), isNum(t.crackle_index_pct) ? `${t.crackle_index_pct.toFixed(1)} %` : '–');
  setText($('roWarmth'), isNum(t.warmth_blend_pct) ? `${t.warmth_blend_pct.toFixed(1)} %` : '–');
  setText($('roPurity'), fmtDb(t.signal_purity_db));
  setText($('roLatency'), isNum(t.latency_ms) ? `${t.latency_ms.toFixed(2)} ms` : '–');
  // The gate's clock runs while the gate is off too; no step plays then, and
  // an idle page then has nothing to repaint.
  const gateOff = ui.model.params && ui.model.params.beat_gate_enabled === false;
  const step = !gateOff && isNum(t.active_beatgate_step) ? t.active_beatgate_step : -1;
  setText($('roStep'), step >= 0 ? String(step + 1) : '–');
  if (step !== ui.activeStep) {
    ui.activeStep = step;
    if (ui.model.params && Array.isArray(ui.model.params.beat_gate_steps)) paintLiveSteps(ui.model.params.beat_gate_steps);
    markEditorStep();
  }
}

function showGateWord() {
  const gate = $('roGate');
  setText(gate, tr(gate.dataset.on === 'true' ? 'live.open' : 'live.closed'));
}

onLanguage(() => {
  showGateWord();
  const s = ui.model.state;
  if (s && s.routing && typeof s.routing === 'object') applyRouting(s.routing);
});

function paintLiveSteps(steps) {
  const box = $('liveSteps');
  if (box.children.length !== steps.length) {
    box.replaceChildren(...steps.map(() => el('div', { class: 'step' })));
  }
  [...box.children].forEach((c, i) => {
    c.classList.toggle('on', !!steps[i]);
    c.classList.toggle('now', i === ui.activeStep);
  });
}

listen('params', (p) => {
  if (Array.isArray(p.beat_gate_steps)) paintLiveSteps(p.beat_gate_steps);
});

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

listen('poll-state', pollState);

function startPolling() {
  // The core answers one command at a time; a decode in progress holds the
  // queue, so the read-outs pause instead of timing out behind it.
  const canPoll = () => !document.hidden && !ui.beatLoading && core.available();
  setInterval(() => { if (canPoll()) pollState(); }, cfg.pollMs);
  let lastStatus = 0;
  setInterval(() => {
    const every = ui.model.player && ui.model.player.state === 'playing' ? cfg.statusPollMs : cfg.idleStatusPollMs;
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

// ---- start -------------------------------------------------------------------------

// A frame happens only when something asked for one; the trace asks for the
// next while it still moves.
function frame() {
  renderRecordStatsIfDirty();
  if (drawCanvases()) requestFrame();
}

function start() {
  wireLanguage();
  buildGroups();
  wireBeat();
  wireTracker();
  wireLyrics();
  wireLibrary();
  wireVoice();
  wireRecord();
  const q = new URLSearchParams(location.search);
  const beat = q.get('beat');
  if (beat) $('beatPath').value = beat;
  if (!core.available()) {
    setConn('none');
    toast(tr('msg.noBridge'), 'info', 15000);
  } else {
    pollState();
    refreshStatus();
    if (beat && q.get('autoload') === '1') loadBeat();
    wireSettings();
  }
  startPolling();
  new ResizeObserver(redrawAll).observe(document.body);
  onFrame(frame);
}

// A read-only view for end-to-end tests driving the page from the host.
window.zantaroStudio = {
  snapshot() {
    const rec = (r) => ({ state: r.state, packets: r.packets, gaps: r.gaps, frames: r.frames,
      revision: r.revision, generation: r.generation, lastSequence: r.lastSequence });
    return JSON.parse(JSON.stringify({
      connection: ui.connState, player: ui.model.player, state: ui.model.state,
      recorders: { primary: rec(recorders.primary), backing: rec(recorders.backing) },
      saved: lastSaved, lateReplies: core.channel.lateReplies, lyrics: lyricsSnapshot(),
    }));
  },
  wavBase64(role = 'primary', format = 'pcm16') {
    return bytesToBase64(takeWav(role, format));
  },
};

start();
