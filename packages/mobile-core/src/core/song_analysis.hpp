// The loaded song's key and tempo, read once at load from its title and
// its whole audio, and the key names the tracker commands accept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/track_analysis.hpp"
#include "core/beat_player.hpp"
#include "json/json.hpp"

namespace korvex {

struct SongAnalysis {
  TrackAnalysis result;
  bool key_from_title = false;  // otherwise from the audio
  bool bpm_from_title = false;
  AnalysisMethod method = AnalysisMethod::Standard;

  // {"bpm","bpm_source","is_minor","key_name","key_source","method","scale_id"}.
  void write_json(json::Writer& w) const;
};

// Writes null when there is none.
void write_song_analysis(json::Writer& w, const std::optional<SongAnalysis>& a);

// None when the track is under 3 s and its title names no key.
std::optional<SongAnalysis> analyze_song(const BeatTrack& track, std::string_view title,
                                         AnalysisMethod method = AnalysisMethod::Standard);

// The file name without its folder and extension.
std::string song_title_from_path(std::string_view path);

struct KeyChoice {
  std::size_t key = 0;  // pitch class, C = 0
  bool minor = false;
};

// A short key name as the page writes it: a note letter, an optional "#"
// or "b", then "m" for minor ("C#m", "Bb", "Am"); a scale id ("A_Minor")
// also reads. Anything else is none.
std::optional<KeyChoice> parse_key_choice(std::string_view text);

}  // namespace korvex
