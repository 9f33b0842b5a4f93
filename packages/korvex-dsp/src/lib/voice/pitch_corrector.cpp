#include "voice/pitch_corrector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "primitives/dsp_math.hpp"
#include "primitives/lanes.hpp"

namespace korvex {
namespace {

constexpr std::size_t kRingMask = PitchCorrector::kRingLength - 1;
constexpr std::size_t kWindow = 512;
constexpr std::size_t kMinLag = 60;
constexpr std::size_t kLagLimit = 640;
constexpr std::size_t kScratch = kWindow + kLagLimit;
constexpr std::size_t kHop = 96;
constexpr float kVoicedHz = 65.0f;

float wrap01(float v) { return v - std::floor(v); }

bool contains(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

// Key pitch class: the low 32 bits of the root as a signed value plus the
// beat transposition, reduced into 0..11. Summed in 64 bits so no pair of
// inputs can overflow.
std::size_t key_pitch_class(const DspParams& p) {
  const auto root = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.root_key));
  std::int64_t k = (static_cast<std::int64_t>(root) + p.beat_semitone_shift) % 12;
  if (k < 0) k += 12;
  return static_cast<std::size_t>(k);
}

float note_of(float hz, float ref) { return 12.0f * std::log2(hz / ref) + 69.0f; }
float freq_of(float note, float ref) { return ref * std::exp2((note - 69.0f) / 12.0f); }

constexpr bool kMajor[12] = {true,  false, true,  false, true,  true,
                             false, true,  false, true,  false, true};
constexpr bool kMinor[12] = {true,  false, true, true,  false, true,
                             false, true,  true, false, true,  false};

int pitch_class(std::int64_t note, std::int32_t root) {
  std::int64_t pc = (note - root) % 12;
  if (pc < 0) pc += 12;
  return static_cast<int>(pc);
}

struct DjFlags {
  bool shimmer_or_chorus = false;
  bool melodic = false;
};

// fmax and fmin against a bound that is never NaN: a NaN x gives the bound,
// as the library functions do, without their call.
inline float max_bound(float x, float bound) { return x > bound ? x : bound; }
inline float min_bound(float x, float bound) { return x < bound ? x : bound; }

// Sum over one block of 32 window samples of (w[j] − w[j + τ])², for τ in
// [lo, hi]; w points at the block's first sample in the linear copy of the
// ring. Lags go in tiles of 32 whose sums stay in registers while the block
// is walked, so each pair costs one subtract, one multiply and one add.
template <bool kAccumulate>
void block_differences(const float* w, std::size_t lo, std::size_t hi, float* __restrict out) {
  std::size_t tau = lo;
#if defined(KORVEX_HAVE_LANES)
  // Eight named accumulators: an array would live in memory at -O2.
  constexpr std::size_t kTile = 32;
  for (; tau + kTile - 1 <= hi; tau += kTile) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    for (std::size_t j = 0; j < 32; ++j) {
      const Lanes wj = splat(w[j]);
      const float* r = w + j + tau;
      // (r − w)² is bit for bit (w − r)².
      const Lanes d0 = load_lanes(r) - wj, d1 = load_lanes(r + 4) - wj,
                  d2 = load_lanes(r + 8) - wj, d3 = load_lanes(r + 12) - wj,
                  d4 = load_lanes(r + 16) - wj, d5 = load_lanes(r + 20) - wj,
                  d6 = load_lanes(r + 24) - wj, d7 = load_lanes(r + 28) - wj;
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
      a4 += d4 * d4;
      a5 += d5 * d5;
      a6 += d6 * d6;
      a7 += d7 * d7;
    }
    const Lanes sums[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    float* o = out + tau;
    for (std::size_t v = 0; v < 8; ++v) {
      Lanes x = sums[v];
      if constexpr (kAccumulate) x += load_lanes(o + 4 * v);
      store_lanes(o + 4 * v, x);
    }
  }
#endif
  for (; tau <= hi; ++tau) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < 32; ++j) {
      const float diff = w[j + tau] - w[j];
      acc += diff * diff;
    }
    if constexpr (kAccumulate) {
      out[tau] += acc;
    } else {
      out[tau] = acc;
    }
  }
}

// d[τ] for τ in [1, 640]: over the 16 blocks in order, the block's kept sum
// when τ is within its final lags, otherwise its sum computed afresh from
// the linear copy. Final lags are multiples of 16, so each run of 16 lags is
// wholly kept or wholly fresh for a block, and its total stays in registers
// across the blocks.
void sum_blocks(const float* lin, const float* const* kept, const std::size_t* final_lags,
                float* d) {
  constexpr std::size_t kBlocksInWindow = kWindow / 32;
#if defined(KORVEX_HAVE_LANES)
  for (std::size_t tau = 1; tau <= kLagLimit; tau += 16) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t b = 0; b < kBlocksInWindow; ++b) {
      if (tau + 15 <= final_lags[b]) {
        const float* k = kept[b] + tau;
        a0 += load_lanes(k);
        a1 += load_lanes(k + 4);
        a2 += load_lanes(k + 8);
        a3 += load_lanes(k + 12);
      } else {
        const float* w = lin + 32 * b;
        Lanes f0 = {}, f1 = {}, f2 = {}, f3 = {};
        for (std::size_t j = 0; j < 32; ++j) {
          const Lanes wj = splat(w[j]);
          const float* r = w + j + tau;
          const Lanes e0 = load_lanes(r) - wj, e1 = load_lanes(r + 4) - wj,
                      e2 = load_lanes(r + 8) - wj, e3 = load_lanes(r + 12) - wj;
          f0 += e0 * e0;
          f1 += e1 * e1;
          f2 += e2 * e2;
          f3 += e3 * e3;
        }
        a0 += f0;
        a1 += f1;
        a2 += f2;
        a3 += f3;
      }
    }
    store_lanes(d + tau, a0);
    store_lanes(d + tau + 4, a1);
    store_lanes(d + tau + 8, a2);
    store_lanes(d + tau + 12, a3);
  }
#else
  for (std::size_t b = 0; b < kBlocksInWindow; ++b) {
    for (std::size_t tau = 1; tau <= final_lags[b]; ++tau) d[tau] += kept[b][tau];
    if (final_lags[b] < kLagLimit) {
      block_differences<true>(lin + 32 * b, final_lags[b] + 1, kLagLimit, d);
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

float median3(const std::array<float, 3>& h) {
  const float a = h[0], b = h[1], c = h[2];
  return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}

}  // namespace

PitchCorrector::PitchCorrector()
    : analysis_ring(kRingLength, 0.0f),
      lead_shifter(1536),
      // Different grains so the voices' re-seats never line up.
      harmony_shifters{GranularPitchShifter(760), GranularPitchShifter(960),
                       GranularPitchShifter(1140), GranularPitchShifter(860)},
      chorus_buf_l(kChorusLength, 0.0f),
      chorus_buf_r(kChorusLength, 0.0f),
      detect_scratch_(kScratch, 0.0f),
      block_sums_(kBlocks * (kMaxLag + 1), 0.0f) {
  block_start_.fill(std::numeric_limits<std::int64_t>::min());
}

const PitchCorrector::ModeFlags& PitchCorrector::mode_flags(const DspParams& p) {
  if (mode_watch_.changed(p.dj_fx_mode)) {
    const std::string& t = p.dj_fx_mode;
    mode_.chipmunk = contains(t, "Chipmunk");
    mode_.monster = contains(t, "Monster");
    mode_.riser = contains(t, "Riser");
    mode_.shimmer_or_chorus = contains(t, "Shimmer") || contains(t, "Chorus");
    mode_.melodic = contains(t, "Melodic");
  }
  return mode_;
}

// ---------------------------------------------------------------------------
// Scale quantisation

float PitchCorrector::quantize_to_scale(std::int32_t root, bool minor, bool chromatic, float hz,
                                        float ref) {
  if (!(hz > 40.0f)) return hz;
  const float m = note_of(hz, ref);
  if (!std::isfinite(m)) return hz;
  const float g = std::round(m);
  if (chromatic) return freq_of(g, ref);

  const auto gi = static_cast<std::int64_t>(g);
  const bool* scale = minor ? kMinor : kMajor;
  const int pc = pitch_class(gi, root);
  const float dev = std::fabs(m - g);

  // Raised sixth and seventh of the minor mode pass with a wider tolerance.
  if (minor && dev <= 0.36f && (pc == 9 || pc == 11)) return freq_of(g, ref);
  // A confidently sung chromatic note stays as sung.
  if (!scale[pc] && dev <= 0.22f) return freq_of(g, ref);

  float best = 999.0f;
  std::int64_t best_note = gi;
  for (std::int64_t n = gi - 2; n <= gi + 2; ++n) {
    if (!scale[pitch_class(n, root)]) continue;
    const float d = std::fabs(static_cast<float>(n) - m);
    if (d < best) {
      best = d;
      best_note = n;
    }
  }
  if (best > 0.78f) return freq_of(g, ref);
  return freq_of(static_cast<float>(best_note), ref);
}

// ---------------------------------------------------------------------------
// Pitch detection: cumulative-mean-normalised difference over the oldest 512
// samples of the ring. Returns the raw f0, or 0 when there is no pitch.

float PitchCorrector::detect_pitch() {
  static_assert(kBlockSize * kBlocks == kWindow && kMaxLag == kLagLimit);
  float* lin = detect_scratch_.data();
  // Oldest sample first; the last 128 entries repeat the oldest ones, as
  // lagged reads past the newest sample wrap around the ring.
  const float* ring = analysis_ring.data();
  const std::size_t head = kRingLength - ring_pos;
  std::copy(ring + ring_pos, ring + kRingLength, lin);
  std::copy(ring, ring + ring_pos, lin + head);
  std::copy(lin, lin + (kScratch - kRingLength), lin + kRingLength);

  const float energy = window_energy(lin);
  if (std::sqrt(energy / static_cast<float>(kWindow)) < 0.0018f) return 0.0f;

  // The ring holds stream samples window_start .. window_start + 1023, lin
  // in that order. Kept block sums are only valid while that holds.
  if ((samples_written_ & kRingMask) != ring_pos) {
    samples_written_ = ring_pos;
    block_start_.fill(std::numeric_limits<std::int64_t>::min());
  }
  const std::int64_t window_start = static_cast<std::int64_t>(samples_written_) -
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
      block_differences<false>(lin + jb, block_done_[slot] + 1, final_lags[b], sums);
      block_done_[slot] = final_lags[b];
    }
    kept[b] = sums;
  }
  // d(τ) = the blocks' sums added in block order, kept ones where they reach,
  // fresh ones (the pairs that still wrap) beyond.
  std::array<float, kLagLimit + 1> d{};
  sum_blocks(lin, kept.data(), final_lags.data(), d.data());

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
    const Lanes ratio = load_lanes(d.data() + tau) * lags / r;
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
  if (lag <= 320) {
    std::size_t cand = 2 * lag;
    float cand_val = dn[cand];
    const std::size_t hi = std::min<std::size_t>(2 * lag, 637) + 3;
    for (std::size_t l = 2 * lag - 3; l <= hi; ++l) {
      if (dn[l] < cand_val) {
        cand_val = dn[l];
        cand = l;
      }
    }
    if (cand_val < 0.22f && cand_val <= 1.35f * best) {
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

// ---------------------------------------------------------------------------
// One analysis: track the pitch, update the reference and the held note.

void PitchCorrector::analyze(const DspParams& p, std::size_t key, std::uint64_t settle_samples) {
  const float f0 = detect_pitch();
  float f;
  if (f0 > 0.0f) {
    unvoiced_hops = 0;
    history[history_pos] = f0;
    history_pos = (history_pos + 1) % 3;
    const float med = median3(history);
    f = med > kVoicedHz ? med : f0;
  } else {
    if (unvoiced_hops < std::numeric_limits<std::uint64_t>::max()) ++unvoiced_hops;
    if (unvoiced_hops < 9 && voiced_run > 1440 && detected_hz > kVoicedHz) {
      f = detected_hz;  // bridge a short dropout inside an established note
    } else {
      history = {0.0f, 0.0f, 0.0f};
      jitter_cents = 0.0f;
      detected_hz = 0.0f;
      target_hz = 0.0f;
      smoothed_hz = 0.0f;
      held_note = 0.0f;
      return;
    }
  }

  if (f > kVoicedHz && detected_hz > kVoicedHz) {
    jitter_cents = 0.5f * std::fabs(1200.0f * std::log2(f / detected_hz)) + 0.5f * jitter_cents;
  } else {
    jitter_cents = 0.0f;
  }
  detected_hz = f;

  if (smoothed_hz <= kVoicedHz || std::fabs(f / smoothed_hz - 1.0f) > 0.044f) {
    smoothed_hz = f;
  } else {
    smoothed_hz += (f - smoothed_hz) * 0.18f;
  }

  const float base = p.pitch_432hz_mode ? 432.0f : 440.0f;
  ref_hz = base * std::exp2(clampf(p.beat_fine_cents, -50.0f, 50.0f) / 1200.0f);

  const float q = quantize_to_scale(static_cast<std::int32_t>(key), p.scale_is_minor,
                                    p.scale_chromatic, smoothed_hz, ref_hz);
  const float n = note_of(q, ref_hz);
  bool accept = true;
  float step = 0.0f;
  if (held_note > 10.0f) {
    const float dist = std::fabs(note_of(smoothed_hz, ref_hz) - held_note);
    step = std::fabs(n - held_note);
    accept = dist > 0.68f || (dist > 0.64f && step >= 0.95f);
    // A new note restarts the vibrato while the correction carries on.
    if (accept && step >= 0.5f && voiced_run > settle_samples) voiced_run = settle_samples + 240;
  }
  if (accept) held_note = n;
  target_hz = freq_of(held_note, ref_hz);
}

// ---------------------------------------------------------------------------
// Lead path

float PitchCorrector::process_lead_autotune(const DspParams& p, float x) {
  const float y = (x + dc_prev_out - dc_prev_in) * 0.9889f;
  dc_prev_in = x;
  dc_prev_out = y;
  lp1 += (y - lp1) * 0.068f;
  lp2 += (lp1 - lp2) * 0.068f;
  analysis_ring[ring_pos] = lp2;
  ring_pos = (ring_pos + 1) & kRingMask;
  ++samples_written_;
  ++hop_counter;

  const std::size_t key = key_pitch_class(p);
  if (key != tracked_key || p.scale_is_minor != tracked_minor) {
    tracked_key = key;
    tracked_minor = p.scale_is_minor;
    smoothed_hz = 0.0f;
    held_note = 0.0f;
  }

  const bool flex_mode = p.dan_ca_mode || p.flex_tune_pct >= 0.5f;
  const std::uint64_t settle_samples = flex_mode ? 2640 : 2160;

  if (hop_counter >= kHop) {
    hop_counter = 0;
    analyze(p, key, settle_samples);
  }

  voiced_run = detected_hz > kVoicedHz ? voiced_run + 1 : 0;

  // Desired ratio: none while the note settles, none inside the dead zone,
  // a quadratic ramp through the flex window, then a linear approach.
  float desired = 1.0f;
  if (detected_hz > kVoicedHz && p.autotune_enabled && !p.pk_mode_ducking &&
      target_hz > kVoicedHz && voiced_run >= settle_samples) {
    const float lo = flex_mode ? 0.974f : 0.967f;
    const float hi = flex_mode ? 1.027f : 1.034f;
    const float full = clampf(target_hz / detected_hz, lo, hi);
    const float blend =
        smoothed_hz > kVoicedHz ? 0.65f * smoothed_hz + 0.35f * detected_hz : detected_hz;
    const float err_ratio = clampf(target_hz / blend, lo, hi);
    if (!(err_ratio == err_ratio_seen_)) {
      err_ratio_seen_ = err_ratio;
      err_cents_ = std::fabs(1200.0f * std::log2(err_ratio));
    }
    const float err = err_cents_;
    const float window = flex_mode ? max_bound(max_bound(p.flex_tune_pct, 0.55f) * 44.0f, 24.0f)
                                   : max_bound(clampf(p.flex_tune_pct, 0.0f, 1.0f) * 38.0f, 18.0f);
    const float stab =
        jitter_cents <= 5.0f ? 1.0f : clampf(1.0f - (jitter_cents - 5.0f) / 11.0f, 0.02f, 1.0f);
    const float strength =
        min_bound(max_bound(clampf(p.retune_speed, 0.0f, 1.0f) * 0.48f + 0.30f, 0.28f),
                  flex_mode ? 0.62f : 0.78f);
    const float dead = 0.65f * window;
    if (err <= dead) {
      desired = 1.0f;
    } else if (err <= window) {
      const float r = (err - dead) / max_bound(0.35f * window, 1.0f);
      desired = 1.0f + (full - 1.0f) * r * r * 0.32f * stab * strength;
    } else {
      const float r = clampf((err - window) / 36.0f, 0.0f, 1.0f);
      desired = 1.0f + (full - 1.0f) * (0.32f + 0.68f * r) * stab * strength;
    }
  }

  const float speed = clampf(p.retune_speed, 0.0f, 1.0f);
  const float rate = flex_mode ? 0.0004f + 0.0028f * speed : 0.00065f + 0.0065f * speed;
  const float humanize =
      voiced_run < 2161 ? 1.0f
                        : clampf(1.0f - 0.72f * clampf(p.humanize_pct, 0.0f, 1.0f), 0.18f, 1.0f);
  ratio += rate * humanize * (desired - ratio);

  float render = ratio;
  float amp = 1.0f;
  const bool vibrato = voiced_run > 24000 && p.autotune_enabled && p.ngan_giong_vibrato &&
                       p.reverb_enabled && !p.pk_mode_ducking && jitter_cents < 4.5f;
  if (vibrato) {
    const float t = static_cast<float>(voiced_run - 24000);
    const float vrate = clampf(p.vibrato_rate_hz, 3.0f, 8.5f) *
                        (1.0f + 0.08f * std::sin(t / 48000.0f * 4.5867257f));
    vibrato_phase = wrap01(vibrato_phase + vrate / kSampleRate);
    const float fade = smoothstep(min_bound(t / 24000.0f, 1.0f));
    const float v = std::sin(kTwoPi * vibrato_phase);
    const float depth = clampf(p.vibrato_depth_cents, 0.0f, 100.0f) / 1200.0f * 0.55f;
    render *= 1.0f + depth * v * fade;
    amp = 1.0f + 0.05f * v * fade;
  }

  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    if (mode.chipmunk) {
      render *= 2.0f;
    } else if (mode.monster) {
      render *= 0.5f;
    } else if (mode.riser) {
      const float k = min_bound(static_cast<float>(voiced_run) / 60000.0f, 1.0f);
      render *= 1.0f + 0.5f * k * k;
    }
  }

  const float out = amp * lead_shifter.process_pitch_sync(x, render, detected_hz);
  if (!vibrato && !p.dj_fx_vocal && (!p.autotune_enabled || p.pk_mode_ducking) &&
      std::fabs(ratio - 1.0f) < 0.0005f) {
    return x;
  }
  return out;
}

std::pair<float, float> PitchCorrector::process_sample(const DspParams& params, float x) {
  return process_melodyne_harmony(params, process_lead_autotune(params, x));
}

// ---------------------------------------------------------------------------
// Harmony voices

std::pair<float, float> PitchCorrector::process_melodyne_harmony(const DspParams& p, float x) {
  // The source filters and envelope always run, so switching the harmony on
  // starts from a settled source.
  const float y = (x + harm_dc_prev_out - harm_dc_prev_in) * 0.9755f;
  harm_dc_prev_in = x;
  harm_dc_prev_out = y;
  harm_lp1 += (y - harm_lp1) * 0.32f;
  harm_lp2 += (harm_lp1 - harm_lp2) * 0.32f;
  const float g = detected_hz > 68.0f ? 1.0f : 0.18f;
  harm_env += (g - harm_env) * (g > harm_env ? 0.0014f : 0.00025f);

  DjFlags dj;
  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    dj.shimmer_or_chorus = mode.shimmer_or_chorus;
    dj.melodic = mode.melodic;
  }
  if (!p.chong_be_harmony && !dj.shimmer_or_chorus && !dj.melodic) return {x, x};

  const float base =
      target_hz > kVoicedHz ? target_hz : (detected_hz > kVoicedHz ? detected_hz : 0.0f);
  const float ref = clampf(ref_hz, 432.0f, 446.0f);
  const auto key = static_cast<std::int32_t>(key_pitch_class(p));

  harm_lfo_phase = wrap01(harm_lfo_phase + 0.000015f);
  // Four phases a quarter cycle apart: sin, cos, −sin, −cos of one angle.
  const float angle = kTwoPi * harm_lfo_phase;
  const float lfo_sin = std::sin(angle);
  const float lfo_cos = std::cos(angle);
  const std::array<float, 4> lfo = {lfo_sin, lfo_cos, -lfo_sin, -lfo_cos};

  // The scale-snapped intervals change only with the tracked pitch (once an
  // analysis) and the key settings.
  const VoiceKey voice_key{base, ref, key, p.scale_is_minor, p.scale_chromatic,
                           p.harmony_semitones};
  if (!(voice_key == voice_key_)) {
    voice_key_ = voice_key;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int32_t s = p.harmony_semitones[k];
      float r;
      if (s == 4 && p.scale_is_minor) {
        r = 1.1892071f;  // the major third becomes a minor third in a minor key
      } else {
        r = std::exp2(static_cast<float>(std::clamp(s, -24, 24)) / 12.0f);
      }
      if (base > kVoicedHz && !p.scale_chromatic) {
        r = clampf(quantize_to_scale(key, p.scale_is_minor, false, base * r, ref) / base, 0.48f,
                   2.05f);
      }
      voice_ratio_[k] = r;
    }
  }

  static constexpr float kDetune[4] = {0.0016f, 0.0018f, 0.0014f, 0.0015f};
  std::array<float, 4> ratios;
  for (std::size_t k = 0; k < 4; ++k) ratios[k] = voice_ratio_[k] * (1.0f + kDetune[k] * lfo[k]);

  std::array<float, 4> gains{};
  if (p.chong_be_harmony) {
    const auto& h = p.harmony_gains;
    gains = {clampf(h[0] * 1.35f, 0.16f, 0.62f), clampf(h[1] * 1.25f, 0.14f, 0.54f),
             clampf(h[2] * 1.35f, 0.14f, 0.56f), clampf(h[3] * 0.85f, 0.08f, 0.32f)};
    for (std::size_t k = 0; k < 4; ++k) {
      if (h[k] <= 0.01f) gains[k] = 0.0f;
    }
    if (dj.shimmer_or_chorus) gains[3] = max_bound(gains[3], 0.32f);
  } else if (dj.shimmer_or_chorus) {
    gains = {0.28f, 0.20f, 0.0f, 0.34f};
  } else {
    const float k = 0.5f + 0.5f * lfo[0];  // voices 0 and 2 trade places slowly
    gains = {0.38f * k, 0.0f, 0.38f * (1.0f - k), 0.16f};
  }

  const float source = harm_lp2 * harm_env;
  std::array<float, 4> v;
  for (std::size_t k = 0; k < 4; ++k) {
    v[k] = gains[k] * harmony_shifters[k].process_pitch_sync(source, ratios[k], detected_hz);
  }

  const float bus[2] = {0.8f * v[0] + 0.38f * v[1] + 0.68f * v[2] + 0.4f * v[3],
                        0.38f * v[0] + 0.8f * v[1] + 0.4f * v[2] + 0.68f * v[3]};
  for (std::size_t c = 0; c < 2; ++c) {
    DcState& dc = harm_out_dc[c];
    const float o = (bus[c] + dc.prev_out - dc.prev_in) * 0.9775f;
    dc.prev_in = bus[c];
    dc.prev_out = o;
    harm_smooth[c] += (o - harm_smooth[c]) * 0.42f;
  }
  return {0.98f * x + 0.82f * harm_smooth[0], 0.98f * x + 0.82f * harm_smooth[1]};
}

// ---------------------------------------------------------------------------
// Doubler

namespace {

// delay lies in [16, 8190], so kLen + w − delay is in [2, 16368): one
// conditional subtraction of kLen is exact and equals the fmod.
float read_tap(const std::vector<float>& line, std::size_t w, float delay) {
  constexpr float kLen = static_cast<float>(PitchCorrector::kChorusLength);
  float pos = kLen + static_cast<float>(w) - delay;
  if (pos >= kLen) pos -= kLen;
  const auto i = static_cast<std::size_t>(pos);
  const std::size_t j = i + 1 == PitchCorrector::kChorusLength ? 0 : i + 1;
  const float frac = pos - static_cast<float>(i);
  return (1.0f - frac) * line[i] + frac * line[j];
}

// NaN-to-bound clamp: the tap position must always address the line.
float clamp_delay(float d, float lo, float hi) { return min_bound(max_bound(d, lo), hi); }

}  // namespace

std::pair<float, float> PitchCorrector::process_modulator_chorus(const DspParams& p, float in_l,
                                                                 float in_r) {
  if (p.mod_routing_order == 2 || p.send_to_phone_mono) return {in_l, in_r};

  DjFlags dj;
  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    dj.shimmer_or_chorus = mode.shimmer_or_chorus;
    dj.melodic = mode.melodic;
  }
  float depth;
  if (dj.shimmer_or_chorus) {
    depth = max_bound(p.doubler_mix, 0.68f);
  } else {
    depth = p.chong_be_harmony ? max_bound(p.doubler_mix, 0.42f) : p.doubler_mix;
  }

  chorus_lfo_phase = wrap01(chorus_lfo_phase + 0.000013541666f);
  const std::size_t w = chorus_pos;

  if (depth > 0.01f) {
    const float base_l = clampf(clampf(p.mod_delay_ms, 8.0f, 35.0f) * 48.0f, 48.0f, 4096.0f);
    const float base_r =
        clampf(clampf(p.mod_delay_ms + 7.5f, 12.0f, 42.0f) * 48.0f, 64.0f, 4096.0f);
    // The right tap swings in opposite phase: sin(2π(φ + 0.5)) = −sin(2πφ).
    const float swing = 43.2f * std::sin(kTwoPi * chorus_lfo_phase);
    const float delay_l = clamp_delay(base_l + swing, 16.0f, 8190.0f);
    const float delay_r = clamp_delay(base_r - swing, 16.0f, 8190.0f);
    const float tap_l = read_tap(chorus_buf_l, w, delay_l);
    const float tap_r = read_tap(chorus_buf_r, w, delay_r);

    const float fb = (dj.shimmer_or_chorus || p.chong_be_harmony)
                         ? 0.08f
                         : clampf(p.mod_feedback_pct, 0.0f, 90.0f) / 100.0f * 0.3f;
    chorus_buf_l[w] = clampf(in_l + fb * chorus_feedback[0], -1.2f, 1.2f);
    chorus_buf_r[w] = clampf(in_r + fb * chorus_feedback[1], -1.2f, 1.2f);
    chorus_pos = (w + 1) & (kChorusLength - 1);

    chorus_feedback = {0.86f * tap_l - 0.14f * tap_r, 0.86f * tap_r - 0.14f * tap_l};
    const float wet = min_bound(depth, 1.0f) * 0.22f;
    const float dry = 1.0f - 0.12f * wet;
    return {in_l * dry + wet * chorus_feedback[0], in_r * dry + wet * chorus_feedback[1]};
  }

  // Depth off: the lines keep running for a faint delay-difference widening.
  const float tap_l = read_tap(chorus_buf_l, w, 460.0f);
  const float tap_r = read_tap(chorus_buf_r, w, 470.0f);
  chorus_buf_l[w] = clampf(in_l, -1.2f, 1.2f);
  chorus_buf_r[w] = clampf(in_r, -1.2f, 1.2f);
  chorus_pos = (w + 1) & (kChorusLength - 1);
  const float diff = (tap_l - tap_r) * 0.018f;
  if (p.pk_mode_ducking || !p.reverb_enabled || p.tc_mute_all_sends || p.audio_chain_mode == 2) {
    return {in_l, in_r};
  }
  return {in_l + diff, in_r - diff};
}

}  // namespace korvex
