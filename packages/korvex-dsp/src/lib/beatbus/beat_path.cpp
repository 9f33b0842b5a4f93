#include "beatbus/beat_path.hpp"

namespace korvex {

// Not built yet: the beat passes through at its level.
BeatPath::BeatPath() = default;

void BeatPath::prepare_block(const DspParams&, const StageContext&) {}

BeatSample BeatPath::process(const DspParams& p, float left, float right, StageContext& ctx) {
  BeatSample s;
  s.left = left * p.beat_volume;
  s.right = right * p.beat_volume;
  s.program_left = left;
  s.program_right = right;
  ctx.beat_level = beat_level;
  ctx.beat_level_for_stage = beat_level * p.beat_volume;
  return s;
}

}  // namespace korvex
