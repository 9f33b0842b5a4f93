// The two drawings: the incoming waveform of the take (record card) and the
// sung and corrected pitch over the last seconds on the key's note bands
// (live card). Each keeps its own data and redraws only when told.

import { ui, cfg, $, listen, isNum, requestFrame } from './state.js';
import { noteNumber, scalePitchClasses, NOTE_NAMES } from './music.js';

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

// ---- waveform --------------------------------------------------------------------

// Waveform columns (min, max) of the primary feed: 4 per 20 ms packet.
const WAVE_COLS_PER_PACKET = 4;
const WAVE_MAX_COLS = 1600;
const waveMin = new Float32Array(WAVE_MAX_COLS);
const waveMax = new Float32Array(WAVE_MAX_COLS);
let waveCount = 0;
let waveHead = 0;
let waveDirty = true;

export function pushWave(samples, channels) {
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
  requestFrame();
}

// The take's colour changes when recording starts or stops.
export function redrawWave() {
  waveDirty = true;
  requestFrame();
}

export function clearWave() {
  waveCount = 0;
  waveHead = 0;
  waveDirty = true;
  requestFrame();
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
  ctx.fillStyle = ui.recording ? '#ef5d6b' : '#35c6b4';
  for (let i = 0; i < cols; i++) {
    const idx = (waveHead - cols + i + WAVE_MAX_COLS) % WAVE_MAX_COLS;
    const lo = Math.max(-1, waveMin[idx]);
    const hi = Math.min(1, waveMax[idx]);
    const y0 = mid - hi * (mid - 2);
    const y1 = mid - lo * (mid - 2);
    ctx.fillRect(w - cols + i, y0, 1, Math.max(1, y1 - y0));
  }
}

// ---- pitch trace -----------------------------------------------------------------

const trace = []; // { t, det, cor } in note numbers
let traceScale = null;
let traceScaleKey = '';
let traceDirty = false;
let traceMoving = false; // pitch still on screen or the axis still easing
let axis = null;

// The note axis: G3–G5 with nobody singing, at least 14 and at most 36
// semitones around what was sung lately.
export const AXIS_DEFAULT = Object.freeze({ lo: 55, hi: 79 });
const AXIS_MIN_HALF = 7;
const AXIS_MAX_HALF = 18;
const AXIS_EASE = 0.25;

// The axis one frame on from `prev` ({lo, hi}) towards the notes seen (note
// numbers; none: back to the default). Eased so the trace does not jump with
// every new note, and snapped once close so a still axis stops asking for
// frames.
export function traceAxis(prev, notes) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const n of notes) {
    if (n === null || !isFinite(n)) continue;
    lo = Math.min(lo, n);
    hi = Math.max(hi, n);
  }
  let target = AXIS_DEFAULT;
  if (lo !== Infinity) {
    const centre = (lo + hi) / 2;
    const half = Math.min(AXIS_MAX_HALF, Math.max(AXIS_MIN_HALF, (hi - lo) / 2 + 2));
    target = { lo: centre - half, hi: centre + half };
  }
  const step = (from, to) => (Math.abs(to - from) < 0.01 ? to : from + (to - from) * AXIS_EASE);
  const from = prev && isFinite(prev.lo) && isFinite(prev.hi) ? prev : AXIS_DEFAULT;
  return { lo: step(from.lo, target.lo), hi: step(from.hi, target.hi) };
}

// Whether the trace still asks for frames (pitch on screen or the axis easing).
export function traceIsMoving() {
  return traceMoving;
}

// The axis the trace was last drawn on.
export function currentTraceAxis() {
  return axis ? Object.assign({}, axis) : Object.assign({}, AXIS_DEFAULT);
}

listen('params', (p) => {
  if (!isNum(p.root_key)) return;
  const key = `${p.root_key}/${!!p.scale_is_minor}`;
  if (key === traceScaleKey) return; // the record arrives with every poll
  traceScaleKey = key;
  traceScale = scalePitchClasses(p.root_key, !!p.scale_is_minor);
  traceDirty = true;
  requestFrame();
});

// One telemetry reading of the sung and corrected pitch (Hz, 0 for none).
// Silence on a trace without pitch changes nothing on screen.
export function pushPitch(detHz, corHz, ref) {
  const now = performance.now();
  const det = noteNumber(detHz, ref);
  const cor = noteNumber(corHz, ref);
  trace.push({ t: now, det, cor });
  while (trace.length && now - trace[0].t > cfg.traceSeconds * 1000 + 500) trace.shift();
  if (det !== null || cor !== null || traceMoving) {
    traceDirty = true;
    requestFrame();
  }
}

function* tracedNotes(since) {
  for (const s of trace) {
    if (s.t < since) continue;
    yield s.det;
    yield s.cor;
  }
}

// Draws the trace; answers whether it needs another frame.
function drawTrace() {
  const { ctx, w, h } = fit($('pitchTrace'));
  ctx.clearRect(0, 0, w, h);
  const now = performance.now();
  const span = cfg.traceSeconds * 1000;
  const prev = axis || AXIS_DEFAULT;
  axis = traceAxis(prev, tracedNotes(now - span));
  const traceLo = axis.lo;
  const traceHi = axis.hi;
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
  const pitchShown = trace.some((s) => now - s.t <= span && (s.det !== null || s.cor !== null));
  return pitchShown || axis.lo !== prev.lo || axis.hi !== prev.hi;
}

// ---- drawing -----------------------------------------------------------------------

// Both drawings again at the next frame (their canvases changed size).
export function redrawAll() {
  waveDirty = true;
  traceDirty = true;
  requestFrame();
}

// Called on a requested animation frame; answers whether the next frame is
// wanted too (the trace scrolls while it shows pitch).
export function drawCanvases() {
  if (waveDirty) {
    waveDirty = false;
    drawWave();
  }
  if (traceDirty || traceMoving) {
    traceDirty = false;
    traceMoving = drawTrace();
  }
  return traceMoving;
}
