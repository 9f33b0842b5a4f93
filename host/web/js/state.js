// What every part of the studio page shares: the configuration, the bridges to
// the host, one state object, messages, the command sender and small helpers.

import { CoreBridge, HostExtras, replyError } from './bridge.js';
import { t as tr, onLanguage, coreText } from './i18n.js';

export const cfg = Object.assign({
  timeoutMs: 5000,          // an ordinary command
  loadTimeoutMs: 120000,    // decoding a long track happens inside the command
  pollMs: 80,               // state read-outs at 12.5 Hz
  statusPollMs: 250,        // player position while playing
  idleStatusPollMs: 1000,
  traceSeconds: 8,
  maxRecordSeconds: 15 * 60, // a take lives in memory (23 MB a minute as floats)
  tapResetMs: 2000,         // a pause this long starts a new tap-tempo count
  now: () => performance.now(), // the clock taps are timed by
}, window.__zantaroStudioConfig || {});

export const core = new CoreBridge({ timeoutMs: cfg.timeoutMs });
export const host = new HostExtras();

// The one state object the modules read and write.
export const ui = {
  model: { state: null, params: null, player: null, telemetry: null },
  connState: 'waiting',
  beatLoading: false, // a decode holds the core's queue
  recording: false,
  activeStep: -1,     // the beat gate's step now playing, -1 for none
  ownPreset: null,    // { name, base }: the singer's preset applied over the core's `base` preset
};

// Parts that must react to another part's news without importing it
// ('params': a parameter record arrived; 'poll-state': read the state now).
const listeners = new Map();
export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}
export function emit(name, value) {
  for (const fn of listeners.get(name) || []) fn(value);
}

export const $ = (id) => document.getElementById(id);

// Writes text only when it changed: the polls repeat most values, and each
// write would lay the page out again.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
export function setValue(input, value) {
  if (input.value !== value) input.value = value;
}
// Attributes too: rewriting one with its own value still makes the view
// work out its styles and paint again, several times a second when idle.
export function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

// Drawing runs only on frames someone asked for: an idle page schedules none.
let frameFn = null;
let frameQueued = false;
export function onFrame(fn) {
  frameFn = fn;
  requestFrame();
}
export function requestFrame() {
  if (frameQueued || !frameFn) return;
  frameQueued = true;
  requestAnimationFrame((t) => {
    frameQueued = false;
    frameFn(t);
  });
}

export function el(tag, props = {}, ...children) {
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

// ---- messages ------------------------------------------------------------------

// A reply of the core's the page knows shows in the chosen language.
export function toast(message, kind = 'error', ms = 10000) {
  message = coreText(message);
  const box = $('toasts');
  for (const t of box.children) {
    if (t.dataset.text === message) {
      clearTimeout(Number(t.dataset.timer));
      t.dataset.timer = String(setTimeout(() => t.remove(), ms));
      return;
    }
  }
  const close = el('button', { type: 'button', 'aria-label': tr('msg.dismiss'), text: '✕' });
  const t = el('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { text: message }), close);
  t.dataset.text = message;
  close.addEventListener('click', () => t.remove());
  t.dataset.timer = String(setTimeout(() => t.remove(), ms));
  box.append(t);
  while (box.children.length > 4) box.firstElementChild.remove();
}

// `key` names the words in the dictionary, so a switch of language can say
// them again.
const CONN_KEYS = { ok: 'conn.connected', none: 'conn.noBridge', timeout: 'conn.timeout' };
export function setConn(state, key = CONN_KEYS[state]) {
  ui.connState = state;
  ui.connKey = key;
  $('conn').dataset.state = state;
  $('connText').textContent = tr(key);
}
onLanguage(() => { if (ui.connKey) $('connText').textContent = tr(ui.connKey); });

export function markAlive() {
  if (ui.connState !== 'ok') setConn('ok');
}

export function bridgeFailed(e, { quiet = false } = {}) {
  if (e.kind === 'unavailable') {
    setConn('none');
    if (!quiet) toast(e.message);
    return;
  }
  if (e.kind === 'timeout') {
    const fresh = ui.connState !== 'timeout';
    setConn('timeout');
    if (!quiet || fresh) toast(e.message);
    return;
  }
  toast(e.message);
}

// What the core says beside a reply: members of an update it did not apply
// ("retune_speed: expected a number") and a warning (an unknown preset named,
// with the known ones). Shown, never blocking.
export function showDiagnostics(reply) {
  if (!reply || typeof reply !== 'object') return;
  const rejected = Array.isArray(reply.rejected) ? reply.rejected.filter((r) => typeof r === 'string' && r) : [];
  if (rejected.length) toast(tr('msg.notApplied', { list: rejected.join('; ') }), 'warn');
  if (typeof reply.warning === 'string' && reply.warning) toast(reply.warning, 'warn');
}

// Sends one command; resolves with the reply (null when none came). Error
// replies are shown unless `quiet`.
export async function send(operation, args = {}, { timeoutMs, quiet = false } = {}) {
  try {
    const reply = await core.invoke(operation, args, { timeoutMs });
    markAlive();
    const err = replyError(reply);
    if (err && !quiet) toast(err);
    if (!quiet) showDiagnostics(reply);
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
export class Latest {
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
export const held = new Set();
export function holdWhileTouched(input) {
  input.addEventListener('pointerdown', () => held.add(input));
  const release = () => held.delete(input);
  input.addEventListener('pointerup', release);
  input.addEventListener('pointercancel', release);
  input.addEventListener('blur', release);
  input.addEventListener('change', release);
}

// ---- formatting ------------------------------------------------------------------

export function fmtTime(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export const isNum = (v) => typeof v === 'number' && isFinite(v);
export const fmtDb = (v, digits = 1) => (isNum(v) ? `${v.toFixed(digits)} dB` : v === null ? '−∞ dB' : '–');
export const pctText = (v) => `${Math.round(v * 100)}%`;
