#include "voicechain/voice_stages.hpp"

namespace korvex {

// Not built yet: every stage passes the voice through unchanged.
VoiceStages::VoiceStages() = default;

void VoiceStages::prepare_block(const DspParams&, const PitchCorrector&, StageContext& ctx) {
  ctx.high_voice = 0.0f;
  ctx.low_voice = 0.0f;
}

void VoiceStages::reset_block_maxima() {
  deesser_reduction_max_db = 0.0f;
  comp_reduction_max_db = 0.0f;
}

float VoiceStages::process_dynamics(const DspParams&, float v, const PitchCorrector&,
                                    const StageContext&) {
  return v;
}

float VoiceStages::process_effects(const DspParams&, float v) { return v; }

void VoiceStages::harmony_limiter(const DspParams&, float&, float&, const StageContext&) {}

void VoiceStages::step_gate_and_routing(const DspParams&, float&, float&, std::uint64_t,
                                        PitchCorrector&) {}

}  // namespace korvex
