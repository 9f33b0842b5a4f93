// The stage: a stereo reverb (predelay with reflection taps, diffused
// feedback-delay network, short room network, mid/side return) and a
// tempo-synced echo, tied to the performance so the room opens while the
// singer sings, ducks under loud passages and blooms between phrases.
// The parts live in reverb_network.cpp, reflections.cpp and echo.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "primitives/delay_line.hpp"
#include "primitives/text_settings.hpp"

namespace korvex {

class SpatialProcessor {
 public:
  // Allocates every delay line (reverb and echo) and designs the filters
  // for the normal chain mode. Nothing is allocated afterwards.
  SpatialProcessor();

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Back to the state of construction, in place: every line, section,
  // glide and position (the kept texts stay; they follow the record).
  void reset();

  // Once per block, before its samples: takes in the parameters for the
  // block's samples, retunes the chain-mode dependent send/tail filters and
  // the echo's feedback filters. States carry over.
  void update_filters(const DspParams& params);

  // One stereo voice sample through the stage. aux_left/aux_right is the
  // backing track (a little of it is sent into the same room); voice_level
  // and beat_level are linear envelope levels. Returns (left, right). The
  // parameters in effect are those of the last update_filters; params is
  // read only by a stage that never had one.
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
  DelayLine predelay_l;  // kPredelayLength slots each
  DelayLine predelay_r;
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

  // Pairs: lane 0 = left, lane 1 = right, unless named otherwise.
  BiquadPair send_lowpass;
  BiquadPair send_highpass;
  BiquadPair send_cut_1;
  BiquadPair send_cut_2;
  BiquadPair send_cut_3;
  BiquadPair tail_lowpass;
  BiquadPair mid_side_highpass;        // lane 0 = mid, lane 1 = side
  BiquadPair short_mid_side_highpass;  // the same for the short reverb

  // ---- echo state ----
  DelayLine echo_l;  // up to kEchoMaxDelay
  DelayLine echo_r;
  float echo_time = 12000.0f;   // smoothed, samples
  float echo_lfo_phase = 0.0f;  // [0, 1)
  // Lane 0 filters the left tap, lane 1 the right.
  BiquadPair echo_highpass;
  BiquadPair echo_lowpass;
  Biquad echo_mid_highpass;

  static constexpr std::size_t kPredelayLength = 16384;
  static constexpr std::size_t kEchoMaxDelay = 96000;  // 2 s

 private:
  // Flags from the parsed text settings (the texts are searched only when
  // they change, never per sample).
  struct TextFlags {
    bool shimmer_or_chorus = false;  // "Shimmer" or "Chorus"
    bool reverse = false;            // "Reverse"
    bool sweep = false;              // "Up-Down", "Ramp" or "Riser"
    bool slapback = false;
    bool pingpong = false;
    bool moving = false;
    bool accel = false;
    float division = 0.5f;  // beats per repeat of delay_note_div
  };
  void refresh_text_flags(const DspParams& params);

  // Everything the per-sample path needs from the parameter record alone,
  // worked out once per block.
  struct Setup {
    float tempo = 70.0f;  // P
    bool chain2 = false;
    bool pk = false;
    bool auto_mute = false;     // paused when the beat level is low
    bool reverb_on = false;     // reverb enabled and sends not muted
    bool reverb_enabled = false;
    bool open_base = false;     // side reflections and dry dip, unless paused
    bool gate_closed = false;   // pk in the higher chain modes
    bool reverse = false;
    bool short_on = false;      // short reverb level above its floor
    float send_level = 0.0f;    // S
    float duck_base = 1.0f, duck_k = 0.55f, duck_floor = 0.78f;
    float pk_target = 0.0f;
    float pd_target = 960.0f;   // predelay before the glide
    float boost = 1.0f;
    float fb = 0.85f, damp = 0.27f, one_minus_damp = 0.73f;
    float mid_gain = 1.0f, high_gain = 1.0f, mid_scale = 0.4f;
    float beat_step = 0.0f;
    float swell_m = 0.0f;
    float short_at = 0.38f, short_rn = 1.0f, short_vn = 0.5f, short_level = 0.22f;
    float reflect_w = 1.0f, return_scale = 0.64f, dry_open = 1.0f;
    // Echo.
    bool slapback = false, pingpong = false, moving = false, accel = false, plain = true;
    bool delay_ping_pong = false;
    bool echo_active = false;     // unless paused
    bool echo_runs_idle = true;   // chain modes 0 and 1 run the lines when inactive
    bool echo_gain_on = false;
    bool echo_auto_duck = false;
    float division = 0.5f;
    float echo_target = 12000.0f;  // echo time before the glide (not with accel)
    float echo_send = 0.0f;        // DS
    float lfo_step = 0.0f;
    float echo_fb = 0.1f, echo_in_l = 0.58f, echo_in_r = 0.54f;
    float echo_pk_gain = 0.0f, echo_duck_k = 2.9f, echo_mode_gain = 0.055f;
  };
  void refresh_setup(const DspParams& params);
  // Text flags and Setup from the record.
  void take_parameters(const DspParams& params);
  bool setup_valid_ = false;
  Setup setup_;

  // Line positions: each public counter is reduced modulo its line length
  // only when it differs from the value the kept index stands for (never,
  // unless changed from outside); otherwise the indices just step and wrap,
  // so the per-sample path never divides.
  template <std::size_t N>
  struct Cursors {
    std::array<std::uint64_t, N> seen{};
    std::array<std::int32_t, N> at_l{};
    std::array<std::int32_t, N> at_r{};
    // Re-derives the indices if any counter moved behind our back.
    void sync(const std::uint64_t* counters, const std::array<std::vector<float>, N>* lines_l,
              const std::array<std::vector<float>, N>* lines_r);
    // One step of every index; the counters step with them.
    void step(std::uint64_t* counters, const std::int32_t* lengths_l,
              const std::int32_t* lengths_r) {
      for (std::size_t k = 0; k < N; ++k) {
        seen[k] = ++counters[k];
        const std::int32_t next_l = at_l[k] + 1;
        const std::int32_t next_r = at_r[k] + 1;
        at_l[k] = next_l == lengths_l[k] ? 0 : next_l;
        at_r[k] = next_r == lengths_r[k] ? 0 : next_r;
      }
    }
  };

  // Reflection taps: the distinct delays for one room scale, and the
  // (predelay, scale) pair they were worked out for.
  static constexpr std::size_t kTapSlots = 24;  // 23 taps and one repeat, in 4-lane groups
  std::array<float, kTapSlots> tap_delay_{};
  float taps_pd_ = -1.0f;
  float taps_sc_ = -1.0f;

  DjModeWatch dj_modes_;
  NoteDivisionWatch division_;
  TextFlags text_;
  // Indices of the feedback delays and the comb_pos values they stand for.
  std::array<std::uint64_t, 8> comb_seen_{};
  std::array<std::int32_t, 8> comb_at_l_{};
  std::array<std::int32_t, 8> comb_at_r_{};
  Cursors<4> diffuser_at_;
  Cursors<4> short_at_;
  std::uint64_t short_diff_seen_ = 0;
  std::int32_t short_diff_at_l_ = 0;
  std::int32_t short_diff_at_r_ = 0;

  struct EchoResult {
    float left = 0.0f;
    float right = 0.0f;
    float send = 0.0f;  // DS
    bool active = false;
    float gain = 0.0f;
  };

  EchoResult run_echo(float wet_l, float wet_r, float voice_level, float beat_lift, bool paused);

  // The early reflections of one sample, before the predelay is written.
  struct Reflections {
    float early_l, early_r, direct_l, direct_r, late_l, late_r, side_a, side_b;
  };
  Reflections read_reflections(float pd, float sc);  // reflections.cpp

  void allocate_reverb_lines();  // reverb_network.cpp
  // The diffused feedback network: diffused input in, tail out.
  void run_reverb_network(float in_l, float in_r, float& tail_l, float& tail_r);
  // The short room network, fed by the late reflections.
  void run_short_reverb(float late_l, float late_r, float& e_l, float& e_r);
};

}  // namespace korvex
