// Pitch and key naming.

export const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

// Fractional note number (A4 = 69) of a frequency, or null for no pitch.
export function noteNumber(hz, reference = 440) {
  if (!(hz > 0) || !isFinite(hz)) return null;
  return 12 * Math.log2(hz / reference) + 69;
}

// "A4 +3¢" style name of a frequency, or "–".
export function noteLabel(hz, reference = 440) {
  const n = noteNumber(hz, reference);
  if (n === null) return '–';
  const nearest = Math.round(n);
  const cents = Math.round((n - nearest) * 100);
  const name = NOTE_NAMES[((nearest % 12) + 12) % 12] + (Math.floor(nearest / 12) - 1);
  const sign = cents > 0 ? '+' : cents < 0 ? '−' : '±';
  return `${name} ${sign}${Math.abs(cents)}¢`;
}

export function keyLabel(rootKey, minor) {
  const name = NOTE_NAMES[((Number(rootKey) % 12) + 12) % 12] || '?';
  return `${name} ${minor ? 'minor' : 'major'}`;
}

// Pitch classes of the major or natural minor scale on a root.
export function scalePitchClasses(rootKey, minor) {
  const steps = minor ? [0, 2, 3, 5, 7, 8, 10] : [0, 2, 4, 5, 7, 9, 11];
  return new Set(steps.map((s) => (Number(rootKey) + s) % 12));
}
