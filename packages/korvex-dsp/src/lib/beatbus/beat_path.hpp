// The beat path: mid/side split, vocal remover, imager and widener, key
// shift, bass balance, level compensation, pocket EQ and ducking.
#pragma once

#include "master/stage_context.hpp"
#include "params/dsp_params.hpp"

namespace korvex {

struct BeatSample {
  float left = 0.0f;   // the beat bus (after ducking)
  float right = 0.0f;
  float program_left = 0.0f;   // level-compensated beat before pocket EQ and ducking
  float program_right = 0.0f;
};

class BeatPath {
 public:
  BeatPath();

  // Shift ratio, loudness compensation, width and the other block constants.
  void prepare_block(const DspParams& p, const StageContext& ctx);
  // One stereo beat sample; updates ctx.beat_level and ctx.beat_level_for_stage.
  BeatSample process(const DspParams& p, float left, float right, StageContext& ctx);

  float beat_level = 0.0f;
};

}  // namespace korvex
