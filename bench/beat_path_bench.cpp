// Cost and latency of the beat path: the whole per-sample beat chain
// (mid/side, remover, widener, three-shifter key shift, bass balance, level
// compensation, pocket EQ and ducking) with a +2 semitone shift, against the
// same path unshifted. The shifted benchmark also reports the latency the
// shift adds, measured on onsets after silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "beatbus/beat_path.hpp"
#include "primitives/stage_context.hpp"
#include "params/dsp_params.hpp"

namespace {

constexpr std::size_t kBlock = 128;
constexpr double kRate = 48000.0;

struct Noise {
  std::uint32_t state = 2024u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
};

// Two seconds of a beat-like stereo signal: a kick-ish 55 Hz pulse, a bass
// line, a chord and noisy hats, panned a little apart.
struct BeatSignal {
  std::vector<float> left, right;
  explicit BeatSignal(std::size_t n) : left(n), right(n) {
    Noise noise;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double beat = std::fmod(t, 0.5);
      const double kick = std::exp(-beat * 18.0) * std::sin(2.0 * M_PI * 55.0 * beat);
      const double bass = 0.25 * std::sin(2.0 * M_PI * 82.4 * t);
      const double chord = 0.08 * (std::sin(2.0 * M_PI * 329.6 * t) + std::sin(2.0 * M_PI * 415.3 * t) +
                                   std::sin(2.0 * M_PI * 493.9 * t));
      const double hat = std::exp(-std::fmod(t, 0.125) * 60.0) * 0.1;
      const float common = static_cast<float>(0.5 * kick + bass + chord);
      left[i] = common + static_cast<float>(hat) * noise.next();
      right[i] = 0.9f * common + static_cast<float>(hat) * noise.next();
    }
  }
};

korvex::StageContext context() {
  korvex::StageContext ctx;
  ctx.detector_ref = 1.0f;
  ctx.gate_threshold = 0.003f;
  ctx.input_env = 0.01f;  // a singer present: the ducking and pocket blend work
  return ctx;
}

// One block of 128 stereo frames per iteration; the "frame" counter shows the
// time per stereo frame.
void run_beat_path(benchmark::State& state, int semitones) {
  korvex::DspParams params;
  params.beat_semitone_shift = semitones;
  korvex::StageContext ctx = context();
  auto path = std::make_unique<korvex::BeatPath>();
  const BeatSignal in(96000);
  std::vector<float> out_l(kBlock), out_r(kBlock);
  std::size_t pos = 0;
  path->prepare_block(params, ctx);
  for (std::size_t i = 0; i < in.left.size(); ++i) path->process(params, in.left[i], in.right[i], ctx);
  for (auto _ : state) {
    path->prepare_block(params, ctx);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const korvex::BeatSample s = path->process(params, in.left[pos + i], in.right[pos + i], ctx);
      out_l[i] = s.left;
      out_r[i] = s.right;
    }
    pos = (pos + kBlock) % (in.left.size() - kBlock);
    benchmark::DoNotOptimize(out_l.data());
    benchmark::DoNotOptimize(out_r.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
  state.counters["frame"] = benchmark::Counter(static_cast<double>(kBlock),
                                               benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

// Latency of one onset: silence, then (at `onset`) a 1 kHz tone or noise at
// a fixed level; the answer is the first sample at which the output's 1 ms
// RMS reaches half the input's.
std::size_t onset_arrival(int semitones, std::size_t onset, bool noise_burst) {
  korvex::DspParams params;
  params.beat_semitone_shift = semitones;
  params.beat_volume = 1.0f;
  korvex::StageContext ctx;  // no singer: no ducking, no pocket blend
  auto path = std::make_unique<korvex::BeatPath>();
  path->prepare_block(params, ctx);
  Noise noise;
  constexpr float kLevel = 0.003f;  // keeps the level stages neutral
  constexpr std::size_t kWindow = 48;
  std::vector<float> power(kWindow, 0.0f);
  double sum = 0.0;
  const double target = 0.25 * (noise_burst ? kLevel * kLevel / 3.0 : kLevel * kLevel / 2.0) * kWindow;
  for (std::size_t i = 0; i < onset + 9600; ++i) {
    float x = 0.0f;
    if (i >= onset) {
      x = noise_burst ? kLevel * noise.next()
                      : kLevel * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i - onset) / kRate));
    }
    const korvex::BeatSample s = path->process(params, x, x, ctx);
    const float p = 0.5f * (s.left * s.left + s.right * s.right);
    sum += p - power[i % kWindow];
    power[i % kWindow] = p;
    if (i >= onset && sum >= target) return i - onset;
  }
  return 9600;
}

struct Latency {
  double mean = 0.0;
  double max = 0.0;
};

// Shifted arrival minus unshifted arrival, over onsets spread across the
// shifters' crossfade cycle.
Latency shift_latency(int semitones, bool noise_burst) {
  Latency l;
  constexpr int kOnsets = 24;
  for (int k = 0; k < kOnsets; ++k) {
    const std::size_t onset = 9600 + static_cast<std::size_t>(k) * 61;
    const double d = static_cast<double>(onset_arrival(semitones, onset, noise_burst)) -
                     static_cast<double>(onset_arrival(0, onset, noise_burst));
    l.mean += d / kOnsets;
    l.max = std::max(l.max, d);
  }
  return l;
}

void BM_BeatPathShift2(benchmark::State& state) {
  run_beat_path(state, 2);
  const Latency tone = shift_latency(2, false);
  const Latency burst = shift_latency(2, true);
  state.counters["latency_tone_mean"] = tone.mean;
  state.counters["latency_tone_max"] = tone.max;
  state.counters["latency_noise_mean"] = burst.mean;
  state.counters["latency_noise_max"] = burst.max;
}
BENCHMARK(BM_BeatPathShift2);

void BM_BeatPathNoShift(benchmark::State& state) { run_beat_path(state, 0); }
BENCHMARK(BM_BeatPathNoShift);

}  // namespace
