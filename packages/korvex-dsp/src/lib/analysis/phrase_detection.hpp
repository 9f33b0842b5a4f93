// Cutting a recorded vocal track into phrases separated by silence.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace korvex {

// One detected phrase.
struct ClipSegment {
  std::string id;     // "vocal_clip_<n>"
  std::string label;  // "Vocal Phrase #<n>"
  float start_sec = 0.0f;
  float duration_sec = 0.0f;
  float peak_db = -100.0f;  // peak of the phrase's loud blocks, dBFS
  float extra_a = 0.0f;
  float extra_b = 0.02f;
  float extra_c = 0.04f;

  bool operator==(const ClipSegment&) const = default;

  // One compact object keyed by the field names, keys ascending.
  std::string to_json() const;
  void write_json(json::Writer& w) const;

  // Reads the object form: absent fields keep their defaults, unknown keys
  // are ignored; a refused value or a field given twice gives nullopt.
  static std::optional<ClipSegment> from_json(const json::Value& v);
};

// Phrases of a mono recording in time order. Levels are measured as RMS
// over 25 ms blocks against threshold_db (clamped to -80..-6 dB); up to six
// quiet blocks in a row are bridged; phrases shorter than min_duration_sec
// are dropped and take no number. A sample rate that is not a positive
// finite number gives an empty list.
std::vector<ClipSegment> remove_silent_regions(std::span<const float> samples, float sample_rate,
                                               float threshold_db, float min_duration_sec);

}  // namespace korvex
