// Synced lyrics beside the beat: the .lrc file the host finds next to the beat
// (or one the singer picks), the line now sung and the next one, timed from the
// beat's position, and the singer's timing correction for the song, which the
// host keeps.

import { replyError } from './bridge.js';
import { host, $, toast, listen, isNum } from './state.js';
import { t, onLanguage } from './i18n.js';

// ---- the file --------------------------------------------------------------------

const TIME_TAG = /^(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?$/;
const OFFSET_TAG = /^offset:\s*([+-]?\d+)\s*$/i;
const META_TAG = /^[a-z#][\w#-]*\s*:/i;
const TAG = /^\[([^\]]*)\]/;
// digits and separators only, or a leading digit: meant as a time
const TIME_LIKE = /^(?:\d|[\d\s:.+-]+$)/;
const WORD_TIMES = /<\d{1,3}:\d{1,2}(?:[.:]\d{1,3})?>/g;
const MAX_FILE_OFFSET_MS = 3600000;

function tagMs(m) {
  const seconds = Number(m[2]);
  if (seconds >= 60) return null;
  const frac = m[3] === undefined ? 0 : Number(m[3]) * (m[3].length === 1 ? 100 : m[3].length === 2 ? 10 : 1);
  return Number(m[1]) * 60000 + seconds * 1000 + frac;
}

// Reads LRC text: `[mm:ss.xx]`, `[mm:ss.xxx]` or `[mm:ss]` before a line's
// text, several of them for a line sung more than once; `[offset:±N]` in ms
// (positive shows the lines earlier; beyond ±1 hour the line is malformed). Other tags (`[ar:]`, `[ti:]`,
// `[length:]`…) are metadata and ignored; a timed line without text is a
// pause. Lines with a broken time tag or none at all are skipped and counted.
// Answers { lines: [{ timeMs, text }] by time, offsetMs, skipped }; never throws.
export function parseLrc(input) {
  const out = { lines: [], offsetMs: 0, skipped: 0 };
  if (typeof input !== 'string') return out;
  try {
    const text = input.charCodeAt(0) === 0xfeff ? input.slice(1) : input;
    for (const raw of text.split(/\r\n|\r|\n/)) readLine(raw.trim(), out);
  } catch (e) {
    // whatever was read so far is still worth showing
  }
  // Array sort is stable: lines at the same time keep the file's order.
  out.lines.sort((a, b) => a.timeMs - b.timeMs);
  return out;
}

function readLine(line, out) {
  if (!line) return;
  let rest = line;
  const times = [];
  let tags = 0;
  let broken = false;
  for (let m = TAG.exec(rest); m; m = TAG.exec(rest)) {
    const body = m[1].trim();
    const t = TIME_TAG.exec(body);
    const offset = OFFSET_TAG.exec(body);
    if (t) {
      const ms = tagMs(t);
      if (ms === null) broken = true;
      else times.push(ms);
    } else if (offset && !times.length) {
      const ms = Number(offset[1]);
      // beyond an hour no song means it: Infinity or 2^53+1 would show every line at once, or none
      if (Math.abs(ms) <= MAX_FILE_OFFSET_MS) out.offsetMs = ms;
      else broken = true;
    } else if (TIME_LIKE.test(body)) {
      broken = true;
    } else if (times.length || !META_TAG.test(body)) {
      break; // "[Chorus]" after the time belongs to the words
    }
    tags++;
    rest = rest.slice(m[0].length).trimStart();
  }
  if (broken || tags === 0) {
    out.skipped++;
    return;
  }
  if (!times.length) {
    if (rest) out.skipped++; // words after metadata, with no time
    return;
  }
  const words = rest.replace(WORD_TIMES, '').replace(/\s+/g, ' ').trim();
  for (const timeMs of times) out.lines.push({ timeMs, text: words });
}

// Index of the line showing at `ms` (position plus offset), -1 before the first.
export function lineAt(lines, ms) {
  let lo = 0;
  let hi = lines.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (lines[mid].timeMs <= ms) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// ---- the panel -------------------------------------------------------------------

const NUDGE_MS = 100;
const MAX_SINGER_OFFSET_MS = 30000;
const STORE_DELAY_MS = 800;   // a run of nudges is stored once
const COMMAND_TIMEOUT_MS = 10000;
// Polls arrive late by their trip; a reading this little behind the running
// estimate is that delay, not a seek, and would only flick the line back.
const BACKWARD_SLACK_MS = 150;

const lyr = {
  beatPath: null,   // the song the lyrics belong to
  file: null,       // the .lrc shown
  parsed: { lines: [], offsetMs: 0, skipped: 0 },
  singerOffsetMs: 0,
  shown: -2,
  timer: 0,
  storeTimer: 0,
  request: 0,       // replies to an older song's request are dropped
};
const clock = { positionMs: 0, at: 0, playing: false, durationMs: 0 };

function estimatedPositionMs() {
  if (!clock.playing) return clock.positionMs;
  const ms = clock.positionMs + (performance.now() - clock.at);
  return clock.durationMs > 0 ? Math.min(ms, clock.durationMs) : ms;
}

function totalOffsetMs() {
  return lyr.parsed.offsetMs + lyr.singerOffsetMs;
}

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) {
    node.textContent = text;
    node.title = text;
  }
}

// A long line first gets a smaller font, so the panel keeps its height; the
// line now sung then wraps rather than lose words, the next one ends in "…".
function fitLine(node, minPx) {
  node.style.fontSize = '';
  node.classList.remove('wrapped');
  if (!node.textContent || node.scrollWidth <= node.clientWidth) return;
  const base = parseFloat(getComputedStyle(node).fontSize);
  const px = Math.max(minPx, Math.floor((base * node.clientWidth) / node.scrollWidth));
  node.style.fontSize = `${px}px`;
  if (node.id === 'lyricsCurrent' && node.scrollWidth > node.clientWidth) node.classList.add('wrapped');
}

function fitLines() {
  fitLine($('lyricsCurrent'), 15);
  fitLine($('lyricsNext'), 13);
}

function render() {
  clearTimeout(lyr.timer);
  const lines = lyr.parsed.lines;
  const at = estimatedPositionMs() + totalOffsetMs();
  const i = lineAt(lines, at);
  if (i !== lyr.shown) {
    lyr.shown = i;
    const textOf = (k) => (k >= 0 && k < lines.length ? lines[k].text : '');
    setText('lyricsPrev', textOf(i - 1));
    setText('lyricsCurrent', textOf(i));
    setText('lyricsNext', textOf(i + 1));
    $('lyricsCurrent').classList.toggle('pause', i >= 0 && !lines[i].text);
    fitLines();
  }
  // The next change is known: wake then instead of polling or drawing frames.
  if (clock.playing && i + 1 < lines.length) {
    lyr.timer = setTimeout(render, Math.max(15, lines[i + 1].timeMs - at + 5));
  }
}

function showOffset() {
  const ms = lyr.singerOffsetMs;
  // Shown as a shift of the lines' times: −300 ms shows every line 0.3 s sooner.
  $('lyricsOffset').textContent = ms === 0 ? '0 ms' : `${ms > 0 ? '−' : '+'}${Math.abs(ms)} ms`;
  $('lyricsOffset').title = ms === 0 ? t('lyr.resetTitle')
    : t(ms > 0 ? 'lyr.shownEarlier' : 'lyr.shownLater', { ms: Math.abs(ms) });
  $('lyricsReset').disabled = ms === 0;
}

// `note` is a dictionary key: why no lines show.
function showLyrics(file, text, offsetMs, note = '') {
  lyr.file = file;
  lyr.note = note;
  lyr.described = true;
  lyr.parsed = parseLrc(text);
  lyr.singerOffsetMs = isNum(offsetMs) ? Math.max(-MAX_SINGER_OFFSET_MS, Math.min(MAX_SINGER_OFFSET_MS, Math.round(offsetMs))) : 0;
  lyr.shown = -2;
  const has = lyr.parsed.lines.length > 0;
  const panel = $('lyricsPanel');
  panel.dataset.state = has ? 'lyrics' : 'none';
  showSource();
  $('lyricsSource').title = file || '';
  for (const id of ['lyricsEarlier', 'lyricsLater']) $(id).disabled = !has;
  showOffset();
  render();
}

function showSource() {
  const file = lyr.file;
  const has = lyr.parsed.lines.length > 0;
  const name = file ? file.split('/').pop() : '';
  $('lyricsSource').textContent = has ? name
    : lyr.note ? t(lyr.note) : file ? t('lyr.noTimedLines', { name }) : t('lyr.none');
  const skipped = $('lyricsSkipped');
  skipped.hidden = lyr.parsed.skipped === 0;
  skipped.textContent = t(lyr.parsed.skipped === 1 ? 'lyr.skippedOne' : 'lyr.skipped', { n: lyr.parsed.skipped });
  skipped.title = t('lyr.skippedTitle');
}

onLanguage(() => {
  if (!lyr.described) return;
  showSource();
  showOffset();
});

// The host's reply to lyrics.find or lyrics.read for `beatPath`.
function takeReply(beatPath, token, reply, { picked }) {
  if (token !== lyr.request || beatPath !== lyr.beatPath) return;
  const err = replyError(reply);
  if (err) {
    if (picked) toast(t('lyr.error', { error: err }));
    else showLyrics(null, '', 0, 'lyr.unavailable');
    $('lyricsSource').title = err;
    return;
  }
  const file = typeof reply.path === 'string' && reply.path ? reply.path : null;
  showLyrics(file, file && typeof reply.text === 'string' ? reply.text : '', reply.offsetMs);
}

async function hostCommand(operation, args) {
  return host.command(operation, args, { timeoutMs: COMMAND_TIMEOUT_MS });
}

async function findLyrics(beatPath) {
  const token = ++lyr.request;
  try {
    const reply = await hostCommand('lyrics.find', { beatPath });
    takeReply(beatPath, token, reply, { picked: false });
  } catch (e) {
    if (token === lyr.request) {
      showLyrics(null, '', 0, 'lyr.unavailable');
      $('lyricsSource').title = e.message;
    }
  }
}

async function chooseLyrics() {
  const beatPath = lyr.beatPath;
  if (!beatPath) return;
  try {
    const chosen = await host.chooseFile('lyrics');
    if (!(chosen.ok && typeof chosen.path === 'string' && chosen.path)) {
      if (!chosen.cancelled && chosen.ok === false) toast(replyError(chosen) || t('msg.chooserFailed'));
      return;
    }
    const token = ++lyr.request;
    const reply = await hostCommand('lyrics.read', { path: typeof chosen.id === 'string' ? chosen.id : chosen.path, beatPath });
    takeReply(beatPath, token, reply, { picked: true });
  } catch (e) {
    toast(e.message);
  }
}

async function storeOffset() {
  lyr.storeTimer = 0;
  if (!lyr.beatPath) return;
  try {
    const reply = await hostCommand('library.setLyricsOffset', { path: lyr.beatPath, offsetMs: lyr.singerOffsetMs });
    const err = replyError(reply);
    if (err) toast(t('lyr.offsetNotKept', { error: err }), 'warn');
  } catch (e) {
    toast(t('lyr.offsetNotKept', { error: e.message }), 'warn');
  }
}

function setSingerOffset(ms) {
  const v = Math.max(-MAX_SINGER_OFFSET_MS, Math.min(MAX_SINGER_OFFSET_MS, ms));
  if (v === lyr.singerOffsetMs) return;
  lyr.singerOffsetMs = v;
  showOffset();
  render();
  clearTimeout(lyr.storeTimer);
  lyr.storeTimer = setTimeout(storeOffset, STORE_DELAY_MS);
}

// A timing change still waiting for its delay goes out before the song changes.
function flushOffset() {
  if (!lyr.storeTimer) return;
  clearTimeout(lyr.storeTimer);
  storeOffset();
}

function onStatus(st) {
  clock.positionMs = isNum(st.positionMs) ? st.positionMs : 0;
  const playing = st.state === 'playing';
  if (playing && clock.playing) {
    const estimate = estimatedPositionMs();
    if (clock.positionMs < estimate && estimate - clock.positionMs < BACKWARD_SLACK_MS) clock.positionMs = estimate;
  }
  clock.at = performance.now();
  clock.playing = playing;
  clock.durationMs = isNum(st.durationMs) ? st.durationMs : 0;

  const source = typeof st.source === 'string' && st.source ? st.source : null;
  if (source !== lyr.beatPath) {
    flushOffset();
    lyr.beatPath = source;
    $('lyricsChoose').disabled = !source;
    showLyrics(null, '', 0, source ? 'lyr.looking' : 'lyr.noSong');
    if (source) findLyrics(source);
    else lyr.request++;
    return;
  }
  render();
}

export function wireLyrics() {
  if (!host.available()) return; // lyrics come through the host
  $('lyricsPanel').hidden = false;
  $('lyricsChoose').disabled = true;
  $('lyricsChoose').addEventListener('click', chooseLyrics);
  $('lyricsEarlier').addEventListener('click', () => setSingerOffset(lyr.singerOffsetMs + NUDGE_MS));
  $('lyricsLater').addEventListener('click', () => setSingerOffset(lyr.singerOffsetMs - NUDGE_MS));
  $('lyricsReset').addEventListener('click', () => setSingerOffset(0));
  showLyrics(null, '', 0, 'lyr.noSong');
  listen('status', onStatus);
  window.addEventListener('resize', fitLines);
}

// For tests: what the panel is showing from.
export function lyricsSnapshot() {
  return {
    beatPath: lyr.beatPath, file: lyr.file, lines: lyr.parsed.lines.length, skipped: lyr.parsed.skipped,
    fileOffsetMs: lyr.parsed.offsetMs, singerOffsetMs: lyr.singerOffsetMs,
  };
}
