// Tone EQ of the voice: static bands derived once per block from the user's
// EQ controls, the voicing and the singer (formant scale, high/low voice),
// plus a dynamic EQ that listens to three detector bands and, every 16th
// sample, re-tunes a warmth offset and two cutting bands that only duck when
// the voice gets boomy, honky or harsh. Also works out the designs of the
// air shelf, air low-pass and bass band that the dynamics stage applies.
#pragma once

#include <array>

#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "voicechain/designed_band.hpp"
#include "voicechain/voice_analysis.hpp"

namespace korvex {

// Designs this stage decides but the dynamics stage runs.
struct ToneDesign {
  float air_shelf_hz = 8500.0f;
  float air_shelf_db = 1.15f;
  float air_lowpass_hz = 10800.0f;
  float bass_band_hz = 132.0f;
};

class VoiceTone {
 public:
  VoiceTone();

  // input_env and voice_presence are the detector's values at block start;
  // sizzle_env is the dynamics stage's sizzle envelope as the previous block
  // left it (it drives the air compensator).
  void prepare_block(const DspParams& p, const VoiceAnalysis& va, float input_env,
                     float voice_presence, float sizzle_env);

  // One sample: static bands, detectors, dynamic bands. `update` marks the
  // samples (every 16th of the block) where the dynamic bands re-tune.
  // input_env is this sample's input envelope.
  float process(float v, float input_env, bool update);

  const ToneDesign& design() const { return design_; }
  float air_compensation_db() const { return air_comp_db_; }
  Voicing voicing() const { return voicing_; }

  DesignedBand warmth_eq;
  DesignedBand box_eq;
  DesignedBand nasal_eq;
  std::array<DesignedBand, 5> clean_eq;
  std::array<DesignedBand, 3> body_eq;
  Biquad detect_low;
  Biquad detect_mid;
  Biquad detect_high;
  DesignedBand presence_dyn;
  DesignedBand harsh_dyn;

  float warmth_offset = 0.0f;  // dB, glided
  float presence_cut = 0.0f;   // dB, glided, ≤ 0
  float harsh_cut = 0.0f;      // dB, glided, ≤ 0
  float low_env = 0.0f;
  float mid_env = 0.0f;
  float high_env = 0.0f;

 private:
  void design_dynamic_bands();
  void update_dynamics(float input_env, float r);

  Voicing voicing_ = Voicing::kDefault;
  bool mannym_ = true;
  float high_voice_ = 0.0f;

  // The block's designs the 16-sample updates start from.
  float warmth_hz_ = 215.0f, warmth_q_ = 0.7f, warmth_base_db_ = 0.95f;
  float presence_hz_ = 1450.0f, presence_q_ = 0.65f, presence_base_db_ = 0.0f;
  float harsh_hz_ = 2650.0f, harsh_q_ = 0.65f, harsh_base_db_ = 0.0f;

  float air_comp_db_ = 0.0f;
  ToneDesign design_;
};

}  // namespace korvex
