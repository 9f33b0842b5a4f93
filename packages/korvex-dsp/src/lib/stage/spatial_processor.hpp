// The stage: a stereo reverb (predelay with reflection taps, diffused
// feedback-delay network, short room network, mid/side return) and a
// tempo-synced echo, tied to the performance so the room opens while the
// singer sings, ducks under loud passages and blooms between phrases.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"

namespace korvex {

class SpatialProcessor {
 public:
  // Allocates every delay line (reverb and echo) and designs the filters
  // for the normal chain mode. Nothing is allocated afterwards.
  SpatialProcessor();

  // Once per block, before its samples: retunes the chain-mode dependent
  // send/tail filters and the echo's feedback filters. States carry over.
  void update_filters(const DspParams& params);

  // One stereo voice sample through the stage. aux_left/aux_right is the
  // backing track (a little of it is sent into the same room); voice_level
  // and beat_level are linear envelope levels. Returns (left, right).
  std::pair<float, float> process_with_stage_cohesion(const DspParams& params, float left,
                                                       float right, float aux_left,
                                                       float aux_right, float voice_level,
                                                       float beat_level);

  // The same without a backing-track send.
  std::pair<float, float> process(const DspParams& params, float left, float right,
                                  float voice_level, float beat_level);

  // ---- reverb state ----
  std::array<std::vector<float>, 8> comb_l;
  std::array<std::vector<float>, 8> comb_r;
  std::array<std::uint64_t, 8> comb_pos{};
  std::array<float, 8> comb_damp_l{};
  std::array<float, 8> comb_damp_r{};
  // Diffusers 0 and 1 sit on the output side, 2 and 3 on the input side.
  std::array<std::vector<float>, 4> diffuser_l;
  std::array<std::vector<float>, 4> diffuser_r;
  std::array<std::uint64_t, 4> diffuser_pos{};
  std::vector<float> predelay_l;
  std::vector<float> predelay_r;
  std::uint64_t predelay_pos = 0;
  std::array<std::vector<float>, 4> short_l;
  std::array<std::vector<float>, 4> short_r;
  std::array<std::uint64_t, 4> short_pos{};
  std::array<float, 4> short_damp_l{};
  std::array<float, 4> short_damp_r{};
  std::vector<float> short_diff_l;
  std::vector<float> short_diff_r;
  std::uint64_t short_diff_pos = 0;
  float predelay_time = 1152.0f;  // samples
  float beat_phase = 0.0f;        // one cycle per beat
  // Smoothed reverb return level; exactly 0 once the tail has died away.
  float wet_gain = 0.0f;

  // Pairs are indexed 0 = left, 1 = right.
  std::array<Biquad, 2> send_lowpass;
  std::array<Biquad, 2> send_highpass;
  std::array<Biquad, 2> send_cut_1;
  std::array<Biquad, 2> send_cut_2;
  std::array<Biquad, 2> send_cut_3;
  std::array<Biquad, 2> tail_lowpass;
  Biquad mid_highpass;
  Biquad side_highpass;
  Biquad short_mid_highpass;
  Biquad short_side_highpass;

  // ---- echo state ----
  std::vector<float> echo_l;  // 2 s
  std::vector<float> echo_r;
  std::uint64_t echo_pos = 0;   // 0..95999
  float echo_time = 12000.0f;   // smoothed, samples
  float echo_lfo_phase = 0.0f;  // [0, 1)
  // One per tap: 0 filters the left tap, 1 the right.
  std::array<Biquad, 2> echo_highpass;
  std::array<Biquad, 2> echo_lowpass;
  Biquad echo_mid_highpass;

  static constexpr std::size_t kPredelayLength = 16384;
  static constexpr std::size_t kEchoLength = 96000;

 private:
  struct EchoResult {
    float left = 0.0f;
    float right = 0.0f;
    float send = 0.0f;  // DS
    bool active = false;
    float gain = 0.0f;
  };

  EchoResult run_echo(const DspParams& params, float wet_l, float wet_r, float voice_level,
                      float beat_lift, bool paused);
  float predelay_tap_l(float delay) const;
  float predelay_tap_r(float delay) const;
};

}  // namespace korvex
