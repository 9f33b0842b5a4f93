// Dynamics of the voice after the autotune: a feed-forward pre-compressor, a
// split-band de-esser, the low-band (proximity) control, an opto-style
// compressor timed by the song tempo with a makeup that follows the beat, a
// low-band enhancer, a tube stage that also carries the air shelf, and a
// second de-esser for what the saturation adds. The tone EQ sits between the
// de-esser and the low-band control, so the per-sample work is split in two.
#pragma once

#include <cmath>
#include <limits>

#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "voicechain/designed_band.hpp"
#include "voicechain/voice_analysis.hpp"
#include "voicechain/voice_tone.hpp"

namespace korvex {

// The compressor's per-block shape.
struct CompressorSettings {
  float amount = 1.0f;   // C
  float knee = 0.1f;     // K
  float knee_lo = 0.0f;  // K0, where reduction begins
  float knee_hi = 0.0f;  // K1, where the full slope applies
  float slope = 0.75f;   // 1 − 1/ratio, tempo-adjusted and bounded
};

CompressorSettings compressor_settings(const DspParams& p);

// Static gain of the compressor for a detector level: knee, slope and the
// peak stage, never below 0.24 (about 12.4 dB of reduction).
float compressor_gain(const CompressorSettings& s, float level);

class VoiceDynamics {
 public:
  VoiceDynamics();

  void prepare_block(const DspParams& p, const VoiceAnalysis& va, const ToneDesign& tone);

  // Pre-compressor and main de-esser, before the tone EQ.
  float process_pre_tone(float v, const StageContext& ctx);
  // Low-band control, compressor, enhancer, tube stage and post de-esser.
  // lead_hz is the autotune's tracked pitch.
  float process_post_tone(float v, float lead_hz, const StageContext& ctx);

  // This sample's reductions, dB (0 when a stage did not act).
  float main_deesser_db() const { return main_deess_db_; }
  float post_deesser_db() const { return post_deess_db_; }
  float deesser_reduction_db() const { return main_deess_db_ + post_deess_db_; }
  // Worked out on request: the chain reads it only when the block's
  // largest reduction may have grown.
  float comp_reduction_db() const { return comp_acted_ ? -20.0f * std::log10(comp_gain_) : 0.0f; }
  // Whether the compressor ran on this sample, and its static gain then.
  bool compressor_acted() const { return comp_acted_; }
  float compressor_gain_now() const { return comp_gain_; }

  const CompressorSettings& compressor() const { return comp_; }

  DesignedBand sibilance_band;
  DesignedBand bass_band;
  Biquad bass_lowpass;
  Biquad tube_low;
  Biquad tube_mid;
  Biquad tube_shelf;
  DesignedBand air_shelf;
  DesignedBand air_lowpass;
  Biquad sizzle_band;

  float sibilance_env = 0.0f;
  float bass_env = 0.0f;
  float sizzle_env = 0.0f;
  float comp_slow = 0.0f;
  float comp_level = 0.0f;
  float makeup_target = 1.0f;
  float makeup_smooth = 1.0f;
  float enhance_weight = 0.0f;
  float tube_smooth = 0.0f;

 private:
  // Switches and constants of the block.
  Voicing voicing_ = Voicing::kDefault;
  bool pre_comp_ = true;
  bool deesser_ = true;
  bool comp_on_ = true;
  bool gated_ = true;  // denoise or gate on: makeup follows the presence
  bool autotune_ = true;
  bool enhancer_ = true;
  bool tube_ = true;
  bool post_deesser_ = true;
  float pre_comp_exp_ = 0.0f;
  float deess_threshold_ = 0.04f;  // Td
  float deess_amount_ = 0.42f;
  float deess_k_ = 0.42f;
  float bass_cut_depth_ = 0.24f;   // kd
  float bass_intensity_ = 0.0f;    // ti
  float bass_threshold_ = 0.28f;   // tb
  float high_voice_ = 0.0f;
  float makeup_db_ = 0.0f;
  float drive_ = 0.0f;
  CompressorSettings comp_;
  // (K0/K1)^(slope/2) of comp_; negative until the first block is prepared.
  float knee_top_gain_ = -1.0f;
  // The makeup gain for the smoothed presence it was last worked out for
  // (NaN: none yet this block). A steady voice holds the presence weight at
  // 1, so the power is rarely needed.
  float makeup_weight_seen_ = std::numeric_limits<float>::quiet_NaN();
  float makeup_gain_ = 1.0f;

  // Carried from the first half of the sample to the second.
  float main_deess_db_ = 0.0f;
  float post_deess_db_ = 0.0f;
  bool comp_acted_ = false;
  float comp_gain_ = 1.0f;
};

}  // namespace korvex
