// The real-time entry at 128 frames, reported as a real-time factor
// (audio seconds processed per CPU second): the default chain, and the
// chain with every effect switched on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korvex_mobile.h"

namespace {

// At 48 kHz one block is 128 / 48000 ≈ 2.67 ms of audio.
constexpr std::size_t kBlock = 128;

// Setup commands only; the reply is freed unread, so a refused command goes unnoticed.
void send(KorvexMobileEngine* e, const std::string& env) {
  char* r = korvex_mobile_invoke_json(e, reinterpret_cast<const uint8_t*>(env.data()), env.size());
  korvex_mobile_free_string(r);
}

// Ten seconds of a chord-and-kick beat as a float WAV, written once.
std::string beat_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/korvex_bench_beat.wav";
    const std::size_t frames = 48000 * 10;
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts the 36 header bytes after it plus the data: 480 000 frames × 2 channels
    // × 4 bytes = 3 840 000.
    f.write("RIFF", 4); u32(36 + frames * 8); f.write("WAVE", 4);
    // Format tag 3 is IEEE float: 2 channels, 48 kHz, 384 000 bytes per second, 8-byte frames, 32
    // bits per sample.
    f.write("fmt ", 4); u32(16); u16(3); u16(2); u32(48000); u32(48000 * 8); u16(8); u16(32);
    f.write("data", 4); u32(frames * 8);
    for (std::size_t i = 0; i < frames; ++i) {
      const float t = static_cast<float>(i) / 48000.0f;
      // A 55 Hz burst for the first 2400 samples (50 ms) of every 24 000 (half a second), so two
      // kicks per second.
      const float kick = (i % 24000 < 2400) ? 0.5f * std::sin(6.2831853f * 55.0f * t) : 0.0f;
      const float chord = 0.1f * (std::sin(6.2831853f * 146.83f * t) + std::sin(6.2831853f * 174.61f * t) +
                                  std::sin(6.2831853f * 220.0f * t));
      const float l = kick + chord, r = kick + 0.9f * chord;
      f.write(reinterpret_cast<const char*>(&l), 4);
      f.write(reinterpret_cast<const char*>(&r), 4);
    }
    return p;
  }();
  return path;
}

void run(benchmark::State& state, const std::vector<std::string>& setup) {
  KorvexMobileEngine* e = korvex_mobile_create();
  // The beat loads and plays and the publish output opens before the extra setup, so the timed
  // blocks mix the beat and fill publish packets.
  send(e, R"({"operation":"player.load","args":{"source":")" + beat_file() + R"("}})");
  send(e, R"({"operation":"player.play"})");
  send(e, R"({"operation":"publishOutput.open"})");
  for (const std::string& s : setup) send(e, s);
  std::vector<float> mic(48000), left(kBlock), right(kBlock), packet(1920);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    // A 220 Hz voice with a 5 Hz vibrato of ±1% and a second harmonic at 0.4 of the fundamental's
    // level.
    const float f0 = 220.0f * (1.0f + 0.01f * std::sin(6.2831853f * 5.0f * t));
    mic[i] = 0.2f * (std::sin(6.2831853f * f0 * t) + 0.4f * std::sin(2.0f * 6.2831853f * f0 * t));
  }
  std::size_t pos = 0;
  for (auto _ : state) {
    korvex_mobile_process_realtime(e, mic.data() + pos, left.data(), right.data(), kBlock);
    // Wraps modulo 48 000 − 128 = 47 872 = 374 blocks, so each read of 128 samples stays inside
    // the mic buffer.
    pos = (pos + kBlock) % (mic.size() - kBlock);
    // Drains every ready packet each block, so the publish queue does not fill during long runs.
    while (korvex_mobile_pop_publish_packet(e, 0, packet.data(), packet.size(), nullptr, nullptr, nullptr) == 1) {
    }
  }
  // The rate counter multiplies 128 / 48000 s by the iteration count and divides by time: at 0.1
  // ms per block, 2.67 / 0.1 ≈ 26.7 times real time.
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(kBlock) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
  korvex_mobile_destroy(e);
}

void BM_RealtimeDefault(benchmark::State& state) { run(state, {}); }

void BM_RealtimeEverythingOn(benchmark::State& state) {
  run(state, {
      R"({"operation":"player.setPitch","args":{"semitones":2}})",
      R"({"operation":"korvex.dsp.update","args":{"params":{"chong_be_harmony":true,"doubler_mix":0.6,)"
      R"("tc_remix_flanger":true,"delay_enabled":true,"delay_mix":0.4,"tc_delay_level":0.5,)"
      R"("reverse_reverb_enabled":true,"beat_gate_enabled":true,"tc_lofi_radio":true,"mod_routing_order":0}}})",
  });
}

}  // namespace

// Each chain runs for at least two seconds.
BENCHMARK(BM_RealtimeDefault)->MinTime(2.0);
BENCHMARK(BM_RealtimeEverythingOn)->MinTime(2.0);
