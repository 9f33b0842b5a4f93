/*
 * Applies a tempo-synced 16-step gain gate to one stereo sample at a time and routes the lead's
 * modulator chorus before or after that gain, or bypasses both. prepare_block runs once per block
 * and fixes the step length, pattern, switches and closed gain that process reads for every
 * sample.
 */
#include "voicechain/step_gate.hpp"

#include <algorithm>
#include <tuple>

#include "primitives/dsp_math.hpp"

namespace korvex {

void StepGate::prepare_block(const DspParams& p) {
  // One sixteenth note.
  const float B = clampf(p.bpm, 40.0f, 200.0f);
  // At 120 bpm this gives 60/120 × 0.25 × 48000 = 6000 samples; the tempo clamp keeps it between
  // 3600 and 18000.
  step_length_ = static_cast<std::uint64_t>(std::max(60.0f / B * 0.25f * kSampleRate, 600.0f));

  dj_gate_ = p.dj_fx_vocal && dj_modes_.get(p.dj_fx_mode).any(DjMode::kBeatGate, DjMode::kChop);
  const bool all_open = std::all_of(p.beat_gate_steps.begin(), p.beat_gate_steps.end(),
                                    [](std::uint8_t s) { return s != 0; });
  // An all-open user pattern would gate nothing, so the DJ gate swaps in the built-in one.
  pattern_ = (dj_gate_ && all_open) ? kBuiltInPattern : p.beat_gate_steps;

  routing_ = p.mod_routing_order;
  // Routing 2 turns gating off, so the target stays 1 and the gain settles at 1.
  gating_ = routing_ != 2 && (dj_gate_ || p.beat_gate_enabled);
  // Mix 1 leaves closed steps at 0.08 and mix 0.5 at 0.54.
  closed_gain_ = 1.0f - 0.92f * clampf(p.beat_gate_mix, 0.0f, 1.0f);
}

void StepGate::process(const DspParams& p, float& left, float& right, std::uint64_t sample_clock,
                       PitchCorrector& lead) {
  active_step_ = (sample_clock / step_length_) % 16;
  const float target = (gating_ && pattern_[active_step_] == 0) ? closed_gain_ : 1.0f;
  // About 4 ms; runs even while the gain is not applied.
  gain_ = 0.9948052f * gain_ + 0.0051948f * target;

  switch (routing_) {
    case 0:
      std::tie(left, right) = lead.process_modulator_chorus(p, left * gain_, right * gain_);
      break;
    case 1:
      std::tie(left, right) = lead.process_modulator_chorus(p, left, right);
      left *= gain_;
      right *= gain_;
      break;
    // Routing 2, and any other value, leaves the sample untouched.
    default:
      break;
  }
}

}  // namespace korvex
