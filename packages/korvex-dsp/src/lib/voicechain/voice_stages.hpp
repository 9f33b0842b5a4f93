// The voice chain after the autotune: tone EQ with voicings and dynamic EQ,
// dynamics with de-essing and saturation, the voice effects, the harmony
// limiter and the step gate with the modulation routing.
#pragma once

#include <cstdint>
#include <limits>

#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "voice/pitch_corrector.hpp"
#include "voicechain/step_gate.hpp"
#include "voicechain/voice_analysis.hpp"
#include "voicechain/voice_dynamics.hpp"
#include "voicechain/voice_effects.hpp"
#include "voicechain/voice_tone.hpp"

namespace korvex {

class VoiceStages {
 public:
  VoiceStages();

  // Back to the state of construction, in place: the flanger line keeps
  // its memory, so this allocates nothing.
  // Allocates the effects' lines (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents.
  // The effects' constructor already did; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  void reset();

  // Voice analysis (sets ctx.high_voice / ctx.low_voice), tone targets and
  // band designs, air compensator, bass band, step-gate pattern and length.
  void prepare_block(const DspParams& p, const PitchCorrector& lead, StageContext& ctx);
  void reset_block_maxima();

  // Pre-compressor and de-esser, tone and dynamic EQ, bass control,
  // compressor, enhancer, tube stage and post de-esser, on the autotune's
  // output.
  float process_dynamics(const DspParams& p, float v, const PitchCorrector& lead,
                         const StageContext& ctx);
  // Flanger and lo-fi radio.
  float process_effects(const DspParams& p, float v);
  // After the harmony voices.
  void harmony_limiter(const DspParams& p, float& left, float& right, const StageContext& ctx);
  // Step gate and modulation routing; runs whether or not the chain is on.
  void step_gate_and_routing(const DspParams& p, float& left, float& right,
                             std::uint64_t sample_clock, PitchCorrector& lead);

  std::uint64_t active_step = 0;
  float deesser_reduction_max_db = 0.0f;
  float comp_reduction_max_db = 0.0f;

  VoiceAnalysis analysis;
  VoiceTone tone;
  VoiceDynamics dynamics;
  VoiceEffects effects;
  StepGate gate;

 private:
  explicit VoiceStages(VoiceEffects&& effects);

  bool eq_enabled_ = true;
  // Smallest compressor gain of the block so far: the reduction in dB can
  // only grow with a smaller gain, so only then is its logarithm needed.
  float block_min_comp_gain_ = std::numeric_limits<float>::infinity();
  std::uint32_t block_sample_ = 0;  // index of the next sample in the block
};

}  // namespace korvex
