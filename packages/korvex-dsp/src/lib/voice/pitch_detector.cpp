#include "voice/pitch_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "primitives/dsp_math.hpp"
#include "primitives/lanes.hpp"

namespace korvex {
namespace {

constexpr std::size_t kWindow = 512;
constexpr std::size_t kMinLag = 60;
constexpr std::size_t kLagLimit = 640;
constexpr std::size_t kScratch = kWindow + kLagLimit;
constexpr float kVoicedHz = 65.0f;

// The eight-lane values in this file never cross a call boundary (see
// lanes.hpp); GCC's note on their by-value ABI comes at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

// Sum over one block of 32 window samples of (w[j] − w[j + τ])², for τ in
// [lo, hi], added to out[τ] or stored there; w points at the block's first
// sample in the linear copy of the ring. Lags go in tiles of 32 whose sums
// stay in registers while the block is walked, so each pair costs one
// subtract, one multiply and one add. Out of line on every processor, as the
// x86-64 clones are: one entry per kernel, whose instructions the build
// checks (dsp_pitch_kernels_vector_code).
KORVEX_WIDE_CLONES [[gnu::noinline]]
void block_differences(const float* w, std::size_t lo, std::size_t hi, float* __restrict out,
                       bool accumulate) {
  std::size_t tau = lo;
#if defined(KORVEX_HAVE_LANES)
  // Named accumulators: an array would live in memory at -O2.
  constexpr std::size_t kTile = 32;
  for (; tau + kTile - 1 <= hi; tau += kTile) {
    Lanes8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t j = 0; j < 32; ++j) {
      const Lanes8 wj = splat8(w[j]);
      const float* r = w + j + tau;
      // (r − w)² is bit for bit (w − r)².
      const Lanes8 d0 = load_lanes8(r) - wj, d1 = load_lanes8(r + 8) - wj,
                   d2 = load_lanes8(r + 16) - wj, d3 = load_lanes8(r + 24) - wj;
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    const Lanes8 sums[4] = {a0, a1, a2, a3};
    float* o = out + tau;
    for (std::size_t v = 0; v < 4; ++v) {
      Lanes8 x = sums[v];
      if (accumulate) x += load_lanes8(o + 8 * v);
      store_lanes8(o + 8 * v, x);
    }
  }
#endif
  for (; tau <= hi; ++tau) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < 32; ++j) {
      const float diff = w[j + tau] - w[j];
      acc += diff * diff;
    }
    out[tau] = accumulate ? out[tau] + acc : acc;
  }
}

// d[τ] for τ in [1, 640]: over the 16 blocks in order, the block's kept sum
// when τ is within its final lags, otherwise its sum computed afresh from
// the linear copy. Final lags are multiples of 16, so each run of 16 lags is
// wholly kept or wholly fresh for a block, and its total stays in registers
// across the blocks.
KORVEX_WIDE_CLONES [[gnu::noinline]]
void sum_blocks(const float* lin, const float* const* kept, const std::size_t* final_lags,
                float* d) {
  constexpr std::size_t kBlocksInWindow = kWindow / 32;
#if defined(KORVEX_HAVE_LANES)
  for (std::size_t tau = 1; tau <= kLagLimit; tau += 16) {
    Lanes8 a0 = {}, a1 = {};
    for (std::size_t b = 0; b < kBlocksInWindow; ++b) {
      if (tau + 15 <= final_lags[b]) {
        const float* k = kept[b] + tau;
        a0 += load_lanes8(k);
        a1 += load_lanes8(k + 8);
      } else {
        const float* w = lin + 32 * b;
        Lanes8 f0 = {}, f1 = {};
        for (std::size_t j = 0; j < 32; ++j) {
          const Lanes8 wj = splat8(w[j]);
          const float* r = w + j + tau;
          const Lanes8 e0 = load_lanes8(r) - wj, e1 = load_lanes8(r + 8) - wj;
          f0 += e0 * e0;
          f1 += e1 * e1;
        }
        a0 += f0;
        a1 += f1;
      }
    }
    store_lanes8(d + tau, a0);
    store_lanes8(d + tau + 8, a1);
  }
#else
  for (std::size_t b = 0; b < kBlocksInWindow; ++b) {
    for (std::size_t tau = 1; tau <= final_lags[b]; ++tau) d[tau] += kept[b][tau];
    if (final_lags[b] < kLagLimit) {
      block_differences(lin + 32 * b, final_lags[b] + 1, kLagLimit, d, true);
    }
  }
#endif
}

#if defined(KORVEX_HAVE_LANES)
// Σ w[j]² over the window in four lanes.
float window_energy(const float* w) {
  Lanes a0 = {}, a1 = {};
  for (std::size_t j = 0; j < kWindow; j += 8) {
    const Lanes x0 = load_lanes(w + j), x1 = load_lanes(w + j + 4);
    a0 += x0 * x0;
    a1 += x1 * x1;
  }
  const Lanes a = a0 + a1;
  return (a[0] + a[1]) + (a[2] + a[3]);
}
#else
float window_energy(const float* w) {
  float energy = 0.0f;
  for (std::size_t j = 0; j < kWindow; ++j) energy += w[j] * w[j];
  return energy;
}
#endif

}  // namespace

const char* PitchDetector::difference_kernel() {
#if !defined(KORVEX_HAVE_LANES)
  return "scalar";
#elif defined(__aarch64__) && defined(__ARM_NEON)
  return "neon";
#elif defined(__x86_64__) && defined(__AVX2__)
  return "avx2";
#elif defined(__x86_64__) && defined(KORVEX_HAVE_WIDE_CLONES)
  // The same test the clones' resolver makes.
  return __builtin_cpu_supports("avx2") ? "avx2" : "sse2";
#elif defined(__x86_64__)
  return "sse2";
#else
  return "generic";
#endif
}

PitchDetector::PitchDetector() {
  prepare();
  block_start_.fill(std::numeric_limits<std::int64_t>::min());
}

void PitchDetector::prepare(std::size_t /*max_frames*/) {
  if (ring_.size() != kRingLength) ring_.assign(kRingLength, 0.0f);
  if (scratch_.size() != kScratch) scratch_.assign(kScratch, 0.0f);
  if (block_sums_.size() != kBlocks * (kMaxLag + 1)) block_sums_.assign(kBlocks * (kMaxLag + 1), 0.0f);
}

void PitchDetector::reset() {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  std::fill(scratch_.begin(), scratch_.end(), 0.0f);
  std::fill(block_sums_.begin(), block_sums_.end(), 0.0f);
  pos_ = 0;
  written_ = 0;
  block_start_.fill(std::numeric_limits<std::int64_t>::min());
  block_done_.fill(0);
}

float PitchDetector::detect() {
  static_assert(kBlockSize * kBlocks == kWindow && kMaxLag == kLagLimit);
  float* lin = scratch_.data();
  // Oldest sample first; the last 128 entries repeat the oldest ones, as
  // lagged reads past the newest sample wrap around the ring.
  const float* ring = ring_.data();
  std::copy(ring + pos_, ring + kRingLength, lin);
  std::copy(ring, ring + pos_, lin + (kRingLength - pos_));
  std::copy(lin, lin + (kScratch - kRingLength), lin + kRingLength);

  const float energy = window_energy(lin);
  if (std::sqrt(energy / static_cast<float>(kWindow)) < 0.0018f) return 0.0f;

  // The ring holds stream samples window_start .. window_start + 1023, lin
  // in that order.
  const std::int64_t window_start = static_cast<std::int64_t>(written_) -
                                    static_cast<std::int64_t>(kRingLength);

  // d(τ) = Σ over the 16 blocks. A pair (j, j + τ) with j + τ ≤ 1023 reads
  // no wrapped sample, so it has the same value at every later analysis
  // while j stays in the window; block sums over such pairs are kept and
  // extended as the window moves (up to each block's final lags, beyond
  // which its pairs still wrap). Pairs that still wrap are summed afresh.
  std::array<const float*, kBlocks> kept;
  std::array<std::size_t, kBlocks> final_lags;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const std::size_t jb = b * kBlockSize;
    const std::int64_t start = window_start + static_cast<std::int64_t>(jb);
    const std::size_t slot = static_cast<std::size_t>(start >> 5) & (kBlocks - 1);
    float* sums = block_sums_.data() + slot * (kMaxLag + 1);
    if (block_start_[slot] != start) {
      block_start_[slot] = start;
      block_done_[slot] = 0;
    }
    final_lags[b] = std::min(kMaxLag, kRingLength - 1 - (jb + kBlockSize - 1));
    if (block_done_[slot] < final_lags[b]) {
      block_differences(lin + jb, block_done_[slot] + 1, final_lags[b], sums, false);
      block_done_[slot] = final_lags[b];
    }
    kept[b] = sums;
  }
  // d(τ) = the blocks' sums added in block order, kept ones where they reach,
  // fresh ones (the pairs that still wrap) beyond.
  std::array<float, kLagLimit + 1> d{};
  sum_blocks(lin, kept.data(), final_lags.data(), d.data());
  return pitch_from_differences(d.data());
}

namespace {

// The value at the vertex of the parabola through dn[τ − 1], dn[τ], dn[τ + 1]
// (the vertex kept within half a lag, as the period refinement does), or
// dn[τ] itself where τ is not a dip between two computed neighbours.
float refined_dip(const float* dn, std::size_t tau) {
  const float a = dn[tau - 1], b = dn[tau], c = dn[tau + 1];
  if (tau >= kLagLimit || !(a >= b && c >= b)) return b;
  const float den = a - 2.0f * b + c;
  if (!(den > 1e-6f)) return b;
  const float offset = clampf((a - c) * 0.5f / den, -0.5f, 0.5f);
  return std::max(b - 0.25f * (a - c) * offset, 0.0f);
}

}  // namespace

float PitchDetector::pitch_from_differences(const float* d) {
  // Running sums in order, then the normalisation four lags at a time.
  std::array<float, kLagLimit + 1> running;
  running[0] = 0.0f;
  for (std::size_t tau = 1; tau <= kMaxLag; ++tau) running[tau] = running[tau - 1] + d[tau];
  std::array<float, 648> dn;
  dn.fill(1.0f);
#if defined(KORVEX_HAVE_LANES)
  static_assert(kLagLimit % 4 == 0);
  const Lanes floor_v = splat(1e-9f), one = splat(1.0f), four = splat(4.0f);
  Lanes lags = {1.0f, 2.0f, 3.0f, 4.0f};
  for (std::size_t tau = 1; tau <= kLagLimit; tau += 4, lags += four) {
    const Lanes r = load_lanes(running.data() + tau);
    const Lanes ratio = load_lanes(d + tau) * lags / r;
    store_lanes(dn.data() + tau, select(r > floor_v, ratio, one));
  }
#else
  for (std::size_t tau = 1; tau <= kLagLimit; ++tau) {
    dn[tau] = running[tau] > 1e-9f ? d[tau] * static_cast<float>(tau) / running[tau] : 1.0f;
  }
#endif

  float best = 1.0f;
  std::size_t lag = 0;
  for (std::size_t tau = kMinLag; tau <= kMaxLag; ++tau) {
    if (dn[tau] < best) {
      best = dn[tau];
      lag = tau;
      if (tau < kMaxLag && dn[tau] < 0.1f && dn[tau + 1] > dn[tau]) break;
    }
  }
  if (lag == 0) return 0.0f;

  // An equally good dip one octave lower wins (the short lag was a harmonic).
  // Two guards keep a clean tone from being read an octave low:
  // - a dip no deeper than an exact period read half a sample off its true
  //   lag is a period, not a harmonic. That reading error is about
  //   0.25 · d(1) · τ / S(τ) (d(1) measures how fast the window moves);
  // - the dips are compared at their refined minima: read at whole lags, the
  //   two dips are off their true lags by unrelated fractions, which decides
  //   a 1.35× comparison of two small values by chance.
  if (lag <= 320 && best > 0.25f * d[1] * static_cast<float>(lag) / running[lag]) {
    std::size_t cand = 2 * lag;
    float cand_val = dn[cand];
    const std::size_t hi = std::min<std::size_t>(2 * lag, 637) + 3;
    for (std::size_t l = 2 * lag - 3; l <= hi; ++l) {
      if (dn[l] < cand_val) {
        cand_val = dn[l];
        cand = l;
      }
    }
    if (cand_val < 0.22f && refined_dip(dn.data(), cand) <= 1.35f * refined_dip(dn.data(), lag)) {
      lag = cand;
      best = cand_val;
    }
  }

  if (!(best < 0.22f)) return 0.0f;
  float period = static_cast<float>(lag);
  if (lag >= kMinLag + 1 && lag <= kMaxLag - 1) {
    const float a = dn[lag - 1], b = dn[lag], c = dn[lag + 1];
    const float den = a - 2.0f * b + c;
    const float offset = std::fabs(den) > 1e-6f ? (a - c) * 0.5f / den : 0.0f;
    period = std::fmax(period + clampf(offset, -0.5f, 0.5f), 1.0f);
  }
  const float f0 = kSampleRate / period;
  return f0 > kVoicedHz ? f0 : 0.0f;
}

}  // namespace korvex
