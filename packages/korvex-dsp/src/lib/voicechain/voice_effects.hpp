// Last mono effects of the voice, a short flanger and a lo-fi "radio", plus
// the limiter on the harmony output for loud singing.
#pragma once

#include <array>
#include <cstddef>

#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "primitives/delay_line.hpp"
#include "primitives/text_settings.hpp"

namespace korvex {

class VoiceEffects {
 public:
  static constexpr std::size_t kFlangerLength = 1024;
  static constexpr float kFlangerBound = 1.5f;

  VoiceEffects();

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Switches of the block; the DJ mode text is matched here, not per sample.
  void prepare_block(const DspParams& p);

  float process(float v);

  // Back to the state of construction, in place; allocates nothing.
  void reset();

  // Harmony limiter on the stereo voice; input_env is the input envelope.
  void limit_harmony(float& left, float& right, float input_env) const;

  bool flanger_on() const { return flanger_; }
  bool radio_on() const { return radio_; }
  const DelayLine& flanger_line() const { return flanger_line_; }

  Biquad radio_highpass;
  Biquad radio_lowpass;
  Biquad radio_peak;
  Biquad radio_body;

 private:
  float flange(float v);

  bool flanger_ = false;
  bool radio_ = false;
  bool harmony_limit_ = false;
  DjModeWatch dj_modes_;
  DelayLine flanger_line_;  // kFlangerLength slots
  float flanger_phase_ = 0.0f;
};

}  // namespace korvex
