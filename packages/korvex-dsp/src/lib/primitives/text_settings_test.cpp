/*
 * Checks the text parsers and the caching watch against tables of cases. Mode names must be found
 * as case-sensitive substrings, division texts must map to exact beat values, and DjModeWatch must
 * return a fresh result after every change, including texts longer than TextWatch can keep.
 */
#include "primitives/text_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

TEST(TextSettingsTest, DjModeNamesAreFoundAnywhereAndCaseSensitively) {
  using M = DjMode;
  struct Case {
    std::string text;
    std::uint32_t bits;
  };
  // Folds any number of modes into one mask; the trailing 0u makes the fold valid with no
  // arguments.
  const auto b = [](auto... m) { return (static_cast<std::uint32_t>(m) | ... | 0u); };
  const Case cases[] = {
      {"", 0},
      {"shimmer", 0},  // case matters
      {"Shimmer", b(M::kShimmer)},
      {"Vocal Chorus+Reverse", b(M::kChorus, M::kReverse)},
      {"Up-Down Ramp Riser", b(M::kUpDown, M::kRamp, M::kRiser)},
      {"UpDown", 0},
      {"Slapback/Ping-Pong/Accel", b(M::kSlapback, M::kPingPong, M::kAccel)},
      {"MelodicChipmunkMonster", b(M::kMelodic, M::kChipmunk, M::kMonster)},
      {"Megaphone BeatGate Chop", b(M::kMegaphone, M::kBeatGate, M::kChop)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_dj_modes(c.text).bits(), c.bits);
  }
  // any() is true if at least one listed mode is set: Riser alone satisfies {Chop, Riser} but not
  // {Chop, Ramp}.
  const DjModes m = parse_dj_modes("Riser");
  EXPECT_TRUE(m.any(M::kChop, M::kRiser));
  EXPECT_FALSE(m.any(M::kChop, M::kRamp));
}

TEST(TextSettingsTest, NoteDivisionsInBeats) {
  const std::pair<const char*, float> cases[] = {
      {"1/2", 2.0f},        {"1/4", 1.0f},       {"1/4D", 1.5f}, {"1/2T", 1.333333f},
      {"1/8D", 0.75f},      {"1/4T", 0.666667f}, {"1/8T", 0.333333f}, {"1/16", 0.25f},
      {"1/8", 0.5f},        {"", 0.5f},          {"1/4 ", 0.5f},
  };
  // Exact float equality holds because each expected value is the same literal that
  // note_division_beats returns.
  for (const auto& [text, beats] : cases) EXPECT_EQ(note_division_beats(text), beats) << text;
}

TEST(TextSettingsTest, WatchFollowsEveryChange) {
  DjModeWatch w;
  EXPECT_EQ(w.get("").bits(), 0u);
  EXPECT_TRUE(w.get("Chop").any(DjMode::kChop));
  EXPECT_TRUE(w.get("Chop").any(DjMode::kChop));
  EXPECT_EQ(w.get("Ramp").bits(), static_cast<std::uint32_t>(DjMode::kRamp));
  // Longer than the watch keeps: parsed on every call, still right.
  const std::string long_text = std::string(100, 'x') + "Monster";
  // At 107 characters the text exceeds TextWatch::kCapacity (64), so every call re-parses. The
  // next line shows that the Monster bit does not stick once the text changes.
  EXPECT_TRUE(w.get(long_text).any(DjMode::kMonster));
  EXPECT_EQ(w.get(std::string(100, 'x')).bits(), 0u);
}

}  // namespace
}  // namespace korvex
