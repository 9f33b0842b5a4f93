#!/usr/bin/env python3
"""Reads tempo and key truth from Standard MIDI Files (stdlib only).

Prints one tab-separated line per file:
  path  bpm  tempo_steady  key  key_trust  coverage  end_bass  on_grid
bpm is the first tempo event (120 when there is none); tempo_steady is 0
when any later tempo differs from it by more than 4 %. on_grid is the
share of note onsets within 1/32 beat of that tempo's sixteenth or triplet
grid (onsets at random land there 37.5 % of the time): a played-in
performance under a nominal tempo scores low and has no tempo to check
against. key is the key
signature (e.g. "A#m", "-" when absent). key_trust is 1 when the signature
is the only one in the file, at least 85 % of the note time (drums left
out) falls on its seven scale degrees, and the lowest note sounding at the
end is the key's tonic (pieces end at home).
"""
import struct
import sys

NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def read_varlen(d, i):
    v = 0
    while True:
        b = d[i]
        i += 1
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            return v, i


def parse(path):
    d = open(path, "rb").read()
    if d[:4] == b"RIFF":  # RMID wrapper
        d = d[d.find(b"MThd"):]
    if d[:4] != b"MThd":
        raise ValueError("not a MIDI file")
    hlen, fmt, ntrk, div = struct.unpack(">IHHH", d[4:14])
    i = 8 + hlen
    tempos, keys, notes = [], [], []  # notes: (start, end, pitch)
    for _ in range(ntrk):
        if d[i:i + 4] != b"MTrk":
            break
        tlen = struct.unpack(">I", d[i + 4:i + 8])[0]
        j, end, t, status = i + 8, i + 8 + tlen, 0, 0
        on = {}
        while j < end:
            dt, j = read_varlen(d, j)
            t += dt
            b = d[j]
            if b == 0xFF:
                typ = d[j + 1]
                ln, j = read_varlen(d, j + 2)
                data = d[j:j + ln]
                j += ln
                if typ == 0x51 and ln == 3:
                    tempos.append((t, 60e6 / int.from_bytes(data, "big")))
                elif typ == 0x59 and ln == 2:
                    sf = data[0] - 256 if data[0] > 127 else data[0]
                    keys.append((t, sf, data[1]))
                elif typ == 0x2F:
                    break
                continue
            if b in (0xF0, 0xF7):
                ln, j = read_varlen(d, j + 1)
                j += ln
                continue
            if b & 0x80:
                status = b
                j += 1
            kind, ch = status & 0xF0, status & 0x0F
            n = 1 if kind in (0xC0, 0xD0) else 2
            a = d[j]
            v = d[j + 1] if n == 2 else 0
            j += n
            if kind == 0x90 and v > 0:
                on[(ch, a)] = t
            elif kind == 0x80 or (kind == 0x90 and v == 0):
                s = on.pop((ch, a), None)
                if s is not None and ch != 9:
                    notes.append((s, t, a))
        i = end
    return div, tempos, keys, notes


def main():
    for path in sys.argv[1:]:
        try:
            div, tempos, keys, notes = parse(path)
        except Exception as e:  # noqa: BLE001 - one bad file must not stop the list
            print(f"{path}\terror\t{e}", file=sys.stderr)
            continue
        tempos.sort()
        bpm = tempos[0][1] if tempos else 120.0
        steady = all(abs(b / bpm - 1) <= 0.04 for _, b in tempos)
        def near_grid(t):
            return any(min(t % g, g - t % g) <= div / 32 for g in (div / 4, div / 3))
        onsets = [s for s, _, _ in notes]
        on_grid = sum(1 for s in onsets if near_grid(s)) / max(len(onsets), 1)

        key, trust, cov, bass = "-", 0, 0.0, "-"
        distinct = sorted({(sf, mi) for _, sf, mi in keys})
        if notes:
            last = max(e for _, e, _ in notes)
            ending = [p for s, e, p in notes if e >= last - div // 2]
            bass_pc = min(ending) % 12
            bass = NAMES[bass_pc]
        if distinct:
            sf, mi = distinct[0]
            major_tonic = (7 * sf) % 12
            tonic = (major_tonic + 9) % 12 if mi else major_tonic
            key = NAMES[tonic] + ("m" if mi else "")
            scale = {(major_tonic + s) % 12 for s in (0, 2, 4, 5, 7, 9, 11)}
            total = sum(e - s for s, e, _ in notes) or 1
            cov = sum(e - s for s, e, p in notes if p % 12 in scale) / total
            trust = int(len(distinct) == 1 and cov >= 0.85 and bass == NAMES[tonic])
        print(f"{path}\t{bpm:.3f}\t{int(steady)}\t{key}\t{trust}\t{cov:.2f}\t{bass}\t{on_grid:.2f}")


if __name__ == "__main__":
    main()
