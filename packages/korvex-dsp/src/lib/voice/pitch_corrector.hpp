// Lead-vocal processor: a gentle scale-aware pitch corrector with its own
// time-domain pitch tracker, plus the harmony voices and the doubler that
// reuse the tracked pitch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "params/dsp_params.hpp"
#include "primitives/delay_line.hpp"
#include "primitives/text_settings.hpp"
#include "voice/granular_pitch_shifter.hpp"
#include "voice/pitch_detector.hpp"

namespace korvex {

struct PitchCorrector {
  static constexpr std::size_t kChorusLength = 8192;

  // --- Lead path -----------------------------------------------------------
  PitchDetector detector;  // fed the conditioned input
  std::size_t hop_counter = 0;
  std::uint64_t voiced_run = 0;     // samples into the current note
  std::uint64_t unvoiced_hops = 0;  // consecutive pitchless analyses
  std::array<float, 3> history{};   // last three raw estimates
  std::size_t history_pos = 0;
  std::size_t tracked_key = 99;  // 99 = none seen yet
  bool tracked_minor = true;
  float detected_hz = 0.0f;  // tracked sung pitch, 0 = none
  float target_hz = 0.0f;    // held target note, 0 = none
  float ratio = 1.0f;        // smoothed correction ratio
  float vibrato_phase = 0.0f;
  float dc_prev_in = 0.0f;
  float dc_prev_out = 0.0f;
  float lp1 = 0.0f;
  float lp2 = 0.0f;
  float smoothed_hz = 0.0f;  // glided pitch for note decisions
  float held_note = 0.0f;    // note number, ≤ 10 = none
  float jitter_cents = 0.0f;
  float ref_hz = 440.0f;  // frequency of note 69
  GranularPitchShifter lead_shifter;

  // --- Harmony voices ------------------------------------------------------
  std::array<GranularPitchShifter, 4> harmony_shifters;
  float harm_dc_prev_in = 0.0f;
  float harm_dc_prev_out = 0.0f;
  float harm_lp1 = 0.0f;
  float harm_lp2 = 0.0f;
  float harm_env = 0.0f;
  float harm_lfo_phase = 0.0f;
  struct DcState {
    float prev_in = 0.0f;
    float prev_out = 0.0f;
  };
  std::array<DcState, 2> harm_out_dc{};  // left, right
  std::array<float, 2> harm_smooth{};

  // --- Doubler ---------------------------------------------------------------
  DelayLine chorus_buf_l;  // kChorusLength slots each
  DelayLine chorus_buf_r;
  float chorus_lfo_phase = 0.0f;
  std::array<float, 2> chorus_feedback{};

  PitchCorrector();

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Back to the state of construction, in place (the buffers are cleared,
  // not rebuilt).
  void reset();

  // One mono lead sample in, the corrected sample out.
  float process_lead_autotune(const DspParams& params, float x);

  // Lead then harmony for one sample: (left, right).
  std::pair<float, float> process_sample(const DspParams& params, float x);

  // Mono lead sample in, lead plus harmony voices out as (left, right).
  std::pair<float, float> process_melodyne_harmony(const DspParams& params, float x);

  // Doubler / widener on a stereo sample.
  std::pair<float, float> process_modulator_chorus(const DspParams& params, float left,
                                                   float right);

  // Frequency of the note chosen for hz in the key (root pitch class, mode),
  // with ref the frequency of note 69. Inputs of 40 Hz or less pass as given.
  static float quantize_to_scale(std::int32_t root, bool minor, bool chromatic, float hz,
                                 float ref);

 private:
  void analyze(const DspParams& params, std::size_t key, std::uint64_t settle_samples);

  // What dj_fx_mode asks of this processor, searched again only when the
  // text changes (the per-sample paths read it on every call).
  struct ModeFlags {
    bool chipmunk = false;
    bool monster = false;
    bool riser = false;
    bool shimmer_or_chorus = false;
    bool melodic = false;
  };
  const ModeFlags& mode_flags(const DspParams& params);
  DjModeWatch dj_modes_;
  ModeFlags mode_;

  // The exact and hard styles: their own note decision, run after every
  // analysis whatever the style, so switching style mid-note starts from a
  // settled state. The natural style neither reads nor changes the lead's
  // shared state through it, except that target_hz reports the style's note.
  void track_style(const DspParams& params, std::size_t key, bool flex_mode);
  struct StyleTrack {
    float sung = 0.0f;        // note number of the tracked pitch, 0 = none
    float centre = 0.0f;      // slow centre of the sung note, two one-poles
    float centre2 = 0.0f;
    float onset_sum = 0.0f;   // the note's first analyses, averaged
    std::uint32_t onset_hops = 0;
    std::uint32_t away_hops = 0;   // analyses spent far from the centre
    std::uint32_t since_move = 0;  // analyses since the pitch last moved fast
    std::array<float, 8> recent{};  // last sung note numbers, for the move test
    std::size_t recent_pos = 0;
    float note = 0.0f;       // exact style's target note, 0 = none
    float hard_note = 0.0f;  // hard style's target note, 0 = none
    float rate = 0.0f;        // exact style's ratio smoothing per sample
    float exact_ratio = 1.0f;  // each style's desired ratio at the last analysis
    float hard_ratio = 1.0f;
  };
  StyleTrack style_;

  // The correction error in cents for the clamped target/pitch ratio it was
  // worked out for: both pitches change only at an analysis.
  float err_ratio_seen_ = -1.0f;
  float err_cents_ = 0.0f;

  // The harmony voices' scale-snapped ratios (before the detune) and what
  // they were worked out from. base is NaN until the first call, so the
  // first comparison fails.
  struct VoiceKey {
    float base = std::numeric_limits<float>::quiet_NaN();
    float ref = 0.0f;
    std::int32_t key = 0;
    bool minor = false;
    bool chromatic = false;
    std::array<std::int32_t, 4> semitones{};
    bool operator==(const VoiceKey&) const = default;
  };
  VoiceKey voice_key_;
  std::array<float, 4> voice_ratio_{};
};

}  // namespace korvex
