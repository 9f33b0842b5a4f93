/*
 * Runs the voice chain after pitch correction, one block at a time. prepare_block must come first
 * in each block: it fixes the voice analysis, writes the voice weights into ctx, designs the tone
 * and dynamics for the block and rewinds the sample counter. Each sample then goes through
 * process_dynamics, process_effects, harmony_limiter and step_gate_and_routing. reset_block_maxima
 * clears the per-block de-esser and compressor meters, which process_dynamics only ever raises.
 */
#include "voicechain/voice_stages.hpp"

#include <algorithm>
#include <utility>

namespace korvex {

VoiceStages::VoiceStages() = default;

VoiceStages::VoiceStages(VoiceEffects&& fx) : effects(std::move(fx)) {}

void VoiceStages::prepare(std::size_t max_frames) { effects.prepare(max_frames); }

void VoiceStages::reset() {
  // Moves the effects out and resets them. A fresh VoiceStages built around them then replaces
  // every other member with its default, while the effects keep the lines already allocated.
  VoiceEffects kept = std::move(effects);
  kept.reset();
  *this = VoiceStages(std::move(kept));
}

void VoiceStages::prepare_block(const DspParams& p, const PitchCorrector& lead,
                                StageContext& ctx) {
  // Runs first because ctx's voice weights and the tone and dynamics designs below all read this
  // block's analysis.
  analysis = analyze_voice(p, lead.detected_hz, lead.voiced_run, lead.vibrato_phase);
  ctx.high_voice = analysis.high_voice;
  ctx.low_voice = analysis.low_voice;

  // The detector values in ctx are still the last sample's of the previous
  // block, which is what the air compensator wants.
  tone.prepare_block(p, analysis, ctx.input_env, ctx.voice_presence, dynamics.sizzle_env);
  // Must follow tone.prepare_block, because it reads tone.design(), which that call has just
  // refreshed for this block.
  dynamics.prepare_block(p, analysis, tone.design());
  effects.prepare_block(p);
  gate.prepare_block(p);
  eq_enabled_ = p.eq_enabled;
  // Rewinding here makes the first sample of every block an update sample, whatever the previous
  // block's length left behind.
  block_sample_ = 0;
}

void VoiceStages::reset_block_maxima() {
  deesser_reduction_max_db = 0.0f;
  comp_reduction_max_db = 0.0f;
  block_min_comp_gain_ = std::numeric_limits<float>::infinity();
}

float VoiceStages::process_dynamics(const DspParams&, float v, const PitchCorrector& lead,
                                    const StageContext& ctx) {
  // The dynamic EQ re-tunes on samples 0, 16, 32, ... of the block.
  const bool update = (block_sample_ & 15u) == 0;
  // Incremented after the test, so the first sample of a block checks index 0; e.g. index 16 gives
  // 16 & 15 = 0, so it updates.
  ++block_sample_;

  v = dynamics.process_pre_tone(v, ctx);
  if (eq_enabled_) v = tone.process(v, ctx.input_env, update);
  v = dynamics.process_post_tone(v, lead.detected_hz, ctx);

  // The de-esser meter is raised on every sample, whether or not the compressor acted.
  deesser_reduction_max_db = std::max(deesser_reduction_max_db, dynamics.deesser_reduction_db());
  // The logarithm is only taken when the gain drops below the block's smallest so far; e.g. gains
  // 0.8, 0.9, 0.7 compute the reduction at 0.8 and 0.7 and skip 0.9.
  if (dynamics.compressor_acted() && dynamics.compressor_gain_now() < block_min_comp_gain_) {
    block_min_comp_gain_ = dynamics.compressor_gain_now();
    comp_reduction_max_db = std::max(comp_reduction_max_db, dynamics.comp_reduction_db());
  }
  return v;
}

float VoiceStages::process_effects(const DspParams&, float v) { return effects.process(v); }

void VoiceStages::harmony_limiter(const DspParams&, float& left, float& right,
                                  const StageContext& ctx) {
  effects.limit_harmony(left, right, ctx.input_env);
}

void VoiceStages::step_gate_and_routing(const DspParams& p, float& left, float& right,
                                        std::uint64_t sample_clock, PitchCorrector& lead) {
  gate.process(p, left, right, sample_clock, lead);
  active_step = gate.active_step();
}

}  // namespace korvex
