// What the studio remembers between sessions through the host: the preset, the
// reverb mode, the voice settings, monitoring and the last song, and presets of the singer's own
// (a whole parameter record under a name, listed under the built-in ones).

import { replyError } from './bridge.js';
import { ui, host, $, el, send, toast, listen, emit, isNum } from './state.js';
import { applyParams, OWN_PRESET_PREFIX } from './controls.js';
import { isTakePath } from './library.js';
import { t, onLanguage } from './i18n.js';

const COMMAND_TIMEOUT_MS = 10000;
const WRITE_DELAY_MS = 1000;   // a dragged level is stored once it rests
const NAME = 'studio';
// Fields of the record that belong to the song being sung, not to the voice:
// its key and tempo (the song's analysis sets them), its key shift, and a
// momentary stop.
const SONG_FIELDS = new Set(['root_key', 'scale_is_minor', 'scale_chromatic', 'bpm', 'beat_semitone_shift', 'dj_fx_stop']);

function voiceOf(params) {
  if (!params || typeof params !== 'object') return null;
  const voice = {};
  for (const [k, v] of Object.entries(params)) if (!SONG_FIELDS.has(k)) voice[k] = v;
  return voice;
}

const st = {
  restored: false,
  written: null,     // the record last stored (JSON), the baseline for changes
  seen: null,        // the record last seen (JSON)
  timer: 0,
  songPath: null,
  own: [],           // [{name, settings}]
};

async function command(operation, args) {
  try {
    return await host.command(operation, args, { timeoutMs: COMMAND_TIMEOUT_MS });
  } catch (e) {
    return { ok: false, error: e.message };
  }
}

// ---- the remembered settings ----------------------------------------------------

function currentRecord() {
  const s = ui.model.state;
  if (!s) return null;
  return {
    preset: typeof s.preset === 'string' ? s.preset : null,
    myPreset: ui.ownPreset && ui.ownPreset.base === s.preset ? ui.ownPreset.name : null,
    reverbMode: typeof s.reverb_mode === 'string' ? s.reverb_mode : null,
    monitorEnabled: typeof s.monitor_enabled === 'boolean' ? s.monitor_enabled : null,
    monitorGain: isNum(s.monitor_gain) ? s.monitor_gain : null,
    songPath: st.songPath,
    voice: voiceOf(s.params),
  };
}

async function write() {
  st.timer = 0;
  const record = currentRecord();
  if (!record) return;
  const json = JSON.stringify(record);
  if (json === st.written) return;
  st.written = json;
  const reply = await command('settings.set', { name: NAME, value: record });
  const err = replyError(reply);
  if (err) toast(t('settings.notKept', { error: err }), 'warn');
}

function changed() {
  if (!st.restored) return;
  const record = currentRecord();
  if (!record) return;
  const json = JSON.stringify(record);
  // nothing stored yet: what the studio starts with is the baseline
  if (st.written === null) st.written = json;
  const base = JSON.parse(st.written);
  if (base.voice === null && record.voice) {
    base.voice = record.voice;
    st.written = JSON.stringify(base);
  }
  // polls repeat the record: only a change of it restarts the wait
  if (json === st.seen) return;
  st.seen = json;
  if (json === st.written) {
    clearTimeout(st.timer);
    return;
  }
  clearTimeout(st.timer);
  st.timer = setTimeout(write, WRITE_DELAY_MS);
}

async function restore(value) {
  if (value && typeof value === 'object') {
    if (typeof value.songPath === 'string' && value.songPath) {
      st.songPath = value.songPath;
      if (!$('beatPath').value.trim()) $('beatPath').value = value.songPath;
    }
    // one after another, as the core takes them: a preset brings its own reverb
    if (typeof value.preset === 'string' && value.preset) await send('audio.korvex.applyPreset', { preset: value.preset });
    if (typeof value.reverbMode === 'string' && value.reverbMode) {
      await send('audio.korvex.applyReverbMode', { mode: value.reverbMode });
    }
    const mine = typeof value.myPreset === 'string' && st.own.find((p) => p.name === value.myPreset);
    if (mine) await applyOwn(mine, value.preset);
    // the singer's own adjustments, over whichever preset they were made on
    const voice = voiceOf(value.voice);
    let voiceNow = null;
    if (voice && Object.keys(voice).length) {
      const reply = await send('korvex.dsp.update', { params: voice });
      if (reply && !replyError(reply) && reply.params) {
        applyParams(reply.params);
        voiceNow = voiceOf(reply.params);
      }
    }
    const monitor = {};
    if (typeof value.monitorEnabled === 'boolean') monitor.enabled = value.monitorEnabled;
    if (isNum(value.monitorGain)) monitor.gain = value.monitorGain;
    if (Object.keys(monitor).length) await send('audio.setMonitor', monitor);
    // the stored record is the baseline: restoring it writes nothing back
    // (the voice as the core answered it; with none stored, the first one
    // reported becomes the baseline below)
    st.written = JSON.stringify(Object.assign({ preset: null, myPreset: null, reverbMode: null, monitorEnabled: null,
      monitorGain: null, songPath: null, voice: null }, {
      preset: value.preset ?? null, myPreset: mine ? mine.name : null, reverbMode: value.reverbMode ?? null,
      monitorEnabled: value.monitorEnabled ?? null, monitorGain: value.monitorGain ?? null, songPath: st.songPath,
      voice: voiceNow,
    }));
  }
  st.restored = true;
  emit('poll-state');
}

// ---- presets of the singer's own ------------------------------------------------

function fillOwn() {
  const select = $('presetSelect');
  const old = select.querySelector('optgroup.own');
  if (old) old.remove();
  if (!st.own.length) return;
  const group = el('optgroup', { class: 'own', label: t('settings.myPresets') },
    ...st.own.map((p) => el('option', { value: OWN_PRESET_PREFIX + p.name, text: p.name })));
  select.append(group);
  if (ui.ownPreset) select.value = OWN_PRESET_PREFIX + ui.ownPreset.name;
}

async function listOwn() {
  const reply = await command('presets.list', {});
  if (replyError(reply) || !Array.isArray(reply.presets)) return;
  st.own = reply.presets.filter((p) => p && typeof p.name === 'string' && p.settings && typeof p.settings === 'object');
  fillOwn();
}

// The stored record goes out as one update; `base` is the built-in preset it sits on.
async function applyOwn(preset, base) {
  const reply = await send('korvex.dsp.update', { params: preset.settings });
  if (!reply || replyError(reply)) return;
  if (reply.params) applyParams(reply.params);
  ui.ownPreset = { name: preset.name, base: base ?? (ui.model.state ? ui.model.state.preset : null) };
  const select = $('presetSelect');
  select.value = OWN_PRESET_PREFIX + preset.name;
  $('hdrPreset').textContent = preset.name;
  changed();
}

async function saveOwn() {
  const params = ui.model.state && ui.model.state.params;
  if (!params) {
    toast(t('settings.noRecordYet'));
    return;
  }
  // eslint-disable-next-line no-alert
  const name = (window.prompt(t('settings.presetName'), ui.ownPreset ? ui.ownPreset.name : '') || '').trim();
  if (!name) return;
  const reply = await command('presets.save', { name, settings: params });
  const err = replyError(reply);
  if (err) {
    toast(t('settings.presetNotSaved', { error: err }));
    return;
  }
  ui.ownPreset = { name, base: ui.model.state.preset };
  await listOwn();
  toast(t('settings.presetSaved', { name }), 'info', 4000);
  changed();
}

export async function wireSettings() {
  if (!host.available()) return;
  $('presetSaveOwn').hidden = false;
  $('presetSaveOwn').parentElement.classList.add('own-presets');
  $('presetSaveOwn').addEventListener('click', saveOwn);
  listen('own-preset', (name) => {
    const p = st.own.find((x) => x.name === name);
    if (p) applyOwn(p);
  });
  listen('state', changed);
  onLanguage(fillOwn);
  listen('status', (s) => {
    if (typeof s.source === 'string' && s.source && s.source !== st.songPath && !isTakePath(s.source)) {
      st.songPath = s.source;
      changed();
    }
  });
  const [reply] = await Promise.all([command('settings.get', { name: NAME }), listOwn()]);
  const err = replyError(reply);
  if (err) toast(t('settings.unavailable', { error: err }), 'warn');
  await restore(err ? null : reply.value);
}
