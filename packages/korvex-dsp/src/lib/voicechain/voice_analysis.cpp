/*
 * Turns the chain-mode byte into a voicing and works out the block's voice analysis from the
 * parameters and the autotune's pitch, voiced run and vibrato phase. Brightness and the formant
 * floor both follow from the clamped formant scale.
 */
#include "voicechain/voice_analysis.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {

Voicing voicing_of(std::uint8_t audio_chain_mode) {
  if (audio_chain_mode == 2) return Voicing::kTwo;
  if (audio_chain_mode == 3) return Voicing::kThree;
  return Voicing::kDefault;
}

VoiceAnalysis analyze_voice(const DspParams& p, float detected_hz, std::uint64_t voiced_run,
                            float vibrato_phase) {
  VoiceAnalysis a;

  // A voice profile only nudges a scale near the neutral 0.96; an explicit
  // scale far from it is the user's choice and wins.
  const float s = p.tc_formant_scale;
  float offset = 0.0f;
  // The window is 0.92..1.00, so 0.93 with profile 2 becomes 0.86, while 1.05 stays 1.05.
  if (std::fabs(s - 0.96f) <= 0.04f) {
    switch (p.tc_voice_profile) {
      case 1: offset = -0.04f; break;
      case 2: offset = -0.07f; break;
      case 3: offset = -0.11f; break;
      default: break;
    }
  }
  a.formant_scale = clampf(s + offset, 0.82f, 1.08f);
  a.brightness = clampf((a.formant_scale - 0.82f) / 0.22f, 0.0f, 1.0f);
  a.formant_floor = std::max(a.formant_scale, 0.9f);

  const float f0 = detected_hz;
  // hv rises from 0 at 195 Hz to 1 at 320 Hz. lv rises from 0 at 155 Hz to 1 at 80 Hz, and both of
  // its bounds are exclusive.
  a.high_voice = f0 > 195.0f ? clampf((f0 - 195.0f) / 125.0f, 0.0f, 1.0f) : 0.0f;
  a.low_voice = (f0 > 68.0f && f0 < 155.0f) ? clampf((155.0f - f0) / 75.0f, 0.0f, 1.0f) : 0.0f;

  if (p.ngan_giong_vibrato && voiced_run > 24000) {
    // t ramps from 0 to 1 over the second 24000 voiced samples. A run of 36000 gives t = 0.5 and,
    // at phase 0, a tilt of 0.225 dB.
    const float t = std::min(static_cast<float>(voiced_run - 24000) / 24000.0f, 1.0f);
    a.vibrato_tilt = smoothstep(t) * 0.45f * std::cos(kTwoPi * vibrato_phase);
  }
  return a;
}

}  // namespace korvex
