// The record card: opening and closing the publish endpoints, taking in
// their packets, the take's statistics and saving it as a WAV file.

import { replyError } from './bridge.js';
import { encodeWav, bytesToBase64 } from './pcm.js';
import { RoleRecorder } from './recorder.js';
import { ui, cfg, core, host, $, el, send, toast, emit, isNum, requestFrame } from './state.js';
import { pushWave, clearWave, redrawWave } from './canvases.js';
import { t, onLanguage } from './i18n.js';

export const recorders = { primary: new RoleRecorder('primary'), backing: new RoleRecorder('backing') };
export const lastSaved = { primary: null, backing: null };
let stopping = false;
let statsDirty = true;
function statsChanged() {
  statsDirty = true;
  requestFrame();
}

core.onPacket((packet) => {
  const r = recorders[packet.role];
  if (!r) return;
  const samples = r.accept(packet);
  if (!samples) return;
  if (packet.role === 'primary') pushWave(samples, r.channels);
  statsChanged();
  if (r.seconds >= cfg.maxRecordSeconds && ui.recording && !stopping) {
    toast(t('rec.limit', { minutes: Math.round(cfg.maxRecordSeconds / 60) }), 'info');
    stopRecording();
  }
});

function recordingRoles() {
  return $('recBacking').checked ? ['backing', 'primary'] : ['primary'];
}

async function startRecording() {
  const roles = recordingRoles();
  ui.recording = true;
  for (const role of Object.keys(recorders)) {
    const r = recorders[role];
    r.reset();
    r.generation = null;
    r.state = roles.includes(role) ? 'opening' : 'closed';
  }
  clearWave();
  statsChanged();
  showSaved(null);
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
  statsChanged();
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
  ui.recording = false;
  stopping = false;
  redrawWave();
  statsChanged();
  updateRecordButtons();
}

function updateRecordButtons() {
  const p = recorders.primary;
  const b = recorders.backing;
  $('recStart').disabled = ui.recording;
  $('recStart').classList.toggle('on', ui.recording);
  $('recStop').disabled = !ui.recording;
  $('recSave').disabled = p.packets === 0;
  $('recSaveBacking').hidden = b.packets === 0;
  $('recSaveBacking').disabled = b.packets === 0;
  $('recBackingStats').hidden = b.packets === 0 && b.state === 'closed';
  $('recSource').disabled = ui.recording;
  $('recBacking').disabled = ui.recording;
}

function stamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

export function takeWav(role, format) {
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
    showSaved('rec.saving', { name });
    try {
      const reply = await host.saveFile(name, 'audio/wav', bytesToBase64(bytes));
      if (reply.ok && typeof reply.path === 'string') {
        lastSaved[role] = { name, path: reply.path, bytes: bytes.length, packets: r.packets };
        // break opportunities after each slash, so the folder wraps instead of being cut
        showSaved('rec.saved', { size }, reply.path);
        line.title = reply.path;
        // the host hands out an id for the file it wrote: the take is listed by it
        if (role === 'primary') emit('take-saved', { path: reply.path, id: reply.id, name, seconds: r.seconds });
      } else if (reply.cancelled) {
        showSaved('rec.notSaved');
      } else {
        showSaved(null);
        toast(replyError(reply) || t('rec.hostSaveFailed'));
      }
    } catch (e) {
      showSaved(null);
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
  showSaved('rec.downloaded', { name, size });
  line.title = name;
}

// The saved line, kept as words and values so a switch of language says it again;
// a saved path breaks after each slash, so the folder wraps instead of being cut.
let savedLine = null;
function showSaved(key, vars, path) {
  savedLine = key ? { key, vars, path } : null;
  const line = $('recSaved');
  if (!savedLine) {
    line.textContent = '';
    return;
  }
  if (!path) {
    line.textContent = t(key, vars);
    return;
  }
  const [before, after] = t(key, vars).split('{path}');
  const parts = path.split('/').flatMap((part, i) => (i ? [el('wbr'), `/${part}`] : [part]));
  line.replaceChildren(before, ...parts, after || '');
}
onLanguage(() => {
  if (savedLine) showSaved(savedLine.key, savedLine.vars, savedLine.path);
  renderRecordStats();
});

function renderRecordStats() {
  const p = recorders.primary;
  const b = recorders.backing;
  const state = $('recState');
  const label = { opening: 'rec.opening', recording: 'state.recording', closing: 'rec.closing',
    closed: p.packets ? 'state.stopped' : 'state.idle' };
  state.textContent = t(label[p.state]);
  state.dataset.state = p.state === 'closed' ? (p.packets ? 'stopped' : 'idle') : p.state;
  const secs = p.seconds;
  $('recLength').textContent = `${Math.floor(secs / 60)}:${(secs % 60).toFixed(1).padStart(4, '0')}`;
  $('recPackets').textContent = String(p.packets);
  $('recGaps').textContent = String(p.gaps);
  $('recBackingPackets').textContent = `${b.packets} / ${b.gaps}`;
  $('recRevision').textContent = p.revision === null ? '–' : String(p.revision);
  updateRecordButtons();
}

// Called once an animation frame.
export function renderRecordStatsIfDirty() {
  if (!statsDirty) return;
  statsDirty = false;
  renderRecordStats();
}

export function wireRecord() {
  $('recStart').addEventListener('click', startRecording);
  $('recStop').addEventListener('click', stopRecording);
  $('recSave').addEventListener('click', () => saveTake('primary'));
  $('recSaveBacking').addEventListener('click', () => saveTake('backing'));
}
