/*
 * Tests the dsp_math helpers with hand-computed values: the follower's attack/release choice,
 * one-pole steps, the DC blocker, soft clip, clamp order and NaN, curves and decibel conversions.
 */
#include "primitives/dsp_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvex {
namespace {

TEST(DspMathTest, FollowerUsesAttackWhenStrictlyAboveElseRelease) {
  const float ka = 0.0042f, kr = 0.00025f;
  float env = 0.5f;
  EXPECT_FLOAT_EQ(follow(env, 1.0f, ka, kr), 0.5f * (1 - ka) + 1.0f * ka);
  env = 0.5f;
  EXPECT_FLOAT_EQ(follow(env, -1.0f, ka, kr), 0.5f * (1 - ka) + 1.0f * ka);  // rectified
  env = 0.5f;
  EXPECT_FLOAT_EQ(follow(env, 0.1f, ka, kr), 0.5f * (1 - kr) + 0.1f * kr);
  env = 0.5f;
  // With ka = 1 a rising choice would still give 0.5, but kr = 0 proves the release branch ran and
  // left the value unchanged.
  EXPECT_EQ(follow(env, 0.5f, 1.0f, 0.0f), 0.5f);  // equal counts as falling
  EXPECT_EQ(env, 0.5f);
}

TEST(DspMathTest, LevelFollowerRisesFastAndFallsSlow) {
  LevelFollower f(0.01f, 0.001f);
  for (int i = 0; i < 1000; ++i) f.process(i % 2 ? 1.0f : -1.0f);
  // Rectified ±1 always lies above the envelope, so each step uses attack: env = 1 − 0.99^n.
  EXPECT_NEAR(f.env, 1.0f - std::pow(0.99f, 1000.0f), 1e-4f);
  for (int i = 0; i < 1000; ++i) f.process(0.0f);
  // The release starts from about 0.99996, the level reached above, and decays as 0.999^n.
  EXPECT_NEAR(f.env, 0.99996f * std::pow(0.999f, 1000.0f), 1e-3f);
}

TEST(DspMathTest, OnePoleStepAndDcBlocker) {
  float s = 1.0f;
  // Traced: 1 + (3 − 1)·0.25 = 1.5, then 1.5 + 1.5·0.5 = 2.25 rising, then 2.25 − 2.25·0.1 = 2.025
  // falling.
  EXPECT_FLOAT_EQ(one_pole(s, 3.0f, 0.25f), 1.5f);
  EXPECT_FLOAT_EQ(one_pole(s, 3.0f, 0.5f, 0.1f), 2.25f);   // rising
  EXPECT_FLOAT_EQ(one_pole(s, 0.0f, 0.5f, 0.1f), 2.025f);  // falling
  EXPECT_FLOAT_EQ(s, 2.025f);

  DcBlocker dc(0.99f);
  EXPECT_FLOAT_EQ(dc.process(1.0f), 0.99f);
  // Second step: (1 + 0.99 − 1)·0.99 = 0.99²; a constant input decays as 0.99^n.
  EXPECT_FLOAT_EQ(dc.process(1.0f), 0.99f * 0.99f);
  float y = 0;
  for (int i = 0; i < 5000; ++i) y = dc.process(1.0f);
  EXPECT_NEAR(y, 0.0f, 1e-4f);
}

TEST(DspMathTest, SoftClipCornersAndNan) {
  struct Case {
    float x, t, k, expected;
  };
  // Worked: x = 1, t = 0.8, k = 0.2 gives d = 0.2 and 0.8 + 0.04/0.4 = 0.9; x = 0.75, t = 0.25, k
  // = 0.5 gives 0.25 + 0.25/1 = 0.5.
  const Case cases[] = {
      {0.8f, 0.8f, 0.2f, 0.8f},   {-0.8f, 0.8f, 0.2f, -0.8f},
      {1.0f, 0.8f, 0.2f, 0.9f},   {-1.0f, 0.8f, 0.2f, -0.9f},
      {0.3f, 0.8f, 0.2f, 0.3f},   {-0.25f, 0.9f, 0.1f, -0.25f},
      {0.75f, 0.25f, 0.5f, 0.5f},  {-0.75f, 0.25f, 0.5f, -0.5f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(soft_clip(c.x, c.t, c.k), c.expected) << c.x << " " << c.t << " " << c.k;
  }
  // Far above: approaches but never exceeds t + k.
  EXPECT_LT(soft_clip(1000.0f, 0.8f, 0.2f), 1.0f);
  EXPECT_GT(soft_clip(1000.0f, 0.8f, 0.2f), 0.999f);
  EXPECT_TRUE(std::isnan(soft_clip(std::numeric_limits<float>::quiet_NaN(), 0.8f, 0.2f)));
  EXPECT_TRUE(std::isnan(soft_clip(-std::numeric_limits<float>::quiet_NaN(), 0.8f, 0.2f)));
}

TEST(DspMathTest, ClampOrderAndNanPassThrough) {
  EXPECT_EQ(clampf(-2.0f, -1.0f, 1.0f), -1.0f);
  EXPECT_EQ(clampf(2.0f, -1.0f, 1.0f), 1.0f);
  EXPECT_EQ(clampf(0.5f, -1.0f, 1.0f), 0.5f);
  // lo > hi: the upper bound is applied last and wins.
  EXPECT_EQ(clampf(0.0f, 2.0f, 1.0f), 1.0f);
  EXPECT_TRUE(std::isnan(clampf(NAN, -1.0f, 1.0f)));
}

TEST(DspMathTest, CurvesAndConversions) {
  EXPECT_EQ(smoothstep(0.0f), 0.0f);
  EXPECT_EQ(smoothstep(1.0f), 1.0f);
  EXPECT_EQ(smoothstep(0.5f), 0.5f);
  EXPECT_FLOAT_EQ(smoothstep(0.25f), 0.15625f);

  EXPECT_EQ(rational_knee_gain(0.5f, 0.5f, 0.2f), 1.0f);
  EXPECT_EQ(rational_knee_gain(0.1f, 0.5f, 0.2f), 1.0f);
  // e = 0.2, so the level maps to 0.5 + 0.04/0.4 = 0.6, a gain of 0.6/0.7.
  EXPECT_FLOAT_EQ(rational_knee_gain(0.7f, 0.5f, 0.2f), 0.6f / 0.7f);

  EXPECT_FLOAT_EQ(db_to_gain(20.0f), 10.0f);
  EXPECT_FLOAT_EQ(db_to_gain(-6.0f), 0.50118723f);
  EXPECT_FLOAT_EQ(db_to_filter_amp(40.0f), 10.0f);
  EXPECT_EQ(db_to_filter_amp(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(level_db(1.0f), 0.0f);
  // Zero is floored at 1e-5, which is −100 dB.
  EXPECT_FLOAT_EQ(level_db(0.0f), -100.0f);
  EXPECT_FLOAT_EQ(level_db(0.1f), -20.0f);
}

}  // namespace
}  // namespace korvex
