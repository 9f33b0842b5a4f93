/*
 * Turns audio into a 42-bin semitone spectrum with one Goertzel filter per equal-tempered pitch,
 * then into pitch-class evidence. Callers build coefficients once per rate and a Hann window once
 * per length. They read magnitudes one bin or all bins at a time, whiten them, and pass the result
 * to chroma_evidence.
 */
#include "analysis/semitone_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvex {

SemitoneSpectrum goertzel_coefficients(double sample_rate) {
  SemitoneSpectrum coef{};
  for (std::size_t n = 0; n < kSemitoneBins; ++n) {
    // Bin 33 is A440, so bin 0 is 33 semitones lower, about 65.41 Hz.
    const double f = 440.0 * std::pow(2.0, (static_cast<double>(n) - 33.0) / 12.0);
    coef[n] = 2.0 * std::cos(2.0 * std::numbers::pi * f / sample_rate);
  }
  return coef;
}

double goertzel_magnitude(double coef, const float* x, const double* window, std::size_t n) {
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = coef * s1 - s2 + window[i] * static_cast<double>(x[i]);
    s2 = s1;
    s1 = s;
  }
  // s1² + s2² − coef·s1·s2 is the squared magnitude; rounding can make it slightly negative, and
  // the max keeps sqrt defined.
  return std::sqrt(std::max(s1 * s1 + s2 * s2 - coef * s1 * s2, 0.0));
}

void goertzel_magnitudes(const SemitoneSpectrum& coef, const float* x, const double* window, std::size_t n,
                         double* weighted, SemitoneSpectrum& out) {
  // The window product is taken once for all lanes. Each lane then runs goertzel_magnitude's
  // recurrence in the same order, so results match it bit for bit.
  for (std::size_t i = 0; i < n; ++i) weighted[i] = window[i] * static_cast<double>(x[i]);
  constexpr std::size_t kLanes = 6;
  static_assert(kSemitoneBins % kLanes == 0);
  for (std::size_t b = 0; b < kSemitoneBins; b += kLanes) {
    double c[kLanes], s1[kLanes] = {}, s2[kLanes] = {};
    for (std::size_t l = 0; l < kLanes; ++l) c[l] = coef[b + l];
    for (std::size_t i = 0; i < n; ++i) {
      const double w = weighted[i];
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double s = c[l] * s1[l] - s2[l] + w;
        s2[l] = s1[l];
        s1[l] = s;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      out[b + l] = std::sqrt(std::max(s1[l] * s1[l] + s2[l] * s2[l] - c[l] * s1[l] * s2[l], 0.0));
    }
  }
}

void fill_hann(double* window, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    window[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
  }
}

SemitoneSpectrum whiten(const SemitoneSpectrum& mag) {
  SemitoneSpectrum w{};
  for (std::size_t n = 0; n < kSemitoneBins; ++n) {
    double sum = 0.0;
    int count = 0;
    for (int d : {-2, -1, 1, 2}) {
      const long m = static_cast<long>(n) + d;
      // Edge bins average only the neighbours that exist: bin 0 uses bins 1 and 2.
      if (m < 0 || m >= static_cast<long>(kSemitoneBins)) continue;
      sum += mag[static_cast<std::size_t>(m)];
      ++count;
    }
    w[n] = std::max(mag[n] - 0.72 * (sum / count), 0.0);
  }
  return w;
}

ChromaEvidence chroma_evidence(const SemitoneSpectrum& w) {
  ChromaEvidence e;
  for (std::size_t n = 0; n < 4; ++n) e.chroma[n] += 0.35 * w[n];
  for (std::size_t n = 4; n < kSemitoneBins; ++n) {
    double f = w[n];
    // Example: A2 at bin 9 takes 0.3 of its weight off A3 at bin 21 and 0.24 off E4 at bin 28.
    if (n >= 12) f -= 0.3 * w[n - 12];
    if (n >= 19) f -= 0.24 * w[n - 19];
    const double g = std::max(f, 0.0);
    e.chroma[n % 12] += g * (n < 18 ? 1.35 : 1.0);
    if (n <= 17) e.bass[n % 12] += 1.65 * g;
  }
  return e;
}

}  // namespace korvex
