#!/usr/bin/env bash
# Renders and analyses the same short input with the arm64 korvex (under
# qemu-user) and the x86-64 one and compares the results: the mixes sample by
# sample, the live tracker's key and tempo in the telemetry, and the key and
# tempo `analyze` finds. Then checks that the comparison notices a real
# difference: x86-64 renders with the key shift, the autotune or the reverb
# off must not pass against the arm64 render.
#
# Each case renders twice on each side. With --ffmpeg-plain-c both sides run
# FFmpeg's C code, so the arithmetic is the same and the mixes must match:
# bit for bit with the key shift, autotune and harmony; with every effect on
# within 1e-5 (-100 dBFS), because glibc's tanhf (the lo-fi radio's
# saturation) is built with fused multiply-adds for arm64 and without for
# x86-64 and differs in the last bits (up to 3 steps) for about one input in
# 4000; everything else there is the same to the bit. As shipped, FFmpeg
# 5.1 runs its FFT (the beat key shift's phase vocoder) in AVX2/FMA3
# assembly on x86-64 and in C on arm64: the vocoder's peak picking and the
# gates and duckers after it turn those last-bit differences into audible
# ones (x86-64 against itself with the assembly off differs just as much),
# so that pair is only reported, and must not grow over the file; the key
# and tempo must still match.
#
#   scripts/compare-arches.sh [ARM64_BUILD]    (default build-arm64)
#
# The x86-64 program comes from build/ (KORVEX_NATIVE_BUILD), built here when
# needed.
set -euo pipefail
cd "$(dirname "$0")/.."
ARM=${1:-build-arm64}
NATIVE=${KORVEX_NATIVE_BUILD:-build}
OUT=$ARM/compare
# Largest sample difference accepted between the plain-C mixes, per case.
MAX_DIFF=${KORVEX_COMPARE_MAX_DIFF:-0}
MAX_DIFF_EVERYTHING=${KORVEX_COMPARE_MAX_DIFF_EVERYTHING:-1e-5}

if [ ! -f "$NATIVE/CMakeCache.txt" ]; then
  LAUNCHER=()
  if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}"
fi
cmake --build "$NATIVE" -j2 --target korvex korvex-wav-compare
X86=("$NATIVE/tools/korvex")
# SIGKILL: the program takes SIGTERM itself, to remove its partial outputs.
A64=(timeout -s KILL 900 qemu-aarch64 -L / "$ARM/tools/korvex")
CMP="$NATIVE/tools/korvex-wav-compare"
mkdir -p "$OUT"

# A sung phrase: A3, C4, E4, D4, each 2 s and 30 cents sharp, with a 5.5 Hz
# vibrato of about 35 cents, four harmonics and soft note edges; over a beat
# at 100 bpm (kick, off-beat hi-hat, an A minor chord). 48 kHz float WAVs
# made by ffmpeg's expression source, so every run feeds the same samples.
N='if(lt(t,2),0,if(lt(t,4),3,if(lt(t,6),7,5)))'
F="(220*pow(2,($N+0.3)/12))"
P="(2*PI*$F*t+$F*0.02/5.5*sin(2*PI*5.5*t))"
ENV='min(1,mod(t,2)*20)*min(1,(2-mod(t,2))*8)'
VOICE="0.5*$ENV*(0.5*sin($P)+0.25*sin(2*$P)+0.15*sin(3*$P)+0.08*sin(4*$P))"
KICK='0.7*sin(2*PI*(50+80*exp(-mod(t,0.6)*30))*mod(t,0.6))*exp(-mod(t,0.6)*8)'
HAT='0.12*(random(0)*2-1)*exp(-mod(t+0.3,0.6)*60)'
CHORD='0.1*sin(2*PI*110*t)+0.07*sin(2*PI*130.81*t)+0.07*sin(2*PI*164.81*t)'
ffmpeg -v error -y -f lavfi -i "aevalsrc='$VOICE':s=48000:d=8" -c:a pcm_f32le "$OUT/vocal.wav"
ffmpeg -v error -y -f lavfi -i "aevalsrc='$KICK+$HAT+$CHORD|$KICK+$HAT+$CHORD':s=48000:d=8" \
  -c:a pcm_f32le "$OUT/beat.wav"

KEYSHIFT_AUTOTUNE_HARMONY=(--set beat_semitone_shift=2 --set autotune_enabled=true
  --set chong_be_harmony=true --set root_key=9 --set scale_is_minor=true)
# Every effect on; left off: the switches that silence the sends or stop
# the beat (tc_mute_all_sends, dj_fx_stop), chromatic scale (no key to snap
# to) and the pause-only reverb mute.
EVERYTHING=("${KEYSHIFT_AUTOTUNE_HARMONY[@]}")
for s in denoise_enabled gate_enabled pre_comp_enabled lowcut_enabled eq_enabled comp_enabled \
    deesser_enabled reverb_enabled reverb_bpm_sync reverse_reverb_enabled delay_enabled \
    delay_ping_pong delay_auto_duck ngan_giong_vibrato pitch_432hz_mode dan_ca_mode \
    pk_mode_ducking ducker_enabled imager_enabled vocal_remover_karaoke dj_fx_vocal \
    beat_gate_enabled tc_mannym_enabled tc_rbass_enabled tc_pultronic_enabled tc_remix_flanger \
    tc_lofi_radio tc_vitamin_enabled air_compensator_enabled; do
  EVERYTHING+=(--set "$s=true")
done
EVERYTHING+=(--set delay_mix=0.3 --set doubler_mix=0.4 --set beat_fine_cents=20
  --set formant_shift_st=2 --set vocal_cancel_pct=50 --set eq_high_db=3)

status=0
fail() { echo "FAIL: $*"; status=1; }

tracker() {  # the live tracker's tempo and key, one line per telemetry line
  grep -o '"detected_bpm":[^,]*,"detected_key_name":"[^"]*"' "$1"
}

for case in keyshift_autotune_harmony everything; do
  if [ "$case" = everything ]; then
    settings=("${EVERYTHING[@]}"); bound=$MAX_DIFF_EVERYTHING
  else
    settings=("${KEYSHIFT_AUTOTUNE_HARMONY[@]}"); bound=$MAX_DIFF
  fi
  for mode in plain shipped; do
    flags=(); if [ $mode = plain ]; then flags=(--ffmpeg-plain-c); fi
    for arch in x86 a64; do
      if [ $arch = x86 ]; then prog=("${X86[@]}"); else prog=("${A64[@]}"); fi
      "${prog[@]}" render "$OUT/vocal.wav" "$OUT/beat.wav" -o "$OUT/$case.$mode.$arch.wav" \
        --telemetry "$OUT/$case.$mode.$arch.jsonl" --telemetry-interval 100 "${flags[@]}" "${settings[@]}"
    done
    name="$case.$mode"
    echo "== $name"
    if [ $mode = plain ]; then
      echo -n "mix (at most $bound): "
      "$CMP" "$OUT/$name.x86.wav" "$OUT/$name.a64.wav" --max-diff "$bound" || fail "$name: mixes differ"
    else
      echo -n "mix (reported, must not grow): "
      "$CMP" "$OUT/$name.x86.wav" "$OUT/$name.a64.wav" --max-diff 1e9 || fail "$name: the difference grows"
    fi
    if diff <(tracker "$OUT/$name.x86.jsonl") <(tracker "$OUT/$name.a64.jsonl") >/dev/null; then
      echo "tracker: $(tracker "$OUT/$name.x86.jsonl" | wc -l) telemetry lines, same key and tempo;" \
           "last: $(tracker "$OUT/$name.x86.jsonl" | tail -1)"
    else
      fail "$name: the live tracker's key or tempo differs"
    fi
    if cmp -s "$OUT/$name.x86.jsonl" "$OUT/$name.a64.jsonl"; then
      echo "telemetry: identical"
    else
      echo "telemetry: $(diff "$OUT/$name.x86.jsonl" "$OUT/$name.a64.jsonl" | grep -c '^<') of" \
           "$(wc -l < "$OUT/$name.x86.jsonl") lines differ"
    fi
  done
done

echo "== analyze"
files=("$OUT/vocal.wav" "$OUT/beat.wav" "$OUT/everything.plain.x86.wav")
"${X86[@]}" analyze --json "${files[@]}" > "$OUT/analyze.x86.jsonl"
"${A64[@]}" analyze --json "${files[@]}" > "$OUT/analyze.a64.jsonl"
if cmp -s "$OUT/analyze.x86.jsonl" "$OUT/analyze.a64.jsonl"; then
  sed 's/^/  /' "$OUT/analyze.x86.jsonl"
else
  diff "$OUT/analyze.x86.jsonl" "$OUT/analyze.a64.jsonl" || true
  fail "analyze: key or tempo differs"
fi

# The comparison must see a real change: the x86-64 render with one effect
# off against the arm64 render with it on.
echo "== controls (each must differ)"
for off in beat_semitone_shift=0 autotune_enabled=false reverb_enabled=false; do
  "${X86[@]}" render "$OUT/vocal.wav" "$OUT/beat.wav" -o "$OUT/control.x86.wav" --ffmpeg-plain-c \
    "${KEYSHIFT_AUTOTUNE_HARMONY[@]}" --set "$off"
  echo -n "$off: "
  if "$CMP" "$OUT/control.x86.wav" "$OUT/keyshift_autotune_harmony.plain.a64.wav" --max-diff "$MAX_DIFF"; then
    fail "the comparison passed with $off on one side"
  fi
done

if [ $status -eq 0 ]; then echo "arm64 and x86-64 agree"; fi
exit $status
