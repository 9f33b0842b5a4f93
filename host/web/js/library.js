// The library drawer: the singer's songs from the folders the host scans
// (search, sort, favourites, what was sung lately, "Sing" to load one) and the
// takes the host keeps (play, rename, delete, export). Everything comes through
// the host's own commands, so the drawer exists only with host extras.

import { replyError } from './bridge.js';
import { ui, host, $, el, toast, listen, fmtTime, isNum, setText } from './state.js';
import { loadBeat } from './transport.js';
import { t as tr, onLanguage } from './i18n.js';

const COMMAND_TIMEOUT_MS = 10000;
const SCAN_TIMEOUT_MS = 120000;   // a first scan of a large folder reads every file
const SEARCH_DELAY_MS = 150;      // typing runs one search once the keys pause
// Key and tempo are found in the background; while the drawer shows songs
// still being analysed it looks again this seldom.
const REFRESH_MS = 15000;
const SEARCH_LIMIT = 500;

const lib = {
  open: false,
  searchTimer: 0,
  refreshTimer: 0,
  request: 0,        // a reply to an older search is dropped
  noticeShown: false,
  takes: [],
  songs: null,       // the songs shown, once a search answered
  takesShown: false,
  status: null,      // the status lines as words and values, said again after a switch of language
  takesStatus: null,
};

// A host command; resolves with its reply, or with an error reply when none came.
async function command(operation, args, timeoutMs = COMMAND_TIMEOUT_MS) {
  try {
    return await host.command(operation, args, { timeoutMs });
  } catch (e) {
    return { ok: false, error: e.message };
  }
}

// A status line from a dictionary key, or from a scan's summary (a function).
function setStatus(key, vars, title = '') {
  lib.status = { key, vars, title };
  const text = typeof key === 'function' ? key() : tr(key, vars);
  const s = $('libraryStatus');
  setText(s, text);
  s.title = title || text;
}

const errorText = (e) => (typeof e === 'string' ? e : e && typeof e === 'object'
  ? [e.path, e.message || e.code].filter(Boolean).join(': ') : String(e));

// ---- songs ----------------------------------------------------------------------

function searchArgs() {
  const [sort, dir] = $('librarySort').value.split(':');
  return {
    query: $('librarySearch').value.trim(), favourites: $('libraryFavourites').checked,
    recent: $('libraryRecent').checked, sort, descending: dir === 'desc', limit: SEARCH_LIMIT,
  };
}

export async function search() {
  clearTimeout(lib.searchTimer);
  clearTimeout(lib.refreshTimer);
  const token = ++lib.request;
  const reply = await command('library.search', searchArgs());
  if (token !== lib.request) return;
  const err = replyError(reply);
  if (err) {
    setStatus('lib.searchFailed', { error: err });
    return;
  }
  const songs = Array.isArray(reply.songs) ? reply.songs : [];
  lib.songs = songs;
  renderSongs(songs);
  if (lib.open && songs.some((s) => !s.analysed && !s.error)) lib.refreshTimer = setTimeout(search, REFRESH_MS);
}

function searchSoon() {
  clearTimeout(lib.searchTimer);
  lib.searchTimer = setTimeout(search, SEARCH_DELAY_MS);
}

function keyTempo(s) {
  if (s.error) return '';
  const parts = [];
  const from = (src) => (src ? ` (${src === 'title' || src === 'audio' ? tr(`track.from.${src}`) : src})` : '');
  if (s.key_name) parts.push(`${s.key_name}${from(s.key_source)}`);
  if (isNum(s.bpm) && s.bpm > 0) parts.push(`${Math.round(s.bpm)} bpm${from(s.bpm_source)}`);
  if (!parts.length && !s.analysed) parts.push(tr('lib.analysing'));
  return parts.join(' · ');
}

function songRow(s) {
  const star = el('button', {
    type: 'button', class: 'star', 'aria-pressed': String(!!s.favourite),
    'aria-label': tr(s.favourite ? 'lib.unfavourite' : 'lib.favourite'), text: s.favourite ? '★' : '☆',
  });
  star.addEventListener('click', () => setFavourite(s, star));
  const title = s.title || s.path.split('/').pop();
  const meta = [s.artist, keyTempo(s), isNum(s.durationMs) && s.durationMs > 0 ? fmtTime(s.durationMs) : '']
    .filter(Boolean).join(' · ');
  const info = el('div', { class: 'song-info' },
    el('div', { class: 'song-title ellipsis', title: s.path, text: title }),
    s.error ? el('div', { class: 'song-error', text: s.error })
      : el('div', { class: 'song-meta ellipsis', title: meta, text: meta }));
  const sing = el('button', { type: 'button', class: 'sing accent', text: tr('lib.sing'), disabled: !!s.error,
    title: s.error ? tr('lib.unreadable') : tr('lib.singTitle', { title }) });
  sing.addEventListener('click', () => singSong(s.path));
  const row = el('li', { class: s.error ? 'song unreadable' : 'song' }, star, info, sing);
  row.dataset.path = s.path;
  return row;
}

function renderSongs(songs) {
  const list = $('libraryList');
  list.replaceChildren(...songs.map(songRow));
  if (!songs.length) {
    const filtered = $('librarySearch').value.trim() || $('libraryFavourites').checked || $('libraryRecent').checked;
    list.append(el('li', { class: 'empty hint', text: tr(filtered ? 'lib.noMatch' : 'lib.empty') }));
  }
}

async function setFavourite(s, star) {
  const favourite = !s.favourite;
  star.disabled = true;
  const reply = await command('library.setFavourite', { path: s.path, favourite });
  star.disabled = false;
  const err = replyError(reply);
  if (err) {
    toast(tr('lib.favouriteNotKept', { error: err }));
    return;
  }
  s.favourite = favourite;
  star.textContent = favourite ? '★' : '☆';
  star.setAttribute('aria-pressed', String(favourite));
  star.setAttribute('aria-label', tr(favourite ? 'lib.unfavourite' : 'lib.favourite'));
  if ($('libraryFavourites').checked) search();
}

// The same path as typing the file and pressing Load, so lyrics and the rest follow.
async function singSong(path) {
  $('beatPath').value = path;
  if (!(await loadBeat())) return;
  // on a phone the drawer covers the beat card the singer now needs
  if (window.matchMedia('(max-width: 759px)').matches) setOpen(false);
  const reply = await command('library.markSung', { path });
  const err = replyError(reply);
  if (err) toast(tr('lib.notCounted', { error: err }), 'warn');
  if (lib.open) search();
}

function scanSummary(scan) {
  if (!scan || typeof scan !== 'object') return { text: () => tr('lib.scanned'), title: '' };
  const n = (v) => (isNum(v) ? v : 0);
  const errors = Array.isArray(scan.errors) ? scan.errors.map(errorText) : [];
  const text = () => {
    const parts = [tr('lib.added', { n: n(scan.added) }), tr('lib.changed', { n: n(scan.changed) }),
      tr('lib.removed', { n: n(scan.removed) })];
    if (n(scan.unreadable)) parts.push(tr('lib.unreadableCount', { n: n(scan.unreadable) }));
    if (errors.length) {
      parts.push(tr(errors.length === 1 ? 'lib.folderError' : 'lib.folderErrors', { n: errors.length, errors: errors.join('; ') }));
    }
    return tr('lib.scan', { parts: parts.join(', ') });
  };
  return { text, title: errors.join('\n') };
}

async function addFolder() {
  let chosen;
  try {
    chosen = await host.chooseFolder();
  } catch (e) {
    toast(e.message);
    return;
  }
  if (!(chosen.ok && typeof chosen.path === 'string' && chosen.path)) {
    if (!chosen.cancelled && chosen.ok === false) toast(replyError(chosen) || tr('lib.chooserFailed'));
    return;
  }
  setStatus('lib.scanning', { path: chosen.path });
  // the page names the folder by the id the host gave the singer's choice
  const reply = await command('library.addFolder', { path: chosen.id }, SCAN_TIMEOUT_MS);
  const err = replyError(reply);
  if (err) {
    setStatus('lib.notAdded', { path: chosen.path, error: err });
    return;
  }
  const summary = scanSummary(reply.scan);
  setStatus(summary.text, null, summary.title);
  search();
}

async function rescan() {
  $('libraryRescan').disabled = true;
  setStatus('lib.scanningAll');
  const reply = await command('library.scan', {}, SCAN_TIMEOUT_MS);
  $('libraryRescan').disabled = false;
  const err = replyError(reply);
  if (err) {
    setStatus('lib.scanFailed', { error: err });
    return;
  }
  const summary = scanSummary(reply);
  setStatus(summary.text, null, summary.title);
  search();
}

async function readStatus() {
  const reply = await command('library.status', {});
  const err = replyError(reply) || (reply.available === false ? reply.error || 'unavailable' : null);
  if (err) {
    setStatus('lib.unavailable', { error: errorText(err) });
    for (const id of ['libraryAddFolder', 'libraryRescan']) $(id).disabled = true;
    return false;
  }
  if (typeof reply.notice === 'string' && reply.notice && !lib.noticeShown) {
    lib.noticeShown = true;
    toast(reply.notice, 'info', 15000);
  }
  return true;
}

// ---- takes ------------------------------------------------------------------------

function takesStatus(key, vars, title = '') {
  lib.takesStatus = { key, vars, title };
  const text = tr(key, vars);
  const s = $('takesStatus');
  s.textContent = text;
  s.title = title || text;
}

export async function listTakes() {
  const reply = await command('takes.list', {});
  const err = replyError(reply);
  if (err) {
    takesStatus('takes.unavailable', { error: err });
    return;
  }
  lib.takes = Array.isArray(reply.takes) ? reply.takes : [];
  renderTakes();
}

function fmtDate(ms) {
  if (!isNum(ms)) return '';
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function takeRow(t) {
  const name = el('div', { class: 'song-title ellipsis', title: t.path, text: t.name || t.path.split('/').pop() });
  const meta = [fmtDate(t.recordedMs), isNum(t.durationMs) ? fmtTime(t.durationMs) : ''].filter(Boolean).join(' · ');
  const info = el('div', { class: 'song-info' }, name, el('div', { class: 'song-meta ellipsis', text: meta }));
  const play = el('button', { type: 'button', class: 'take-play', text: '▶', 'aria-label': tr('takes.play'),
    title: tr('takes.playTitle') });
  play.addEventListener('click', () => playTake(t));
  const rename = el('button', { type: 'button', class: 'take-rename', text: tr('takes.rename') });
  rename.addEventListener('click', () => startRename(t, info, name));
  const del = el('button', { type: 'button', class: 'take-delete danger', text: tr('takes.delete') });
  del.addEventListener('click', () => deleteTake(t));
  const format = el('select', { class: 'take-format', 'aria-label': tr('takes.format') },
    ...['wav', 'flac', 'mp3', 'm4a', 'opus'].map((f) => el('option', { value: f, text: f.toUpperCase() })));
  const exp = el('button', { type: 'button', class: 'take-export', text: tr('takes.export') });
  exp.addEventListener('click', () => exportTake(t, format.value, exp));
  const row = el('li', { class: 'take' }, info, el('div', { class: 'take-actions' }, play, rename, del, format, exp));
  row.dataset.id = String(t.id);
  row.dataset.path = t.path;
  return row;
}

function renderTakes() {
  const list = $('takesList');
  lib.takesShown = true;
  list.replaceChildren(...lib.takes.map(takeRow));
  if (!lib.takes.length) list.append(el('li', { class: 'empty hint', text: tr('takes.none') }));
}

async function playTake(t) {
  if (ui.recording) {
    takesStatus('takes.stopFirst');
    return;
  }
  $('beatPath').value = t.path;
  await loadBeat();
}

function startRename(t, info, name) {
  const input = el('input', { type: 'text', class: 'take-name', value: t.name || '', 'aria-label': tr('takes.name') });
  let done = false;
  const finish = async (keep) => {
    if (done) return;
    done = true;
    const value = input.value.trim();
    input.replaceWith(name);
    if (!keep || !value || value === t.name) return;
    const reply = await command('take.rename', { id: t.id, name: value });
    const err = replyError(reply);
    if (err) takesStatus('takes.notRenamed', { error: err });
    listTakes();
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') finish(true);
    else if (ev.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => finish(true));
  name.replaceWith(input);
  input.focus();
  input.select();
}

async function deleteTake(t) {
  // eslint-disable-next-line no-alert
  if (!window.confirm(tr('takes.confirmDelete', { name: t.name || t.path }))) return;
  const reply = await command('take.delete', { id: t.id });
  const err = replyError(reply);
  if (err) takesStatus('takes.notDeleted', { error: err });
  listTakes();
}

function stamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

// Written beside the take (the host puts it there: the page names only the
// file); the time in the name keeps an earlier export.
export function exportPath(source, format) {
  const slash = source.lastIndexOf('/');
  const dot = source.lastIndexOf('.');
  const base = dot > slash ? source.slice(0, dot) : source;
  return `${base}-${stamp()}.${format}`;
}

async function exportTake(t, format, button) {
  const output = exportPath(t.path, format);
  button.disabled = true;
  takesStatus('takes.exporting', { name: output.split('/').pop() }, output);
  const reply = await command('take.export', { id: t.id, format, output: output.split('/').pop() }, SCAN_TIMEOUT_MS);
  button.disabled = false;
  const err = replyError(reply);
  if (err) takesStatus('takes.exportFailed', { error: err });
  else takesStatus('takes.exported', { path: typeof reply.output === 'string' ? reply.output : output });
}

// A take the record card saved through the host joins the list.
async function addTake(saved) {
  const p = ui.model.player;
  const state = ui.model.state;
  const params = ui.model.params;
  const args = {
    path: typeof saved.id === 'string' ? saved.id : saved.path,
    songPath: p && typeof p.source === 'string' ? p.source : null,
    name: saved.name.replace(/\.[^.]*$/, ''),
    durationMs: Math.round(saved.seconds * 1000),
    preset: state && typeof state.preset === 'string' ? state.preset : null,
    keyShift: params && isNum(params.beat_semitone_shift) ? params.beat_semitone_shift : 0,
  };
  const reply = await command('take.add', args);
  const err = replyError(reply);
  if (err) toast(tr('takes.notListed', { error: err }), 'warn');
  listTakes();
}

// A take played back is not the song to remember.
export function isTakePath(path) {
  return lib.takes.some((t) => t.path === path);
}

// Rows and status lines say their words again in the new language (a name
// being edited stays as it is).
onLanguage(() => {
  if (!host.available()) return;
  if (lib.status) setStatus(lib.status.key, lib.status.vars, lib.status.title);
  if (lib.takesStatus) takesStatus(lib.takesStatus.key, lib.takesStatus.vars, lib.takesStatus.title);
  if (lib.songs) renderSongs(lib.songs);
  if (lib.takesShown && !$('takesList').querySelector('input')) renderTakes();
});

// ---- the drawer --------------------------------------------------------------------

function setOpen(open) {
  lib.open = open;
  $('libraryPanel').dataset.open = String(open);
  $('libraryToggle').setAttribute('aria-expanded', String(open));
  if (open) {
    search();
    listTakes();
  } else {
    clearTimeout(lib.refreshTimer);
  }
}

export function wireLibrary() {
  if (!host.available()) return; // the library lives in the host
  $('libraryPanel').hidden = false;
  $('libraryToggle').hidden = false;
  $('libraryToggle').addEventListener('click', () => setOpen(!lib.open));
  $('libraryClose').addEventListener('click', () => setOpen(false));
  $('libraryPanel').addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !ev.target.classList.contains('take-name')) setOpen(false);
  });
  $('libraryAddFolder').addEventListener('click', addFolder);
  $('libraryRescan').addEventListener('click', rescan);
  $('librarySearch').addEventListener('input', searchSoon);
  $('librarySearch').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') search(); });
  for (const id of ['librarySort', 'libraryFavourites', 'libraryRecent']) $(id).addEventListener('change', search);
  listen('take-saved', addTake);
  readStatus();
}
