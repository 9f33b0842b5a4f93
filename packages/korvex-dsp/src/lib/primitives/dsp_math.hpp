// Small single-precision building blocks shared by every stage: level and
// power followers, one-pole smoothers, a DC blocker, curves, soft
// saturation, decibel conversions and a NaN-transparent clamp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "primitives/sample_rate.hpp"

namespace korvex {

inline constexpr float kPi = 3.14159265358979323846f;
inline constexpr float kTwoPi = 6.28318530717958647692f;

// clamp(x, lo, hi): lower bound first, then upper. Both comparisons are
// ordered, so a NaN passes through unchanged.
inline float clampf(float x, float lo, float hi) {
  float r = x < lo ? lo : x;
  return r > hi ? hi : r;
}

// A NaN or infinite sample counts as silence. Written as a select on the
// exponent bits, so it costs no branch in a loop.
inline float finite_or_zero(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : x;
}

// Whether every one of x[0..n) is finite: the largest magnitude's bit
// pattern below the exponent-all-ones pattern. A plain integer reduction,
// so it vectorises.
inline bool all_finite(const float* x, std::size_t n) {
  std::uint32_t worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    bits &= 0x7fffffffu;
    worst = bits > worst ? bits : worst;
  }
  return worst < 0x7f800000u;
}

// Attack/release envelope step on the rectified input. Updates env in place
// and returns it. Strictly greater than the envelope counts as rising.
inline float follow(float& env, float x, float ka, float kr) {
  const float v = std::fabs(x);
  if (v > env) {
    env = env * (1.0f - ka) + v * ka;
  } else {
    env = env * (1.0f - kr) + v * kr;
  }
  return env;
}

struct LevelFollower {
  float env = 0.0f;
  float ka = 0.0f;
  float kr = 0.0f;

  LevelFollower() = default;
  LevelFollower(float attack, float release, float initial = 0.0f)
      : env(initial), ka(attack), kr(release) {}

  float process(float x) { return follow(env, x, ka, kr); }
};

// One step of a one-pole smoother: y += (target − y)·k. Returns y.
inline float one_pole(float& y, float target, float k) {
  y += (target - y) * k;
  return y;
}

// The same with separate speeds for a target above (rising) or not above
// the value.
inline float one_pole(float& y, float target, float k_rise, float k_fall) {
  return one_pole(y, target, target > y ? k_rise : k_fall);
}

// First-order DC blocker: y = (x + y_prev − x_prev)·R.
struct DcBlocker {
  float x_prev = 0.0f;
  float y_prev = 0.0f;
  float r = 0.995f;

  DcBlocker() = default;
  explicit DcBlocker(float pole) : r(pole) {}

  float process(float x) {
    const float y = (x + y_prev - x_prev) * r;
    x_prev = x;
    y_prev = y;
    return y;
  }
};

// t must already lie in 0..1.
inline float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// Gain that maps a level v above threshold t into t + k·e/(e + k), e = v − t.
// Levels at or below the threshold keep unity gain.
inline float rational_knee_gain(float v, float t, float k) {
  if (!(v > t)) return 1.0f;
  const float e = v - t;
  return (t + k * e / (e + k)) / v;
}

// Passes |x| ≤ t unchanged; above it bends toward t + k. NaN stays NaN (its
// comparison fails and the sign is copied bitwise).
inline float soft_clip(float x, float t, float k) {
  const float a = std::fabs(x);
  if (a <= t) return x;
  const float d = a - t;
  return std::copysign(t + k * d / (k + d), x);
}

inline float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// Amplitude A of the cookbook shelf and peaking designs.
inline float db_to_filter_amp(float db) { return std::pow(10.0f, db / 40.0f); }

// Reported level, floored at −100 dB.
inline float level_db(float v) { return 20.0f * std::log10(v > 1e-5f ? v : 1e-5f); }

}  // namespace korvex
