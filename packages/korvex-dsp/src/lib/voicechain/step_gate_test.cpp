/*
 * Tests StepGate's step timing, its choice between the user pattern and the built-in DJ pattern,
 * the settled gain on open and closed steps, and the routing bypass. The fixture owns a gate and a
 * heap-allocated PitchCorrector, which process takes for the chorus. hold_step re-prepares the
 * gate and runs samples from the start of one step, so that the smoothed gain settles before a
 * test reads it.
 */
#include "voicechain/step_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace korvex {
namespace {

class StepGateTest : public ::testing::Test {
 protected:
  StepGateTest() : lead_(std::make_unique<PitchCorrector>()) {}

  // Runs `n` samples from the start of `step` with a unit voice and returns
  // the last output's left channel.
  float hold_step(const DspParams& p, std::uint64_t step, int n = 2400) {
    // process reads the step length and pattern that prepare_block sets, so prepare_block must
    // come first.
    gate_.prepare_block(p);
    float left = 1.0f;
    for (int i = 1; i <= n; ++i) {
      // process writes the gated value back into left and right, so the unit input is restored
      // before every sample.
      left = 1.0f;
      float right = 1.0f;
      // Clocks step·L + 1 through step·L + 2400 all stay within the step, because 2400 is below
      // the shortest step length of 3600.
      gate_.process(p, left, right, step * gate_.step_length() + i, *lead_);
    }
    return left;
  }

  std::unique_ptr<PitchCorrector> lead_;
  StepGate gate_;
};

TEST_F(StepGateTest, StepIsOneSixteenthNoteOfTheClampedTempo) {
  struct Case {
    float bpm;
    std::uint64_t length;
  };
  // 30 bpm clamps to 40, giving 18000 samples; 500 bpm clamps to 200, giving 3600.
  const Case cases[] = {{200.0f, 3600}, {30.0f, 18000}, {40.0f, 18000}, {120.0f, 6000},
                        {500.0f, 3600}};
  for (const Case& c : cases) {
    DspParams p;
    p.bpm = c.bpm;
    gate_.prepare_block(p);
    EXPECT_EQ(gate_.step_length(), c.length) << c.bpm;

    // The clock already counts the current sample.
    const std::pair<std::uint64_t, std::uint64_t> clock_step[] = {
        {1, 0}, {c.length - 1, 0}, {c.length, 1}, {5 * c.length + 7, 5},
        {16 * c.length - 1, 15}, {16 * c.length, 0}};
    // The last pair shows the wrap: a clock of 16·L maps back to step 0 after step 15.
    for (const auto& [clock, step] : clock_step) {
      float l = 0.0f, r = 0.0f;
      gate_.process(p, l, r, clock, *lead_);
      EXPECT_EQ(gate_.active_step(), step) << c.bpm << " clock " << clock;
    }
  }
}

TEST_F(StepGateTest, DjGatePatternRule) {
  using Pattern = StepGate::Pattern;
  const Pattern all_open{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  Pattern one_closed = all_open;
  one_closed[4] = 0;
  struct Case {
    const char* what;
    bool dj_vocal;
    const char* mode;
    bool gate_enabled;
    Pattern steps;
    float mix;
    float gain_step1, gain_step4;  // settled gains on steps 1 and 4
  };
  // 0.08 is the gain on a closed step at full mix.
  const float closed = 1.0f - 0.92f;
  // Step 1 is closed in the built-in pattern and open in one_closed. Step 4 is the reverse, so
  // each case tells which pattern is in use.
  const Case cases[] = {
      {"Chop, all open: built-in pattern", true, "Chop", false, all_open, 1.0f, closed, 1.0f},
      {"BeatGate inside a longer name", true, "12 - BeatGate 1/16", false, all_open, 1.0f,
       closed, 1.0f},
      {"Chop, one user step closed: user pattern", true, "Chop", false, one_closed, 1.0f, 1.0f,
       closed},
      {"DJ voice effects off", false, "Chop", false, all_open, 1.0f, 1.0f, 1.0f},
      {"mode names are case-sensitive", true, "chop", false, all_open, 1.0f, 1.0f, 1.0f},
      {"plain step gate, user pattern", false, "", true, one_closed, 1.0f, 1.0f, closed},
      {"plain step gate, all open: nothing closes", false, "", true, all_open, 1.0f, 1.0f, 1.0f},
      {"mix 0 holds closed steps open", false, "", true, one_closed, 0.0f, 1.0f, 1.0f},
      {"half mix", true, "Chop", false, all_open, 0.5f, 1.0f - 0.46f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DspParams p;
    p.dj_fx_vocal = c.dj_vocal;
    p.dj_fx_mode = c.mode;
    p.beat_gate_enabled = c.gate_enabled;
    p.beat_gate_steps = c.steps;
    p.beat_gate_mix = c.mix;
    p.mod_routing_order = 1;  // gate after the chorus: the output gain is the gate's
    p.doubler_mix = 0.0f;
    // A fresh gate for each case keeps the gain and switches from carrying over between cases.
    gate_ = StepGate{};
    hold_step(p, 1);
    EXPECT_NEAR(gate_.gain(), c.gain_step1, 1e-3f);
    hold_step(p, 4);
    EXPECT_NEAR(gate_.gain(), c.gain_step4, 1e-3f);
  }
}

TEST_F(StepGateTest, RoutingOrderTwoBypassesGateAndChorus) {
  DspParams p;
  p.beat_gate_enabled = true;  // step 1 of the default pattern is closed
  p.doubler_mix = 0.8f;
  for (std::uint8_t order : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(order));
    p.mod_routing_order = order;
    // A fresh corrector for each order means the chorus buffer's position reflects only this
    // order's samples.
    lead_ = std::make_unique<PitchCorrector>();
    gate_ = StepGate{};
    gate_.prepare_block(p);
    bool unchanged = true;
    // Two step lengths cover the open step 0 and the closed step 1.
    for (std::uint64_t i = 1; i <= 2 * gate_.step_length(); ++i) {
      const float x = 0.3f * std::sin(0.01f * static_cast<float>(i));
      float left = x, right = -x;
      gate_.process(p, left, right, i, *lead_);
      unchanged = unchanged && left == x && right == -x;
    }
    // Only the bypass leaves every sample bit for bit unchanged.
    EXPECT_EQ(unchanged, order == 2);
    EXPECT_EQ(lead_->chorus_buf_l.position() == 0, order == 2);
    if (order == 2) {
      EXPECT_FLOAT_EQ(gate_.gain(), 1.0f);
    } else {
      EXPECT_LT(gate_.gain(), 0.1f);
    }
  }
}

}  // namespace
}  // namespace korvex
