// The beat card: loading a backing track, play/pause/stop, seeking, the
// beat's gain and key shift, and the player status that drives the card.

import { replyError } from './bridge.js';
import {
  ui, cfg, core, host, $, setText, setAttr, setHidden, setValue, send, toast, emit, listen, markAlive, bridgeFailed, showDiagnostics, Latest, held,
  holdWhileTouched, fmtTime, isNum, pctText,
} from './state.js';
import { t, stateWord, coreText, onLanguage } from './i18n.js';

// The error as it came (the core's words, or a dictionary key of the page's
// own), so a switch of language can show it again.
let beatError = null; // { raw } | { key }

function showBeatError(raw, key) {
  beatError = raw || key ? { raw, key } : null;
  const text = beatError ? (key ? t(key) : coreText(raw)) : '';
  const box = $('beatError');
  setText(box, text);
  setHidden(box, !text);
}

export function applyStatus(st) {
  if (!st || typeof st.state !== 'string') return;
  ui.model.player = st;
  const badge = $('beatState');
  setText(badge, stateWord(st.state));
  setAttr(badge, 'data-state', st.state);
  const src = $('beatSource');
  setText(src, st.source || t('beat.noTrack'));
  setAttr(src, 'title', st.source || '');
  const seek = $('beatSeek');
  const dur = isNum(st.durationMs) ? st.durationMs : 0;
  setAttr(seek, 'max', String(dur));
  if (!held.has(seek) && !seekSender.pending) {
    setValue(seek, String(st.positionMs || 0));
    setText($('beatPos'), fmtTime(st.positionMs || 0));
  }
  setText($('beatDur'), fmtTime(dur));
  if (isNum(st.gain) && !gainSender.pending && !held.has($('beatGain'))) showGain(st.gain);
  emit('status', st);
}

function showGain(g) {
  setValue($('beatGain'), String(g));
  setText($('beatGainOut'), pctText(g));
}

function showKeyShift(st) {
  setValue($('beatKey'), String(st));
  setText($('beatKeyOut'), `${st > 0 ? '+' : ''}${st} st`);
}

// The key shift lives in the parameter record.
listen('params', (p) => {
  if (isNum(p.beat_semitone_shift) && !pitchSender.pending && !held.has($('beatKey'))) {
    showKeyShift(p.beat_semitone_shift);
  }
});

// Resolves true once the core took the file.
export async function loadBeat() {
  const path = $('beatPath').value.trim();
  if (!path) {
    showBeatError(null, 'beat.needPath');
    return false;
  }
  let loaded = false;
  showBeatError('');
  ui.beatLoading = true;
  $('beatLoad').disabled = true;
  $('beatLoad').textContent = t('beat.loading');
  const badge = $('beatState');
  badge.textContent = stateWord('loading');
  badge.dataset.state = 'loading';
  try {
    const reply = await core.invoke('player.load', { source: path }, { timeoutMs: cfg.loadTimeoutMs });
    markAlive();
    const err = replyError(reply);
    if (err) {
      showBeatError(err); // the core's own words
      if (ui.model.player) applyStatus(ui.model.player);
      refreshStatus();
    } else {
      applyStatus(reply);
      showDiagnostics(reply);
      loaded = true;
    }
  } catch (e) {
    showBeatError(e.message);
    bridgeFailed(e, { quiet: true });
    if (ui.model.player) applyStatus(ui.model.player);
  } finally {
    ui.beatLoading = false;
    $('beatLoad').disabled = false;
    $('beatLoad').textContent = t('beat.load');
  }
  return loaded;
}

let statusPolling = false;
// Counts the player commands sent. A poll's reply that crossed one (a seek
// answered before it) tells of the player before that command, and showing it
// would move the slider and the lyrics back until the next poll.
let playerCommandsSent = 0;
export async function refreshStatus() {
  if (statusPolling) return;
  statusPolling = true;
  try {
    const sentBefore = playerCommandsSent;
    const reply = await core.invoke('player.status', {});
    markAlive();
    if (!ui.beatLoading && sentBefore === playerCommandsSent) applyStatus(reply);
  } catch (e) {
    bridgeFailed(e, { quiet: true });
  } finally {
    statusPolling = false;
  }
}

async function playerCommand(operation, args) {
  playerCommandsSent++;
  const reply = await send(operation, args);
  if (reply && !replyError(reply)) applyStatus(reply);
  return reply;
}

const gainSender = new Latest((gain) => playerCommand('player.setGain', { gain }));
const seekSender = new Latest((positionMs) => playerCommand('player.seek', { positionMs }));
const pitchSender = new Latest(async (semitones) => {
  const reply = await playerCommand('player.setPitch', { semitones });
  if (reply) emit('poll-state');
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
      toast(replyError(reply) || t('msg.chooserFailed'));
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

export function wireBeat() {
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

onLanguage(() => {
  if (beatError) showBeatError(beatError.raw, beatError.key);
  if (ui.beatLoading) $('beatLoad').textContent = t('beat.loading');
  if (ui.model.player) applyStatus(ui.model.player);
  else setText($('beatSource'), t('beat.noTrack'));
  const badge = $('beatState');
  setText(badge, stateWord(badge.dataset.state));
});
