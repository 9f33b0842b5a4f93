/*
 * Drives VoiceStages sample by sample, the way the frame does. begin_block prepares each block and
 * then fills the StageContext fields the dynamics read, and step feeds one input sample together
 * with its envelope. The tests check the voice weights handed to ctx, the 16-sample cadence of the
 * dynamic EQ, the de-esser and compressor block maxima against the per-sample values, and that the
 * air shelf only reaches the signal through the tube stage.
 */
#include "voicechain/voice_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

// The voice chain as the frame drives it, with a steady, believed voice and
// a silent beat.
class VoiceStagesTest : public ::testing::Test {
 protected:
  VoiceStagesTest() : lead_(std::make_unique<PitchCorrector>()) {}

  void begin_block(const DspParams& p) {
    params_ = p;
    // prepare_block runs before the ctx fields below are set, so it sees the previous block's
    // values, as the frame provides them.
    stages_.prepare_block(p, *lead_, ctx_);
    stages_.reset_block_maxima();
    ctx_.voice_presence = 1.0f;
    ctx_.presence = 1.0f;
    ctx_.floor_gain = 0.2f;
    ctx_.blend = 1.0f;
    // One-pole coefficients for 10, 100 and 160 ms at 48 samples per millisecond.
    ctx_.comp_attack = std::exp(-1.0f / (10.0f * 48.0f));
    ctx_.comp_release_fast = std::exp(-1.0f / (100.0f * 48.0f));
    ctx_.comp_release_slow = std::exp(-1.0f / (160.0f * 48.0f));
  }
  float step(float x) {
    // The envelope is updated from this sample before process_dynamics, so ctx.input_env is the
    // current sample's.
    ctx_.input_env = env_.process(x);
    return stages_.process_dynamics(params_, x, *lead_, ctx_);
  }
  // n samples of a sine, in blocks of 480, returning the output.
  std::vector<float> run_sine(const DspParams& p, float hz, float amp, std::size_t n) {
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A new block every 480 samples, which is 10 ms at 48 kHz.
      if (i % 480 == 0) begin_block(p);
      y[i] = step(amp * std::sin(kTwoPi * hz * static_cast<float>(i) / 48000.0f));
    }
    return y;
  }

  std::unique_ptr<PitchCorrector> lead_;
  VoiceStages stages_;
  StageContext ctx_;
  DspParams params_;
  LevelFollower env_{0.0042f, 0.00025f};
};

TEST_F(VoiceStagesTest, PrepareBlockHandsTheVoiceWeightsToLaterStages) {
  // Changing detected_hz between blocks is enough, because each begin_block re-analyses the lead.
  lead_->detected_hz = 250.0f;
  begin_block(DspParams{});
  EXPECT_NEAR(ctx_.high_voice, 0.44f, 1e-6f);
  EXPECT_EQ(ctx_.low_voice, 0.0f);
  lead_->detected_hz = 110.0f;
  begin_block(DspParams{});
  EXPECT_EQ(ctx_.high_voice, 0.0f);
  EXPECT_NEAR(ctx_.low_voice, 0.6f, 1e-6f);
}

TEST_F(VoiceStagesTest, DynamicEqRetunesOnEverySixteenthSampleOfTheBlock) {
  lead_->detected_hz = 250.0f;  // warmth offset heads for 0.594 dB
  begin_block(DspParams{});
  // The glide moves 6% toward 0.594 per update: once = 0.03564, and twice = 0.03564 + 0.06·(0.594
  // − 0.03564) ≈ 0.06914.
  const float once = 0.06f * 0.594f;
  const float twice = once + 0.06f * (0.594f - once);
  step(0.0f);
  EXPECT_NEAR(stages_.tone.warmth_offset, once, 1e-6f);
  // Samples 1 to 15 are not update samples, so the offset must hold; sample 16 is the next update.
  for (int i = 1; i < 16; ++i) step(0.0f);
  EXPECT_NEAR(stages_.tone.warmth_offset, once, 1e-6f);
  step(0.0f);
  EXPECT_NEAR(stages_.tone.warmth_offset, twice, 1e-6f);
  // A new block counts from its own first sample.
  begin_block(DspParams{});
  step(0.0f);
  EXPECT_NEAR(stages_.tone.warmth_offset, twice + 0.06f * (0.594f - twice), 1e-6f);
}

// One de-esser setting, with the largest fractions of the band that its main and post stages may
// remove.
struct DeesserCase {
  const char* what;
  std::uint8_t mode;
  float amount;
  float main_cap, post_cap;  // largest amounts of band removed
  bool post_acts;
};

TEST_F(VoiceStagesTest, DeesserReductionsStayWithinTheirMaximaOnASibilantSignal) {
  const DeesserCase cases[] = {
      {"default voicing", 1, 1.0f, 0.6f, 0.28f, true},   // 6.5 dB, 2.5 dB
      {"voicing 2", 2, 1.0f, 0.68f, 0.44f, true},        // 7.9 dB, 4.3 dB
      {"voicing 3", 3, 1.0f, 0.6f, 0.28f, true},
      {"amount 0: main still acts, post does not", 1, 0.0f, 0.6f, 0.0f, false},
  };
  for (const DeesserCase& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceStages fresh;
    // Copy-assigns a freshly built chain, so every case starts from construction state.
    stages_ = fresh;
    // The envelope follower is reset as well, so no level carries over from the previous case.
    env_ = LevelFollower(0.0042f, 0.00025f);
    DspParams p;
    p.audio_chain_mode = c.mode;
    p.deesser_amount = c.amount;
    p.comp_enabled = false;
    // Removing 0.88·cap of the band gives −20·log10(1 − 0.88·cap) dB; e.g. cap 0.6 gives
    // −20·log10(0.472) ≈ 6.52 dB.
    const auto ceiling = [](float cap) { return -20.0f * std::log10(1.0f - 0.88f * cap); };
    const float main_ceiling = ceiling(c.main_cap) + 1e-4f;
    const float post_ceiling = ceiling(c.post_cap) + 1e-4f;
    float main_max = 0.0f, post_max = 0.0f, block_max = 0.0f;
    for (std::size_t i = 0; i < 24000; ++i) {
      if (i % 480 == 0) begin_block(p);
      // A loud 6.5 kHz sine stands for sibilance.
      step(0.8f * std::sin(kTwoPi * 6500.0f * static_cast<float>(i) / 48000.0f));
      main_max = std::max(main_max, stages_.dynamics.main_deesser_db());
      post_max = std::max(post_max, stages_.dynamics.post_deesser_db());
      block_max = std::max(block_max, stages_.deesser_reduction_max_db);
    }
    EXPECT_GT(main_max, 0.8f * main_ceiling);
    EXPECT_LE(main_max, main_ceiling);
    if (c.post_acts) {
      EXPECT_GT(post_max, 0.5f * post_ceiling);
    }
    EXPECT_LE(post_max, post_ceiling);
    // The block meter must cover the main stage and can be no more than the main and post
    // reductions added together.
    EXPECT_GE(block_max, main_max);
    EXPECT_LE(block_max, main_max + post_max + 1e-4f);
  }
}

TEST_F(VoiceStagesTest, NoDeessingOnAVoicedTone) {
  DspParams p;
  p.deesser_amount = 1.0f;
  // A low voiced tone must leave the de-esser idle, while the default compressor still reduces it.
  run_sine(p, 220.0f, 0.3f, 24000);
  EXPECT_EQ(stages_.deesser_reduction_max_db, 0.0f);
  EXPECT_GT(stages_.comp_reduction_max_db, 0.0f);
}

// The block's largest compressor reduction is taken from the block's
// smallest gain rather than from the logarithm of every sample's gain; it
// must still be the largest of the per-sample reductions, in every block.
TEST_F(VoiceStagesTest, BlockCompressorReductionIsTheLargestOfItsSamples) {
  const DspParams p;
  float want = 0.0f;
  int reducing_blocks = 0;
  for (std::size_t i = 0; i < 24000; ++i) {
    if (i % 480 == 0) {
      if (i > 0) {
        // Checked before begin_block clears the meter. Exact equality holds because both sides are
        // the largest of the same per-sample values.
        ASSERT_EQ(stages_.comp_reduction_max_db, want) << "block ending at " << i;
        if (want > 0.5f) ++reducing_blocks;
      }
      begin_block(p);
      want = 0.0f;
    }
    // Bursts that swell and fall back, so the reduction both grows and
    // shrinks inside blocks.
    const float amp = 0.05f + 0.6f * std::fabs(std::sin(kTwoPi * static_cast<float>(i) / 7000.0f));
    step(amp * std::sin(kTwoPi * 220.0f * static_cast<float>(i) / 48000.0f));
    want = std::max(want, stages_.dynamics.comp_reduction_db());
  }
  // Requiring more than ten blocks with over 0.5 dB of reduction keeps the equality checks from
  // passing on idle blocks.
  EXPECT_GT(reducing_blocks, 10);
}

TEST_F(VoiceStagesTest, TubeStageCarriesTheAirShelfOnlyWhenEnabled) {
  const auto high_tone = [&](bool tube, float air_db) {
    stages_ = VoiceStages{};
    env_ = LevelFollower(0.0042f, 0.00025f);
    DspParams p;
    p.tc_pultronic_enabled = tube;
    p.air_gain_db = air_db;
    p.comp_enabled = false;
    p.deesser_enabled = false;
    p.tc_rbass_enabled = false;
    p.eq_enabled = false;  // a lone high tone would trip the dynamic EQ
    return run_sine(p, 12000.0f, 0.02f, 9600);
  };
  const auto level = [](const std::vector<float>& y) {
    float m = 0.0f;
    // Skips the first 4800 samples (100 ms) so filters and envelopes have settled.
    for (std::size_t i = 4800; i < y.size(); ++i) m = std::max(m, std::fabs(y[i]));
    return m;
  };

  const std::vector<float> off_dull = high_tone(false, -10.0f);
  const std::vector<float> off_bright = high_tone(false, 10.0f);
  // With the tube stage off, the air gain must leave the output bit-for-bit unchanged.
  EXPECT_EQ(off_dull, off_bright);
  EXPECT_NEAR(level(off_dull), 0.02f, 0.02f * 0.06f);  // no shelf, no low-pass

  const float on_dull = level(high_tone(true, -10.0f));
  const float on_bright = level(high_tone(true, 10.0f));
  // With it on, +10 dB of air against −10 dB gives more than 1.3 times the level at 12 kHz.
  EXPECT_GT(on_bright, 1.3f * on_dull);
}

}  // namespace
}  // namespace korvex
