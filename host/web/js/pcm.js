// Publish packet samples and WAV files.

// Base64 of little-endian 32-bit floats to a Float32Array (read through a
// DataView so the page's own byte order does not matter).
export function base64ToFloat32(base64) {
  const bin = atob(base64);
  const n = bin.length >> 2;
  const bytes = new Uint8Array(n * 4);
  for (let i = 0; i < bytes.length; i++) bytes[i] = bin.charCodeAt(i);
  const view = new DataView(bytes.buffer);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

export function float32ToBase64(samples) {
  const view = new DataView(new ArrayBuffer(samples.length * 4));
  for (let i = 0; i < samples.length; i++) view.setFloat32(i * 4, samples[i], true);
  return bytesToBase64(new Uint8Array(view.buffer));
}

export function bytesToBase64(bytes) {
  let out = '';
  const step = 0x8000; // keeps String.fromCharCode's argument list small
  for (let i = 0; i < bytes.length; i += step) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(out);
}

function ascii(view, offset, text) {
  for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
}

// Interleaved chunks to a RIFF/WAVE file: 'pcm16' (16-bit integer PCM, read
// everywhere) or 'float32' (IEEE float, the core's samples unchanged).
export function encodeWav(chunks, { sampleRate = 48000, channels = 2, format = 'pcm16' } = {}) {
  let total = 0;
  for (const c of chunks) total += c.length;
  total -= total % channels; // whole frames only
  const float = format === 'float32';
  const bytesPerSample = float ? 4 : 2;
  const fmtSize = float ? 18 : 16;
  const factSize = float ? 12 : 0; // non-PCM formats carry a fact chunk
  const dataBytes = total * bytesPerSample;
  const header = 12 + 8 + fmtSize + factSize + 8;
  const buffer = new ArrayBuffer(header + dataBytes + (dataBytes & 1));
  const v = new DataView(buffer);
  ascii(v, 0, 'RIFF');
  v.setUint32(4, buffer.byteLength - 8, true);
  ascii(v, 8, 'WAVE');
  ascii(v, 12, 'fmt ');
  v.setUint32(16, fmtSize, true);
  v.setUint16(20, float ? 3 : 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * channels * bytesPerSample, true);
  v.setUint16(32, channels * bytesPerSample, true);
  v.setUint16(34, bytesPerSample * 8, true);
  let p = 36;
  if (float) {
    v.setUint16(p, 0, true);
    p += 2;
    ascii(v, p, 'fact');
    v.setUint32(p + 4, 4, true);
    v.setUint32(p + 8, total / channels, true);
    p += 12;
  }
  ascii(v, p, 'data');
  v.setUint32(p + 4, dataBytes, true);
  p += 8;
  let written = 0;
  for (const c of chunks) {
    const n = Math.min(c.length, total - written);
    for (let i = 0; i < n; i++) {
      const x = c[i];
      if (float) {
        v.setFloat32(p, x, true);
        p += 4;
      } else {
        const s = x !== x ? 0 : Math.max(-1, Math.min(1, x)); // NaN as silence
        v.setInt16(p, Math.round(s < 0 ? s * 32768 : s * 32767), true);
        p += 2;
      }
    }
    written += n;
    if (written >= total) break;
  }
  return new Uint8Array(buffer);
}
