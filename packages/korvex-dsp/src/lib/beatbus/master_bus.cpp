#include "beatbus/master_bus.hpp"

namespace korvex {

// Not built yet beyond the stage call: voice and beat are summed as they are.
MasterBus::MasterBus() = default;

void MasterBus::prepare_block(const DspParams&, const StageContext&) {}

BusSample MasterBus::process(const DspParams& p, SpatialProcessor& stage, float voice_left,
                             float voice_right, const BeatSample& beat, const StageContext& ctx) {
  if (p.reverb_enabled || p.delay_enabled || p.dj_fx_vocal || stage.wet_gain > 0.0f) {
    const auto [l, r] = stage.process_with_stage_cohesion(p, voice_left, voice_right, beat.left,
                                                          beat.right, ctx.input_env,
                                                          ctx.beat_level_for_stage);
    voice_left = l;
    voice_right = r;
  }
  BusSample s;
  s.vocal_left = voice_left;
  s.vocal_right = voice_right;
  s.beat_left = beat.left;
  s.beat_right = beat.right;
  s.out_left = voice_left + beat.left;
  s.out_right = voice_right + beat.right;
  s.program_left = beat.program_left * p.beat_volume;
  s.program_right = beat.program_right * p.beat_volume;
  return s;
}

}  // namespace korvex
