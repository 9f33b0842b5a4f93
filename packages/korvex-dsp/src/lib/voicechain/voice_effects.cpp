/*
 * Runs the voice's last mono effects per sample: a feedback flanger and a band-limited, saturated
 * radio tone. It also scales the stereo harmony down on loud input. prepare_block sets the three
 * switches, and the flanger line is sized once and only cleared afterwards.
 */
#include "voicechain/voice_effects.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "primitives/dsp_math.hpp"

namespace korvex {

VoiceEffects::VoiceEffects()
    : radio_highpass(Biquad::highpass(350.0f, 0.9f)),
      radio_lowpass(Biquad::lowpass(3200.0f, 0.9f)),
      radio_peak(Biquad::peaking(1350.0f, 1.8f, 5.5f)),
      radio_body(Biquad::bandpass(1450.0f, 1.8f)) {
  prepare();
}

void VoiceEffects::prepare(std::size_t /*max_frames*/) {
  // Sizes the line only when it has no storage yet, so later calls keep its contents.
  if (flanger_line_.capacity() == 0) flanger_line_.resize(kFlangerLength - 1);
}

void VoiceEffects::prepare_block(const DspParams& p) {
  flanger_ = p.tc_remix_flanger;
  // Radio turns on either through its own switch or through the DJ vocal effects with a mode the
  // watcher reports as megaphone.
  radio_ = p.tc_lofi_radio || (p.dj_fx_vocal && dj_modes_.get(p.dj_fx_mode).any(DjMode::kMegaphone));
  harmony_limit_ = p.chong_be_harmony;
}

void VoiceEffects::reset() {
  for (Biquad* b : {&radio_highpass, &radio_lowpass, &radio_peak, &radio_body}) b->clear();
  flanger_ = radio_ = harmony_limit_ = false;
  dj_modes_ = DjModeWatch{};
  flanger_line_.reset();
  flanger_phase_ = 0.0f;
}

float VoiceEffects::flange(float v) {
  // 0.18 Hz sweep of a 68.6..142.6-sample delay.
  flanger_phase_ += 0.0000037500001f;
  // Keeps the phase within [0, 1).
  flanger_phase_ -= std::floor(flanger_phase_);

  // A 68.6..142.6-sample delay.
  const float d =
      flanger_line_.read_frac(105.6f * (1.0f + 0.35f * std::sin(kTwoPi * flanger_phase_)));

  // The bound keeps the feedback loop from running away on a loud voice.
  flanger_line_.push(clampf(v + 0.25f * d, -kFlangerBound, kFlangerBound));
  // Dry and wet are mixed equally. The feedback is 0.25 of the wet signal.
  return 0.5f * v + 0.5f * d;
}

float VoiceEffects::process(float v) {
  if (flanger_) v = flange(v);
  if (radio_) {
    const float r = radio_peak.process(radio_lowpass.process(radio_highpass.process(v)));
    const float b = radio_body.process(v);
    // The filtered band and the bandpass body are mixed 3:1, driven into tanh and scaled, so the
    // output stays within ±0.78.
    v = 0.78f * std::tanh(1.85f * (0.75f * r + 0.25f * b));
  }
  return v;
}

void VoiceEffects::limit_harmony(float& left, float& right, float input_env) const {
  if (!harmony_limit_ || !(input_env > 0.58f)) return;
  // An envelope of 1.0 gives 0.58^0.2 ≈ 0.897. From about 1.1 up, the gain is held at 0.88, and a
  // NaN envelope returns unchanged.
  const float g = clampf(std::pow(0.58f / input_env, 0.2f), 0.88f, 1.0f);
  left *= g;
  right *= g;
}

}  // namespace korvex
