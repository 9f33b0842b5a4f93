// Live key and tempo of the backing track.
//
// The beat is decimated to 4 kHz; ten times a second 42 semitone bins feed
// slow and fast chroma and bass memories, all 24 keys are scored, and a
// small state machine publishes a key only once it is stable, treats
// relative major and minor as one key and, after long tracking, follows
// only an upward modulation of one to three semitones. Tempo comes from
// the autocorrelation of a 10 ms onset envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "analysis/semitone_spectrum.hpp"

namespace korvex {

class BeatKeyBpmAnalyzer {
 public:
  static constexpr std::size_t kDecimRingSize = 800;  // 0.2 s at 4 kHz
  static constexpr std::size_t kOnsetRingSize = 400;  // 4 s of 10 ms onsets

  struct Result {
    std::string_view key_name;  // static storage: "Dm", "C#", ...
    float bpm;
  };

  struct KeyScore {
    std::size_t key;
    bool minor;
    double best;
    double second;
  };

  BeatKeyBpmAnalyzer();

  // Back to the state of construction; no heap memory is involved.
  void reset() { *this = BeatKeyBpmAnalyzer(); }
  // Whether the tempo, the rings and the key memories are all finite.
  bool state_finite() const;

  // One block of one beat channel at 48 kHz. Analyses at most ten times a
  // second and only on blocks that are not silent. Never allocates.
  Result push_and_analyze(std::span<const float> samples);

  // Fixes key and tempo from outside; later analyses leave them alone
  // except for a modulation accepted after long tracking.
  void set_locked_key_bpm(std::size_t key, bool minor, float bpm);

  // Stateless scorer of all 24 keys from chroma and bass evidence.
  static KeyScore score_chroma_key_with_bass(const PitchClassVector& chroma, const PitchClassVector& bass);

  // Read by the master processor; display_key, reported_minor and bpm are
  // also written by it after every block.
  std::size_t reported_key = 2;
  bool reported_minor = true;
  std::size_t display_key = 2;
  std::uint32_t candidate_count = 0;
  std::uint8_t mode = 0;  // 0 acquiring, 1 tracking, 2 watching for a modulation, 3 settled
  bool locked = false;
  std::size_t onset_filled = 0;
  float bpm = 70.0f;

 private:
  void push_sample(float x);
  void analyze();
  void update_key(const KeyScore& long_score);
  void watch_modulation();
  void update_tempo();
  void publish(std::size_t key, bool minor);

  enum Lane { kFast = 0, kSlow = 1 };

  std::array<float, kDecimRingSize> decim_ring_{};
  std::size_t decim_pos_ = 0;
  std::size_t decim_phase_ = 0;
  std::uint64_t since_analysis_ = 0;
  std::array<float, 2> input_lp_{};
  std::array<float, 2> energy_acc_{};
  std::uint64_t energy_count_ = 0;
  std::array<float, 2> prev_rms_{};
  std::array<float, kOnsetRingSize> onset_ring_{};
  std::size_t onset_pos_ = 0;
  SemitoneSpectrum goertzel_coef_{};
  std::array<double, kDecimRingSize> hann_{};
  PitchClassVector chroma_long_{};
  PitchClassVector bass_long_{};
  PitchClassVector chroma_short_{};
  PitchClassVector bass_short_{};
  std::size_t candidate_key_ = 2;
  bool candidate_minor_ = true;
  std::uint32_t mode_age_ = 0;
  std::size_t mod_candidate_key_ = 2;
  bool mod_candidate_minor_ = true;
  std::uint32_t mod_count_ = 0;
};

}  // namespace korvex
