#!/usr/bin/env bash
# Generates the seed corpora of the fuzz targets into DIR (default
# build-fuzz/corpus): small audio files of every container for the beat
# decoder (a few KB each, made with ffmpeg), the committed text seeds for
# the JSON and title targets, and a dictionary of operation and field names.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../build-fuzz/corpus}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# Text seeds: committed, copied so the committed folder is never written.
for d in "$here"/seeds/*/; do
  name="$(basename "$d")"
  mkdir -p "$out/$name"
  cp -f "$d"* "$out/$name/"
done

# Dictionary: the committed words plus every field name of the record.
{
  cat "$here/json.dict"
  sed -n 's/^ *X(\([a-z0-9_]*\),.*/"\1"/p' \
    "$here/../packages/korvex-dsp/src/lib/params/dsp_params.hpp"
} > "$out/json.dict"

# Audio seeds. The decoder target takes the container's extension from the
# first byte (the index into its table), the file from the rest.
audio="$out/beat_decoder"
mkdir -p "$audio"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
made=0
sine() { echo "sine=frequency=$1:sample_rate=$2:duration=$3"; }
make_seed() {  # index extension name ffmpeg-output-options...
  local index="$1" ext="$2" name="$3"
  shift 3
  local file="$tmp/$name.$ext"
  if ffmpeg -nostdin -hide_banner -loglevel error -y "${src[@]}" "$@" "$file"; then
    { printf "\\x$(printf %02x "$index")"; cat "$file"; } > "$audio/$name"
    made=$((made + 1))
  else
    echo "fuzz seeds: ffmpeg could not make $name.$ext" >&2
  fi
}
src=(-f lavfi -i "$(sine 440 8000 0.25)")
make_seed 0 wav wav_s16 -c:a pcm_s16le
make_seed 0 wav wav_u8 -c:a pcm_u8
make_seed 0 wav wav_alaw -c:a pcm_alaw
make_seed 0 wav wav_mulaw -c:a pcm_mulaw
make_seed 0 wav wav_adpcm -c:a adpcm_ima_wav
make_seed 0 wav wav_float -c:a pcm_f32le -t 0.1
make_seed 1 aiff aiff_s16 -c:a pcm_s16be
make_seed 7 caf caf_s16 -c:a pcm_s16le
make_seed 5 flac flac -c:a flac
src=(-f lavfi -i "$(sine 330 22050 0.4)")
make_seed 2 mp3 mp3 -c:a libmp3lame -b:a 32k -ac 1
make_seed 2 mp3 mp2 -c:a mp2 -b:a 32k -ac 1 -f mp2
make_seed 3 m4a m4a_aac -c:a aac -b:a 24k -ac 1
make_seed 3 m4a m4a_alac -c:a alac -ac 1 -t 0.1
make_seed 7 caf caf_alac -c:a alac -ac 1 -t 0.1
make_seed 4 ogg ogg_vorbis -c:a libvorbis -q:a 0 -ac 1
make_seed 6 mkv mkv_vorbis -c:a libvorbis -q:a 0 -ac 1
make_seed 6 mkv mkv_pcm -c:a pcm_s16le -ac 2 -t 0.05
src=(-f lavfi -i "$(sine 220 48000 0.1)")
make_seed 6 mkv mkv_flac -c:a flac -ac 2
make_seed 5 flac flac_stereo48k -c:a flac -ac 2
echo "fuzz seeds: $made audio files"
