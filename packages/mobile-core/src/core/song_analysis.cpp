/*
 * Builds and writes the loaded song's analysis. analyze_song runs the stereo track analysis and
 * records whether the key and tempo were found in the title. write_json emits the result with
 * sorted keys and "title" or "audio" as each value's source. parse_key_choice reads the short key
 * names the lock command takes into a pitch class and a minor flag.
 */
#include "core/song_analysis.hpp"

#include <filesystem>

#include "analysis/title_parsing.hpp"

namespace korvex {

void SongAnalysis::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("bpm").i64(result.bpm);
  w.key("bpm_source").string(bpm_from_title ? "title" : "audio");
  w.key("is_minor").boolean(result.is_minor);
  w.key("key_name").string(result.key_name);
  w.key("key_source").string(key_from_title ? "title" : "audio");
  w.key("method").string(analysis_method_name(method));
  w.key("scale_id").string(result.scale_id);
  w.end_object();
}

void write_song_analysis(json::Writer& w, const std::optional<SongAnalysis>& a) {
  if (a) {
    a->write_json(w);
  } else {
    w.null();
  }
}

std::optional<SongAnalysis> analyze_song(const BeatTrack& track, std::string_view title, AnalysisMethod method) {
  std::optional<TrackAnalysis> r = analyze_stereo_track_48k(track.left, track.right, title, method);
  // With no track analysis, no SongAnalysis is built and the caller gets none.
  if (!r) return std::nullopt;
  // The analysis takes a title's key and tempo before the audio's, so
  // finding them in the title is where they came from.
  return SongAnalysis{std::move(*r), parse_key_from_title(title).has_value(),
                      parse_bpm_from_title(title).has_value(), method};
}

std::string song_title_from_path(std::string_view path) {
  // The stem drops the folder and only the last extension: "dir/Song.v2.wav" gives "Song.v2".
  return std::filesystem::path(path).stem().string();
}

std::optional<KeyChoice> parse_key_choice(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Indexed by letter minus 'A', so A gives 9 and C gives 0; only uppercase A to G pass the next
  // check, which refuses "c#m" and "H".
  constexpr int kLetterPitch[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  if (text.front() < 'A' || text.front() > 'G') return std::nullopt;
  int pitch = kLetterPitch[text.front() - 'A'];
  text.remove_prefix(1);
  if (!text.empty() && (text.front() == '#' || text.front() == 'b')) {
    // A sharp adds 1 and a flat subtracts 1, so "Cb" reaches -1 here and is wrapped at the end.
    pitch += text.front() == '#' ? 1 : -1;
    text.remove_prefix(1);
  }
  bool minor;
  // Whatever follows the accidental must match exactly: "Cm7" and "A_minor" are refused.
  if (text.empty() || text == "_Major") {
    minor = false;
  } else if (text == "m" || text == "_Minor") {
    minor = true;
  } else {
    return std::nullopt;
  }
  // Adding 12 before the modulo keeps a flat C non-negative: (-1 + 12) % 12 = 11, which is B; "Bb"
  // gives (11 - 1 + 12) % 12 = 10.
  return KeyChoice{static_cast<std::size_t>((pitch + 12) % 12), minor};
}

}  // namespace korvex
