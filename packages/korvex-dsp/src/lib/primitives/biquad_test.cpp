/*
 * Tests the Biquad designs against double-precision cookbook coefficients, the setters against the
 * factories, and the transposed direct form II update by hand-traced numbers. Further tests check
 * that a retune keeps the state words, the gains each design is defined by, and NaN propagation.
 * BiquadPair is checked lane by lane against two independent sections over the same inputs, across
 * a retune and a NaN in one lane.
 */
#include "primitives/biquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <complex>
#include <string>
#include <vector>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

// One factory result with the normalised coefficients it should have.
struct DesignCase {
  std::string name;
  Biquad filter;
  float b0, b1, b2, a1, a2;  // cookbook values evaluated in double precision
};

// The tolerance is absolute, so small coefficients are held as tightly as large ones; every
// factory must also start with zero state.
TEST(BiquadTest, DesignsMatchCookbookValues) {
  const std::vector<DesignCase> cases = {
      {"peaking 215/0.7/+0.95", Biquad::peaking(215, 0.7f, 0.95f), 1.00215839f, -1.9618733f, 0.960492116f, -1.9618733f, 0.962650508f},
      {"peaking 1350/1.8/+5.5", Biquad::peaking(1350, 1.8f, 5.5f), 1.03036011f, -1.90120796f, 0.900924587f, -1.90120796f, 0.931284695f},
      {"peaking 480/1.15/-2.2", Biquad::peaking(480, 1.15f, -2.2f), 0.993275158f, -1.93606252f, 0.946615296f, -1.93606252f, 0.939890454f},
      {"lowpass 10800/0.707", Biquad::lowpass(10800, 0.707f), 0.248325656f, 0.496651312f, 0.248325656f, -0.184202363f, 0.177504988f},
      {"highpass 84/0.707", Biquad::highpass(84, 0.707f), 0.992253946f, -1.98450789f, 0.992253946f, -1.98444791f, 0.984567876f},
      {"bandpass 5506/1.6", Biquad::bandpass(5506, 1.6f), 0.170970733f, 0.0f, -0.170970733f, -1.2457354f, 0.658058534f},
      {"highshelf 48k/8500/+1.15", Biquad::highshelf(48000, 8500, 1.15f), 1.08775265f, -0.627358974f, 0.251270676f, -0.505435129f, 0.217099475f},
      {"highshelf 44.1k/7500/-6", Biquad::highshelf(44100, 7500, -6.0f), 0.639103333f, -0.259582764f, 0.128388159f, -0.770686914f, 0.278595642f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.filter.b0, c.b0, 2e-5f);
    EXPECT_NEAR(c.filter.b1, c.b1, 2e-5f);
    EXPECT_NEAR(c.filter.b2, c.b2, 2e-5f);
    EXPECT_NEAR(c.filter.a1, c.a1, 2e-5f);
    EXPECT_NEAR(c.filter.a2, c.a2, 2e-5f);
    EXPECT_EQ(c.filter.z1, 0.0f);
    EXPECT_EQ(c.filter.z2, 0.0f);
  }
}

// Exact equality: set_highshelf must produce bit for bit what the factory gives when passed
// kSampleRate.
TEST(BiquadTest, SetterAndFactoryAgreeAtEngineRate) {
  Biquad f;
  f.set_highshelf(9500, 3.0f);
  const Biquad g = Biquad::highshelf(kSampleRate, 9500, 3.0f);
  EXPECT_EQ(f.b0, g.b0);
  EXPECT_EQ(f.b1, g.b1);
  EXPECT_EQ(f.b2, g.b2);
  EXPECT_EQ(f.a1, g.a1);
  EXPECT_EQ(f.a2, g.a2);
}

// Feeds a deterministic noise-like signal; a pass-through must return it
// bit-exactly.
std::vector<float> test_signal(int n) {
  std::vector<float> x(n);
  unsigned s = 12345u;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    // s >> 8 keeps 24 bits, which a float holds exactly; dividing by 2^24 gives [0, 1), and ×2 − 1
    // gives [−1, 1).
    v = static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f;
  }
  return x;
}

// At 0 dB the amplitude is 1, so the numerator equals the denominator: b0 = 1, b1 = a1, b2 = a2.
TEST(BiquadTest, ZeroGainPeakingAndShelfPassExactly) {
  const std::vector<std::pair<std::string, Biquad>> cases = {
      {"peaking 1450/0.7", Biquad::peaking(1450, 0.7f, 0.0f)},
      {"peaking 2650/0.65", Biquad::peaking(2650, 0.65f, 0.0f)},
      {"peaking 110/1.0", Biquad::peaking(110, 1.0f, 0.0f)},
      {"highshelf 9500", Biquad::highshelf(48000, 9500, 0.0f)},
  };
  const auto x = test_signal(4000);
  // Structured bindings by value give a mutable copy, needed because process changes state and
  // cases is const.
  for (auto [name, f] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.b0, 1.0f);
    EXPECT_EQ(f.b1, f.a1);
    EXPECT_EQ(f.b2, f.a2);
    // With y = x + 0, b1·x − a1·y and b2·x − a2·y cancel exactly to 0, so z1 and z2 stay 0 and
    // every output equals its input.
    for (float v : x) ASSERT_EQ(f.process(v), v);
  }
}

TEST(BiquadTest, RedesignKeepsStateAndContinuesFromIt) {
  Biquad f = Biquad::lowpass(800, 0.707f);
  const auto x = test_signal(600);
  for (int i = 0; i < 300; ++i) f.process(x[i]);
  const float z1 = f.z1, z2 = f.z2;
  // A zero state would make the comparison below pass whether or not the state is kept.
  ASSERT_NE(z1, 0.0f);

  // Reference: a fresh section with the new design and the old state words.
  Biquad ref = Biquad::lowpass(2000, 0.9f);
  ref.z1 = z1;
  ref.z2 = z2;

  f.set_lowpass(2000, 0.9f);
  EXPECT_EQ(f.z1, z1);
  EXPECT_EQ(f.z2, z2);
  // Bitwise equality shows set_lowpass changed only the coefficients and continued from the old
  // state words.
  for (int i = 300; i < 600; ++i) ASSERT_EQ(f.process(x[i]), ref.process(x[i]));

  // Every design keeps the state words.
  using Setter = void (*)(Biquad&);
  // Capture-less lambdas convert to plain function pointers, so the five designs fit in one array.
  const Setter all[] = {
      [](Biquad& b) { b.set_peaking(1000, 1.0f, 3.0f); },
      [](Biquad& b) { b.set_lowpass(1000, 1.0f); },
      [](Biquad& b) { b.set_highpass(1000, 1.0f); },
      [](Biquad& b) { b.set_bandpass(1000, 1.0f); },
      [](Biquad& b) { b.set_highshelf(1000, 3.0f); },
  };
  for (Setter set : all) {
    Biquad g;
    g.z1 = 0.25f;
    g.z2 = -0.5f;
    set(g);
    EXPECT_EQ(g.z1, 0.25f);
    EXPECT_EQ(g.z2, -0.5f);
  }
}

TEST(BiquadTest, ProcessIsTransposedDirectFormTwo) {
  // Powers of two keep every product and sum exact, so EXPECT_EQ can be used; a1 = −0.5 makes
  // −a1·y add.
  Biquad f{0.5f, 0.25f, 0.125f, -0.5f, 0.25f, 0.0f, 0.0f};
  // y0 = 0.5, z1 = 0.25 + 0.25 = 0.5, z2 = 0.125 - 0.125 = 0
  EXPECT_EQ(f.process(1.0f), 0.5f);
  EXPECT_EQ(f.z1, 0.5f);
  EXPECT_EQ(f.z2, 0.0f);
  // y1 = 0.5, z1 = 0 + 0 + 0.25 = 0.25, z2 = 0 - 0.125
  EXPECT_EQ(f.process(0.0f), 0.5f);
  EXPECT_EQ(f.z1, 0.25f);
  EXPECT_EQ(f.z2, -0.125f);
}

// Evaluates H(e^jw) with z1 = e^−jw in double precision, so rounding in the evaluation stays well
// below the tolerances used.
float magnitude_at(const Biquad& f, float freq_hz, float rate = kSampleRate) {
  const double w = 2.0 * M_PI * freq_hz / rate;
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  const auto h = (double(f.b0) + double(f.b1) * z1 + double(f.b2) * z2) /
                 (1.0 + double(f.a1) * z1 + double(f.a2) * z2);
  return static_cast<float>(std::abs(h));
}

TEST(BiquadTest, ResponsesHaveTheirDefiningGains) {
  EXPECT_NEAR(20 * std::log10(magnitude_at(Biquad::peaking(1000, 1.2f, 6.0f), 1000)), 6.0f, 1e-3f);
  EXPECT_NEAR(magnitude_at(Biquad::bandpass(1450, 0.65f), 1450), 1.0f, 1e-4f);
  // At the corner the cookbook low- and high-pass magnitude equals Q, here 0.707.
  EXPECT_NEAR(magnitude_at(Biquad::lowpass(1000, 0.707f), 1000), 0.707f, 1e-3f);
  EXPECT_NEAR(magnitude_at(Biquad::highpass(1000, 0.707f), 1000), 0.707f, 1e-3f);
  EXPECT_NEAR(magnitude_at(Biquad::lowpass(1000, 0.707f), 10), 1.0f, 1e-3f);
  // Shelf: full gain near Nyquist, unity at DC, half the dB at the corner.
  const Biquad s = Biquad::highshelf(48000, 3000, 6.0f);
  // 23900 Hz is close to the 24000 Hz Nyquist limit, where the shelf reaches its full gain.
  EXPECT_NEAR(20 * std::log10(magnitude_at(s, 23900)), 6.0f, 0.05f);
  EXPECT_NEAR(magnitude_at(s, 1), 1.0f, 1e-4f);
  EXPECT_NEAR(20 * std::log10(magnitude_at(s, 3000)), 3.0f, 0.02f);
}

TEST(BiquadTest, NanPropagates) {
  Biquad f = Biquad::lowpass(1000, 0.707f);
  // The NaN enters z1 and z2, so a following zero input still comes out NaN.
  EXPECT_TRUE(std::isnan(f.process(NAN)));
  EXPECT_TRUE(std::isnan(f.process(0.0f)));
}

// A pair is two sections in one pass: each lane must give exactly the
// samples and states of its own section, with different designs per lane,
// across a retune that keeps the states, and when a NaN enters one lane.
TEST(BiquadTest, PairLanesMatchTheirOwnSectionsBitForBit) {
  Biquad left = Biquad::highpass(195.0f, 0.707f), right = Biquad::peaking(2500.0f, 0.75f, -7.8f);
  BiquadPair pair(left, right);
  std::uint32_t seed = 7u;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // Here the scale is 2^23, giving [0, 2) − 1, which is [−1, 1).
    return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  };
  for (int i = 0; i < 4000; ++i) {
    // Halfway through, both references and both pair lanes get the same lowpass; pair.set keeps
    // the lane states, as set_lowpass does.
    if (i == 2000) {
      left.set_lowpass(3450.0f, 0.707f);
      right.set_lowpass(3450.0f, 0.707f);
      pair.set(Biquad::lowpass(3450.0f, 0.707f));
    }
    // One NaN enters lane 1 at sample 3000; lane 0 must not see it.
    float a = noise(), b = i == 3000 ? NAN : noise();
    const float want_a = left.process(a), want_b = right.process(b);
    pair.process(a, b);
    ASSERT_EQ(a, want_a) << i;
    // NaN compares unequal to itself, so lane 1 is checked with isnan after the NaN arrives.
    if (std::isnan(want_b)) {
      ASSERT_TRUE(std::isnan(b)) << i;
    } else {
      ASSERT_EQ(b, want_b) << i;
    }
  }
  // Lane 0's state still matches its own section after lane 1 went NaN.
  EXPECT_EQ(pair.lane(0).z1, left.z1);
  EXPECT_EQ(pair.lane(0).z2, left.z2);
  EXPECT_TRUE(std::isnan(pair.lane(1).z1));  // the NaN stays in its own lane
}

}  // namespace
}  // namespace korvex
