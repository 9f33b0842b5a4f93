// End of the chain: the stage reverb call, the vocal bus leveller, the
// master enhancer, the master sum with its push, tape stop, mono send and
// the peak limiter with its soft clip.
#pragma once

#include <array>
#include <cstddef>

#include "beatbus/beat_path.hpp"
#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "stage/spatial_processor.hpp"
#include "voice/granular_pitch_shifter.hpp"

namespace korvex {

struct BusSample {
  float vocal_left = 0.0f, vocal_right = 0.0f;  // processed voice after the stage
  float beat_left = 0.0f, beat_right = 0.0f;    // beat bus as mixed
  float out_left = 0.0f, out_right = 0.0f;      // stereo master
  float program_left = 0.0f, program_right = 0.0f;  // beat-only program
};

class MasterBus {
 public:
  static constexpr std::size_t kPeakRing = 24;

  // Builds the two tape-stop shifters and the sections.
  MasterBus();

  // Clears the shifters, sections, limiter and leveller in place.
  void reset();

  // Push gain, ceiling and limiter thresholds, leveller constants.
  void prepare_block(const DspParams& p, const StageContext& ctx);
  BusSample process(const DspParams& p, SpatialProcessor& stage, float voice_left,
                    float voice_right, const BeatSample& beat, const StageContext& ctx);

  // Block constants, as the last prepare_block left them.
  struct Block {
    float push = 1.0f;       // gp
    float ceiling = 1.0f;    // c
    float threshold = 0.9f;  // T, where the soft clip starts
    float knee = 0.1f;       // K
    float late = 0.828f;     // T2, above which the slow gain is blended in
    float attack = 0.0f;     // ca of the vocal follower
    float release = 0.0f;    // r1
    float ride_gain = 1.38f;     // k1
    float ride_ceiling = 0.265f; // k2
    float ride_scale = 1.0f;     // k3
    float ride_lift = 1.0f;      // a, from the beat volume
    bool v2 = false;
    bool enhance = false;
    float punch = 0.0f;          // P
    float tape_step = 0.0f;      // tape-stop deceleration per sample
  };
  const Block& block() const { return block_; }

  GranularPitchShifter tapestop_left;
  GranularPitchShifter tapestop_right;

  Biquad vocal_low_boost;
  Biquad beat_low_boost;
  Biquad beat_air_left;
  Biquad beat_air_right;

  std::array<float, kPeakRing> limiter_peaks{};
  std::size_t limiter_pos = 0;

  float vocal_level = 0.0f;
  float limiter_gain = 1.0f;
  float limiter_slow = 1.0f;
  float prev_peak = 0.0f;
  float tape_speed = 1.0f;

 private:
  Block block_;
};

}  // namespace korvex
