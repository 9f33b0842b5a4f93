#!/usr/bin/env bash
# Speed of the command-line program on generated audio:
#   korvex render  on 60 s of vocal over a beat, as a real-time factor
#                  (seconds of audio per second of wall time), plain, with
#                  the voice and beat stems, and with per-block telemetry;
#   korvex analyze on a 4-minute track, in seconds.
# Usage: bench/cli_bench.sh [path/to/korvex]   (default: build/tools/korvex)
set -euo pipefail
cd "$(dirname "$0")/.."
KORVEX=$(realpath "${1:-build/tools/korvex}")
[ -x "$KORVEX" ] || { echo "no korvex program at $KORVEX (build the 'korvex' target)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to generate the inputs" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# A sung line: a harmonic tone around A3 with 5.5 Hz vibrato, two seconds
# on and half a second off; a beat: a kick at 100 bpm over a low chord.
# (Commas inside a filter argument are escaped.)
VOICE='if(lt(mod(t\,2.5)\,2)\,0.3*(sin(2*PI*220*(t+0.0015*sin(2*PI*5.5*t)))+0.25*sin(4*PI*220*(t+0.0015*sin(2*PI*5.5*t)))+0.11*sin(6*PI*220*(t+0.0015*sin(2*PI*5.5*t))))\,0)'
BEAT='0.6*exp(-mod(t\,0.6)/0.04)*sin(2*PI*70*mod(t\,0.6))+0.05*(sin(2*PI*146.83*t)+sin(2*PI*174.61*t)+sin(2*PI*220*t))'
ffmpeg -loglevel error -f lavfi -i "aevalsrc=${VOICE}:s=48000:d=60" -c:a pcm_f32le vocal.wav
ffmpeg -loglevel error -f lavfi -i "aevalsrc=${BEAT}|${BEAT}:s=48000:d=62" -c:a pcm_f32le beat.wav
ffmpeg -loglevel error -f lavfi -i "aevalsrc=${BEAT}|${BEAT}:s=44100:d=240" -c:a libmp3lame -b:a 192k track.mp3

# "wall cpu" seconds of a command, each the best of three runs. The CPU
# time (user + system) says more than the wall time on a busy machine.
seconds() {
  local best_wall=1e9 best_cpu=1e9 t
  local TIMEFORMAT='%R %U %S'
  for _ in 1 2 3; do
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
    read -r best_wall best_cpu < <(awk -v t="$t" -v w="$best_wall" -v c="$best_cpu" \
      'BEGIN { split(t, a, " "); cpu = a[2] + a[3]; print (a[1] < w ? a[1] : w), (cpu < c ? cpu : c) }')
  done
  echo "$best_wall $best_cpu"
}

report_render() {
  local label=$1 s
  shift
  s=$(seconds "$KORVEX" render vocal.wav beat.wav -o mix.wav "$@")
  awk -v l="$label" -v s="$s" 'BEGIN { split(s, a, " ");
    printf "render 60 s, %-28s %6.2f s wall %6.1fx real time | %6.2f s CPU %6.1fx\n", l, a[1], 60 / a[1], a[2], 60 / a[2] }'
}

echo "korvex: $KORVEX ($(nproc) cores)"
report_render "128-frame blocks"
report_render "512-frame blocks" --block 512
report_render "with --voice-out/--beat-out" --voice-out voice.wav --beat-out beat_out.wav
report_render "with telemetry every block" --telemetry t.jsonl
report_render "with --pitch-plot" --pitch-plot pitch.png
s=$(seconds "$KORVEX" analyze track.mp3)
awk -v s="$s" 'BEGIN { split(s, a, " ");
  printf "analyze, 4-minute MP3 (decoding included)  %6.2f s wall | %6.2f s CPU\n", a[1], a[2] }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
