/*
 * Splits a mono recording into phrases by block RMS, turns each phrase into a numbered
 * ClipSegment, and reads and writes that segment's JSON object form. remove_silent_regions
 * measures whole blocks in order. It opens a phrase on a loud block and bridges short quiet runs
 * with a hang counter. It emits a clip through make_clip when the quiet outlasts the hang or the
 * input ends. from_json matches each member against a table of member pointers, so every field is
 * read by the read_member overload that fits its type.
 */
#include "analysis/phrase_detection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace korvex {
namespace {

// Quiet blocks bridged inside a phrase (breaths, consonant gaps).
constexpr int kHangBlocks = 6;

// Only clips that pass the length test reach here, so numbers stay consecutive; the peak is
// floored at 1e-5, so a silent peak gives -100 dB instead of minus infinity.
ClipSegment make_clip(std::size_t number, float start_sec, float duration_sec, float peak) {
  ClipSegment clip;
  const std::string n = std::to_string(number);
  clip.id = "vocal_clip_" + n;
  clip.label = "Vocal Phrase #" + n;
  clip.start_sec = start_sec;
  clip.duration_sec = duration_sec;
  clip.peak_db = 20.0f * std::log10(std::max(peak, 0.00001f));
  clip.extra_a = 0.0f;
  clip.extra_b = 0.02f;
  clip.extra_c = 0.04f;
  return clip;
}

bool read_member(const json::Value& v, float& out) {
  if (auto f = json::as_f32(v)) {
    out = *f;
    return true;
  }
  return false;
}

bool read_member(const json::Value& v, std::string& out) {
  if (const std::string* s = json::as_text(v)) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

// Keys are written in ascending order by hand; a new field has to go in at its sorted place to
// keep that order.
void ClipSegment::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("duration_sec").f32(duration_sec);
  w.key("extra_a").f32(extra_a);
  w.key("extra_b").f32(extra_b);
  w.key("extra_c").f32(extra_c);
  w.key("id").string(id);
  w.key("label").string(label);
  w.key("peak_db").f32(peak_db);
  w.key("start_sec").f32(start_sec);
  w.end_object();
}

std::string ClipSegment::to_json() const {
  json::Writer w(192);
  write_json(w);
  return w.take();
}

std::optional<ClipSegment> ClipSegment::from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  ClipSegment clip;
  struct Field {
    std::string_view key;
    float ClipSegment::*number;
    std::string ClipSegment::*text;
  };
  const Field fields[] = {
      {"duration_sec", &ClipSegment::duration_sec, nullptr},
      {"extra_a", &ClipSegment::extra_a, nullptr},
      {"extra_b", &ClipSegment::extra_b, nullptr},
      {"extra_c", &ClipSegment::extra_c, nullptr},
      {"id", nullptr, &ClipSegment::id},
      {"label", nullptr, &ClipSegment::label},
      {"peak_db", &ClipSegment::peak_db, nullptr},
      {"start_sec", &ClipSegment::start_sec, nullptr},
  };
  // seen catches a key given twice; keys that match no entry are simply skipped.
  bool seen[std::size(fields)] = {};
  for (const json::Member& m : v.object) {
    for (std::size_t k = 0; k < std::size(fields); ++k) {
      if (m.key != fields[k].key) continue;
      if (seen[k]) return std::nullopt;
      seen[k] = true;
      const bool ok = fields[k].number != nullptr ? read_member(m.value, clip.*fields[k].number)
                                                  : read_member(m.value, clip.*fields[k].text);
      if (!ok) return std::nullopt;
    }
  }
  return clip;
}

std::vector<ClipSegment> remove_silent_regions(std::span<const float> samples, float sample_rate,
                                               float threshold_db, float min_duration_sec) {
  std::vector<ClipSegment> clips;
  // Positions are divided by the rate; zero, negative or NaN rates would
  // produce meaningless times.
  if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) return clips;

  // For example, -40 dB becomes a linear RMS threshold of 0.01.
  const float threshold = std::pow(10.0f, std::clamp(threshold_db, -80.0f, -6.0f) / 20.0f);
  const float block_f = std::floor(0.025f * sample_rate);
  // Blocks are at least 64 samples. When 25 ms is not shorter than the input, the block is made
  // one sample longer than the input, so the check below returns nothing, even when the input is
  // exactly one block long.
  const std::size_t block =
      block_f < 64.0f ? 64
      : block_f >= static_cast<float>(samples.size()) ? samples.size() + 1
                                                       : static_cast<std::size_t>(block_f);
  if (samples.size() < block) return clips;
  // Samples after the last whole block are never measured.
  const std::size_t blocks = samples.size() / block;

  bool in_phrase = false;
  std::size_t phrase_start = 0;
  float peak = 0.0f;
  int hang = 0;
  std::size_t count = 0;

  // With one loud block at index 10, the hang runs out over blocks 11 to 16, and block 17 emits at
  // 17·block, so the clip spans seven blocks.
  auto emit = [&](std::size_t end) {
    const float duration = static_cast<float>(end - phrase_start) / sample_rate;
    if (duration >= min_duration_sec) {
      ++count;
      clips.push_back(make_clip(count, static_cast<float>(phrase_start) / sample_rate, duration, peak));
    }
  };

  for (std::size_t j = 0; j < blocks; ++j) {
    const float* x = samples.data() + j * block;
    float sum = 0.0f;
    float block_peak = 0.0f;
    for (std::size_t i = 0; i < block; ++i) {
      sum += x[i] * x[i];
      block_peak = std::max(block_peak, std::fabs(x[i]));
    }
    const float rms = std::sqrt(sum / static_cast<float>(block));
    if (rms >= threshold) {
      if (!in_phrase) {
        phrase_start = j * block;
        peak = block_peak;
      } else {
        peak = std::max(peak, block_peak);
      }
      in_phrase = true;
      // Every loud block rearms the hang, so quiet runs of up to six blocks between loud ones stay
      // inside one phrase.
      hang = kHangBlocks;
    } else if (in_phrase) {
      if (hang > 0) {
        --hang;
      } else {
        emit(j * block);
        in_phrase = false;
      }
    }
  }
  // The unmeasured tail belongs to a phrase still open at the end.
  if (in_phrase) emit(samples.size());
  return clips;
}

}  // namespace korvex
