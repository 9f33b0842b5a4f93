// Key and tempo of a whole backing track in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct TrackAnalysis {
  std::string key_name;  // "C#m", "C"
  std::string scale_id;  // "C#_Minor"
  std::size_t key_index = 0;
  bool is_minor = false;
  std::int32_t bpm = 92;  // 60..142 from the audio, 55..190 from the title

  bool operator==(const TrackAnalysis&) const = default;
};

// Interleaved stereo at 48 kHz. A key or tempo written in the title wins
// over the audio. Under 3 s only the title is read, and without a key in
// it there is no result. Tempo falls back to 92 when no excerpt is long
// enough to measure it.
std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> interleaved,
                                                      std::string_view title);
// The same from the two channels held apart (frames = the shorter one).
std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> left, std::span<const float> right,
                                                      std::string_view title);

// The stretches of a track of `total_frames` frames that are analysed: one
// centred excerpt up to 120 s, three excerpts spread over longer tracks;
// each at most 120 s long, none shorter than 2 s.
struct TrackExcerpt {
  std::size_t start;   // frame
  std::size_t frames;  // length
  bool operator==(const TrackExcerpt&) const = default;
};
std::vector<TrackExcerpt> track_excerpts(std::size_t total_frames);

// Which whole-track analysis runs. Standard is the default everywhere;
// Refined (analysis/refined_analysis.hpp) retunes its chroma to the track
// and weighs tempo octaves against a prior.
enum class AnalysisMethod { Standard, Refined };

std::string_view analysis_method_name(AnalysisMethod method);  // "standard", "refined"
std::optional<AnalysisMethod> parse_analysis_method(std::string_view name);

std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> interleaved, std::string_view title,
                                                      AnalysisMethod method);
std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> left, std::span<const float> right,
                                                      std::string_view title, AnalysisMethod method);

// Whether a result's key and tempo were read from the title (true) or the
// audio; the same for both methods.
struct AnalysisSources {
  bool key_from_title = false;
  bool bpm_from_title = false;
};
AnalysisSources analysis_sources(std::string_view title);

}  // namespace korvex
