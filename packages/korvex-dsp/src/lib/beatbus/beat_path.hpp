// The beat path: mid/side split, vocal remover, imager and widener, key
// shift, bass balance, level compensation, pocket EQ and ducking.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "primitives/dsp_math.hpp"
#include "voice/granular_pitch_shifter.hpp"

namespace korvex {

struct BeatSample {
  float left = 0.0f;   // the beat bus (after ducking)
  float right = 0.0f;
  float program_left = 0.0f;   // level-compensated beat before pocket EQ and ducking
  float program_right = 0.0f;
};

// The record's beat volume within ±16 (±24 dB): far past any control, while
// a value near the float limit would overflow the busses and leave inf and
// NaN in every filter after them for good.
inline float beat_volume_of(const DspParams& p) { return clampf(p.beat_volume, -16.0f, 16.0f); }

class BeatPath {
 public:
  // The key shift reaches two octaves either way; beyond that the ratio and
  // the compensation would run off towards overflow.
  static constexpr float kMaxShiftSemitones = 24.0f;

  static constexpr std::size_t kWidenerLength = 1024;

  // Allocates the widener line and the three shifters; designs every section.
  BeatPath();

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Clears every filter, line, shifter and follower in place; the designs
  // stay.
  void reset();

  // The key shift in semitones the record asks for, within the limits.
  static float shift_semitones(const DspParams& p) {
    return clampf(static_cast<float>(p.beat_semitone_shift) + p.beat_fine_cents / 100.0f,
                  -kMaxShiftSemitones, kMaxShiftSemitones);
  }
  // Whether a record shifts the beat at all.
  static bool shifts(const DspParams& p) {
    return std::fabs(std::exp2(shift_semitones(p) / 12.0f) - 1.0f) > 0.0005f &&
           clampf(p.autopitch_mix, 0.0f, 1.0f) > 0.01f;
  }

  // Set by the owner before a block: the beat arrives already key-shifted
  // (by a shifter that reads ahead), so the shifters here stand aside while
  // the compensation and every other stage run as usual.
  bool input_shifted = false;

  // A handover from a beat shifted outside to the shifters here, without a
  // cut. Between blocks, with the unshifted beat just played (gain applied):
  // begin_handover() fills the shifters' lines with it, and the stage before
  // the shift goes on for the beat shifted outside from where it was. For
  // the next kHandover samples the owner sets handover_left/right to that
  // beat for each block (count samples), its input being the unshifted beat
  // with input_shifted false; the output crossfades into the shifters'.
  static constexpr std::size_t kHandover = 1024;
  void begin_handover(const float* left, const float* right, std::size_t n, float gain);
  const float* handover_left = nullptr;
  const float* handover_right = nullptr;
  bool handing_over() const { return handover_pos_ < kHandover; }

  // The unshifted beat beside a shifted input, set by the owner for each
  // block (count samples): the part the key shift leaves dry when
  // autopitch_mix is below 1 is this beat, as with the shifters here.
  // Without it the dry part is the shifted input itself.
  const float* dry_left = nullptr;
  const float* dry_right = nullptr;

  // Shift ratio, loudness compensation, width and the other block constants.
  void prepare_block(const DspParams& p, const StageContext& ctx);
  // One stereo beat sample; updates ctx.beat_level and ctx.beat_level_for_stage.
  BeatSample process(const DspParams& p, float left, float right, StageContext& ctx);

  // Block constants, as the last prepare_block left them.
  struct Block {
    float semitones = 0.0f;  // s
    float ratio = 1.0f;      // ρ = 2^(s/12)
    float gain_low = 1.0f;   // loudness compensation of the shifted bass
    float gain_high = 1.0f;  // and of the shifted highs
    bool shifting = false;   // the shifters carry the output
    bool priming = false;    // the high shifters are kept fed at ratio 1
    float mix = 0.0f;        // shift mix m
    float remover = 0.0f;    // r
    float width = 0.96f;     // w
    float side_gain = 0.9024f;  // (0.94 + 0.14·r)·w
    float haas = 0.0f;       // clamp(w)·kh, 0 for a mono send
    float duck_boost = 0.1f; // kb
    float target = 0.132f;   // loudness target tl
    float duck_ref = 0.0f;   // R·G
    float duck_cut = 1.0f;   // fixed duck gain of the plain ducker
    bool v2 = false;
    bool low = true;
  };
  const Block& block() const { return block_; }

  Biquad beat_mid_keep;
  Biquad beat_bass;
  Biquad beat_high_left;
  Biquad beat_high_right;
  Biquad beat_side_hp;
  Biquad beat_widener_hp;
  Biquad pocket_low;
  Biquad pocket_mid;

  std::vector<float> widener_line;
  std::size_t widener_pos = 0;

  GranularPitchShifter beat_shift_low;
  GranularPitchShifter beat_shift_left;
  GranularPitchShifter beat_shift_right;

  float widener_smooth = 0.0f;
  float beat_bass_env = 0.0f;
  float beat_level = 0.0f;
  float duck_amount = 0.0f;
  float duck_gain = 1.0f;  // gd of the last sample

 private:
  // The stage before the key shift, for a second beat: the one shifted
  // outside during a handover, or the unshifted one for the dry part.
  struct Front {
    Biquad mid_keep, side_hp, widener_hp, bass;
    std::vector<float> line;
    std::size_t pos = 0;
    float smooth = 0.0f;
  };

  // The front gets the path's own stage as it stands.
  void copy_stage_to(Front& f) const;

  Block block_;
  Front handover_front_;
  Front dry_front_;
  bool dry_running_ = false;
  std::size_t dry_index_ = 0;
  // Whether the shifters here carried the last sample, and how far their
  // fade-out runs once the beat arrives shifted instead.
  bool own_last_ = false;
  std::size_t own_fade_pos_ = kHandover;
  std::size_t handover_pos_ = kHandover;
  std::size_t handover_index_ = 0;
};

}  // namespace korvex
