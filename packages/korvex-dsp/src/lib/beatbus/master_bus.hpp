// End of the chain: the stage reverb call, the vocal bus leveller, the
// master enhancer, the master sum with its push, tape stop, mono send and
// the peak limiter with its soft clip.
#pragma once

#include "beatbus/beat_path.hpp"
#include "master/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "stage/spatial_processor.hpp"

namespace korvex {

struct BusSample {
  float vocal_left = 0.0f, vocal_right = 0.0f;  // processed voice after the stage
  float beat_left = 0.0f, beat_right = 0.0f;    // beat bus as mixed
  float out_left = 0.0f, out_right = 0.0f;      // stereo master
  float program_left = 0.0f, program_right = 0.0f;  // beat-only program
};

class MasterBus {
 public:
  MasterBus();

  // Push gain, ceiling and limiter thresholds, leveller constants.
  void prepare_block(const DspParams& p, const StageContext& ctx);
  BusSample process(const DspParams& p, SpatialProcessor& stage, float voice_left,
                    float voice_right, const BeatSample& beat, const StageContext& ctx);
};

}  // namespace korvex
