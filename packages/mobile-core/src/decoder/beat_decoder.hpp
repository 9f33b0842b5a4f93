#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// A whole beat at 48000 Hz; both channels always have the same length.
struct DecodedTrack {
    std::vector<float> left;
    std::vector<float> right;
};

// Exactly one of the two is meaningful: the track, or (when it is empty) the
// user-facing message with the operating system's or decoder's description.
// `stopped` tells that the caller's stop request ended the decode.
struct DecodeOutcome {
    std::optional<DecodedTrack> track;
    std::string error;
    bool stopped = false;
};

// The longest track the studio takes anywhere it decodes one (a beat, a
// library song, an export's source, the command-line tools): a whole track
// is held in memory as 48 kHz stereo floats, about 660 MiB for 30 minutes.
inline constexpr std::uint64_t kMaxTrackSeconds = 30 * 60;

struct DecodeOptions {
    // Longest track accepted, in seconds of audio; 0: no limit. A longer file
    // is refused as soon as its header or the decoded frames show it.
    std::uint64_t max_seconds = 0;
    // Polled between packets, on the decoding thread; true ends the decode.
    std::function<bool()> stop_requested;
};

// Decodes the default audio track of a local regular file completely and
// converts it to 48000 Hz stereo, each stretch at its own rate. Runs on the
// calling thread; may take seconds.
DecodeOutcome decode_beat_file(const std::string& path, const DecodeOptions& options = {});

// The refusal of a track longer than `max_seconds`.
std::string too_long_message(std::uint64_t max_seconds);

// Linear interpolation of n frames at rate to floor(n * 48000 / rate) frames
// (at least one). The first and last output frames are the first and last
// input frames. An empty input gives an empty output.
std::vector<float> resample_to_48k(const std::vector<float>& x, std::uint32_t rate);

}  // namespace korvex
