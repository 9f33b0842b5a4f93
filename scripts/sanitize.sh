#!/usr/bin/env bash
# Sanitizer runs: every test under AddressSanitizer with UndefinedBehavior-
# Sanitizer, and the threading tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=address \
  -DKORVEX_BUILD_BENCH=OFF
cmake --build build-asan
# The two host integration tests drive WebKitGTK and jackd in other
# processes; the libraries' own one-time allocations at exit are not ours,
# so leak checking is left to the unit tests that exercise our code.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -j2 -LE 'integration|soak'
ASAN_OPTIONS="detect_leaks=0" ctest --test-dir build-asan --output-on-failure -L integration

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
  -DKORVEX_BUILD_BENCH=OFF
cmake --build build-tsan --target kx_core_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/packages/mobile-core/kx_core_tests --gtest_filter='Threads*:Publish*:Player*'
