// Whole-track key and tempo analysis of a 4-minute track, and the live
// tracker's cost per analysis.
#include <benchmark/benchmark.h>

#include <cmath>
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

}  // namespace

BENCHMARK(BM_AnalyzeFourMinuteTrack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnalyzeFourMinuteTrackRefined)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrackerPerAnalysis)->Unit(benchmark::kMicrosecond);
