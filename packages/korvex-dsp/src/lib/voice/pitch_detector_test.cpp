#include "voice/pitch_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace korvex {
namespace {

// The pitch an analysis finds, recomputed from the ring exactly as the
// detector defines it (direct difference sums, in double precision);
// 0 when there is no pitch.
double reference_f0(const PitchDetector& det) {
  const auto r = [&](std::size_t k) {
    return static_cast<double>(det.oldest(k % PitchDetector::kRingLength));
  };
  double energy = 0.0;
  for (std::size_t j = 0; j < 512; ++j) energy += r(j) * r(j);
  if (std::sqrt(energy / 512.0) < 0.0018) return 0.0;
  std::vector<double> dn(648, 1.0), running(641, 0.0);
  double d1 = 0.0;
  for (std::size_t tau = 1; tau <= 640; ++tau) {
    double d = 0.0;
    for (std::size_t j = 0; j < 512; ++j) d += (r(j) - r(j + tau)) * (r(j) - r(j + tau));
    if (tau == 1) d1 = d;
    running[tau] = running[tau - 1] + d;
    dn[tau] = running[tau] > 1e-9 ? d * static_cast<double>(tau) / running[tau] : 1.0;
  }
  double best = 1.0;
  std::size_t lag = 0;
  for (std::size_t tau = 60; tau <= 640; ++tau) {
    if (dn[tau] < best) {
      best = dn[tau];
      lag = tau;
      if (tau < 640 && dn[tau] < 0.1 && dn[tau + 1] > dn[tau]) break;
    }
  }
  if (lag == 0) return 0.0;
  // The octave check leaves a dip alone that an exact period read half a
  // sample off would give, and compares the dips at their parabola vertices.
  const auto refined = [&dn](std::size_t t) {
    const double a = dn[t - 1], b = dn[t], c = dn[t + 1];
    if (t >= 640 || a < b || c < b || a - 2.0 * b + c <= 1e-6) return b;
    const double offset = std::clamp((a - c) * 0.5 / (a - 2.0 * b + c), -0.5, 0.5);
    return std::max(b - 0.25 * (a - c) * offset, 0.0);
  };
  if (lag <= 320 && best > 0.25 * d1 * static_cast<double>(lag) / running[lag]) {
    std::size_t cand = 2 * lag;
    for (std::size_t l = 2 * lag - 3; l <= std::min<std::size_t>(2 * lag, 637) + 3; ++l) {
      if (dn[l] < dn[cand]) cand = l;
    }
    if (dn[cand] < 0.22 && refined(cand) <= 1.35 * refined(lag)) {
      lag = cand;
      best = dn[cand];
    }
  }
  if (best >= 0.22) return 0.0;
  double period = static_cast<double>(lag);
  if (lag >= 61 && lag <= 639) {
    const double a = dn[lag - 1], b = dn[lag], c = dn[lag + 1];
    const double den = a - 2.0 * b + c;
    const double offset = std::fabs(den) > 1e-6 ? (a - c) * 0.5 / den : 0.0;
    period = std::max(period + std::clamp(offset, -0.5, 0.5), 1.0);
  }
  const double f0 = 48000.0 / period;
  return f0 > 65.0 ? f0 : 0.0;
}

// The detector reuses difference sums from earlier analyses and reads the
// ring through its own copies; every analysis must still find what the
// direct computation finds, at the lead path's hop of 96 samples, at an odd
// hop and at one longer than the ring. The material covers steady and
// gliding tones, octave-ambiguous harmonics, long periods whose lags wrap
// around the ring, noise and silence.
// The difference kernels are the vector build for this processor, not the
// scalar fallback (the disassembly check dsp_pitch_kernels_vector_code shows
// the instructions themselves).
TEST(PitchDetectorTest, DifferenceKernelsRunOnTheVectorUnit) {
  const std::string kernel = PitchDetector::difference_kernel();
#if defined(__aarch64__)
  EXPECT_EQ(kernel, "neon");
#elif defined(__x86_64__)
  EXPECT_TRUE(kernel == "sse2" || kernel == "avx2") << kernel;
#else
  EXPECT_NE(kernel, "scalar");
#endif
}

TEST(PitchDetectorTest, MatchesTheDirectDifferenceFunction) {
  std::vector<float> x;
  const auto append = [&x](std::size_t n, auto sample) {
    for (std::size_t i = 0; i < n; ++i) x.push_back(static_cast<float>(sample(i)));
  };
  double phase = 0.0;
  append(9600, [](std::size_t i) { return 0.4 * std::sin(2.0 * M_PI * 220.0 * i / 48000.0); });
  append(19200, [&phase](std::size_t i) {  // glide 150 → 420 Hz
    phase += 2.0 * M_PI * (150.0 + 270.0 * static_cast<double>(i) / 19200.0) / 48000.0;
    return 0.3 * std::sin(phase);
  });
  append(9600, [](std::size_t i) {  // strong second harmonic over 110 Hz
    const double t = static_cast<double>(i) / 48000.0;
    return 0.2 * std::sin(2.0 * M_PI * 110.0 * t) + 0.35 * std::sin(2.0 * M_PI * 220.0 * t);
  });
  append(9600, [](std::size_t i) { return 0.5 * std::sin(2.0 * M_PI * 88.0 * i / 48000.0); });
  unsigned seed = 99u;
  append(4800, [&seed](std::size_t) {
    seed = seed * 1664525u + 1013904223u;
    return 0.1 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
  });
  append(4800, [](std::size_t) { return 0.0; });
  append(9600, [](std::size_t i) { return 0.25 * std::sin(2.0 * M_PI * 587.33 * i / 48000.0); });

  for (const std::size_t hop : {96u, 53u, 1100u}) {
    SCOPED_TRACE(hop);
    PitchDetector det;
    int voiced = 0, unvoiced = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      det.push(x[i]);
      if ((i + 1) % hop != 0) continue;
      const double want = reference_f0(det);
      const float got = det.detect();
      ASSERT_EQ(got > 0.0f, want > 0.0) << "sample " << i << ", reference " << want;
      if (got > 0.0f) {
        ASSERT_NEAR(got, want, 1e-5 * want) << "sample " << i;
        ++voiced;
      } else {
        ++unvoiced;
      }
    }
    const double analyses = static_cast<double>(x.size() / hop);
    EXPECT_GT(voiced, 0.75 * analyses);
    EXPECT_GT(unvoiced, 0.05 * analyses);
  }
}

// A sung tone has one period, however its whole-lag dips happen to fall:
// steady and vibrato tones across the range are never read an octave low,
// while a real subharmonic (the voice's period is twice the short one) is
// still found. Before the guards, a steady 330 Hz tone was read at 165 Hz in
// every analysis and a 220 Hz tone with 1 % vibrato in one of four.
//
// How deep the long dip must be is set with a partial at 13/4 of the
// fundamental at 375 Hz: it leaves twice as much at the doubled lag as at
// the short one, and every component repeats exactly within the 512-sample
// window, so the two dips are the same in every analysis. Against a
// subharmonic of 0.05 a partial of 0.09 leaves the long dip 1.26 times the
// short one, 0.105 leaves it 1.41 times: the first is still an octave low,
// the second is too shallow to be.
TEST(PitchDetectorTest, OctaveCheckKeepsCleanTonesAndFindsSubharmonics) {
  struct Case {
    double hz, vibrato, subharmonic;
    double partial;  // amplitude of a partial at 13/4 of hz
    bool octave_low;
  };
  const Case cases[] = {
      {110.0, 0.0, 0.0, 0.0, false},   {220.0, 0.0, 0.0, 0.0, false},
      {220.0, 0.01, 0.0, 0.0, false},  {330.0, 0.0, 0.0, 0.0, false},
      {330.0, 0.03, 0.0, 0.0, false},  {500.0, 0.02, 0.0, 0.0, false},
      {700.0, 0.0, 0.0, 0.0, false},   {700.0, 0.01, 0.0, 0.0, false},
      {220.0, 0.01, 0.05, 0.0, true},  {330.0, 0.0, 0.1, 0.0, true},
      {500.0, 0.01, 0.05, 0.0, true},  {375.0, 0.0, 0.05, 0.0, true},
      {375.0, 0.0, 0.05, 0.09, true},  {375.0, 0.0, 0.05, 0.105, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, vibrato " << c.vibrato << ", subharmonic "
                                      << c.subharmonic << ", partial " << c.partial);
    PitchDetector det;
    double phase = 0.0;
    int right = 0, analyses = 0;
    for (std::size_t i = 0; i < 48000; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double f = c.hz * (1.0 + c.vibrato * std::sin(2.0 * M_PI * 5.5 * t));
      phase += f / 48000.0;
      det.push(static_cast<float>(0.2 * (std::sin(2.0 * M_PI * phase) +
                                         0.4 * std::sin(4.0 * M_PI * phase) +
                                         c.subharmonic * std::sin(M_PI * phase + 0.3) +
                                         c.partial * std::sin(6.5 * M_PI * phase + 1.0))));
      if (i < 2048 || (i + 1) % 96 != 0) continue;
      const double want = c.octave_low ? 0.5 * f : f;
      ++analyses;
      if (std::fabs(det.detect() - want) < 0.03 * want) ++right;
    }
    EXPECT_EQ(right, analyses);
  }
}

}  // namespace
}  // namespace korvex
