// Tempo-synced 16-step gate on the stereo voice (also driven by the DJ
// "BeatGate"/"Chop" modes) and the routing that places the doubler/chorus
// before or after it, or bypasses both.
#pragma once

#include <array>
#include <cstdint>

#include "params/dsp_params.hpp"
#include "primitives/text_settings.hpp"
#include "voice/pitch_corrector.hpp"

namespace korvex {

class StepGate {
 public:
  using Pattern = std::array<std::uint8_t, 16>;
  // Used by the DJ gate when the user's pattern is all open (which would
  // otherwise gate nothing).
  static constexpr Pattern kBuiltInPattern = {1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1};

  // Step length, pattern and switches; the DJ mode text is matched here.
  void prepare_block(const DspParams& p);

  // One stereo sample. sample_clock already counts this sample.
  void process(const DspParams& p, float& left, float& right, std::uint64_t sample_clock,
               PitchCorrector& lead);

  std::uint64_t step_length() const { return step_length_; }
  bool dj_gate() const { return dj_gate_; }
  const Pattern& pattern() const { return pattern_; }
  std::uint64_t active_step() const { return active_step_; }
  float gain() const { return gain_; }

 private:
  std::uint64_t step_length_ = 3600;
  Pattern pattern_ = kBuiltInPattern;
  bool dj_gate_ = false;
  DjModeWatch dj_modes_;
  bool gating_ = false;     // some source asks for gating and routing allows it
  float closed_gain_ = 1.0f;
  std::uint8_t routing_ = 0;
  std::uint64_t active_step_ = 0;
  float gain_ = 1.0f;
};

}  // namespace korvex
