// What the chain knows about the singer at the start of a block: the
// formant scale, how high or low the current note sits, the vibrato tilt,
// and which of the three fixed voicings is selected.
#pragma once

#include <cstdint>

#include "params/dsp_params.hpp"

namespace korvex {

// audio_chain_mode 2 and 3 are voicings of their own; every other value is
// the default voicing.
enum class Voicing : std::uint8_t { kDefault, kTwo, kThree };

Voicing voicing_of(std::uint8_t audio_chain_mode);

struct VoiceAnalysis {
  float formant_scale = 0.94f;  // fs, 0.82..1.08
  float brightness = 0.0f;      // 0..1 across the formant range
  float formant_floor = 0.94f;  // fs, but never below 0.9
  float high_voice = 0.0f;      // hv
  float low_voice = 0.0f;       // lv
  float vibrato_tilt = 0.0f;    // V, dB
};

// detected_hz, voiced_run and vibrato_phase are the lead autotune's values
// at block start.
VoiceAnalysis analyze_voice(const DspParams& p, float detected_hz, std::uint64_t voiced_run,
                            float vibrato_phase);

}  // namespace korvex
