/*
 * Tests remove_silent_regions on silent buffers with sine bursts laid in at a chosen RMS, and
 * tests ClipSegment's JSON round trip. The Signal helper writes tones that fit whole 25 ms blocks,
 * so a burst aligned to blocks gives an exact block RMS and its edges fall on block edges.
 * Expected durations count the loud blocks plus the six bridged quiet blocks that the detector
 * keeps after the last loud one.
 */
#include "analysis/phrase_detection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace korvex {
namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 1200;  // 25 ms at 48 kHz

// Silence with sine bursts of a given RMS laid in.
struct Signal {
  std::vector<float> x;
  explicit Signal(std::size_t n) : x(n, 0.0f) {}
  Signal& tone(std::size_t start, std::size_t length, float rms, float rate = kRate) {
    // A sine's peak is its RMS times √2, so the measured block RMS equals rms.
    const float amp = rms * std::numbers::sqrt2_v<float>;
    // There are 48 samples per period at any rate, so a 1200-sample block at 48 kHz holds 25 whole
    // periods.
    const float hz = rate / 48.0f;  // 1 kHz at 48 kHz; whole periods per block
    for (std::size_t i = start; i < start + length && i < x.size(); ++i) {
      x[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / rate);
    }
    return *this;
  }
  float peak(std::size_t start, std::size_t length) const {
    float p = 0.0f;
    for (std::size_t i = start; i < start + length; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
  }
};

TEST(RemoveSilentRegions, ShorterThanOneBlockGivesNothing) {
  Signal s(1000);
  s.tone(0, 1000, 0.5f);
  // 1000 samples is less than one 1200-sample block, so nothing is measured; an empty span behaves
  // the same way.
  EXPECT_TRUE(remove_silent_regions(s.x, kRate, -40.0f, 0.0f).empty());
  EXPECT_TRUE(remove_silent_regions({}, kRate, -40.0f, 0.0f).empty());
}

TEST(RemoveSilentRegions, OneToneBecomesOneClipWithBridgedTail) {
  Signal s(3 * 48000);
  s.tone(24000, 48000, 0.1f);  // 0.5 s .. 1.5 s
  const auto clips = remove_silent_regions(s.x, kRate, -40.0f, 0.5f);
  ASSERT_EQ(clips.size(), 1u);
  const ClipSegment& c = clips[0];
  EXPECT_EQ(c.id, "vocal_clip_1");
  EXPECT_EQ(c.label, "Vocal Phrase #1");
  EXPECT_FLOAT_EQ(c.start_sec, 0.5f);
  // That is 40 loud blocks plus 6 bridged blocks, 46 blocks of 25 ms each.
  EXPECT_FLOAT_EQ(c.duration_sec, 1.15f);  // the tone plus six bridged blocks
  EXPECT_FLOAT_EQ(c.peak_db, 20.0f * std::log10(s.peak(24000, 48000)));
  EXPECT_EQ(c.extra_a, 0.0f);
  EXPECT_EQ(c.extra_b, 0.02f);
  EXPECT_EQ(c.extra_c, 0.04f);
}

// Boundaries, bridging, minimum length and numbering on block-aligned bursts.
TEST(RemoveSilentRegions, GapsAndMinimumLengths) {
  struct Burst {
    std::size_t start_block, blocks;
  };
  struct Expected {
    const char* id;
    std::size_t start_block;
    float duration_sec;
  };
  struct Case {
    const char* name;
    std::vector<Burst> bursts;
    float min_duration_sec;
    std::vector<Expected> clips;
  };
  // In the first case, loud blocks 10 to 29 are followed by six quiet blocks and then loud blocks
  // 36 to 55, and the emit at block 62 gives 52 blocks. Starting the second burst at 37 leaves
  // seven quiet blocks, so each burst gives 20 + 6 blocks. A 4-block burst lasts 10 blocks, 0.25
  // s, which is under the 0.5 s minimum. One loud block lasts 0.175 s.
  const Case cases[] = {
      {"six quiet blocks are bridged", {{10, 20}, {36, 20}}, 0.5f, {{"vocal_clip_1", 10, 52 * 0.025f}}},
      {"seven quiet blocks split",
       {{10, 20}, {37, 20}},
       0.5f,
       {{"vocal_clip_1", 10, 26 * 0.025f}, {"vocal_clip_2", 37, 26 * 0.025f}}},
      {"a dropped region takes no number",
       {{4, 4}, {30, 20}},
       0.5f,
       {{"vocal_clip_1", 30, 26 * 0.025f}}},
      {"minimum zero keeps a single loud block", {{10, 1}}, 0.0f, {{"vocal_clip_1", 10, 7 * 0.025f}}},
      {"minimum just above a region drops it", {{10, 1}}, 0.176f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal s(100 * kBlock);
    for (const Burst& b : c.bursts) s.tone(b.start_block * kBlock, b.blocks * kBlock, 0.1f);
    const auto clips = remove_silent_regions(s.x, kRate, -40.0f, c.min_duration_sec);
    ASSERT_EQ(clips.size(), c.clips.size());
    for (std::size_t k = 0; k < clips.size(); ++k) {
      EXPECT_EQ(clips[k].id, c.clips[k].id);
      EXPECT_FLOAT_EQ(clips[k].start_sec, static_cast<float>(c.clips[k].start_block * kBlock) / kRate);
      EXPECT_NEAR(clips[k].duration_sec, c.clips[k].duration_sec, 1e-6f);
    }
  }
}

TEST(RemoveSilentRegions, PhraseOpenAtTheEndIncludesTheUnmeasuredTail) {
  const std::size_t n = 100 * kBlock + 500;
  Signal s(n);
  // The tone runs to the last sample, so the phrase is still open and ends at samples.size(); it
  // starts at block 40, which is 1.0 s.
  s.tone(40 * kBlock, n - 40 * kBlock, 0.1f);
  const auto clips = remove_silent_regions(s.x, kRate, -40.0f, 0.5f);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_FLOAT_EQ(clips[0].start_sec, 1.0f);
  EXPECT_FLOAT_EQ(clips[0].duration_sec, static_cast<float>(n - 40 * kBlock) / kRate);
}

TEST(RemoveSilentRegions, PeakComesFromLoudBlocksOnly) {
  Signal s(100 * kBlock);
  s.tone(10 * kBlock, 20 * kBlock, 0.1f);
  // A spike in a bridged quiet block: too little energy to make it loud.
  s.x[32 * kBlock + 7] = 0.3f;
  const auto clips = remove_silent_regions(s.x, kRate, -40.0f, 0.0f);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_FLOAT_EQ(clips[0].peak_db, 20.0f * std::log10(s.peak(10 * kBlock, 20 * kBlock)));
}

TEST(RemoveSilentRegions, ThresholdIsClampedToMinus80ToMinus6) {
  struct Case {
    float threshold_db;
    float tone_rms;
    std::size_t clips;
  };
  // The middle cases sit at the clamp limits: 0.45 is below -6 dB's 0.501, and 0.00015 is above
  // -80 dB's 0.0001.
  const Case cases[] = {
      {0.0f, 0.6f, 1},         // acts as -6 dB (0.501): a 0.6 RMS tone is loud
      {-6.0f, 0.45f, 0},
      {-120.0f, 0.00005f, 0},  // acts as -80 dB (0.0001): -86 dB stays quiet
      {-80.0f, 0.00015f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold_db);
    Signal s(100 * kBlock);
    s.tone(10 * kBlock, 40 * kBlock, c.tone_rms);
    EXPECT_EQ(remove_silent_regions(s.x, kRate, c.threshold_db, 0.0f).size(), c.clips);
  }
}

TEST(RemoveSilentRegions, LowSampleRateStillUses64SampleBlocks) {
  const float rate = 2000.0f;  // 25 ms would be 50 samples
  Signal s(4000);
  // The tone fills blocks 10 to 19 of 64 samples; six bridged blocks end the phrase at block 26,
  // which gives 26·64 − 640 samples.
  s.tone(640, 640, 0.1f, rate);
  const auto clips = remove_silent_regions(s.x, rate, -40.0f, 0.0f);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_FLOAT_EQ(clips[0].start_sec, 0.32f);
  EXPECT_FLOAT_EQ(clips[0].duration_sec, (26.0f * 64.0f - 640.0f) / rate);
}

TEST(RemoveSilentRegions, UnusableSampleRateGivesNothing) {
  Signal s(100 * kBlock);
  s.tone(10 * kBlock, 40 * kBlock, 0.1f);
  // NaN fails the rate > 0 test and infinity fails isfinite, so both are refused just as zero and
  // negative rates are.
  for (float rate : {0.0f, -48000.0f, NAN, INFINITY}) {
    EXPECT_TRUE(remove_silent_regions(s.x, rate, -40.0f, 0.0f).empty()) << rate;
  }
}

TEST(ClipSegmentJson, WritesSortedSnakeCaseKeysAndReadsBack) {
  ClipSegment c;
  c.id = "vocal_clip_3";
  c.label = "Vocal Phrase #3";
  c.start_sec = 1.5f;
  c.duration_sec = 2.0f;
  c.peak_db = -6.5f;
  // 0.02f and 0.04f are not exact in binary, so written as doubles they show their float values in
  // full.
  EXPECT_EQ(c.to_json(),
            R"({"duration_sec":2.0,"extra_a":0.0,"extra_b":0.019999999552965164,)"
            R"("extra_c":0.03999999910593033,"id":"vocal_clip_3","label":"Vocal Phrase #3",)"
            R"("peak_db":-6.5,"start_sec":1.5})");
  const auto parsed = json::parse(c.to_json());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ClipSegment::from_json(*parsed), c);
}

TEST(ClipSegmentJson, ReadingRefusesBadValuesAndRepeatedKeys) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted case carries an unknown key and leaves peak_db and duration_sec out; the other
  // four are refused, one each for a numeric id, a text peak, a repeated key and an array.
  const Case cases[] = {
      {R"({"id":"vocal_clip_1","start_sec":0.5,"other":true})", true},  // absent fields default
      {R"({"id":1})", false},
      {R"({"peak_db":"loud"})", false},
      {R"({"start_sec":1,"start_sec":2})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value());
    const auto clip = ClipSegment::from_json(*v);
    EXPECT_EQ(clip.has_value(), c.ok);
    if (clip) {
      EXPECT_EQ(clip->id, "vocal_clip_1");
      EXPECT_EQ(clip->start_sec, 0.5f);
      EXPECT_EQ(clip->extra_c, 0.04f);
    }
  }
}

}  // namespace
}  // namespace korvex
