#pragma once

#include <cstdint>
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
struct DecodeOutcome {
    std::optional<DecodedTrack> track;
    std::string error;
};

// Decodes the default audio track of a local file completely and converts it
// to 48000 Hz stereo. Runs on the command thread; may take seconds.
DecodeOutcome decode_beat_file(const std::string& path);

// Linear interpolation of n frames at working_rate to floor(n * 48000 /
// working_rate) frames (at least one). The first and last output frames are
// the first and last input frames. An empty input gives an empty output.
std::vector<float> resample_to_48k(const std::vector<float>& x, std::uint32_t working_rate);

}  // namespace korvex
