#!/usr/bin/env bash
# Fuzzing with libFuzzer: configures and builds the targets in fuzz/ with
# clang 14 (AddressSanitizer and UndefinedBehaviorSanitizer on), generates
# the seed corpora into build-fuzz/corpus/, and runs every target for
# SECONDS_PER_TARGET seconds (default 10). Exits non-zero when any target
# crashes, leaks, times out or breaks one of its checks; the input that did
# it is kept as build-fuzz/artifacts/<target>-crash-...
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
shift || true
build=build-fuzz
all_targets=(fuzz_invoke_json fuzz_invoke_envelopes fuzz_dsp_update_json fuzz_overlay_json
             fuzz_titles fuzz_phrase_detection fuzz_beat_decoder fuzz_host_services)
if (($#)); then targets=("$@"); else targets=("${all_targets[@]}"); fi

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 > /dev/null
cmake --build "$build" -- -j2 "${targets[@]}"
fuzz/make_seeds.sh "$build/corpus"
echo "fuzz: build and seeds took $SECONDS s"
mkdir -p "$build/artifacts" "$build/logs"

# Which corpus folder and dictionary each target uses.
corpus_of() {
  case "$1" in
    fuzz_invoke_json) echo invoke_json ;;
    fuzz_invoke_envelopes) echo invoke_envelopes ;;
    fuzz_dsp_update_json) echo dsp_update_json ;;
    fuzz_overlay_json) echo overlay_json ;;
    fuzz_titles) echo titles ;;
    fuzz_phrase_detection) echo phrase_detection ;;
    fuzz_beat_decoder) echo beat_decoder ;;
    fuzz_host_services) echo host_services ;;
  esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
printf '%-24s %8s %10s %8s %8s  %s\n' target seconds runs cov corpus result
for t in "${targets[@]}"; do
  corpus="$build/corpus/$(corpus_of "$t")"
  mkdir -p "$corpus"
  extra=()
  case "$t" in
    fuzz_invoke_json | fuzz_dsp_update_json | fuzz_overlay_json | fuzz_titles)
      extra=(-dict="$build/corpus/json.dict") ;;
    # These read their input as a stream of choices: long inputs from the start.
    fuzz_invoke_envelopes) extra=(-max_len=2048 -len_control=0) ;;
    fuzz_phrase_detection) extra=(-max_len=16384 -len_control=0) ;;
    fuzz_host_services) extra=(-max_len=1024 -len_control=0) ;;
  esac
  log="$build/logs/$t.log"
  start=$(date +%s)
  status=0
  "$build/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "${extra[@]}" "$corpus" > "$log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$( { grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
  size=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status; see $log)"
    failed+=("$t")
  fi
  printf '%-24s %8s %10s %8s %8s  %s\n' "$t" "$elapsed" "${runs:-?}" "${cov:-?}" "$size" "$result"
  if [ "$status" -ne 0 ]; then
    { grep -E 'ERROR|runtime error|invariant broken|Test unit written' "$log" || true; } | head -5 | sed 's/^/    /'
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean for ${seconds} s each"
