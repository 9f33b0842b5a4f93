// Key and tempo of a song file for the library: the title's hints first,
// then the audio.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvex {

struct SongKeyTempo {
  std::optional<std::string> key_name;  // short name, "C#m"
  std::optional<double> bpm;
  std::string key_source;  // "title" or "audio"; empty without a key
  std::string bpm_source;  // "title" or "audio"; empty without a tempo
};

// Decodes the file and runs the refined whole-track analysis with `title`.
// Seconds of work on the calling thread; `stop` is polled while decoding.
// Nullopt on a decode failure (reason in `error`), for a song longer than the
// player takes (kMaxTrackSeconds), or when stopped.
// Without a key in the title a song under 3 s has no key, and without a
// tempo in the title one under 6 s has no tempo: the analysis would only
// guess it.
std::optional<SongKeyTempo> analyse_song_file(const std::string& path, const std::string& title,
                                              std::string& error, const std::function<bool()>& stop = {});

}  // namespace korvex
