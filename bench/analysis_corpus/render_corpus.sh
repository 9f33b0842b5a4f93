#!/usr/bin/env bash
# Renders the MIDI corpus for the key and tempo benchmark to 48 kHz stereo
# WAV (never committed) and writes the truth read from the MIDI files.
#   bench/analysis_corpus/render_corpus.sh [OUT_DIR]   (default /work/corpus)
# The packages are fetched with apt-get download and unpacked under OUT_DIR,
# so nothing is installed system-wide but fluidsynth and the GM soundfont.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-/work/corpus}"
mkdir -p "$out/debs" "$out/x" "$out/wav"
need=()
for p in fluidsynth fluid-soundfont-gm aubio-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
pkgs=$(grep -v '^#' "$here/midi_list.txt" | cut -f1 | sort -u)
(cd "$out/debs" && for p in $pkgs; do ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download "$p"; done)
for d in "$out"/debs/*.deb; do dpkg-deb -x "$d" "$out/x"; done
: > "$out/list.txt"
grep -v '^#' "$here/midi_list.txt" | while IFS=$'\t' read -r pkg path; do
  mid="$out/x$path"
  name="$(basename "${path%.*}")"
  wav="$out/wav/${pkg}__${name}.wav"
  [ -s "$wav" ] || fluidsynth -ni -q -r 48000 -F "$wav" /usr/share/sounds/sf2/FluidR3_GM.sf2 "$mid" >/dev/null
  printf '%s\t%s\n' "$wav" "$mid" >> "$out/list.txt"
done
# wav, then the truth columns of midi_truth.py after the MIDI path.
python3 "$here/midi_truth.py" $(cut -f2 "$out/list.txt") > "$out/truth_mid.tsv"
paste <(cut -f1 "$out/list.txt") <(cut -f2- "$out/truth_mid.tsv") > "$out/truth.tsv"
echo "rendered $(wc -l < "$out/truth.tsv") pieces into $out/wav; truth in $out/truth.tsv"
