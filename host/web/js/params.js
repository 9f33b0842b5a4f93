// The effect parameters the studio offers, grouped as a singer looks for them.
// Every key is a field of the core's parameter record. Integer fields are
// marked so the page always sends whole numbers (the core refuses 2.5 there).

import { NOTE_NAMES } from './music.js';

const pct = (v) => `${Math.round(v * 100)}%`;
const db = (v) => `${v > 0 ? '+' : ''}${v.toFixed(1)} dB`;
const ratio = (v) => `${v.toFixed(1)}:1`;
const hz = (v) => (v >= 1000 ? `${(v / 1000).toFixed(1)} kHz` : `${Math.round(v)} Hz`);
const num = (digits) => (v) => v.toFixed(digits);

export const PRESETS = [
  { name: 'Sân khấu 3D (Nổi Giọng, Vang Nhung)', label: '3D Stage — vocal forward, velvet reverb' },
  { name: '7-Studio MK2', label: 'Studio MK2' },
  { name: '8-Studio Legacy', label: 'Studio Legacy' },
  { name: 'Bolero', label: 'Bolero ballad' },
  { name: 'PK', label: 'PK talk — ducking, dry' },
  { name: 'Studio', label: 'Clean studio' },
];

export const REVERB_MODES = [
  { name: '1-Tắt Vang', label: 'Reverb off (dry)' },
  { name: '4-Smooth Reverb', label: 'Smooth reverb' },
  { name: '5-Deep Reverb', label: 'Deep reverb' },
  { name: '6-Stage 3D', label: '3D stage' },
  { name: '7-Studio MK2', label: 'Studio MK2' },
  { name: '8-Studio Legacy', label: 'Studio legacy' },
  { name: 'Room', label: 'Room' },
];

export const DJ_FX_MODES = [
  '01 - Chipmunk', '02 - Monster', '03 - Megaphone', '04 - BeatGate', '05 - Chop',
  '06 - Shimmer', '07 - Chorus', '08 - Up-Down Delay', '09 - Ping-Pong Delay', '10 - Slapback',
  '11 - Reverse Reverb', '12 - Riser', '13 - Melodic Delay', '14 - Accel Echo', '15 - Ramp Delay',
];

// The correction styles the core knows, each with its one-line explanation
// (shown under the select for the chosen style, and as each option's tooltip).
export const AUTOTUNE_STYLES = [
  { value: 'natural', label: 'Natural', hint: 'A gentle pull toward the note; your drift stays' },
  { value: 'exact', label: 'Exact', hint: 'Each note lands on the key; vibrato and slides stay' },
  { value: 'hard', label: 'Hard', hint: 'Snaps straight to the note: the robot effect' },
];

const NOTE_DIVS = ['1/2', '1/4', '1/4D', '1/2T', '1/8', '1/8D', '1/4T', '1/8T', '1/16'];

// Control kinds: 'toggle' (bool), 'range' (number; int: true for integer
// fields), 'select' (options [{value, label}]), 'element' (one element of a
// fixed-length array field), 'steps' (the 16-step gate pattern). Neighbouring
// controls with the same `row` share one line.
export const GROUPS = [
  {
    id: 'tune', title: 'Autotune', controls: [
      { key: 'vocal_gain', kind: 'range', label: 'Mic gain', min: 0, max: 2, step: 0.01, fmt: pct },
      { key: 'autotune_enabled', kind: 'toggle', label: 'Autotune', row: 'tune' },
      { key: 'autotune_style', kind: 'select', label: 'Style', options: AUTOTUNE_STYLES, row: 'tune' },
      { key: 'retune_speed', kind: 'range', label: 'Retune speed', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'humanize_pct', kind: 'range', label: 'Humanize', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'flex_tune_pct', kind: 'range', label: 'Flex tune', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'root_key', kind: 'select', int: true, label: 'Key', row: 'key',
        options: NOTE_NAMES.map((n, i) => ({ value: i, label: n })) },
      { key: 'scale_is_minor', kind: 'select', bool: true, label: 'Scale', row: 'key',
        options: [{ value: false, label: 'Major' }, { value: true, label: 'Minor' }] },
      { key: 'scale_chromatic', kind: 'toggle', label: 'Chromatic (every note)' },
      { key: 'send_key_to_autotune', kind: 'toggle', label: 'Follow the beat’s key' },
      { key: 'pitch_432hz_mode', kind: 'toggle', label: 'Tuning A = 432 Hz' },
    ],
  },
  {
    id: 'harmony', title: 'Harmony', controls: [
      { key: 'chong_be_harmony', kind: 'toggle', label: 'Harmony voices' },
      { key: 'harmony_gains', kind: 'element', index: 0, length: 4, label: 'Voice 1', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'harmony_gains', kind: 'element', index: 1, length: 4, label: 'Voice 2', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'harmony_gains', kind: 'element', index: 2, length: 4, label: 'Voice 3', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'harmony_gains', kind: 'element', index: 3, length: 4, label: 'Voice 4', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'doubler_mix', kind: 'range', label: 'Doubler', min: 0, max: 1, step: 0.01, fmt: pct },
    ],
  },
  {
    id: 'space', title: 'Reverb & echo', controls: [
      { key: 'reverb_enabled', kind: 'toggle', label: 'Reverb' },
      { key: 'reverb_volume', kind: 'range', label: 'Reverb level', min: 0, max: 1.2, step: 0.01, fmt: pct },
      { key: 'tc_vang_dai_level', kind: 'range', label: 'Long reverb', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'tc_vang_ngan_level', kind: 'range', label: 'Short reverb', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'reverb_room_size', kind: 'range', label: 'Room size', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'delay_enabled', kind: 'toggle', label: 'Echo' },
      { key: 'tc_delay_level', kind: 'range', label: 'Echo level', min: 0, max: 1.2, step: 0.01, fmt: pct },
      { key: 'delay_note_div', kind: 'select', label: 'Echo time',
        options: NOTE_DIVS.map((d) => ({ value: d, label: `${d} note` })) },
      { key: 'delay_feedback', kind: 'range', label: 'Echo repeats', min: 0, max: 0.9, step: 0.01, fmt: pct },
    ],
  },
  {
    id: 'tone', title: 'EQ & dynamics', controls: [
      { key: 'eq_enabled', kind: 'toggle', label: 'EQ' },
      { key: 'eq_low_db', kind: 'range', label: 'Low', min: -12, max: 12, step: 0.5, fmt: db },
      { key: 'eq_mid_db', kind: 'range', label: 'Mid', min: -12, max: 12, step: 0.5, fmt: db },
      { key: 'eq_high_db', kind: 'range', label: 'High', min: -12, max: 12, step: 0.5, fmt: db },
      { key: 'comp_enabled', kind: 'toggle', label: 'Compressor' },
      { key: 'comp_thresh_db', kind: 'range', label: 'Threshold', min: -40, max: -3, step: 0.5, fmt: db },
      { key: 'comp_ratio', kind: 'range', label: 'Ratio', min: 1, max: 8, step: 0.1, fmt: ratio },
      { key: 'comp_makeup_db', kind: 'range', label: 'Make-up', min: 0, max: 12, step: 0.5, fmt: db },
      { key: 'deesser_enabled', kind: 'toggle', label: 'De-esser' },
      { key: 'deesser_amount', kind: 'range', label: 'De-esser amount', min: 0, max: 1, step: 0.01, fmt: pct },
    ],
  },
  {
    id: 'fx', title: 'Effects', controls: [
      { key: 'dj_fx_vocal', kind: 'toggle', label: 'DJ voice effect' },
      { key: 'dj_fx_mode', kind: 'select', label: 'Effect', options: DJ_FX_MODES.map((m) => ({ value: m, label: m })) },
      { key: 'dj_fx_stop', kind: 'toggle', label: 'Tape stop' },
      { key: 'autodj_tapestop_speed', kind: 'range', label: 'Tape stop speed', min: 0.1, max: 1, step: 0.01, fmt: pct },
      { key: 'autodj_filter_cutoff_hz', kind: 'range', label: 'Echo filter', min: 400, max: 18000, step: 100, fmt: hz },
      { key: 'tc_remix_flanger', kind: 'toggle', label: 'Flanger' },
      { key: 'tc_lofi_radio', kind: 'toggle', label: 'Lo-fi radio' },
      { key: 'beat_gate_enabled', kind: 'toggle', label: 'Beat gate' },
      { key: 'beat_gate_mix', kind: 'range', label: 'Gate depth', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'beat_gate_steps', kind: 'steps', label: 'Gate pattern', length: 16 },
    ],
  },
  {
    id: 'master', title: 'Karaoke & master', controls: [
      { key: 'vocal_remover_karaoke', kind: 'toggle', label: 'Remove the beat’s vocals' },
      { key: 'vocal_cancel_pct', kind: 'range', label: 'Vocal removal', min: 0, max: 1, step: 0.01, fmt: pct },
      { key: 'beat_volume', kind: 'range', label: 'Beat in the mix', min: 0, max: 1.5, step: 0.01, fmt: pct },
      { key: 'bpm', kind: 'range', label: 'Song tempo', min: 40, max: 200, step: 1, fmt: (v) => `${Math.round(v)} BPM` },
      { key: 'master_limiter_ceiling_db', kind: 'range', label: 'Limiter ceiling', min: -6, max: 0, step: 0.1, fmt: db },
    ],
  },
];

export { pct, db, num };
