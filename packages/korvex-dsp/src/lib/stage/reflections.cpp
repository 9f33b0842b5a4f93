// The stage's early reflections: taps on the predelay lines, spaced by the
// room scale that follows the predelay.
#include <cstddef>
#include <cstdint>

#include "primitives/dsp_math.hpp"
#include "primitives/lanes.hpp"
#include "stage/spatial_processor.hpp"

namespace korvex {

SpatialProcessor::Reflections SpatialProcessor::read_reflections(float pd, float sc) {
  // All read before this sample is written. The tap
  // delays change only with the predelay; each distinct tap is read once.
  // Slots 0..10 read predelay_l, slot 11 repeats slot 10, slots 12..23 read
  // predelay_r, so every group of four reads one line.
  if (pd != taps_pd_ || sc != taps_sc_) {
    taps_pd_ = pd;
    taps_sc_ = sc;
    const float delays[kTapSlots] = {
        // predelay_l
        pd + 163.0f * sc, pd + 859.0f * sc, pd + 523.0f * sc, pd + 1627.0f * sc, pd,
        547.0f * sc, 1663.0f * sc, 1153.0f * sc, 2503.0f * sc, 2111.0f * sc, 1811.0f * sc,
        1811.0f * sc,
        // predelay_r
        pd + 431.0f * sc, pd + 1483.0f * sc, pd + 229.0f * sc, pd + 977.0f * sc, pd + 43.0f,
        1031.0f * sc, 2347.0f * sc, 631.0f * sc, 1811.0f * sc, 1483.0f * sc, 859.0f * sc,
        2503.0f * sc};
    for (std::size_t k = 0; k < kTapSlots; ++k) tap_delay_[k] = clampf(delays[k], 2.0f, 16380.0f);
  }
  constexpr std::int32_t kPredelayMask = static_cast<std::int32_t>(kPredelayLength) - 1;
  static_assert((kPredelayLength & (kPredelayLength - 1)) == 0, "predelay must be a power of two");
  // Every tap is DelayLine::read_frac's arithmetic: positions and weights
  // four lanes at a time, the reads one by one.
  float t[kTapSlots];
  {
    const float* pl = predelay_l.data();
    const float* pr = predelay_r.data();
    constexpr float n = static_cast<float>(kPredelayLength);
    const float base = n + static_cast<float>(predelay_l.position());
#if defined(KORVEX_HAVE_LANES)
    const Lanes nv = splat(n), basev = splat(base), zero = {}, one = splat(1.0f);
    for (std::size_t k = 0; k < kTapSlots; k += 4) {
      const float* line = k < 12 ? pl : pr;
      Lanes at = basev - load_lanes(tap_delay_.data() + k);
      at -= select(at >= nv, nv, zero);
      at = select(at >= zero, at, zero);  // a NaN time reads position 0
      const LaneInts i = __builtin_convertvector(at, LaneInts);
      const Lanes frac = at - __builtin_convertvector(i, Lanes);
      const LaneInts j = (i + 1) & kPredelayMask;
      const Lanes a = {line[i[0]], line[i[1]], line[i[2]], line[i[3]]};
      const Lanes b = {line[j[0]], line[j[1]], line[j[2]], line[j[3]]};
      store_lanes(t + k, (one - frac) * a + frac * b);
    }
#else
    for (std::size_t k = 0; k < kTapSlots; ++k) {
      const float* line = k < 12 ? pl : pr;
      float at = base - tap_delay_[k];
      if (at >= n) at -= n;
      if (!(at >= 0.0f)) at = 0.0f;  // a NaN time reads position 0
      const std::int32_t i = static_cast<std::int32_t>(at);
      const float frac = at - static_cast<float>(i);
      t[k] = (1.0f - frac) * line[i] + frac * line[(i + 1) & kPredelayMask];
    }
#endif
  }
  Reflections r;
  r.early_l = 0.34f * t[0] + 0.24f * t[12] + 0.16f * t[1] + 0.11f * t[13];
  r.early_r = 0.34f * t[14] + 0.24f * t[2] + 0.16f * t[15] + 0.11f * t[3];
  r.direct_l = t[4];
  r.direct_r = t[16];
  r.late_l = 0.32f * t[5] + 0.22f * t[17] + 0.15f * t[6] + 0.10f * t[18];
  r.late_r = 0.32f * t[19] + 0.22f * t[7] + 0.15f * t[20] + 0.10f * t[8];
  r.side_a = 0.56f * t[5] + 0.34f * t[21] - 0.22f * t[9];
  r.side_b = 0.56f * t[22] + 0.34f * t[10] - 0.22f * t[23];
  return r;
}

}  // namespace korvex
