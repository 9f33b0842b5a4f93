/*
 * Checks the standard analysis end to end on synthetic stereo tracks: the title-only limit under 3
 * s, the fallbacks on silence, key and tempo read from audio, title precedence, equal results from
 * interleaved and split channels, and the excerpt bounds.
 */
#include "analysis/track_analysis.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

#include "analysis/key_names.hpp"
#include "analysis/test_signals.hpp"

namespace korvex {

// gtest calls this to print results in failing EXPECT_EQ messages.
void PrintTo(const TrackAnalysis& a, std::ostream* os) {
  *os << "{" << a.key_name << ", " << a.scale_id << ", " << a.key_index << ", "
      << (a.is_minor ? "minor" : "major") << ", " << a.bpm << " bpm}";
}

namespace {

constexpr std::size_t kRate = 48000;

// Chords on the left, the same chords plus a kick on the right, so the
// analysis has to mix both channels to hear everything.
std::vector<float> synthetic_track(int key, bool minor, double bpm, double sec) {
  // n counts frames; the returned vector holds 2n interleaved values.
  const auto n = static_cast<std::size_t>(sec * kRate);
  const std::vector<test::Chord> chords = {
      {key, minor}, {(key + 5) % 12, minor}, {(key + 7) % 12, false}, {key, minor}};
  std::vector<float> pad;
  test::add_progression(pad, 0, n, chords, 2.0, 0.5f);
  std::vector<float> kick;
  test::add_beats(kick, 0, n, bpm, 110.0, 0.7f);
  std::vector<float> stereo(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    stereo[2 * i] = pad[i];
    stereo[2 * i + 1] = pad[i] + kick[i];
  }
  return stereo;
}

TrackAnalysis expected(std::string key, std::string scale, std::size_t index, bool minor, std::int32_t bpm) {
  return TrackAnalysis{std::move(key), std::move(scale), index, minor, bpm};
}

TEST(AnalyzeStereoTrack, UnderThreeSecondsOnlyTheTitleCounts) {
  // The track is generated slightly longer and cut to 287999 values, one short of 288000, so the
  // audio alone cannot give a result.
  const std::vector<float> loud = synthetic_track(2, false, 120.0, 287999.0 / 2 / kRate + 0.001);
  const std::span<const float> x(loud.data(), 287999);
  EXPECT_EQ(analyze_stereo_track_48k(x, "Song - Tone Am - 100bpm"), expected("Am", "A_Minor", 9, true, 100));
  EXPECT_EQ(analyze_stereo_track_48k(x, "[G] Song"), expected("G", "G_Major", 7, false, 92));
  // A title tempo without a key still gives no result under 3 s.
  EXPECT_EQ(analyze_stereo_track_48k(x, "Song 100bpm"), std::nullopt);
  EXPECT_EQ(analyze_stereo_track_48k({}, ""), std::nullopt);
}

TEST(AnalyzeStereoTrack, SilenceGivesCMajorWithTheTempoFallbacks) {
  // Exactly 3 s: analysed, but the excerpt is too short for tempo.
  const std::vector<float> three(288000, 0.0f);
  // The 126000-frame excerpt decimates to 31500 samples, under the 36000 needed for tempo, and the
  // zero chroma scores as C major.
  EXPECT_EQ(analyze_stereo_track_48k(three, ""), expected("C", "C_Major", 0, false, 92));
  // From 4 s the flat lag scores resolve to a doubled 42-lag period: 71.
  const std::vector<float> four(2 * 4 * kRate, 0.0f);
  EXPECT_EQ(analyze_stereo_track_48k(four, ""), expected("C", "C_Major", 0, false, 71));
}

TEST(AnalyzeStereoTrack, FindsKeyAndTempoOfASyntheticTrack) {
  struct Case {
    int key;
    bool minor;
    double bpm;
    int tolerance;  // beat periods between whole 10 ms lags read one off
  };
  const Case cases[] = {{2, false, 100.0, 0}, {9, true, 120.0, 0}, {6, true, 100.0, 0},
                        {7, false, 90.0, 1},  {3, false, 80.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << key_name(c.key, c.minor) << " at " << c.bpm);
    // 20 s gives one excerpt of 840000 frames from frame 80000, long enough for both key and
    // tempo.
    const auto r = analyze_stereo_track_48k(synthetic_track(c.key, c.minor, c.bpm, 20.0), "Beat karaoke");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key_name, key_name(c.key, c.minor));
    EXPECT_EQ(r->scale_id, scale_id_for(c.key, c.minor));
    EXPECT_EQ(r->key_index, static_cast<std::size_t>(c.key));
    EXPECT_EQ(r->is_minor, c.minor);
    EXPECT_NEAR(r->bpm, c.bpm, c.tolerance);
  }
}

TEST(AnalyzeStereoTrack, TitleKeyAndTempoWinOverTheAudio) {
  const std::vector<float> x = synthetic_track(2, false, 100.0, 12.0);
  struct Case {
    const char* title;
    TrackAnalysis result;
  };
  // The audio is D major at 100 BPM, so each case shows a title field replacing only its own part;
  // a flat title key comes back spelled with a sharp, and "Tone Nam" yields no key.
  const Case cases[] = {
      {"Beat (Tone F#m) 128 BPM", expected("F#m", "F#_Minor", 6, true, 128)},
      {"Beat Tông Bbm", expected("A#m", "A#_Minor", 10, true, 100)},
      {"Beat 140bpm", expected("D", "D_Major", 2, false, 140)},
      {"Beat Tone Nam", expected("D", "D_Major", 2, false, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(analyze_stereo_track_48k(x, c.title), c.result);
  }
}

// The loader keeps the channels apart; reading them so must change nothing,
// including where the 3 s limit falls and with one channel longer.
TEST(AnalyzeStereoTrack, ChannelsHeldApartGiveTheSameResult) {
  struct Case {
    const char* what;
    int key;
    bool minor;
    double sec;
    const char* title;
  };
  const Case cases[] = {{"9 s in E minor", 4, true, 9.0, "Beat karaoke"},
                        {"one frame under 3 s", 7, false, 143999.0 / kRate, "Song - Tone Am - 100bpm"},
                        {"one frame under 3 s, no hints", 7, false, 143999.0 / kRate, "Song"},
                        {"exactly 3 s", 7, false, 3.0, "Song"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> stereo = synthetic_track(c.key, c.minor, 100.0, c.sec);
    // The right channel runs 7 frames longer at a constant 0.5; the shorter channel sets the frame
    // count, so these frames must not change the result.
    std::vector<float> left(stereo.size() / 2), right(stereo.size() / 2 + 7, 0.5f);
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = stereo[2 * i];
      right[i] = stereo[2 * i + 1];
    }
    const auto together = analyze_stereo_track_48k(stereo, c.title);
    EXPECT_EQ(analyze_stereo_track_48k(left, right, c.title), together);
    // Only the plain "Song" title under 3 s may give no result.
    EXPECT_EQ(together.has_value(), std::string_view(c.title) != "Song" || c.sec >= 3.0);
  }
}

TEST(TrackExcerpts, CentredUpTo120SecondsThenThreeSpread) {
  struct Case {
    std::size_t frames;
    std::vector<TrackExcerpt> excerpts;
  };
  // At 5760001 frames there are three stretches: 15 % and 38 % truncate to 864000 and 2188800, a
  // 1324800-frame excerpt; at 30000000 frames each stretch exceeds 120 s and is cut to 5760000.
  const Case cases[] = {
      {144000, {{12000, 126000}}},              // 3 s
      {480000, {{40000, 460000 - 40000}}},      // 10 s: a twelfth in, half of it off the end
      {5760000, {{96000, 5712000 - 96000}}},    // 120 s: still one excerpt
      {11520000, {{1728000, 2649600}, {4838400, 2649600}, {7833600, 2304000}}},  // 240 s
      {5760001, {{864000, 1324800}, {2419200, 1324800}, {3916800, 1152000}}},
      {30000000, {{4500000, 5760000}, {12600000, 5760000}, {20400000, 5760000}}},  // capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(track_excerpts(c.frames), c.excerpts);
  }
}

}  // namespace
}  // namespace korvex
