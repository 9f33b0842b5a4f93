#include "analysis/semitone_spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace korvex {
namespace {

SemitoneSpectrum spectrum_of(const std::vector<float>& x, double rate) {
  const SemitoneSpectrum coef = goertzel_coefficients(rate);
  std::vector<double> window(x.size());
  fill_hann(window.data(), window.size());
  SemitoneSpectrum mag{};
  for (std::size_t n = 0; n < kSemitoneBins; ++n) {
    mag[n] = goertzel_magnitude(coef[n], x.data(), window.data(), x.size());
  }
  return mag;
}

std::vector<float> tone(double midi, double rate, std::size_t len) {
  const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
  std::vector<float> x(len);
  for (std::size_t i = 0; i < len; ++i) {
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return x;
}

// Bin n is MIDI note 36 + n (C2 .. F5). Only E2..F3 feed the bass; the
// lowest four bins feed the chroma lightly, so a D#2 shows mostly through
// its leakage into E2 and is left out of the pitch-class check.
TEST(SemitoneSpectrum, ToneLandsInItsBinPitchClassAndRegister) {
  struct Case {
    int midi;
    bool check_pitch_class;
    bool feeds_bass;
  };
  const Case cases[] = {{36, true, false}, {39, false, false}, {40, true, true},  {45, true, true},
                        {53, true, true},  {54, true, false},  {69, true, false}, {77, true, false}};
  for (double rate : {4000.0, 12000.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "midi " << c.midi << " at " << rate);
      const auto len = static_cast<std::size_t>(0.2 * rate);
      const SemitoneSpectrum mag = spectrum_of(tone(c.midi, rate, len), rate);
      const auto peak = static_cast<int>(std::max_element(mag.begin(), mag.end()) - mag.begin());
      EXPECT_EQ(peak, c.midi - 36);
      if (!c.check_pitch_class) continue;

      const ChromaEvidence e = chroma_evidence(whiten(mag));
      const auto pc = static_cast<std::size_t>(c.midi % 12);
      EXPECT_EQ(std::max_element(e.chroma.begin(), e.chroma.end()) - e.chroma.begin(), c.midi % 12);
      if (c.feeds_bass) {
        EXPECT_GT(e.bass[pc], e.chroma[pc]);  // 1.65 against 1.35
      } else {
        EXPECT_LT(e.bass[pc], 0.01 * e.chroma[pc]);
      }
    }
  }
}

TEST(SemitoneSpectrum, WhiteningSubtractsTheNeighbourMeanAndFloorsAtZero) {
  SemitoneSpectrum mag{};
  mag.fill(1.0);
  mag[10] = 5.0;
  const SemitoneSpectrum w = whiten(mag);
  EXPECT_DOUBLE_EQ(w[10], 5.0 - 0.72);
  EXPECT_DOUBLE_EQ(w[0], 1.0 - 0.72);   // the mean of the two bins that exist
  EXPECT_DOUBLE_EQ(w[41], 1.0 - 0.72);
  EXPECT_DOUBLE_EQ(w[20], 1.0 - 0.72);
  EXPECT_DOUBLE_EQ(w[9], 0.0);          // 1 − 0.72 × 2 is floored
}

// The third harmonic of a low note is largely removed from the chroma of
// its fifth.
TEST(SemitoneSpectrum, HarmonicsOfLowerNotesAreDiscounted) {
  SemitoneSpectrum w{};
  w[9] = 1.0;        // A2
  w[9 + 19] = 0.3;   // its third harmonic, E4
  w[9 + 12] = 0.25;  // its second harmonic, A3
  const ChromaEvidence e = chroma_evidence(w);
  EXPECT_DOUBLE_EQ(e.chroma[4], 0.3 - 0.24);  // E: 0.3 − 0.24 × 1
  EXPECT_DOUBLE_EQ(e.chroma[9], 1.35 * 1.0);  // A2, A3's 0.25 − 0.3 is floored
  EXPECT_DOUBLE_EQ(e.bass[9], 1.65 * 1.0);
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// The whole-track analysis reads all bins at once; its results must stay
// those of one bin at a time, to the bit.
TEST(SemitoneSpectrum, AllBinsAtOnceMatchOneBinAtATime) {
  constexpr std::size_t kWindow = 2400;
  std::vector<float> x = tone(57.3, 12000.0, kWindow);
  const std::vector<float> y = tone(40.0, 12000.0, kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) x[i] += y[i] + 0.01f * static_cast<float>((i * 7919) % 13) - 0.06f;
  const SemitoneSpectrum one_by_one = spectrum_of(x, 12000.0);
  const SemitoneSpectrum coef = goertzel_coefficients(12000.0);
  std::vector<double> window(kWindow), scratch(kWindow);
  fill_hann(window.data(), kWindow);
  SemitoneSpectrum together{};
  goertzel_magnitudes(coef, x.data(), window.data(), kWindow, scratch.data(), together);
  for (std::size_t n = 0; n < kSemitoneBins; ++n) EXPECT_EQ(together[n], one_by_one[n]) << "bin " << n;
}

}  // namespace
}  // namespace korvex
