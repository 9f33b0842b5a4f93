#!/usr/bin/env bash
# Builds the two libraries and their unit tests with clang 14 and its own
# standard library (libc++), GoogleTest compiled from source in the same
# tree, and runs the tests: nothing may lean on libstdc++ alone. Fails on
# any compiler warning in our code. The soak (timed, and run by
# scripts/test.sh) is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KORVEX_LIBCXX_BUILD:-build-libcxx}

PKGS=(clang-14 libc++-14-dev libc++abi-14-dev libgtest-dev libgmock-dev cmake ninja-build pkg-config)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DKORVEX_GTEST_FROM_SOURCE=ON \
  -DKORVEX_BUILD_HOST=OFF -DKORVEX_BUILD_BENCH=OFF -DKORVEX_BUILD_TOOLS=OFF
cmake --build "$BUILD" -j2 2>&1 | tee "$BUILD/build.log"
if grep -E 'warning:' "$BUILD/build.log"; then
  echo "compiler warnings in the libc++ build" >&2
  exit 1
fi
# Our code needs libc++ and not libstdc++ (ICU, a C++ library of the
# system, still brings libstdc++ along for itself).
for t in "$BUILD"/packages/*/kx_*_tests "$BUILD"/packages/*/libkorvex_*.so; do
  needed=$(readelf -d "$t" | grep NEEDED)
  if grep -q 'libstdc++' <<<"$needed" || ! grep -q 'libc++\.so' <<<"$needed"; then
    echo "$t: needs libstdc++ or not libc++" >&2
    exit 1
  fi
done
ctest --test-dir "$BUILD" --output-on-failure -j2 -LE soak 2>&1 | tee "$BUILD/ctest.log"
echo "libc++ unit tests: $(grep -E 'tests passed' "$BUILD/ctest.log")"
