// Signal helpers for the beat path and master bus tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace korvex::testing {

inline constexpr double kTestRate = 48000.0;

// Deterministic white noise in [-1, 1).
struct Noise {
  std::uint32_t state = 12345u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
};

inline float sine(double hz, std::size_t i, double amplitude = 1.0) {
  return static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kTestRate));
}

// Amplitude of the component at hz (Goertzel over the whole vector).
inline double tone_amplitude(const std::vector<float>& x, double hz) {
  const double w = 2.0 * M_PI * hz / kTestRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (const float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::fmax(power, 0.0)) / static_cast<double>(x.size());
}

// Share of the signal's power that lies between lo_hz and hi_hz, summed over
// the DFT bins of the vector's length.
inline double band_fraction(const std::vector<float>& x, double lo_hz, double hi_hz) {
  const double df = kTestRate / static_cast<double>(x.size());
  double band = 0.0;
  for (double f = std::ceil(lo_hz / df) * df; f <= hi_hz; f += df) {
    const double a = tone_amplitude(x, f);
    band += 0.5 * a * a;
  }
  double total = 0.0;
  for (const float v : x) total += static_cast<double>(v) * v;
  return band / (total / static_cast<double>(x.size()));
}

inline double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.empty() ? 1 : x.size()));
}

}  // namespace korvex::testing
