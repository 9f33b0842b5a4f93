// What a song file says about itself, read from its container without
// decoding the audio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvex {

struct MediaInfo {
  std::string title;   // from the tags; empty when the file has none
  std::string artist;  // from the tags; empty when the file has none
  std::int64_t duration_ms = 0;
};

// Opens `path` with FFmpeg and reads its tags and the duration of its audio.
// Nullopt when it is not a readable audio file, with the reason in `error`.
std::optional<MediaInfo> probe_media(const std::string& path, std::string& error);

}  // namespace korvex
