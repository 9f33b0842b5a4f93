// The "refined" whole-track key and tempo analysis.
//
// Key: a chroma over the whole track from the 42-bin semitone spectrum,
// its bins first retuned to the track's own reference pitch, scored against
// a pop-tuned major/minor profile pair. Tempo: the autocorrelation of a
// four-band spectral-flux onset envelope at 200 Hz, each beat period scored
// with its multiples under a log-Gaussian prior around 120 bpm, and a beat
// alignment check between the winner and its 2/3, 3/2, half and double.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/semitone_spectrum.hpp"
#include "analysis/track_analysis.hpp"

namespace korvex {

namespace refined {

inline constexpr double kRate = 12000.0;       // analysis rate after decimation
inline constexpr double kOnsetRate = 200.0;    // onset envelope frames per second

// Mono mix of the stereo frames, low-passed and decimated 48 kHz -> 12 kHz.
std::vector<float> mono_12k(std::span<const float> left, std::span<const float> right);
std::vector<float> mono_12k_interleaved(std::span<const float> interleaved);

// Offset of the track's reference pitch from A = 440 Hz in cents, in
// [-50, 50): 435 Hz gives about -20.
double tuning_cents(std::span<const float> x12k);

struct KeyEvidence {
  PitchClassVector chroma{};
  PitchClassVector bass{};
};
KeyEvidence key_evidence(std::span<const float> x12k, double cents);

struct KeyChoice {
  std::size_t key = 0;
  bool minor = false;
};
KeyChoice key_from_evidence(const KeyEvidence& e);

// Spectral-flux onset envelope at kOnsetRate.
std::vector<float> onset_envelope(std::span<const float> x12k);

// Tempo in bpm (unrounded) from an onset envelope; nullopt when it is
// shorter than 6 s.
std::optional<double> tempo_from_onsets(std::span<const float> onsets);

}  // namespace refined

// The refined analysis of interleaved 48 kHz stereo, with the same title
// rules as the standard one: a key or tempo in the title wins, under 3 s
// only the title counts, and tempo falls back to 92 when the track is too
// short to measure it.
std::optional<TrackAnalysis> analyze_refined_48k(std::span<const float> interleaved, std::string_view title);
std::optional<TrackAnalysis> analyze_refined_48k(std::span<const float> left, std::span<const float> right,
                                                 std::string_view title);

}  // namespace korvex
