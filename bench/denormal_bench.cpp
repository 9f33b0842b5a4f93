// Silence after loud material against normal material: decaying reverb
// tails, echoes and filter states must not slow the audio thread. Reports
// the time ratio for the real-time entry (which flushes denormals) and, for
// comparison, for the bare processor without the flush.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "korvex_mobile.h"
#include "master/master_processor.hpp"

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kBlocksPerSecond = 48000 / kBlock;

float loud(std::size_t i) {
  const float t = static_cast<float>(i) / 48000.0f;
  return 0.6f * std::sin(6.2831853f * 220.0f * t) + 0.3f * std::sin(6.2831853f * 3300.0f * t);
}

// Seconds spent on `measure_s` seconds of blocks after `lead_s` seconds of
// blocks; `silent` decides whether the measured part is silence.
template <typename Process>
double timed(Process&& process, std::size_t lead_s, std::size_t measure_s, bool silent) {
  std::vector<float> mic(kBlock), bl(kBlock), br(kBlock);
  std::size_t clock = 0;
  auto fill = [&](bool quiet) {
    for (std::size_t i = 0; i < kBlock; ++i, ++clock) {
      mic[i] = quiet ? 0.0f : loud(clock);
      bl[i] = br[i] = quiet ? 0.0f : 0.5f * loud(clock / 2);
    }
  };
  for (std::size_t b = 0; b < lead_s * kBlocksPerSecond; ++b) {
    fill(false);
    process(mic, bl, br);
  }
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t b = 0; b < measure_s * kBlocksPerSecond; ++b) {
    fill(silent);
    process(mic, bl, br);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DenormalRatio(benchmark::State& state) {
  const std::size_t lead = 20, measure = 5;  // tails reach the subnormal range within the lead
  double engine_ratio = 0, bare_ratio = 0;
  for (auto _ : state) {
    auto engine_run = [&](bool silent) {
      KorvexMobileEngine* e = korvex_mobile_create();
      std::vector<float> ol(kBlock), orr(kBlock);
      // The lead is loud for one second, then silent, for both runs.
      std::size_t n = 0;
      const double t = timed(
          [&](std::vector<float>& mic, std::vector<float>&, std::vector<float>&) {
            if (++n > kBlocksPerSecond && n <= lead * kBlocksPerSecond && silent) std::fill(mic.begin(), mic.end(), 0.0f);
            korvex_mobile_process_realtime(e, mic.data(), ol.data(), orr.data(), kBlock);
          },
          lead, measure, silent);
      korvex_mobile_destroy(e);
      return t;
    };
    auto bare_run = [&](bool silent) {
      korvex::KorvexMasterProcessor p{korvex::DspParams{}};
      std::vector<float> ol(kBlock), orr(kBlock);
      std::size_t n = 0;
      return timed(
          [&](std::vector<float>& mic, std::vector<float>& bl, std::vector<float>& br) {
            if (++n > kBlocksPerSecond && n <= lead * kBlocksPerSecond && silent) {
              std::fill(mic.begin(), mic.end(), 0.0f);
              std::fill(bl.begin(), bl.end(), 0.0f);
              std::fill(br.begin(), br.end(), 0.0f);
            }
            p.process_block(mic, bl, br, ol, orr);
          },
          lead, measure, silent);
    };
    engine_ratio = engine_run(true) / engine_run(false);
    bare_ratio = bare_run(true) / bare_run(false);
  }
  state.counters["silence_over_normal"] = engine_ratio;
  state.counters["without_flush"] = bare_ratio;
}

}  // namespace

BENCHMARK(BM_DenormalRatio)->Iterations(1)->Unit(benchmark::kSecond);
