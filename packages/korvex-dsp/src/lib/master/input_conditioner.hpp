// Head of the voice chain: input trim, low cut, microphone correction EQ,
// the two-band voice detector, the adaptive noise floor and the
// denoise/gate gain whose smoothed value reports whether voice is present.
#pragma once

#include <array>

#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "primitives/dsp_math.hpp"

namespace korvex {

class InputConditioner {
 public:
  explicit InputConditioner(const DspParams& initial);

  // Clears the filters and followers to a new conditioner's; the filter
  // designs (set from the record by every prepare_block) stay. Nothing here
  // owns heap memory, so there is nothing to prepare and this allocates
  // nothing.
  void reset();

  // Trim, detector reference, gate threshold and the two filter designs.
  void prepare_block(const DspParams& p, StageContext& ctx);

  // Gain, trim and (when the chain is active) the low cut: the vocal level
  // sample of the telemetry. Then runs the voice detector and noise floor.
  // `lead_detected_hz` is the autotune's current pitch (0 when none).
  float condition(const DspParams& p, float mic, float lead_detected_hz, StageContext& ctx);

  // Mic correction EQ, the denoise/gate gain and the blend: the autotune's
  // input. Only when the voice chain is active.
  float gate(const DspParams& p, float x, StageContext& ctx);

  float trim() const { return trim_; }
  float low_cut_freq() const { return low_cut_freq_; }
  float noise_floor = 0.00045f;
  float voice_presence = 0.0f;
  float voice_score = 0.0f;
  float input_env = 0.0f;

  Biquad low_cut;
  std::array<Biquad, 6> mic_eq;
  // Gains the correction bands were last designed with.
  std::array<float, 6> mic_eq_gain_db{};

 private:
  InputConditioner() = default;  // the followers' starting values, for reset

  float trim_ = 1.0f;
  float low_cut_freq_ = 84.0f;
  DcBlocker dc1_{0.9765f};
  DcBlocker dc2_{0.9755f};
  float band_smooth_ = 0.0f;
  float low_smooth_ = 0.0f;
  float high_base_ = 0.0f;
  float high_power_ = 0.0f;
  float low_power_ = 0.0f;
};

}  // namespace korvex
