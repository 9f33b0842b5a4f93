// Signal helpers shared by the voice tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvex::test {

inline std::vector<float> sine(double hz, std::size_t n, double amp = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * i / 48000.0));
  return x;
}

// A sine whose frequency at sample i is hz_at(i), by phase accumulation, so
// the pitch bends (vibrato, glides, legato steps) without a jump in the wave.
template <typename HzAt>
std::vector<float> bent_sine(HzAt hz_at, std::size_t n, double amp = 0.5) {
  std::vector<float> x(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(amp * std::sin(phase));
    phase += 2.0 * M_PI * hz_at(i) / 48000.0;
    if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
  }
  return x;
}

// Amplitude of the hz component of y[start, start + n), Hann-windowed; a
// sine of amplitude a well inside the window reads as a.
inline double tone_amplitude(const std::vector<float>& y, std::size_t start, std::size_t n,
                             double hz) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
    const double ph = 2.0 * M_PI * hz * i / 48000.0;
    re += w * y[start + i] * std::cos(ph);
    im += w * y[start + i] * std::sin(ph);
  }
  return 4.0 * std::sqrt(re * re + im * im) / n;
}

// Mean frequency from interpolated rising zero crossings of y[start, start + n).
inline double zero_crossing_hz(const std::vector<float>& y, std::size_t start, std::size_t n) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = start + 1; i < start + n; ++i) {
    if (y[i - 1] < 0.0f && y[i] >= 0.0f) {
      const double t = (i - 1) + y[i - 1] / (double(y[i - 1]) - y[i]);
      if (first < 0.0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  return (count - 1) * 48000.0 / (last - first);
}

}  // namespace korvex::test
