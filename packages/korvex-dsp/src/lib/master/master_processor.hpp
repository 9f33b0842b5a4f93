// The whole DSP engine in one object: the voice chain, the beat path, the
// master bus, the live key and tempo tracker and the telemetry. Built once,
// then driven block by block from one thread; every buffer exists after
// construction, so a block allocates nothing unless it is longer than any
// block before. After prepare(), not even then: a longer block is run in
// prepared-size pieces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/beat_key_bpm_analyzer.hpp"
#include "beatbus/beat_path.hpp"
#include "master/input_conditioner.hpp"
#include "beatbus/master_bus.hpp"
#include "primitives/stage_context.hpp"
#include "voicechain/voice_stages.hpp"
#include "params/dsp_params.hpp"
#include "params/telemetry.hpp"
#include "primitives/biquad.hpp"
#include "stage/spatial_processor.hpp"
#include "voice/pitch_corrector.hpp"

namespace korvex {

class KorvexMasterProcessor {
 public:
  explicit KorvexMasterProcessor(DspParams params);

  // One block: mic is mono, the beat and the outputs stereo. count is the
  // shortest of mic, beat_left and out_left; beat_right and out_right must
  // hold at least that many samples.
  TelemetrySnapshot process_block(std::span<const float> mic, std::span<const float> beat_left,
                                  std::span<const float> beat_right, std::span<float> out_left,
                                  std::span<float> out_right);

  // Where a block's processed voice and beat-as-mixed go as well; a null
  // pointer is skipped. A block run in pieces leaves only its last piece in
  // the bus vectors below, so a caller who wants all of it passes these.
  struct BusCopies {
    float* vocal_left = nullptr;
    float* vocal_right = nullptr;
    float* beat_left = nullptr;
    float* beat_right = nullptr;
  };
  TelemetrySnapshot process_block(std::span<const float> mic, std::span<const float> beat_left,
                                  std::span<const float> beat_right, std::span<float> out_left,
                                  std::span<float> out_right, const BusCopies& copies);

  // Sizes every per-block buffer for max_frames (allocates; not on the
  // audio thread). From then on a longer block is processed as successive
  // pieces of max_frames, exactly as if the host had sent them, and its
  // telemetry covers the whole block. 0 goes back to growing on demand.
  void prepare(std::size_t max_frames);
  std::size_t prepared_frames() const { return prepared_frames_; }

  // Clears every line, filter, follower and tracker state to that of a new
  // processor; the parameters, the prepared size and the counters stay.
  // Allocates nothing.
  void reset();
  // Only the beat side: the beat path, the room and echo it is sent into
  // and the bus after them, so that a jump in the beat leaves no tail of
  // where it was.
  void reset_beat_side();

  // The record in use. Its owner edits it between blocks only.
  DspParams params;

  PitchCorrector lead;
  SpatialProcessor stage;
  BeatKeyBpmAnalyzer tracker;
  InputConditioner input;
  VoiceStages voice;
  BeatPath beat;
  MasterBus bus;

  // Per-block secondary outputs: the processed voice, the beat as mixed and
  // the beat-only program. Their first `count` samples belong to the last
  // block.
  std::vector<float> vocal_bus_left, vocal_bus_right;
  std::vector<float> beat_bus_left, beat_bus_right;
  std::vector<float> beat_program_left, beat_program_right;

  // When set for a block (count samples): the beat before any key shift,
  // for the key and tempo tracker, while the beat given is shifted.
  const float* tracker_beat = nullptr;

  std::uint64_t sample_clock = 0;

  // Blocks in which a NaN or infinity turned up inside the chain: the stages
  // it came from were cleared and the block's outputs silenced.
  std::uint64_t chain_recoveries = 0;

  Biquad meter_low;
  Biquad meter_high;

 private:
  struct PieceSums {
    float vocal = 0.0f, beat = 0.0f, peak = 0.0f;
  };
  TelemetrySnapshot process_piece(std::span<const float> mic, std::span<const float> beat_left,
                                  std::span<const float> beat_right, std::span<float> out_left,
                                  std::span<float> out_right, PieceSums& sums);
  void copy_buses(const BusCopies& copies, std::size_t at, std::size_t count) const;
  std::size_t prepared_frames_ = 0;

  StageContext ctx_;
  // What the bus reads of each sample's context: the voice and beat stages
  // run over the whole block first, then the bus and the stage.
  struct BusInputs {
    float input_env;
    float voice_presence;
    float beat_level_for_stage;
  };
  std::vector<BusInputs> bus_inputs_;
  // The block's inputs with every non-finite sample made silence.
  std::vector<float> mic_in_, beat_in_left_, beat_in_right_;
  bool voice_state_finite() const;
  bool beat_state_finite() const;
  bool bus_state_finite() const;
  void clear_voice_context();
  void silence_outputs(std::size_t count, std::span<float> out_left, std::span<float> out_right);
  float prev_mono_1_ = 0.0f;  // last two master mono samples
  float prev_mono_2_ = 0.0f;
  float crackle_ = 0.2f;
  float warmth_ = 95.0f;
  float purity_ = 52.0f;
};

}  // namespace korvex
