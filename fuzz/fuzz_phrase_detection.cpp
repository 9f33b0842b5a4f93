// remove_silent_regions with arbitrary samples (any bit pattern) and
// parameters: clips are numbered 1, 2, ... in time order and lie inside
// the signal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/phrase_detection.hpp"
#include "fuzz_support.hpp"

namespace {

// The fourth case is any float, which includes zero, negatives, NaN and infinity.
float pick_rate(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return 48000.0f;
    case 1: return in.ConsumeFloatingPointInRange(1.0f, 200000.0f);
    case 2: return in.ConsumeIntegralInRange(1, 4000) * 1.0f;
    default: return in.ConsumeFloatingPoint<float>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const float rate = pick_rate(in);
  // The thresholds are drawn either from a plausible range or from any float.
  const float threshold = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(-100.0f, 10.0f)
                                           : in.ConsumeFloatingPoint<float>();
  const float min_duration = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.0f, 0.2f)
                                              : in.ConsumeFloatingPoint<float>();
  const bool raw_bits = in.ConsumeBool();
  const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<float> samples;
  if (raw_bits) {
    // Every 4 bytes become one float, and trailing bytes are dropped; for example, 10 bytes give 2
    // samples.
    samples.resize(rest.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * 4);
  } else {
    // Bytes as 8-bit audio, stretched so short inputs still span blocks.
    for (std::uint8_t b : rest)
      for (int k = 0; k < 16; ++k) samples.push_back((static_cast<int>(b) - 128) / 128.0f);
  }
  const std::vector<korvex::ClipSegment> clips =
      korvex::remove_silent_regions(samples, rate, threshold, min_duration);
  float last_end = 0.0f;
  // With an odd rate this length can be infinite or NaN. The checks below are negated comparisons,
  // so a NaN fails them.
  const float length_sec = static_cast<float>(samples.size()) / rate;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const korvex::ClipSegment& c = clips[i];
    const std::string n = std::to_string(i + 1);
    if (c.id != "vocal_clip_" + n || c.label != "Vocal Phrase #" + n) korvex::fuzz::fail("clip numbering");
    // Allows a tiny relative slack, so float rounding at a clip boundary does not count as
    // overlap.
    if (!(c.start_sec >= last_end * 0.99999f) || !(c.duration_sec >= 0.0f))
      korvex::fuzz::fail("clips overlap or run backwards");
    if (!(c.start_sec + c.duration_sec <= length_sec * 1.00001f)) korvex::fuzz::fail("clip beyond the signal");
    if (!(c.peak_db >= -100.0f)) korvex::fuzz::fail("peak below the floor");
    // Every clip must carry exactly these three constant values.
    if (c.extra_a != 0.0f || c.extra_b != 0.02f || c.extra_c != 0.04f) korvex::fuzz::fail("extra values");
    last_end = c.start_sec + c.duration_sec;
  }
  return 0;
}
