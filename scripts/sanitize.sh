#!/usr/bin/env bash
# Sanitizer runs. Always: the threading tests under ThreadSanitizer.
# With --asan (or KORVEX_ASAN=1): then every test under AddressSanitizer with
# UndefinedBehaviorSanitizer as well (a long build on two cores).
set -euo pipefail
cd "$(dirname "$0")/.."

took() { echo "sanitize: $1 took $(( SECONDS - $2 )) s"; }

t=$SECONDS
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
  -DKORVEX_BUILD_BENCH=OFF
cmake --build build-tsan --target kx_core_tests zantaro_host_logic_tests zantaro_host_studio_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/packages/mobile-core/kx_core_tests --gtest_filter='Threads*:Publish*:Player*'
# The bridge runs loads on a worker thread beside the main thread's commands.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/host/zantaro_host_logic_tests
# The studio services: commands on their worker, the analysis beside it.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/host/zantaro_host_studio_tests --gtest_filter='StudioServices*:HostExtras*'
took "TSan build and run" "$t"

if [[ "${1:-}" == "--asan" || "${KORVEX_ASAN:-0}" == "1" ]]; then
  t=$SECONDS
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=address \
    -DKORVEX_BUILD_BENCH=OFF
  cmake --build build-asan
  took "ASan build" "$t"

  # Everything runs: units, soak, and the WebKit, JACK and end-to-end
  # integration tests.
  t=$SECONDS
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j2
  took "ASan tests" "$t"
fi
