// Whole-track key and tempo analysis of a 4-minute track, and the live
// tracker's cost per analysis.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "analysis/beat_key_bpm_analyzer.hpp"
#include "analysis/track_analysis.hpp"

namespace {

// D minor chords over a kick at 96 bpm, interleaved stereo.
std::vector<float> track(std::size_t seconds) {
  const std::size_t frames = seconds * 48000;
  std::vector<float> x(frames * 2);
  const float notes[] = {146.83f, 174.61f, 220.0f};
  const std::size_t beat = 48000 * 60 / 96;
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    float v = 0.0f;
    for (float f : notes) v += 0.1f * std::sin(6.2831853f * f * t);
    const std::size_t k = i % beat;
    if (k < 2400) v += 0.6f * std::exp(-static_cast<float>(k) / 600.0f) * std::sin(6.2831853f * 60.0f * t);
    x[2 * i] = v;
    x[2 * i + 1] = v;
  }
  return x;
}

void BM_AnalyzeFourMinuteTrack(benchmark::State& state) {
  const std::vector<float> x = track(240);
  for (auto _ : state) {
    auto result = korvex::analyze_stereo_track_48k(x, "");
    benchmark::DoNotOptimize(result);
  }
}

// The refined method on the same track, to read beside the standard one.
void BM_AnalyzeFourMinuteTrackRefined(benchmark::State& state) {
  const std::vector<float> x = track(240);
  for (auto _ : state) {
    auto result = korvex::analyze_stereo_track_48k(x, "", korvex::AnalysisMethod::Refined);
    benchmark::DoNotOptimize(result);
  }
}

// Blocks of 0.1 s: each call runs one analysis.
void BM_TrackerPerAnalysis(benchmark::State& state) {
  const std::vector<float> x = track(20);
  std::vector<float> left(x.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = x[2 * i];
  korvex::BeatKeyBpmAnalyzer tracker;
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.push_and_analyze({left.data() + pos, 4800}));
    pos = (pos + 4800) % (left.size() - 4800);
  }
}

// 30 s of a kick on every other beat and a hi-hat on every beat, no snare,
// mono in interleaved stereo.
std::vector<float> kick_every_other_beat(double bpm) {
  const std::size_t frames = 30 * 48000;
  std::vector<float> mono(frames, 0.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const double beat = 60.0 / bpm * 48000.0;
  for (std::size_t index = 0;; ++index) {
    const auto at = static_cast<std::size_t>(static_cast<double>(index) * beat);
    if (at >= frames) break;
    for (std::size_t k = 0; k < 480 && at + k < frames; ++k) {
      mono[at + k] += 0.12f * std::exp(-static_cast<float>(k) / 480.0f) * noise(rng);
    }
    if (index % 2 != 0) continue;
    for (std::size_t k = 0; k < 7200 && at + k < frames; ++k) {
      const float t = static_cast<float>(k) / 48000.0f;
      mono[at + k] += 0.8f * std::exp(-t / 0.05f) * std::sin(6.2831853f * 60.0f * t);
    }
  }
  std::vector<float> x(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) x[2 * i] = x[2 * i + 1] = mono[i];
  return x;
}

// A known failure, kept here rather than in the test suite: the strongest
// pulse of these onsets is the kick's, two beats long, and the refined tempo
// reads the pattern at half its tempo. Its check of the related levels
// (half, double, 2/3, 3/2 of the pulse found) does not turn it: the beat grid
// scores below the kick's grid under the tempo prior, and taking the double
// level out of that check changes no reading here. The label says which.
void BM_RefinedTempoKickOnEveryOtherBeat(benchmark::State& state) {
  const auto bpm = static_cast<int>(state.range(0));
  const std::vector<float> x = kick_every_other_beat(bpm);
  int read = 0;
  for (auto _ : state) {
    const auto a = korvex::analyze_stereo_track_48k(x, "", korvex::AnalysisMethod::Refined);
    read = a ? a->bpm : 0;
  }
  state.counters["true_bpm"] = bpm;
  state.counters["read_bpm"] = read;
  state.SetLabel(std::abs(read - bpm) <= 1 ? "read at the beat"
                                           : "KNOWN FAILURE: read at " + std::to_string(read) + " bpm");
}

}  // namespace

BENCHMARK(BM_RefinedTempoKickOnEveryOtherBeat)->Arg(130)->Arg(140)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnalyzeFourMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnalyzeFourMinuteTrackRefined)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrackerPerAnalysis)->Unit(benchmark::kMicrosecond);
