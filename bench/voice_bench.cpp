// Cost of the voice processors on the audio thread: the lead autotune per
// 128-sample block (pitch analysis every 96 samples included) and the
// granular shifter per sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "params/dsp_params.hpp"
#include "voice/granular_pitch_shifter.hpp"
#include "voice/pitch_corrector.hpp"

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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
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
