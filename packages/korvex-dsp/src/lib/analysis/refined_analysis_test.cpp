#include "analysis/refined_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/key_names.hpp"
#include "analysis/test_signals.hpp"

namespace korvex {
namespace {

constexpr double kRate = 48000.0;

std::vector<float> to_stereo(const std::vector<float>& mono) {
  std::vector<float> s(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) s[2 * i] = s[2 * i + 1] = mono[i];
  return s;
}

// i–iv–V–i (or I–IV–V–I) in `key`, tuned to a4_hz.
std::vector<float> cadences(int key, bool minor, double a4_hz, double sec) {
  const auto n = static_cast<std::size_t>(sec * kRate);
  const std::vector<test::Chord> chords = {
      {key, minor}, {(key + 5) % 12, minor}, {(key + 7) % 12, false}, {key, minor}};
  std::vector<float> x;
  test::add_progression(x, 0, n, chords, 2.0, 0.5f, kRate, a4_hz);
  return x;
}

// A decaying noise burst (hi-hat or snare) at `at` seconds.
void add_noise_hit(std::vector<float>& x, double at, float amp, double decay_sec, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const auto start = static_cast<std::size_t>(at * kRate);
  for (std::size_t k = 0; k < static_cast<std::size_t>(4 * decay_sec * kRate) && start + k < x.size(); ++k) {
    x[start + k] += amp * static_cast<float>(std::exp(-static_cast<double>(k) / (decay_sec * kRate))) * u(rng);
  }
}

// Kick on every beat (every `kick_every`-th beat), snare on 2 and 4, and
// `per_beat` hi-hats to a beat. `drift` sways the tempo by that fraction
// either way over 40 s, as a drummer without a click does.
std::vector<float> drums(double bpm, int per_beat, double sec, double drift = 0.0, int kick_every = 1) {
  std::vector<float> x(static_cast<std::size_t>(sec * kRate), 0.0f);
  std::mt19937 rng(7);
  int index = 0;
  for (double t = 0.0; t < sec; ++index) {
    const double beat = 60.0 / (bpm * (1.0 + drift * std::sin(2.0 * std::numbers::pi * t / 40.0)));
    std::vector<float> kick;
    test::add_beats(kick, 0, static_cast<std::size_t>(0.15 * kRate), 1.0, 60.0, 0.8f);
    const auto at = static_cast<std::size_t>(t * kRate);
    if (index % kick_every == 0) {
      for (std::size_t k = 0; k < kick.size() && at + k < x.size(); ++k) x[at + k] += kick[k];
    }
    if (index % 2 == 1) add_noise_hit(x, t, 0.35f, 0.06, rng);
    for (int h = 0; h < per_beat; ++h) add_noise_hit(x, t + h * beat / per_beat, 0.12f, 0.01, rng);
    t += beat;
  }
  return x;
}

TEST(RefinedTuning, FindsTheReferencePitchOfADetunedBand) {
  struct Case {
    double a4_hz;
  };
  for (const Case c : {Case{440.0}, Case{435.0}, Case{446.0}, Case{429.0}}) {
    const std::vector<float> x = to_stereo(cadences(9, true, c.a4_hz, 12.0));
    const double want = 1200.0 * std::log2(c.a4_hz / 440.0);
    EXPECT_NEAR(refined::tuning_cents(refined::mono_12k_interleaved(x)), want, 6.0) << c.a4_hz << " Hz";
  }
}

TEST(RefinedKey, NamesTheKeyOfCadencesAtAnyReferencePitch) {
  struct Case {
    int key;
    bool minor;
    double a4_hz;
  };
  // 429 Hz is 44 cents flat: read at 440 Hz every note sits between bins.
  for (const Case c : {Case{4, true, 435.0}, Case{10, false, 446.0}, Case{6, true, 440.0}, Case{2, false, 429.0},
                       Case{0, true, 429.0}}) {
    const std::vector<float> x = to_stereo(cadences(c.key, c.minor, c.a4_hz, 20.0));
    const auto a = analyze_refined_48k(x, "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key_name, key_name(c.key, c.minor)) << c.a4_hz << " Hz";
    EXPECT_EQ(a->key_index, static_cast<std::size_t>(c.key));
    EXPECT_EQ(a->is_minor, c.minor);
    EXPECT_EQ(a->scale_id, scale_id_for(c.key, c.minor));
  }
}

// A progression that dwells on IV, its root in the bass, still reads as the
// key of its tonic, not the key a fifth below.
TEST(RefinedKey, ProgressionsLeaningOnTheSubdominantKeepTheirTonic) {
  for (const int key : {0, 2, 5, 7, 9, 11}) {
    const std::vector<test::Chord> chords = {{key, false}, {(key + 5) % 12, false}, {key, false},
                                             {(key + 7) % 12, false}, {key, false}, {(key + 5) % 12, false},
                                             {(key + 5) % 12, false}, {(key + 7) % 12, false}};
    std::vector<float> x;
    test::add_progression(x, 0, static_cast<std::size_t>(24.0 * kRate), chords, 1.5, 0.5f, kRate, 440.0);
    const auto a = analyze_refined_48k(to_stereo(x), "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key_name, key_name(static_cast<std::size_t>(key), false));
  }
}

TEST(RefinedTempo, ReadsDrumPatternsAtTheirBeat) {
  struct Case {
    double bpm;
    int hats_per_beat;
    double drift;
    double sec;
  };
  // 84 bpm with triplet hats has strong pulses at 126 (two triplets) and
  // 252: the prior alone would take 126, two thirds too fast. Over four
  // minutes a beat period that is not a whole number of onset frames must
  // still win against its neighbour levels, and a drifting drummer must be
  // read at the level of the mean tempo.
  for (const Case c : {Case{128.0, 2, 0.0, 30.0}, Case{75.0, 2, 0.0, 30.0}, Case{84.0, 3, 0.0, 30.0},
                       Case{140.0, 1, 0.0, 30.0}, Case{95.0, 4, 0.0, 30.0}, Case{73.0, 2, 0.0, 240.0},
                       Case{151.0, 1, 0.0, 240.0}, Case{69.0, 4, 0.0, 240.0}, Case{97.3, 2, 0.02, 120.0},
                       Case{118.0, 4, 0.02, 120.0}}) {
    const std::vector<float> x = to_stereo(drums(c.bpm, c.hats_per_beat, c.sec, c.drift));
    const auto a = analyze_refined_48k(x, "");
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->bpm, c.bpm, c.drift > 0.0 ? 0.03 * c.bpm : 1.0) << c.bpm << " bpm, " << c.hats_per_beat << " hats a beat, drift "
                                             << c.drift;
  }
}

// The kick on 1 and 3 only, the snare on 2 and 4: still read at the beat.
// (Without the snare the refined tempo reads half: a known failure the
// analysis benchmark reports.)
TEST(RefinedTempo, AKickOnEveryOtherBeatIsReadAtTheBeat) {
  for (const double bpm : {130.0, 140.0, 150.0}) {
    const std::vector<float> x = to_stereo(drums(bpm, 1, 30.0, 0.0, 2));
    const auto a = analyze_refined_48k(x, "");
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->bpm, bpm, 1.0) << bpm << " bpm";
  }
}

// Relative keys share their notes: the profiles, not the pitch set, tell C
// major from A minor. Minor cadences with the raised seventh (harmonic) and
// without it (natural, the very notes of the relative major).
TEST(RefinedKey, RelativeMajorAndMinorAreToldApart) {
  struct Case {
    int key;
    bool minor;
    bool raised_seventh;
  };
  const Case cases[] = {{0, false, false}, {9, true, true},  {9, true, false}, {7, false, false},
                        {4, true, true},   {4, true, false}, {5, false, false}, {2, true, true},
                        {2, true, false},  {10, false, false}, {7, true, true}, {7, true, false}};
  for (const Case& c : cases) {
    const int v = (c.key + 7) % 12;
    const std::vector<test::Chord> chords = {
        {c.key, c.minor}, {(c.key + 5) % 12, c.minor}, {v, c.minor && !c.raised_seventh}, {c.key, c.minor}};
    std::vector<float> x;
    test::add_progression(x, 0, static_cast<std::size_t>(20.0 * kRate), chords, 2.0, 0.5f, kRate, 440.0);
    const auto a = analyze_refined_48k(to_stereo(x), "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key_name, key_name(static_cast<std::size_t>(c.key), c.minor))
        << (c.raised_seventh ? "with" : "without") << " the raised seventh";
  }
}

TEST(RefinedAnalysis, TitleWinsAndShortTracksFollowTheStandardRules) {
  const std::vector<float> music = to_stereo(cadences(0, false, 440.0, 12.0));
  auto a = analyze_refined_48k(music, "Song - Tone Am - 100bpm");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (TrackAnalysis{"Am", "A_Minor", 9, true, 100}));
  a = analyze_refined_48k(music, "Song [F#m]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key_name, "F#m");
  EXPECT_EQ(a->key_index, 6u);

  // Under 3 s, too short for a tempo, silent: the same as the standard method.
  const std::span<const float> short_x(music.data(), 287999);
  const std::vector<float> silence(2 * 4 * 48000, 0.0f);
  const std::span<const float> three(music.data(), 288000);
  struct Case {
    std::span<const float> x;
    const char* title;
  };
  for (const Case c : {Case{short_x, "Song - Tone Am - 100bpm"}, Case{short_x, "[G] Song"}, Case{short_x, "Song 100bpm"},
                       Case{{}, ""}}) {
    EXPECT_EQ(analyze_stereo_track_48k(c.x, c.title, AnalysisMethod::Refined), analyze_stereo_track_48k(c.x, c.title))
        << c.title;
  }
  a = analyze_refined_48k(three, "Song 120bpm");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bpm, 120);
  a = analyze_refined_48k(three, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bpm, 92);  // 3 s is too short to measure a tempo
  a = analyze_refined_48k(silence, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bpm, 92);
}

TEST(RefinedAnalysis, TheTwoChannelFormMixesBothChannels) {
  const std::vector<float> chords = cadences(7, false, 440.0, 20.0);
  std::vector<float> kick = drums(128.0, 2, 20.0);
  kick.resize(chords.size(), 0.0f);
  std::vector<float> interleaved(2 * chords.size());
  for (std::size_t i = 0; i < chords.size(); ++i) {
    interleaved[2 * i] = chords[i];
    interleaved[2 * i + 1] = kick[i];
  }
  const auto a = analyze_refined_48k(chords, kick, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key_name, "G");
  EXPECT_NEAR(a->bpm, 128, 1);
  EXPECT_EQ(a, analyze_stereo_track_48k(interleaved, "", AnalysisMethod::Refined));
  EXPECT_EQ(a, analyze_stereo_track_48k(std::span<const float>(chords), kick, "", AnalysisMethod::Refined));
}

TEST(AnalysisMethodOption, NamesParseAndTheStandardOverloadIsTheStandardMethod) {
  for (const AnalysisMethod m : {AnalysisMethod::Standard, AnalysisMethod::Refined}) {
    EXPECT_EQ(parse_analysis_method(analysis_method_name(m)), m);
  }
  EXPECT_EQ(analysis_method_name(AnalysisMethod::Standard), "standard");
  EXPECT_EQ(analysis_method_name(AnalysisMethod::Refined), "refined");
  for (const char* bad : {"", "Refined", "fast", "standard "}) EXPECT_EQ(parse_analysis_method(bad), std::nullopt);

  const std::vector<float> x = to_stereo(cadences(4, true, 440.0, 8.0));
  EXPECT_EQ(analyze_stereo_track_48k(x, "t", AnalysisMethod::Standard), analyze_stereo_track_48k(x, "t"));

  EXPECT_FALSE(analysis_sources("Song").key_from_title);
  EXPECT_FALSE(analysis_sources("Song").bpm_from_title);
  EXPECT_TRUE(analysis_sources("Song - Tone C#m").key_from_title);
  EXPECT_FALSE(analysis_sources("Song - Tone C#m").bpm_from_title);
  EXPECT_TRUE(analysis_sources("Song 128 BPM").bpm_from_title);
}

}  // namespace
}  // namespace korvex
