// The song's key and tempo beside the beat, and the singer's corrections:
// the core locks its live key/tempo tracker to the song's analysis on load;
// the page can lock it to another key or tempo, or let it follow live.

import { ui, cfg, $, el, setText, setAttr, setHidden, setValue, send, listen, emit, Latest, held, holdWhileTouched, isNum } from './state.js';
import { NOTE_NAMES } from './music.js';
import { t as tr, onLanguage } from './i18n.js';

// The names the core reads and writes: "C#" major, "C#m" minor.
export const KEY_NAMES = [...NOTE_NAMES, ...NOTE_NAMES.map((n) => `${n}m`)];

const song = { analysis: null, tracker: null };

// Where the core found a value: "title" or "audio".
const sourceText = (s) => {
  if (typeof s !== 'string' || !s) return '';
  return ` (${s === 'title' || s === 'audio' ? tr(`track.from.${s}`) : s})`;
};

const fmtBpm = (v) => String(Math.round(v * 10) / 10);

// "Key Am (title) · 100 bpm (audio)" of a player status's analysis.
export function analysisText(a) {
  if (!a || typeof a !== 'object') return tr('track.unknown');
  const key = typeof a.key_name === 'string' ? tr('track.key', { key: a.key_name }) + sourceText(a.key_source) : tr('track.keyUnknown');
  const bpm = isNum(a.bpm) ? `${fmtBpm(a.bpm)} bpm${sourceText(a.bpm_source)}` : tr('track.tempoUnknown');
  return `${key} · ${bpm}`;
}

function showAnalysis(st) {
  if (!('analysis' in st)) return; // a core that does not analyse
  const a = st.analysis && typeof st.analysis === 'object' ? st.analysis : null;
  song.analysis = a;
  const line = $('songAnalysis');
  setHidden(line, !st.source);
  setText(line, st.source ? analysisText(a) : '');
  setAttr(line, 'title', a && typeof a.method === 'string' ? tr('track.foundBy', { method: a.method }) : '');
  showChoice();
}

// The key and tempo the correction controls show: the locked ones, else the
// song's own. Left alone while a correction is on its way, unless `force`
// (its reply is in and nothing else waits).
function showChoice(force = false) {
  const t = song.tracker;
  const locked = t && t.mode === 'locked';
  const key = locked && typeof t.key_name === 'string' ? t.key_name
    : song.analysis && typeof song.analysis.key_name === 'string' ? song.analysis.key_name : '';
  const bpm = locked && isNum(t.bpm) ? t.bpm : song.analysis && isNum(song.analysis.bpm) ? song.analysis.bpm : null;
  const select = $('trackKey');
  if ((force || !lockSender.pending) && !held.has(select)) {
    if (key && ![...select.options].some((o) => o.value === key)) select.append(el('option', { value: key, text: key }));
    setValue(select, key);
  }
  const field = $('trackBpm');
  if ((force || !lockSender.pending) && !tapping() && document.activeElement !== field) setValue(field, bpm === null ? '' : fmtBpm(bpm));
}

// The tracker's part of a state reply or of a lock/follow reply.
export function applyTracker(t) {
  if (!t || typeof t !== 'object' || typeof t.mode !== 'string') return;
  song.tracker = t;
  const locked = t.mode === 'locked';
  const ro = $('roTrack');
  setAttr(ro, 'data-mode', t.mode);
  setText(ro, locked ? tr('live.locked') : t.mode === 'following' ? tr('live.following') : t.mode);
  setAttr(ro, 'title', locked ? tr('track.lockedTo', { key: t.key_name || '?', bpm: isNum(t.bpm) ? fmtBpm(t.bpm) : '?' })
    : tr('track.followingTitle'));
  for (const id of ['roKey', 'roBpm']) setAttr($(id), 'title', locked ? tr('track.lockedShort') : tr('track.followingShort'));
  setAttr($('trackSong'), 'aria-pressed', String(locked));
  setAttr($('trackFollow'), 'aria-pressed', String(t.mode === 'following'));
  showChoice();
}

listen('status', showAnalysis);

// One lock or follow request on the way at a time; only the newest of those
// made meanwhile follows it (each carries everything it asks for).
const lockSender = new Latest(async ({ operation, args }) => {
  const reply = await send(operation, args);
  if (reply && reply.ok !== false && reply.tracker) applyTracker(reply.tracker);
  if (reply) emit('poll-state'); // a lock may also move the record's key and tempo
  if (!lockSender.has) showChoice(true);
});

// A correction of one value keeps the other one shown, so fixing the tempo
// does not undo a corrected key.
function lockWith(change) {
  const args = {};
  const key = $('trackKey').value;
  if (key) args.key = key;
  const bpm = Number($('trackBpm').value);
  if ($('trackBpm').value !== '' && isNum(bpm) && bpm > 0) args.bpm = bpm;
  lockSender.push({ operation: 'korvex.tracker.lock', args: Object.assign(args, change) });
}

// Tap tempo: the average interval of the last taps; a pause resets the count.
const taps = [];
const MAX_TAPS = 8;
const tapping = () => taps.length > 0 && cfg.now() - taps[taps.length - 1] <= cfg.tapResetMs;

function tap() {
  const now = cfg.now();
  if (taps.length && now - taps[taps.length - 1] > cfg.tapResetMs) taps.length = 0;
  taps.push(now);
  while (taps.length > MAX_TAPS) taps.shift();
  if (taps.length < 2) return;
  const bpm = Math.round((60000 * (taps.length - 1)) / (now - taps[0]) * 10) / 10;
  if (!(bpm > 0) || !isFinite(bpm)) return;
  $('trackBpm').value = fmtBpm(bpm);
  lockWith({ bpm });
}

export function wireTracker() {
  const select = $('trackKey');
  for (const name of KEY_NAMES) select.append(el('option', { value: name, text: name }));
  holdWhileTouched(select);
  select.addEventListener('change', () => { if (select.value) lockWith({ key: select.value }); });
  const field = $('trackBpm');
  field.addEventListener('change', () => {
    const bpm = Number(field.value);
    if (field.value === '' || !isNum(bpm) || bpm <= 0) {
      showChoice();
      return;
    }
    lockWith({ bpm });
  });
  field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') field.blur(); });
  $('trackTap').addEventListener('click', tap);
  // Without arguments the core locks to the song's analysis.
  $('trackSong').addEventListener('click', () => lockSender.push({ operation: 'korvex.tracker.lock', args: {} }));
  $('trackFollow').addEventListener('click', () => lockSender.push({ operation: 'korvex.tracker.follow', args: {} }));
}

onLanguage(() => {
  if (song.tracker) applyTracker(song.tracker);
  const st = ui.model.player;
  if (st && 'analysis' in st) showAnalysis(st);
});
