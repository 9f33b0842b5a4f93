// How long the page's polls wait while a 20-minute 44.1 kHz stereo MP3 beat
// loads on another thread: every reply's latency during the load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvex_mobile.h"

namespace {

// Generates the 20-minute two-tone stereo MP3 once per process through the ffmpeg command line, or
// reuses a file already at that temp path; an empty string means ffmpeg exited non-zero, and the
// benchmark then skips.
std::string mp3_file() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "korvex_load_commands_bench.mp3").string();
    if (!std::filesystem::exists(p)) {
      const std::string cmd =
          "ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=1200' "
          "-f lavfi -i 'sine=frequency=330:sample_rate=44100:duration=1200' "
          "-filter_complex '[0][1]amerge=inputs=2' -c:a libmp3lame -b:a 192k '" + p + "'";
      if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return p;
  }();
  return path;
}

// Copies the reply into a std::string before freeing it, so no caller holds the engine's buffer; a
// null reply becomes an empty string.
std::string invoke(KorvexMobileEngine* e, const std::string& envelope) {
  char* r = korvex_mobile_invoke_json(e, reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size());
  std::string s = r ? r : "";
  korvex_mobile_free_string(r);
  return s;
}

// Milliseconds as a double, so sub-millisecond poll latencies keep their fraction.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PollsDuringTwentyMinuteLoad(benchmark::State& state) {
  const std::string file = mp3_file();
  if (file.empty()) {
    state.SkipWithError("could not generate the MP3 with ffmpeg");
    return;
  }
  const std::string polls[] = {R"({"operation":"player.status"})", R"({"operation":"korvex.dsp.telemetry"})"};
  // Latencies from both iterations go into one vector, so the percentiles below cover both loads
  // together.
  std::vector<double> latencies;
  double load_ms = 0;
  for (auto _ : state) {
    KorvexMobileEngine* e = korvex_mobile_create();
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread loader([&] {
      // 20 minutes is 1200 × 1000 = 1 200 000 ms, so a load that replies without the whole track
      // is reported as an error rather than timed as a fast load.
      const std::string reply = invoke(e, R"({"operation":"player.load","args":{"source":")" + file + "\"}}");
      if (reply.find("\"durationMs\":1200000") == std::string::npos) state.SkipWithError("load failed");
      done = true;
    });
    // The flag is checked before each poll, so a load that finishes first yields no polls; each
    // poll is timed on its own, and the 5 ms sleep sits outside the timing.
    for (std::size_t i = 0; !done.load(); ++i) {
      const auto p0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(invoke(e, polls[i % 2]));
      latencies.push_back(ms_since(p0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loader.join();
    // Covers thread start to join, the load as seen from the polling side.
    load_ms += ms_since(t0);
    korvex_mobile_destroy(e);
  }
  std::sort(latencies.begin(), latencies.end());
  // Nearest-rank percentile: index floor(q·n) clamped to the last element; for 250 polls, q = 0.99
  // gives index 247 and q = 0.5 gives 125.
  const auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
  };
  state.counters["load_s"] = load_ms / 1000.0 / static_cast<double>(state.iterations());
  state.counters["polls"] = static_cast<double>(latencies.size());
  state.counters["poll_p50_ms"] = at(0.5);
  state.counters["poll_p99_ms"] = at(0.99);
  state.counters["poll_max_ms"] = latencies.empty() ? 0.0 : latencies.back();
}

}  // namespace

BENCHMARK(BM_PollsDuringTwentyMinuteLoad)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
