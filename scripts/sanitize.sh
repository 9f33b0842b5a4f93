#!/usr/bin/env bash
# Sanitizer runs. Always: the threading tests under ThreadSanitizer.
# With --asan (or KORVEX_ASAN=1): every test under AddressSanitizer with
# UndefinedBehaviorSanitizer as well (a long build on two cores).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--asan" || "${KORVEX_ASAN:-0}" == "1" ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=address \
    -DKORVEX_BUILD_BENCH=OFF
  cmake --build build-asan
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j2 -LE 'integration|soak'
fi

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
  -DKORVEX_BUILD_BENCH=OFF
cmake --build build-tsan --target kx_core_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/packages/mobile-core/kx_core_tests --gtest_filter='Threads*:Publish*:Player*'
