// The two drawings: the incoming waveform of the take (record card) and the
// sung and corrected pitch over the last seconds on the key's note bands
// (live card). Each keeps its own data and redraws only when told.

import { ui, cfg, $, listen, isNum } from './state.js';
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
}

export function clearWave() {
  waveCount = 0;
  waveHead = 0;
  waveDirty = true;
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
let traceDirty = false;
let traceLo = 55;
let traceHi = 79;

listen('params', (p) => {
  if (isNum(p.root_key)) traceScale = scalePitchClasses(p.root_key, !!p.scale_is_minor);
});

// One telemetry reading of the sung and corrected pitch (Hz, 0 for none).
export function pushPitch(detHz, corHz, ref) {
  const now = performance.now();
  trace.push({ t: now, det: noteNumber(detHz, ref), cor: noteNumber(corHz, ref) });
  while (trace.length && now - trace[0].t > cfg.traceSeconds * 1000 + 500) trace.shift();
  traceDirty = true;
}

function drawTrace() {
  const { ctx, w, h } = fit($('pitchTrace'));
  ctx.clearRect(0, 0, w, h);
  const now = performance.now();
  const span = cfg.traceSeconds * 1000;
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of trace) {
    for (const n of [s.det, s.cor]) {
      if (n !== null) {
        lo = Math.min(lo, n);
        hi = Math.max(hi, n);
      }
    }
  }
  if (lo === Infinity) {
    lo = traceLo;
    hi = traceHi;
  }
  const centre = (lo + hi) / 2;
  const half = Math.max(7, (hi - lo) / 2 + 2);
  // ease the scale so the trace does not jump with every new note
  traceLo += (centre - half - traceLo) * 0.25;
  traceHi += (centre + half - traceHi) * 0.25;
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
}

// ---- drawing -----------------------------------------------------------------------

// Both drawings again at the next frame (their canvases changed size).
export function redrawAll() {
  waveDirty = true;
  traceDirty = true;
}

// Called once an animation frame; the trace scrolls while it holds readings.
export function drawCanvases() {
  if (waveDirty) {
    waveDirty = false;
    drawWave();
  }
  if (traceDirty || trace.length) {
    traceDirty = false;
    drawTrace();
  }
}
