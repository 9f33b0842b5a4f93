// Loading a 4-minute 44.1 kHz stereo MP3 beat, against the ffmpeg command
// that decodes and resamples the same file to 48 kHz floats, in one run;
// beside it the key and tempo analysis every load runs on the decoded
// track (a title without hints, so the whole audio analysis runs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analysis/track_analysis.hpp"
#include "decoder/beat_decoder.hpp"

namespace {

std::string mp3_file() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "korvex_load_bench.mp3").string();
    if (!std::filesystem::exists(p)) {
      const std::string cmd =
          "ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=240' "
          "-f lavfi -i 'sine=frequency=330:sample_rate=44100:duration=240' "
          "-filter_complex '[0][1]amerge=inputs=2' -c:a libmp3lame -b:a 192k '" + p + "'";
      if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return p;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LoadFourMinuteMp3(benchmark::State& state) {
  const std::string file = mp3_file();
  if (file.empty()) {
    state.SkipWithError("could not generate the MP3 with ffmpeg");
    return;
  }
  const std::string ffmpeg = "ffmpeg -v error -i '" + file + "' -f f32le -ar 48000 -y /dev/null";
  double ours = 0, theirs = 0, analysis = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    korvex::DecodeOutcome out = korvex::decode_beat_file(file);
    ours += seconds_since(t0);
    benchmark::DoNotOptimize(out);
    if (!out.track) {
      state.SkipWithError("the MP3 did not decode");
      return;
    }
    t0 = std::chrono::steady_clock::now();
    auto result = korvex::analyze_stereo_track_48k(out.track->left, out.track->right, "korvex_load_bench");
    analysis += seconds_since(t0);
    benchmark::DoNotOptimize(result);
    t0 = std::chrono::steady_clock::now();
    if (std::system(ffmpeg.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    theirs += seconds_since(t0);
  }
  state.counters["load_s"] = ours / static_cast<double>(state.iterations());
  state.counters["ffmpeg_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
  state.counters["analysis_s"] = analysis / static_cast<double>(state.iterations());
  state.counters["analysis_share"] = analysis / ours;
}

}  // namespace

BENCHMARK(BM_LoadFourMinuteMp3)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
