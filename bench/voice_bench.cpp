// Cost of the voice processors on the audio thread: one pitch analysis
// (beside two direct computations of the same difference function), the
// lead autotune and the harmony voices per 128-sample block as real-time
// factors, and the granular shifter per sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "params/dsp_params.hpp"
#include "voice/granular_pitch_shifter.hpp"
#include "voice/pitch_corrector.hpp"
#include "voice/pitch_detector.hpp"
#include "primitives/lanes.hpp"

namespace {

constexpr std::size_t kBlock = 128;

// A sung-like tone: 30 cents flat of A3 with a little second harmonic, so
// the detector finds a pitch and the corrector applies a ratio.
std::vector<float> voice_like(std::size_t n) {
  std::vector<float> x(n);
  const double f = 220.0 * std::pow(2.0, -30.0 / 1200.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * M_PI * f * static_cast<double>(i) / 48000.0;
    x[i] = static_cast<float>(0.4 * std::sin(ph) + 0.1 * std::sin(2.0 * ph));
  }
  return x;
}

// One analysis as the lead path runs it: a hop of 96 new samples, then the
// detector, with one of three difference functions: the detector's own
// (block sums kept across analyses), the direct sums eight lags at a time,
// and the naive scalar loop. All three find the same pitch.
constexpr std::size_t kHop = 96;
constexpr std::size_t kLags = 640;

// Oldest sample first, wrapped reads past the newest included.
void linearise(const korvex::PitchDetector& det, float* lin) {
  for (std::size_t k = 0; k < 512 + kLags; ++k) lin[k] = det.oldest(k & 1023);
}

__attribute__((optimize("no-tree-vectorize"))) float naive_scalar(const float* w, float* d) {
  for (std::size_t tau = 1; tau <= kLags; ++tau) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < 512; ++j) {
      const float diff = w[j] - w[j + tau];
      acc += diff * diff;
    }
    d[tau] = acc;
  }
  return korvex::PitchDetector::pitch_from_differences(d);
}

float direct_eight_lanes(const float* w, float* d) {
#if defined(KORVEX_HAVE_LANES)
  for (std::size_t tau = 1; tau <= kLags; tau += 8) {
    korvex::Lanes a0 = {}, a1 = {};
    for (std::size_t j = 0; j < 512; ++j) {
      const korvex::Lanes wj = korvex::splat(w[j]);
      const korvex::Lanes e0 = korvex::load_lanes(w + j + tau) - wj;
      const korvex::Lanes e1 = korvex::load_lanes(w + j + tau + 4) - wj;
      a0 += e0 * e0;
      a1 += e1 * e1;
    }
    korvex::store_lanes(d + tau, a0);
    korvex::store_lanes(d + tau + 4, a1);
  }
  return korvex::PitchDetector::pitch_from_differences(d);
#else
  return naive_scalar(w, d);
#endif
}

// Seconds of audio per second of CPU for one 128-sample block per iteration.
void realtime_counter(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kBlock) / 48000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DetectorAnalysis(benchmark::State& state, int variant) {
  auto det = std::make_unique<korvex::PitchDetector>();
  const auto x = voice_like(48000);
  std::vector<float> lin(512 + kLags + 8), d(kLags + 8);
  std::size_t pos = 0;
  const auto hop = [&] {
    for (std::size_t i = 0; i < kHop; ++i) det->push(x[pos + i]);
    pos = (pos + kHop) % (x.size() - kHop);
  };
  for (int i = 0; i < 32; ++i) {
    hop();
    det->detect();
  }
  float f0 = 0.0f;
  for (auto _ : state) {
    hop();
    if (variant == 0) {
      f0 = det->detect();
    } else {
      linearise(*det, lin.data());
      f0 = variant == 1 ? direct_eight_lanes(lin.data(), d.data()) : naive_scalar(lin.data(), d.data());
    }
    benchmark::DoNotOptimize(f0);
  }
  if (!(f0 > 200.0f && f0 < 225.0f)) state.SkipWithError("no pitch found");
}
BENCHMARK_CAPTURE(BM_DetectorAnalysis, kept_block_sums, 0);
BENCHMARK_CAPTURE(BM_DetectorAnalysis, direct_eight_lanes, 1);
BENCHMARK_CAPTURE(BM_DetectorAnalysis, naive_scalar, 2);

void BM_LeadAutotuneBlock(benchmark::State& state) {
  korvex::DspParams params;
  params.ngan_giong_vibrato = state.range(0) != 0;
  auto lead = std::make_unique<korvex::PitchCorrector>();
  const auto x = voice_like(48000);
  std::vector<float> out(kBlock);
  std::size_t pos = 0;
  // Settle into a held, corrected note before timing.
  for (std::size_t i = 0; i < x.size(); ++i) lead->process_lead_autotune(params, x[i]);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBlock; ++i) out[i] = lead->process_lead_autotune(params, x[pos + i]);
    pos = (pos + kBlock) % (x.size() - kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  realtime_counter(state);
}
BENCHMARK(BM_LeadAutotuneBlock)->Arg(0)->Arg(1)->ArgName("vibrato");

void BM_LeadWithHarmonyBlock(benchmark::State& state) {
  korvex::DspParams params;
  params.chong_be_harmony = true;
  auto lead = std::make_unique<korvex::PitchCorrector>();
  const auto x = voice_like(48000);
  std::vector<float> left(kBlock), right(kBlock);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < x.size(); ++i) lead->process_sample(params, x[i]);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      const auto [l, r] = lead->process_sample(params, x[pos + i]);
      left[i] = l;
      right[i] = r;
    }
    pos = (pos + kBlock) % (x.size() - kBlock);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    benchmark::ClobberMemory();
  }
  realtime_counter(state);
}
BENCHMARK(BM_LeadWithHarmonyBlock);

// Per-sample shifter cost; the argument is the grain, the ratio a whole tone
// up (shift mode with re-seats), the pitch hint on or off.
void BM_ShifterPerSample(benchmark::State& state) {
  korvex::GranularPitchShifter shifter(static_cast<std::size_t>(state.range(0)));
  const float hint = state.range(1) != 0 ? 220.0f : 0.0f;
  const auto x = voice_like(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shifter.process_pitch_sync(x[i], 1.1224620f, hint));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShifterPerSample)->ArgsProduct({{760, 1536, 2048}, {0, 1}})->ArgNames({"grain", "hint"});

}  // namespace
