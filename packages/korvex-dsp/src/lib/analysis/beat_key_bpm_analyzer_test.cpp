#include "analysis/beat_key_bpm_analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "analysis/key_names.hpp"
#include "analysis/test_signals.hpp"

// Counts heap allocations so the audio-thread path can be checked.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// No-throw forms (temporary buffers of the standard algorithms) from the
// same heap the replaced deletes give back to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace korvex {
namespace {

using test::Chord;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlock = 256;

// Feeds a signal block by block; returns the last result.
BeatKeyBpmAnalyzer::Result feed(BeatKeyBpmAnalyzer& a, const std::vector<float>& x, std::size_t from = 0,
                                std::size_t to = SIZE_MAX) {
  BeatKeyBpmAnalyzer::Result r{};
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; i += kBlock) {
    r = a.push_and_analyze(std::span<const float>(x.data() + i, std::min(kBlock, to - i)));
  }
  return r;
}

std::size_t seconds(double s) { return static_cast<std::size_t>(s * kRate); }

// I-IV-V-I in a major key, i-iv-V-i in a minor key.
std::vector<Chord> cadence(int key, bool minor) {
  return {{key, minor}, {(key + 5) % 12, minor}, {(key + 7) % 12, false}, {key, minor}};
}

std::vector<float> progression(int key, bool minor, double sec) {
  std::vector<float> x;
  test::add_progression(x, 0, seconds(sec), cadence(key, minor), 1.0);
  return x;
}

TEST(BeatKeyBpmAnalyzer, StartsOnDMinorAt70AndIgnoresSilence) {
  BeatKeyBpmAnalyzer a;
  const std::vector<float> silence(seconds(3.0), 0.0f);
  const auto r = feed(a, silence);
  EXPECT_EQ(r.key_name, "Dm");
  EXPECT_EQ(r.bpm, 70.0f);
  EXPECT_EQ(a.candidate_count, 0u);
  EXPECT_EQ(a.mode, 0);
}

TEST(BeatKeyBpmAnalyzer, ScorerFindsEveryKeyFromItsScaleTriadAndBass) {
  const std::size_t major_scale[] = {0, 2, 4, 5, 7, 9, 11};
  const std::size_t minor_scale[] = {0, 2, 3, 5, 7, 8, 10};
  for (std::size_t key = 0; key < 12; ++key) {
    for (bool minor : {false, true}) {
      SCOPED_TRACE(std::string(key_name(key, minor)));
      PitchClassVector chroma{};
      PitchClassVector bass{};
      for (std::size_t k : minor ? minor_scale : major_scale) chroma[(key + k) % 12] = 1.0;
      chroma[key] = 3.0;
      chroma[(key + (minor ? 3 : 4)) % 12] = 2.0;
      chroma[(key + 7) % 12] = 2.0;
      bass[key] = 1.0;
      bass[(key + 7) % 12] = 0.5;
      const auto s = BeatKeyBpmAnalyzer::score_chroma_key_with_bass(chroma, bass);
      EXPECT_EQ(s.key, key);
      EXPECT_EQ(s.minor, minor);
      EXPECT_GT(s.best, s.second);
    }
  }
}

TEST(BeatKeyBpmAnalyzer, ScorerOnEmptyEvidenceTiesAndPicksCMajor) {
  const auto s = BeatKeyBpmAnalyzer::score_chroma_key_with_bass({}, {});
  EXPECT_EQ(s.key, 0u);
  EXPECT_FALSE(s.minor);
  EXPECT_EQ(s.best, s.second);
}

TEST(BeatKeyBpmAnalyzer, ReportsTheKeyOfAChordProgression) {
  struct Case {
    int key;
    bool minor;
  };
  // E minor's cadence is left out: its iv chord and the leading tone of V
  // make it a near tie with A minor for this scorer.
  const Case cases[] = {{7, false}, {9, true}, {3, false}, {6, true},
                        {0, false}, {10, true}, {4, false}, {11, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(key_name(c.key, c.minor)));
    BeatKeyBpmAnalyzer a;
    const auto r = feed(a, progression(c.key, c.minor, 12.0));
    EXPECT_EQ(r.key_name, key_name(c.key, c.minor));
    EXPECT_EQ(a.reported_key, static_cast<std::size_t>(c.key));
    EXPECT_EQ(a.mode, 1);
  }
}

// Two passages back to back: the first establishes a key, the second
// tries to move it.
struct KeyChange {
  const char* name;
  int first_key;
  bool first_minor;
  double first_sec;
  int second_key;
  bool second_minor;
  double second_sec;
  bool lock_first;
  const char* expected;
  std::uint8_t expected_mode;
};

void run_key_change(const KeyChange& c) {
  SCOPED_TRACE(c.name);
  std::vector<float> x;
  test::add_progression(x, 0, seconds(c.first_sec), cadence(c.first_key, c.first_minor), 1.0);
  test::add_progression(x, x.size(), seconds(c.second_sec), cadence(c.second_key, c.second_minor), 1.0);
  BeatKeyBpmAnalyzer a;
  if (c.lock_first) a.set_locked_key_bpm(static_cast<std::size_t>(c.first_key), c.first_minor, 90.0f);
  const auto r1 = feed(a, x, 0, seconds(c.first_sec));
  EXPECT_EQ(r1.key_name, key_name(c.first_key, c.first_minor));
  const auto r2 = feed(a, x, seconds(c.first_sec));
  EXPECT_EQ(r2.key_name, c.expected);
  EXPECT_EQ(a.mode, c.expected_mode);
}

TEST(BeatKeyBpmAnalyzer, WhileTrackingFollowsAKeyChangeButNotTheRelativeKey) {
  const KeyChange cases[] = {
      {"relative major of a minor key", 9, true, 6.0, 0, false, 30.0, false, "Am", 2},
      {"relative minor of a major key", 0, false, 6.0, 9, true, 30.0, false, "C", 2},
      {"unrelated key within the first seconds", 9, true, 5.0, 3, false, 12.0, false, "D#", 1},
      // A dominant-heavy passage looks like the key a fifth up, so that key
      // needs far more evidence than the one a fourth up: C's cadence
      // hands over to F's within seconds, but not to G's in twice the time.
      {"a fourth up within seconds", 0, false, 6.0, 5, false, 3.5, false, "F", 1},
      {"a fifth up not even after 12 s", 0, false, 6.0, 7, false, 12.0, false, "C", 1},
  };
  for (const KeyChange& c : cases) run_key_change(c);
}

TEST(BeatKeyBpmAnalyzer, AfterLongTrackingFollowsOnlyAnUpwardModulationInTheSameMode) {
  const KeyChange cases[] = {
      {"up a whole tone", 7, false, 25.0, 9, false, 12.0, false, "A", 3},
      {"up a semitone, minor", 9, true, 25.0, 10, true, 12.0, false, "A#m", 3},
      {"down a whole tone", 7, false, 25.0, 5, false, 12.0, false, "G", 2},
      {"up two into the other mode", 7, false, 25.0, 9, true, 12.0, false, "G", 2},
      {"up a fourth", 7, false, 25.0, 0, false, 12.0, false, "G", 2},
      {"locked key still follows a modulation", 7, false, 25.0, 9, false, 12.0, true, "A", 3},
  };
  for (const KeyChange& c : cases) run_key_change(c);
}

// A steady A minor pad with a pitched kick on every beat.
std::vector<float> beat_track(double bpm, double sec) {
  std::vector<float> x;
  test::add_progression(x, 0, seconds(sec), {{9, true}}, sec, 0.4f);
  test::add_beats(x, 0, seconds(sec), bpm, 110.0, 0.6f);
  return x;
}

TEST(BeatKeyBpmAnalyzer, FollowsTheTempoOfAKickTrack) {
  struct Case {
    double bpm;
    float start;  // the master rewrites bpm before every update
    float expected;
    float tolerance;
  };
  const Case cases[] = {
      {120.0, 70.0f, 119.0f, 0.0f},  // the rounded smoothing settles one short
      {120.0, 142.0f, 122.0f, 0.0f},
      {100.0, 70.0f, 99.0f, 0.0f},
      // Beyond the lag range: the half tempo (a lag of 66 or 67), which the
      // rounded smoothing approaches to within a beat or two.
      {180.0, 70.0f, 90.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpm << " from " << c.start);
    BeatKeyBpmAnalyzer a;
    a.bpm = c.start;
    const auto r = feed(a, beat_track(c.bpm, 25.0));
    EXPECT_NEAR(r.bpm, c.expected, c.tolerance);
    EXPECT_EQ(r.key_name, "Am");
    EXPECT_EQ(a.onset_filled, BeatKeyBpmAnalyzer::kOnsetRingSize);
  }
}

TEST(BeatKeyBpmAnalyzer, LockedKeyAndTempoIgnoreTheAudio) {
  BeatKeyBpmAnalyzer a;
  a.set_locked_key_bpm(14, false, 250.0f);
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.mode, 1);
  EXPECT_EQ(a.candidate_count, 12u);
  const auto r = feed(a, beat_track(120.0, 10.0));
  EXPECT_EQ(r.key_name, "D");
  EXPECT_EQ(r.bpm, 200.0f);
  EXPECT_EQ(a.reported_key, 2u);
  EXPECT_EQ(a.candidate_count, 12u);

  BeatKeyBpmAnalyzer low;
  low.set_locked_key_bpm(9, true, 10.0f);
  EXPECT_EQ(low.push_and_analyze({}).bpm, 40.0f);
}

// The master writes the display fields after every block; the result
// reports what it wrote.
TEST(BeatKeyBpmAnalyzer, ResultReadsTheDisplayFields) {
  BeatKeyBpmAnalyzer a;
  a.display_key = 6;
  a.reported_minor = false;
  a.bpm = 128.0f;
  const auto r = a.push_and_analyze({});
  EXPECT_EQ(r.key_name, "F#");
  EXPECT_EQ(r.bpm, 128.0f);
}

TEST(BeatKeyBpmAnalyzer, ProcessingDoesNotAllocate) {
  BeatKeyBpmAnalyzer a;
  const std::vector<float> x = beat_track(120.0, 8.0);
  const long before = g_allocations.load();
  feed(a, x);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_GT(a.candidate_count, 0u);  // analyses did run
}

}  // namespace
}  // namespace korvex
