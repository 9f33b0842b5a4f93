// The voice card: effect parameter widgets by group, presets, reverb modes,
// monitoring and the mutes, and showing the parameter record in force.

import { ui, $, el, setText, setAttr, setValue, send, toast, emit, Latest, held, holdWhileTouched, isNum, pctText } from './state.js';
import { GROUPS, PRESETS, REVERB_MODES } from './params.js';
import { t, namedLabel, onLanguage, NAMED_OPTIONS } from './i18n.js';

// Built controls carry their dictionary keys as data-i18n attributes, so a
// switch of language renames them with the page's static texts.
const i18n = (key, attr = '') => ({ [attr ? `data-i18n-${attr}` : 'data-i18n']: key });
const controlKey = (c) => (c.kind === 'element' ? `ctl.${c.key}.${c.index}` : `ctl.${c.key}`);
const optionKey = (c, o) => `opt.${c.key}.${o.value}`;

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
    return ui.model.params ? ui.model.params[key] : undefined;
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
      // a reply that names what it refused, and why, has been shown already
      const explained = Array.isArray(reply.rejected) && reply.rejected.length > 0;
      if (refused.length && !explained) toast(t('msg.keptValues', { list: refused.join(', ') }));
    } else if (ui.model.params) {
      applyParams(ui.model.params); // show what is still in force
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

function toggleControl(c, id) {
  const input = el('input', { type: 'checkbox', id });
  input.addEventListener('change', () => paramWriter.set(c.key, input.checked));
  paramControls.push({ key: c.key, update: (p) => { if (typeof p[c.key] === 'boolean') input.checked = p[c.key]; } });
  return el('label', { class: 'switch' }, input, el('span'), el('bdi', { ...i18n(controlKey(c)), text: t(controlKey(c)) }));
}

function rangeControl(c, id, read, write) {
  const input = el('input', { type: 'range', id, min: c.min, max: c.max, step: c.step });
  const out = el('output', { for: id });
  const show = (v) => setText(out, c.fmt ? c.fmt(v) : String(v));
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
      setValue(input, String(v));
      show(v);
    },
  });
  return el('div', { class: 'field' }, el('label', { for: id, ...i18n(controlKey(c)), text: t(controlKey(c)) }), input, out);
}

function selectControl(c, id) {
  const select = el('select', { id, class: 'grow' });
  for (const o of c.options) {
    // note names and the DJ effects' names stay as they are
    const named = NAMED_OPTIONS.has(c.key);
    const key = optionKey(c, o);
    const opt = el('option', named ? { value: String(o.value), text: o.label }
      : { value: String(o.value), ...i18n(key), text: t(key) });
    if (o.hint) {
      opt.title = t(`${key}.hint`);
      opt.setAttribute('data-i18n-title', `${key}.hint`);
    }
    select.append(opt);
  }
  // The chosen option's explanation, on its own line under the control.
  const hint = c.options.some((o) => o.hint) ? el('p', { class: 'hint ellipsis', id: `${id}-hint` }) : null;
  const showHint = () => {
    if (!hint) return;
    const o = c.options.find((x) => String(x.value) === select.value);
    setText(hint, o && o.hint ? t(`${optionKey(c, o)}.hint`) : '');
    setAttr(hint, 'title', hint.textContent);
    setAttr(select, 'title', hint.textContent);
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
      setValue(select, text);
      showHint();
    },
  });
  showHint();
  onLanguage(showHint);
  const field = el('div', { class: 'field' }, el('label', { for: id, ...i18n(controlKey(c)), text: t(controlKey(c)) }), select);
  return hint ? [field, hint] : [field];
}

function stepsControl(c, id) {
  const grid = el('div', { class: 'steps', id, role: 'group', ...i18n(controlKey(c), 'aria-label'), 'aria-label': t(controlKey(c)) });
  const cells = [];
  for (let i = 0; i < c.length; i++) {
    const b = el('button', { type: 'button', class: 'step', id: `${id}-${i}`, 'aria-label': t('ctl.step', { n: i + 1 }), 'aria-pressed': 'false' });
    onLanguage(() => b.setAttribute('aria-label', t('ctl.step', { n: i + 1 })));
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
      setAttr(b, 'aria-pressed', String(on));
      b.classList.toggle('now', i === ui.activeStep);
    });
  }
  paramControls.push({ key: c.key, update: (p) => { if (Array.isArray(p[c.key])) paint(p[c.key]); }, paint, cells });
  return el('div', { class: 'field wide' }, el('label', { ...i18n(controlKey(c)), text: t(controlKey(c)) }), grid);
}

// Lights the beat gate's playing step in the step editor.
export function markEditorStep() {
  const editor = paramControls.find((c) => c.key === 'beat_gate_steps');
  if (editor) editor.cells.forEach((b, i) => b.classList.toggle('now', i === ui.activeStep));
}

export function buildGroups() {
  const tabs = $('groupTabs');
  const panels = $('groupPanels');
  GROUPS.forEach((g, gi) => {
    const tab = el('button', { type: 'button', role: 'tab', id: `tab-${g.id}`, 'aria-controls': `panel-${g.id}`,
      'aria-selected': String(gi === 0), ...i18n(`group.${g.id}`), text: t(`group.${g.id}`) });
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

export function applyParams(p) {
  ui.model.params = p;
  for (const c of paramControls) {
    if (!(c.key in p) || paramWriter.busy(c.key)) continue;
    c.update(p);
  }
  emit('params', p);
}

// ---- presets, reverb, monitor, mutes ----------------------------------------------

// Menu values of the singer's own presets (settings.js fills them in).
export const OWN_PRESET_PREFIX = 'my:';

// The menus show a preset or reverb mode in the chosen language; their values
// stay the core's names.
function fillNamed(select, list, kind) {
  for (const item of list) select.append(el('option', { value: item.name, text: namedLabel(kind, item) }));
}

function relabelNamed(select, list, kind) {
  for (const o of select.options) {
    const item = list.find((x) => x.name === o.value);
    if (item) setText(o, namedLabel(kind, item));
  }
}

// The header names the preset as the menu does.
function presetTitle(name) {
  const item = PRESETS.find((x) => x.name === name);
  return item ? namedLabel('preset', item) : name;
}

function showHeaderPreset(name) {
  setText($('hdrPreset'), name);
  setAttr($('hdrPreset'), 'title', name);
}

function showNamed(select, name) {
  if (typeof name !== 'string' || held.has(select) || select.dataset.busy) return;
  if (![...select.options].some((o) => o.value === name)) select.prepend(el('option', { value: name, text: name }));
  setValue(select, name);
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
    setValue($('monitorGain'), String(gain));
    setText($('monitorGainOut'), pctText(gain));
  }
}

export function wireVoice() {
  const preset = $('presetSelect');
  fillNamed(preset, PRESETS, 'preset');
  holdWhileTouched(preset);
  preset.addEventListener('change', async () => {
    if (preset.value.startsWith(OWN_PRESET_PREFIX)) {
      emit('own-preset', preset.value.slice(OWN_PRESET_PREFIX.length));
      return;
    }
    ui.ownPreset = null;
    preset.dataset.busy = '1';
    const reply = await send('audio.korvex.applyPreset', { preset: preset.value });
    delete preset.dataset.busy;
    if (reply && reply.ok) {
      if (reply.params) applyParams(reply.params);
      showNamed(preset, reply.preset);
      showHeaderPreset(presetTitle(reply.preset));
    }
  });
  const reverb = $('reverbSelect');
  fillNamed(reverb, REVERB_MODES, 'reverb');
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

// The voice card's part of a state reply.
export function applyVoiceState(s) {
  if (!monitorSender.pending) showMonitor(s.monitor_enabled, s.monitor_gain);
  if (!inputMuteBusy && typeof s.input_muted === 'boolean') $('micMute').checked = s.input_muted;
  if (!publishMuteBusy && typeof s.publish_muted === 'boolean') $('pubMute').checked = s.publish_muted;
  if (typeof s.preset === 'string') {
    // the singer's own preset shows while the core still runs the one it was applied over
    const own = ui.ownPreset && ui.ownPreset.base === s.preset ? ui.ownPreset.name : null;
    showNamed($('presetSelect'), own ? OWN_PRESET_PREFIX + own : s.preset);
    showHeaderPreset(own || presetTitle(s.preset));
  }
  if (typeof s.reverb_mode === 'string') showNamed($('reverbSelect'), s.reverb_mode);
  if (typeof s.voice_profile === 'string') setText($('voiceCard').querySelector('h2'), t('voice.titleProfile', { profile: s.voice_profile }));
  if (s.params && typeof s.params === 'object') applyParams(s.params);
}

onLanguage(() => {
  relabelNamed($('presetSelect'), PRESETS, 'preset');
  relabelNamed($('reverbSelect'), REVERB_MODES, 'reverb');
  const s = ui.model.state;
  if (s) applyVoiceState(s);
  else {
    const preset = $('presetSelect').value;
    if (preset && !preset.startsWith(OWN_PRESET_PREFIX)) showHeaderPreset(presetTitle(preset));
  }
});
