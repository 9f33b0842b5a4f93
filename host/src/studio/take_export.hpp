// A recorded take written out in a format people keep or share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

enum class ExportFormat { Wav, Flac, Mp3, M4a, Opus };

// "wav", "flac", "mp3", "m4a", "opus"; nullopt for anything else.
std::optional<ExportFormat> export_format_from_name(std::string_view name);

// Decodes `source` (any audio file FFmpeg reads, a take's WAV in practice)
// and encodes it to `output` with FFmpeg's encoders: 16-bit PCM WAV, FLAC,
// MP3 (LAME), AAC in M4A, Opus in Ogg. Keeps the source's rate where the
// format allows it (Opus is always 48 kHz, else the nearest rate the
// encoder takes) and its channels. FLAC keeps 24 bits of a float or wider
// source, 16 of a 16-bit one. M4A may end up to one AAC frame (1024
// frames) long: the MP4 muxer marks the encoder's priming, not its final
// padding. Title and artist tags travel along. Writes a
// temporary file beside `output` and renames it at the end, so a failure
// leaves no partial file. False with the reason in `error`.
struct ExportControl {
  // Longest source taken, in seconds; 0: no limit. A longer one is refused
  // from its header, or once its decoded audio passes the limit.
  std::uint64_t max_seconds = 0;
  // Polled between packets; true ends the export with no file written.
  std::function<bool()> stop_requested;
};
bool export_take(const std::string& source, ExportFormat format, const std::string& output, std::string& error,
                 const ExportControl& control = {});

}  // namespace korvex
