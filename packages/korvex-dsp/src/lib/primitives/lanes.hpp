// Four-lane float vectors through the GCC/Clang vector extension: SSE2 on
// x86-64 and NEON on ARM64, with no target flags. Used where a loop has to
// stay vectorised at -O2 and the compiler would not manage it alone (a
// select in the loop, or sums that should stay in registers). Every
// lane-wise operation rounds exactly like its scalar counterpart.
// Callers keep a scalar path for compilers without the extension.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define KORVEX_HAVE_LANES 1

namespace korvex {

using Lanes = float __attribute__((vector_size(16)));
// Two lanes, for stereo pairs: the low half of an SSE or NEON register.
using Lanes2 = float __attribute__((vector_size(8)));
using LaneInts = std::int32_t __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline void store_lanes(std::int32_t* p, LaneInts v) { std::memcpy(p, &v, sizeof v); }

inline Lanes splat(float x) { return Lanes{x, x, x, x}; }

// GCC warns that a 32-byte vector passed by value has another ABI with AVX;
// these helpers are inline and never cross a call boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight-lane vectors for the few loops that are pure multiply-adds: two
// SSE operations each on a baseline x86-64 build, one in a function built
// for AVX2 as well (KORVEX_WIDE_CLONES, picked at load time).
using Lanes8 = float __attribute__((vector_size(32)));

inline Lanes8 load_lanes8(const float* p) {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes8(float* p, const Lanes8& v) { std::memcpy(p, &v, sizeof v); }

// A scalar operand broadcasts: one vbroadcastss, where a lane list would
// become a chain of inserts.
inline Lanes8 splat8(float x) { return Lanes8{} + x; }

#pragma GCC diagnostic pop

// Lane-wise mask ? a : b, for a mask from a lane comparison (all bits set
// where it holds).
inline Lanes select(LaneInts mask, Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneInts>(a)) |
                                 (~mask & reinterpret_cast<LaneInts>(b)));
}

}  // namespace korvex

// A baseline and an AVX2 build of a function, chosen by the CPU at load time
// (GCC on x86-64 Linux). Without FMA, so both round alike. Not under
// ThreadSanitizer: its runtime is not up yet when the loader runs the
// choosing function, and the program crashes on start.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KORVEX_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#define KORVEX_HAVE_WIDE_CLONES 1
#endif

#endif

#ifndef KORVEX_WIDE_CLONES
#define KORVEX_WIDE_CLONES
#endif
