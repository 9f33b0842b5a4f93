// Quality and cost of the beat's key shift: the live granular shift (the
// beat path's band split and three shifters), the studio phase vocoder and
// SoundTouch as it comes, on steady tones (220 Hz, an A major triad, a
// 110 Hz bass with harmonics) at -12..+12 semitones. Reported: the share of
// the energy within ±15 cents of the expected partials, the strongest
// component elsewhere (dB against the strongest partial), and the cost per
// stereo frame as CPU time and wall time. Then the whole beat path with
// each shift (the studio shifter's own CPU counted in, as its worker would
// spend it), and the beat path's loudness change against no shift.
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beatbus/beat_path.hpp"
#include "core/phase_vocoder.hpp"
#include "core/test_onsets.hpp"
#include "decoder/beat_decoder.hpp"
#include "params/dsp_params.hpp"
#include "primitives/biquad.hpp"
#include "primitives/stage_context.hpp"
#include "voice/granular_pitch_shifter.hpp"

extern "C" {
#include <libavutil/tx.h>
}

namespace {

using korvex::BeatView;

// Sample rate that every generator, filter design and Hz-to-bin conversion here assumes;
// sound_touch passes 48000 to SoundTouch on its own, so changing this value means changing that
// call too.
constexpr double kRate = 48000.0;
// 1312 × 256 = 335872 samples, about 6.997 s. Being a multiple of kBlock lets vocoder, sound_touch
// and beat_path step in whole blocks of p..p+kBlock without reading past the end.
constexpr std::size_t kLength = 1312 * 256;  // about 7 s, whole blocks
constexpr std::size_t kBlock = 256;
// 2^18 points (0.18 Hz apart) resolve ±15 cents even an octave below 110 Hz.
constexpr int kFft = 1 << 18;
// One second; it is where the FFT window starts and where every RMS in this file begins, so
// shifter start-up output is never measured.
constexpr std::size_t kFrom = 48000;  // past every shifter's start

// partials and amplitudes are parallel: make reads amplitudes[k] for each partial index k, so
// amplitudes must be at least as long as partials.
struct Signal {
  const char* name;
  std::vector<double> partials;
  std::vector<double> amplitudes;
};

struct Stereo {
  std::vector<float> left, right;
};

// Each partial k starts at phase 0.7·k radians. The right channel is the left scaled by 0.9, so
// both channels hold the same pitches at different levels.
Stereo make(const Signal& s) {
  Stereo x{std::vector<float>(kLength), std::vector<float>(kLength)};
  for (std::size_t i = 0; i < kLength; ++i) {
    double v = 0.0;
    for (std::size_t k = 0; k < s.partials.size(); ++k) {
      v += s.amplitudes[k] * std::sin(2.0 * M_PI * s.partials[k] * static_cast<double>(i) / kRate + 0.7 * k);
    }
    x.left[i] = static_cast<float>(v);
    x.right[i] = static_cast<float>(0.9 * v);
  }
  return x;
}

// share is the in-band fraction of total spectral power, from 0 to 1. spurious_db is the strongest
// out-of-band bin against the strongest in-band bin; it is negative while the spur is weaker.
struct Quality {
  double share = 0.0;
  double spurious_db = 0.0;
};

// Applies a Hann window to kFft samples of y from kFrom, takes a real FFT and sorts each bin by
// whether it lies within ±15 cents of any expected partial. For example, 220 Hz shifted +2 gives
// 246.94 Hz; ±15 cents there is about ±2.15 Hz, or about ±11.7 bins of 0.183 Hz, all counted as
// near.
Quality measure(const std::vector<float>& y, const std::vector<double>& partials) {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float one = 1.0f;
  // The scale is 1.0 and AV_TX_UNALIGNED is set because the buffers come from std::vector with no
  // alignment guarantee. The stride, sizeof(float), is given at the call on the next use.
  av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, kFft, &one, AV_TX_UNALIGNED);
  std::vector<float> in(kFft + 2, 0.0f);
  std::vector<std::complex<float>> bins(kFft / 2 + 1);
  // If y ends before the window does, the loop stops and the remaining input stays zero.
  for (int i = 0; i < kFft && kFrom + i < y.size(); ++i) {
    in[i] = y[kFrom + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFft));
  }
  fn(ctx, bins.data(), in.data(), sizeof(float));
  av_tx_uninit(&ctx);
  double total = 0.0, near = 0.0, top = 0.0, spur = 0.0;
  // Starts at bin 1, so DC is in neither sum. std::norm gives power, not magnitude.
  for (int b = 1; b <= kFft / 2; ++b) {
    const double p = std::norm(bins[b]);
    const double hz = b * kRate / kFft;
    total += p;
    bool in_band = false;
    // Cents distance from the nearest expected partial. A bin is in band if it is close enough to
    // any partial, so bins that lie between two close partials are counted only once.
    for (double q : partials) in_band = in_band || std::fabs(1200.0 * std::log2(hz / q)) <= 15.0;
    if (in_band) {
      near += p;
      top = std::max(top, p);
    } else {
      spur = std::max(spur, p);
    }
  }
  // The 1e-30 floors keep log10 finite when no bin falls outside the bands or none falls inside
  // them.
  return {near / total, 10.0 * std::log10(std::max(spur, 1e-30) / std::max(top, 1e-30))};
}

// Both fields are nanoseconds per stereo frame, as timed returns them.
struct Cost {
  double cpu_ns = 0.0;
  double wall_ns = 0.0;
};

// CLOCK_PROCESS_CPUTIME_ID counts CPU time across every thread of the process, so work a shifter
// does on threads of its own is also included.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Divides both totals by frames and scales to ns. Wall time comes from steady_clock and also
// includes time spent waiting on other load.
Cost timed(std::size_t frames, const std::function<void()>& run) {
  const double c0 = cpu_now();
  const auto w0 = std::chrono::steady_clock::now();
  run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return {(cpu_now() - c0) / static_cast<double>(frames) * 1e9, wall / static_cast<double>(frames) * 1e9};
}

// The live path's shift on its own: one mono shifter under 85 Hz, a pair
// above, as the beat path runs them.
Stereo granular(const Stereo& x, float ratio, Cost& cost) {
  // Splits the signal as the beat path does: the mid sum lowpassed at 85 Hz goes to one mono
  // shifter, and each channel highpassed at 85 Hz goes to the stereo pair. The shifted bass is
  // then added to both outputs.
  const std::size_t n = x.left.size();
  Stereo y{std::vector<float>(n), std::vector<float>(n)};
  auto bass = korvex::Biquad::lowpass(85.0f, 0.707f);
  auto hl = korvex::Biquad::highpass(85.0f, 0.707f);
  auto hr = korvex::Biquad::highpass(85.0f, 0.707f);
  korvex::GranularPitchShifter low(2048), left(1536), right(1536);
  // The timing covers the filters as well as the shifters, since both run inside the same loop.
  cost = timed(n, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      const float l = x.left[i], r = x.right[i];
      const float s = low.process_pitch_sync(bass.process(0.5f * (l + r)), ratio, 0.0f);
      float sl, sr;
      // The pair is processed in one call that writes both sl and sr, so left and right are
      // shifted together rather than by two independent calls.
      korvex::GranularPitchShifter::process_pitch_sync_pair(left, right, hl.process(l), hr.process(r), ratio,
                                                            0.0f, sl, sr);
      y.left[i] = s + sl;
      y.right[i] = s + sr;
    }
  });
  return y;
}

Stereo vocoder(const Stereo& x, float ratio, Cost& cost) {
  // n must be a multiple of kBlock, because render writes kBlock samples at each p up to n.
  const std::size_t n = x.left.size();  // whole blocks
  Stereo y{std::vector<float>(n), std::vector<float>(n)};
  auto pv = std::make_unique<korvex::PhaseVocoderShifter>();
  const BeatView view{x.left.data(), x.right.data(), n};
  // start runs inside timed, so the shifter's setup is counted in the per-frame cost along with
  // the rendering.
  cost = timed(n, [&] {
    pv->start(ratio, 0);
    for (std::size_t p = 0; p < n; p += kBlock) pv->render(view, &y.left[p], &y.right[p], kBlock);
  });
  return y;
}

// SoundTouch with its defaults; its output is late by its own latency, which
// the steady-tone measures do not mind.
Stereo sound_touch(const Stereo& x, float semitones, Cost& cost) {
  // The output starts zeroed. Frames SoundTouch has not yet released when the input ends are never
  // flushed, so the last stretch of y stays silent, and written caps output at n.
  const std::size_t n = x.left.size();  // whole blocks
  Stereo y{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  soundtouch::SoundTouch st;
  st.setSampleRate(48000);
  st.setChannels(2);
  // SoundTouch takes the shift in semitones, while the other two shifters take the ratio
  // 2^(st/12).
  st.setPitchSemiTones(static_cast<double>(semitones));
  std::vector<float> in(2 * kBlock), out(2 * 8192);
  std::size_t written = 0;
  // putSamples receives interleaved frames, kBlock at a time. The inner loop drains every
  // available frame, up to 8192 per call, matching out's 2 × 8192 floats.
  cost = timed(n, [&] {
    for (std::size_t p = 0; p < n; p += kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        in[2 * i] = x.left[p + i];
        in[2 * i + 1] = x.right[p + i];
      }
      st.putSamples(in.data(), kBlock);
      unsigned got;
      while ((got = st.receiveSamples(out.data(), 8192)) > 0) {
        for (unsigned i = 0; i < got && written < n; ++i, ++written) {
          y.left[written] = out[2 * i];
          y.right[written] = out[2 * i + 1];
        }
      }
    }
  });
  return y;
}

// A beat-like signal: kick, bass line, chord and hats.
Stereo beat_like() {
  // Uses the same recipe and seed as BeatSignal in beat_path_bench.cpp. The 55 Hz kick restarts
  // every 0.5 s and decays by e^-18 per second (about 0.165 of its peak after 0.1 s). Noisy hats
  // restart every 0.125 s.
  Stereo x{std::vector<float>(kLength), std::vector<float>(kLength)};
  std::uint32_t state = 2024u;
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    // A linear congruential step. The top 24 bits divided by 2^23, minus 1, give a value in [-1,
    // 1).
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  for (std::size_t i = 0; i < kLength; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double b = std::fmod(t, 0.5);
    const double kick = std::exp(-b * 18.0) * std::sin(2.0 * M_PI * 55.0 * b);
    const double bass = 0.25 * std::sin(2.0 * M_PI * 82.4 * t);
    const double chord = 0.08 * (std::sin(2.0 * M_PI * 329.6 * t) + std::sin(2.0 * M_PI * 415.3 * t) +
                                 std::sin(2.0 * M_PI * 493.9 * t));
    const float hat = static_cast<float>(std::exp(-std::fmod(t, 0.125) * 60.0) * 0.1);
    const auto common = static_cast<float>(0.5 * kick + bass + chord);
    x.left[i] = common + hat * noise();
    x.right[i] = 0.9f * common + hat * noise();
  }
  return x;
}

// rms is the program output level past kFrom; cost is per frame over all kLength frames.
struct PathRun {
  double rms = 0.0;
  Cost cost;
};

// The whole beat path over x (already shifted when `preshifted`), with the
// record's shift; RMS of the program after the first second.
PathRun beat_path(const Stereo& x, int semitones, bool preshifted) {
  // Mode 2 and the shift are set once and kept for the whole run. With preshifted set, the input
  // is treated as already shifted (studio), and the path is not asked to shift it again.
  korvex::DspParams p;
  p.audio_chain_mode = 2;
  p.beat_semitone_shift = semitones;
  korvex::StageContext ctx;
  ctx.detector_ref = 1.0f;
  ctx.gate_threshold = 0.003f;
  auto path = std::make_unique<korvex::BeatPath>();
  path->input_shifted = preshifted;
  double sum = 0.0;
  std::size_t n = 0;
  PathRun r;
  r.cost = timed(kLength, [&] {
    for (std::size_t b = 0; b < kLength; b += kBlock) {
      // prepare_block runs once before each block's samples, as a host would call it. This is also
      // why kLength must be a whole number of blocks.
      path->prepare_block(p, ctx);
      for (std::size_t i = b; i < b + kBlock; ++i) {
        const korvex::BeatSample s = path->process(p, x.left[i], x.right[i], ctx);
        if (i >= kFrom) {
          // Only the program outputs are measured, and only from kFrom, so n ends as kLength −
          // kFrom.
          sum += 0.5 * (s.program_left * s.program_left + s.program_right * s.program_right);
          ++n;
        }
      }
    }
  });
  r.rms = std::sqrt(sum / static_cast<double>(n));
  return r;
}

// noinline keeps studio_path and live_path as separate functions, so a profile can tell them
// apart.
[[gnu::noinline]] PathRun studio_path(const Stereo& beat, int semitones) {
  Cost shift_cost;
  const Stereo shifted = vocoder(beat, std::exp2(static_cast<float>(semitones) / 12.0f), shift_cost);
  PathRun r = beat_path(shifted, semitones, true);
  // Both costs are ns per frame over the same kLength frames, so adding them gives the combined
  // per-frame cost.
  r.cost.cpu_ns += shift_cost.cpu_ns;
  r.cost.wall_ns += shift_cost.wall_ns;
  return r;
}

[[gnu::noinline]] PathRun live_path(const Stereo& beat, int semitones) { return beat_path(beat, semitones, false); }

// Assumes x holds kLength frames and skips the first second, like beat_path's RMS.
double rms(const Stereo& x) {
  double sum = 0.0;
  for (std::size_t i = kFrom; i < kLength; ++i) sum += 0.5 * (x.left[i] * x.left[i] + x.right[i] * x.right[i]);
  return std::sqrt(sum / static_cast<double>(kLength - kFrom));
}

// A click every 250 ms, a short decaying 1 kHz burst (the core's tests use
// the same track).
Stereo click_track() {
  // One click every 12000 samples (250 ms). Each lasts 400 samples, about 8.3 ms, with a decay
  // constant of 60 samples (1.25 ms). The right channel is 0.8 of the left.
  Stereo x{std::vector<float>(kLength), std::vector<float>(kLength)};
  for (std::size_t i = 0; i < kLength; ++i) {
    const std::size_t k = i % 12000;
    const float v = k >= 400 ? 0.0f
                             : 0.6f * std::exp(-static_cast<float>(k) / 60.0f) *
                                   static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / kRate));
    x.left[i] = v;
    x.right[i] = 0.8f * v;
  }
  return x;
}

// Onsets of the studio shift against the track position: the lag of the
// onset envelopes over all clicks, and the worst over single clicks (ms,
// positive late).
void onset_table() {
  const Stereo x = click_track();
  std::printf("Studio shift of a click track: onset lag against the track position, ms\n"
              "(all clicks / worst single click)\n");
  for (int st = -12; st <= 12; ++st) {
    if (st == 0) continue;
    Cost unused;
    const Stereo y = vocoder(x, std::exp2(static_cast<float>(st) / 12.0f), unused);
    // One lag over the span from kFrom to 600 samples before the end. Dividing by 48 below
    // converts samples to ms at 48 kHz.
    const long all = korvex::testing::onset_lag(x.left, y.left, kFrom, kLength - 600, 960);
    long worst = 0;
    // Clicks start at multiples of 12000, beginning at kFrom = 48000 and ending at 312000, which
    // gives 23 windows, each running from 2000 samples before a click to 4000 after. worst keeps
    // the sign of the lag with the largest magnitude.
    for (std::size_t c = kFrom; c + 12000 <= kLength; c += 12000) {
      const long one = korvex::testing::onset_lag(x.left, y.left, c - 2000, c + 4000, 960);
      if (std::labs(one) > std::labs(worst)) worst = one;
    }
    std::printf("%+4d  %+6.2f  %+6.2f\n", st, all / 48.0, worst / 48.0);
  }
}

// Real music. Chroma of a whole excerpt: magnitudes of 16384-point frames
// between 100 Hz and 4 kHz gathered by pitch class.
std::vector<double> chroma(const std::vector<float>& x, std::size_t from, std::size_t to) {
  // Bins are 2.93 Hz apart and frames overlap by half (hop 8192). Frames that would run past `to`
  // are dropped, so a span shorter than 16384 samples returns all zeros.
  constexpr int n = 16384;
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float one = 1.0f;
  av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, n, &one, AV_TX_UNALIGNED);
  std::vector<float> in(n + 2);
  std::vector<std::complex<float>> bins(n / 2 + 1);
  std::vector<int> pc(n / 2 + 1, -1);
  for (int b = 1; b <= n / 2; ++b) {
    const double hz = b * kRate / n;
    // Rounds to the nearest semitone from 440 Hz, with A as class 0. The double modulo folds
    // negative values: 261.6 Hz gives −9, which becomes class 3.
    if (hz >= 100.0 && hz <= 4000.0) pc[b] = ((static_cast<int>(std::lround(12.0 * std::log2(hz / 440.0))) % 12) + 12) % 12;
  }
  std::vector<double> c(12, 0.0);
  for (std::size_t f = from; f + n <= to; f += n / 2) {
    for (int i = 0; i < n; ++i) in[i] = x[f + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    fn(ctx, bins.data(), in.data(), sizeof(float));
    for (int b = 1; b <= n / 2; ++b) {
      // Adds up magnitudes rather than power, so loud partials weigh less heavily than they would
      // under std::norm.
      if (pc[b] >= 0) c[pc[b]] += std::abs(bins[b]);
    }
  }
  av_tx_uninit(&ctx);
  return c;
}

// Cosine similarity of a shifted excerpt's chroma and the original's turned
// by the shift.
double chroma_match(const std::vector<double>& shifted, const std::vector<double>& original, int semitones) {
  double dot = 0.0, a = 0.0, b = 0.0;
  for (int k = 0; k < 12; ++k) {
    // Shifted class k is compared with original class k − semitones. At +2, shifted class 2 meets
    // original class 0. With 0 the original is left unturned, giving the bracketed figure.
    const double o = original[((k - semitones) % 12 + 12) % 12];
    dot += shifted[k] * o;
    a += shifted[k] * shifted[k];
    b += o * o;
  }
  return dot / std::sqrt(a * b);
}

// Roughness a shifter adds (grains, frame rates, warble): in octave bands at
// 250 Hz..4 kHz, the power envelope (smoothed under 400 Hz, at 2 kHz) in
// one-second Hann segments; the energy of its 20..200 Hz modulation against
// its squared mean, averaged over the segments and weighted by band power.
double modulation(const std::vector<float>& x, std::size_t from, std::size_t to) {
  // Decimating by 24 gives an envelope rate of 2000 Hz. kSeg is one second at that rate, with a
  // hop of half a segment, and each segment is zero-padded to 2048 points.
  constexpr int kDecim = 24, kSeg = 2000, kFftMod = 2048;
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float one = 1.0f;
  av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, kFftMod, &one, AV_TX_UNALIGNED);
  std::vector<float> in(kFftMod + 2);
  std::vector<std::complex<float>> bins(kFftMod / 2 + 1);
  double weighted = 0.0, weights = 0.0;
  for (float centre : {250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f}) {
    // The filters are rebuilt for each band, so no filter state carries over from the previous
    // band.
    auto band = korvex::Biquad::bandpass(centre, 1.41f);
    auto s1 = korvex::Biquad::lowpass(400.0f, 0.707f);
    auto s2 = korvex::Biquad::lowpass(400.0f, 0.707f);
    std::vector<float> env;
    double power = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      const float y = band.process(x[i]);
      power += static_cast<double>(y) * y;
      const float e = s2.process(s1.process(y * y));
      // Band power is squared, smoothed by two cascaded 400 Hz lowpasses, and then every 24th
      // value is kept.
      if ((i - from) % kDecim == 0) env.push_back(e);
    }
    double m = 0.0;
    int segs = 0;
    for (std::size_t f = 0; f + kSeg <= env.size(); f += kSeg / 2) {
      double mean = 0.0;
      for (int i = 0; i < kSeg; ++i) mean += env[f + i];
      mean /= kSeg;
      // Silent segments are skipped, since dividing by their mean would blow up.
      if (mean <= 0.0) continue;
      std::fill(in.begin(), in.end(), 0.0f);
      for (int i = 0; i < kSeg; ++i) {
        // Deviation from the segment mean, divided by the mean, makes the measure independent of
        // the band's level.
        in[i] = static_cast<float>((env[f + i] - mean) / mean * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSeg)));
      }
      fn(ctx, bins.data(), in.data(), sizeof(float));
      // Bins are about 0.977 Hz apart, so 20..200 Hz covers bins 21 through 204.
      const double hz_per_bin = kRate / kDecim / kFftMod;
      double e = 0.0;
      for (int b = 1; b <= kFftMod / 2; ++b) {
        const double hz = b * hz_per_bin;
        if (hz >= 20.0 && hz <= 200.0) e += std::norm(bins[b]);
      }
      m += e;
      ++segs;
    }
    if (segs > 0) {
      // The band's mean over its segments, weighted by the band's total power. Bands with no
      // usable segment add nothing, and if no band has one the function returns 0.
      weighted += power * m / segs;
      weights += power;
    }
  }
  av_tx_uninit(&ctx);
  return weights > 0.0 ? weighted / weights : 0.0;
}

// Pieces of real music at ±2 and ±5: pitch correctness and added roughness,
// the studio shift beside SoundTouch and the live shift in one run.
void music_table(const std::vector<std::string>& files) {
  // 20 × 48000 / 256 × 256 = 960000 samples, which is already a whole number of blocks, as vocoder
  // and sound_touch need.
  constexpr std::size_t kExcerpt = 20 * 48000 / 256 * 256;
  const int shifts[] = {-5, -2, 2, 5};
  std::printf("Real music, 20 s excerpts: chroma of the shifted excerpt against the original's\n"
              "turned by the shift (cosine, 1 = same; unturned in brackets), and modulation\n"
              "energy at 20..200 Hz of band envelopes against the original's (dB, 0 = none added),\n"
              "then the level against the original's (dB).\n\n");
  std::printf("%-44s %5s | %-26s | %-26s | %-26s\n", "piece", "shift", "studio: chroma, mod, level", "SoundTouch",
              "live");
  // Index 0 is the studio shift, 1 is SoundTouch and 2 is the live shift, matching the order of
  // outs. Worst chroma starts at 1, the highest cosine possible for nonnegative vectors, and worst
  // modulation starts at −99 dB.
  double sum_chroma[3] = {}, sum_mod[3] = {}, sum_abs_mod[3] = {}, worst_chroma[3] = {1.0, 1.0, 1.0}, worst_mod[3] = {-99.0, -99.0, -99.0};
  int count = 0;
  for (const std::string& path : files) {
    const korvex::DecodeOutcome d = korvex::decode_beat_file(path);
    if (!d.track) {
      std::printf("%s: %s\n", path.c_str(), d.error.c_str());
      continue;
    }
    const std::size_t len = d.track->left.size();
    // Files that decode but are shorter than 20 s are skipped silently. Failed decodes print their
    // error above.
    if (len < kExcerpt) continue;
    // The excerpt starts at 30 s, or earlier for files under 50 s so that it ends exactly at the
    // file's end.
    const std::size_t start = std::min<std::size_t>(30 * 48000, len - kExcerpt);
    Stereo x{std::vector<float>(d.track->left.begin() + start, d.track->left.begin() + start + kExcerpt),
             std::vector<float>(d.track->right.begin() + start, d.track->right.begin() + start + kExcerpt)};
    auto mono = [](const Stereo& s) {
      std::vector<float> m(s.left.size());
      for (std::size_t i = 0; i < m.size(); ++i) m[i] = 0.5f * (s.left[i] + s.right[i]);
      return m;
    };
    // Chroma, modulation and level all skip the excerpt's first and last second, covering
    // 48000..912000.
    const std::size_t from = 48000, to = kExcerpt - 48000;
    const std::vector<float> xm = mono(x);
    const std::vector<double> c0 = chroma(xm, from, to);
    const double m0 = modulation(xm, from, to);
    // If the path has no '/', find_last_of returns npos and npos + 1 wraps to 0, so the whole path
    // is used as the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 44) name = name.substr(0, 44);
    for (int st : shifts) {
      const float ratio = std::exp2(static_cast<float>(st) / 12.0f);
      Cost unused;
      const Stereo outs[3] = {vocoder(x, ratio, unused), sound_touch(x, static_cast<float>(st), unused),
                              granular(x, ratio, unused)};
      std::string cells[3];
      for (int k = 0; k < 3; ++k) {
        const std::vector<float> ym = mono(outs[k]);
        const std::vector<double> c = chroma(ym, from, to);
        const double match = chroma_match(c, c0, st), flat = chroma_match(c, c0, 0);
        // Compared with the unshifted excerpt's own modulation, so 0 dB means the shifter added
        // none.
        const double mod_db = 10.0 * std::log10(modulation(ym, from, to) / m0);
        sum_chroma[k] += match;
        sum_mod[k] += mod_db;
        sum_abs_mod[k] += std::fabs(mod_db);
        worst_chroma[k] = std::min(worst_chroma[k], match);
        worst_mod[k] = std::max(worst_mod[k], mod_db);
        char buf[64];
        auto power = [&](const std::vector<float>& v) {
          double e = 0.0;
          for (std::size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
          return e;
        };
        std::snprintf(buf, sizeof buf, "%.3f (%.3f) %+5.1f %+5.1f", match, flat, mod_db,
                      10.0 * std::log10(power(ym) / power(xm)));
        cells[k] = buf;
      }
      // count counts rows (piece × shift), so the means below are averages over rows, not over
      // pieces.
      ++count;
      std::printf("%-44s %+5d | %-26s | %-26s | %-26s\n", name.c_str(), st, cells[0].c_str(), cells[1].c_str(),
                  cells[2].c_str());
    }
  }
  // If no file produced a row, nothing is printed beyond the headers.
  if (count == 0) return;
  std::printf("\n%-50s | %-30s | %-30s | %-30s\n", "mean (worst): chroma, modulation, |modulation|", "studio",
              "SoundTouch", "live");
  std::string cells[3];
  for (int k = 0; k < 3; ++k) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3f (%.3f) %+.1f (%+.1f) dB, %.1f dB", sum_chroma[k] / count, worst_chroma[k],
                  sum_mod[k] / count, worst_mod[k], sum_abs_mod[k] / count);
    cells[k] = buf;
  }
  std::printf("%-50s | %-30s | %-30s | %-30s\n", "", cells[0].c_str(), cells[1].c_str(), cells[2].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // `--profile S`: only the vocoder, then the live shift, at S semitones on
  // the beat-like signal, for an instruction count under callgrind (the
  // machine's load leaves counts alone where it skews times).
  if (argc == 3 && std::string(argv[1]) == "--profile") {
    // For example, +2 gives a ratio of 2^(2/12) ≈ 1.1225.
    const float ratio = std::exp2(std::stof(argv[2]) / 12.0f);
    const Stereo beat = beat_like();
    Cost vc, gc;
    const Stereo v = vocoder(beat, ratio, vc);
    const Stereo g = granular(beat, ratio, gc);
    std::printf("vocoder %.0f / %.0f ns, live shift %.0f / %.0f ns (CPU / wall per frame), rms %.4f %.4f of %.4f\n",
                vc.cpu_ns, vc.wall_ns, gc.cpu_ns, gc.wall_ns, rms(v), rms(g), rms(beat));
    // Then the whole beat path, studio (the vocoder's CPU added) and live, by
    // name apart for callgrind.
    const int st = std::stoi(argv[2]);
    // st comes from stoi, which keeps only the leading integer. An argument such as 2.5 therefore
    // drives the vocoder line above at 2.5 semitones but the whole-path runs at 2.
    const PathRun studio = studio_path(beat, st);
    const PathRun live = live_path(beat, st);
    std::printf("whole path: studio %.0f / %.0f ns, live %.0f / %.0f ns, studio / live %.2f (CPU) %.2f (wall)\n",
                studio.cost.cpu_ns, studio.cost.wall_ns, live.cost.cpu_ns, live.cost.wall_ns,
                studio.cost.cpu_ns / live.cost.cpu_ns, studio.cost.wall_ns / live.cost.wall_ns);
    return 0;
  }
  // `--music FILE...`: the real-music measures on those files.
  if (argc >= 3 && std::string(argv[1]) == "--music") {
    // Every argument after --music is taken as a file path.
    music_table(std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--onsets") {
    onset_table();
    return 0;
  }
  // The triad uses equal-tempered A, C♯ and E. The bass has partials at multiples of 110 Hz with
  // falling amplitudes.
  const Signal signals[] = {
      {"tone 220 Hz", {220.0}, {0.3}},
      {"A major triad", {440.0, 554.365, 659.255}, {0.2, 0.2, 0.2}},
      {"bass 110 Hz + 5 harmonics", {110.0, 220.0, 330.0, 440.0, 550.0, 660.0}, {0.3, 0.15, 0.1, 0.075, 0.06, 0.05}},
  };
  const int shifts[] = {-12, -5, -2, 2, 5, 12};

  std::printf("Key shift of the beat: share of energy within ±15 cents of the expected partials,\n"
              "strongest component elsewhere (dB re the strongest partial), cost per stereo frame\n"
              "(CPU ns / wall ns). Wall includes waiting on a shared machine.\n\n");
  std::printf("%-26s %5s | %-26s | %-26s | %-26s\n", "signal", "shift", "live (granular)", "studio (phase vocoder)",
              "SoundTouch 2.3 defaults");
  for (const Signal& s : signals) {
    const Stereo x = make(s);
    for (int st : shifts) {
      // The expected partials are the source partials times the ratio. For example, 110 Hz at −12
      // semitones is expected at 55 Hz.
      const float ratio = std::exp2(static_cast<float>(st) / 12.0f);
      std::vector<double> expected;
      for (double f : s.partials) expected.push_back(f * ratio);
      Cost cg, cv, cs;
      // Only the left channel is measured, but producing both channels is still included in each
      // cost.
      const Quality g = measure(granular(x, ratio, cg).left, expected);
      const Quality v = measure(vocoder(x, ratio, cv).left, expected);
      const Quality t = measure(sound_touch(x, static_cast<float>(st), cs).left, expected);
      auto cell = [](const Quality& q, const Cost& c) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%6.2f%% %6.1fdB %4.0f/%4.0f", 100.0 * q.share, q.spurious_db, c.cpu_ns,
                      c.wall_ns);
        return std::string(buf);
      };
      std::printf("%-26s %+5d | %s | %s | %s\n", s.name, st, cell(g, cg).c_str(), cell(v, cv).c_str(),
                  cell(t, cs).c_str());
    }
  }

  std::printf("\nWhole beat path (mode 2) on a beat-like signal: cost per stereo frame with the\n"
              "studio shifter's CPU added, and the program's loudness change against no shift\n"
              "with the beat path's compensation in place.\n\n");
  std::printf("%5s | %-30s | %-30s | %s\n", "shift", "live: CPU/wall ns, dB", "studio: CPU/wall ns, dB",
              "shifter alone: live dB, studio dB");
  const Stereo beat = beat_like();
  // This unshifted run is the 0 dB reference for both the live and studio loudness columns, and
  // its cost is printed last.
  const PathRun plain = beat_path(beat, 0, false);
  for (int st : {-12, -5, -2, 2, 5, 12}) {
    const PathRun live = beat_path(beat, st, false);
    Cost shift_cost;
    const Stereo shifted = vocoder(beat, std::exp2(static_cast<float>(st) / 12.0f), shift_cost);
    // Here the vocoder's cost is added at print time, as studio_path does internally.
    const PathRun studio = beat_path(shifted, st, true);
    Cost unused;
    const Stereo gran = granular(beat, std::exp2(static_cast<float>(st) / 12.0f), unused);
    // The last two columns compare each shifter's output with the unshifted input over
    // kFrom..kLength, with the rest of the beat path left out.
    std::printf("%+5d | %6.0f / %6.0f ns  %+6.2f dB | %6.0f / %6.0f ns  %+6.2f dB | %+6.2f %+6.2f\n", st,
                live.cost.cpu_ns, live.cost.wall_ns, 20.0 * std::log10(live.rms / plain.rms),
                studio.cost.cpu_ns + shift_cost.cpu_ns, studio.cost.wall_ns + shift_cost.wall_ns,
                20.0 * std::log10(studio.rms / plain.rms), 20.0 * std::log10(rms(gran) / rms(beat)),
                20.0 * std::log10(rms(shifted) / rms(beat)));
  }
  std::printf("%5s | %6.0f / %6.0f ns (no shift)\n", "0", plain.cost.cpu_ns, plain.cost.wall_ns);
  return 0;
}
