/*
 * Estimates the musical key and tempo of a beat from 48 kHz samples. push_and_analyze feeds each
 * sample to push_sample, which low-passes it, decimates it twelvefold and builds a 10 ms onset
 * envelope. At most once per 0.1 s of input, and only after a block that is not near-silent,
 * analyze turns the decimated ring into semitone magnitudes and decaying pitch-class memories.
 * update_key and watch_modulation then move the published key through modes 0 to 3, and
 * update_tempo autocorrelates the onset ring into a smoothed bpm.
 */
#include "analysis/beat_key_bpm_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/key_names.hpp"
#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

constexpr std::size_t kDecimation = 12;          // 48 kHz -> 4 kHz
constexpr std::uint64_t kOnsetFrame = 40;        // decimated samples per 10 ms
constexpr std::uint64_t kAnalysisSpacing = 400;  // decimated samples, 0.1 s
// One-pole coefficients applied at the full rate; the smaller slow coefficient gives the lower
// cutoff.
constexpr float kFastLp = 0.105f;
constexpr float kSlowLp = 0.023f;
// At one analysis per 0.1 s, a chroma frame's weight halves after about 86 analyses (8.6 s) in the
// long memories and about 7 (0.7 s) in the short ones.
constexpr double kLongDecay = 0.992;
constexpr double kShortDecay = 0.905;

// Krumhansl–Kessler probe-tone profiles, unit Euclidean norm, by semitones
// above the tonic.
constexpr std::array<double, 12> kMajorProfile = {0.49483, 0.17377, 0.27118, 0.18157, 0.34131, 0.31872,
                                                  0.19637, 0.40443, 0.18624, 0.28521, 0.17845, 0.22443};
constexpr std::array<double, 12> kMinorProfile = {0.47037, 0.19915, 0.26157, 0.39978, 0.19320, 0.26231,
                                                  0.18874, 0.35297, 0.29575, 0.19989, 0.24819, 0.23556};
// The minor scale is natural minor, so the raised seventh is treated separately in scoring.
constexpr std::array<std::size_t, 7> kMajorScale = {0, 2, 4, 5, 7, 9, 11};
constexpr std::array<std::size_t, 7> kMinorScale = {0, 2, 3, 5, 7, 8, 10};

template <typename T>
void saturating_increment(T& v) {
  // Counters stop at their maximum instead of wrapping to 0, which would restart the mode and
  // acceptance thresholds.
  if (v < std::numeric_limits<T>::max()) ++v;
}

PitchClassVector normalized(const PitchClassVector& v) {
  double sq = 0.0;
  for (double e : v) sq += e * e;
  // An all-zero vector is divided by 1e-9 and stays all zeros instead of becoming NaN.
  const double norm = std::max(std::sqrt(sq), 1e-9);
  PitchClassVector out{};
  for (std::size_t k = 0; k < 12; ++k) out[k] = v[k] / norm;
  return out;
}

}  // namespace

bool BeatKeyBpmAnalyzer::state_finite() const {
  double memories = 0.0;
  for (const PitchClassVector* v : {&chroma_long_, &bass_long_, &chroma_short_, &bass_short_}) {
    // 0.0 * x is 0 for finite x but NaN for NaN or infinity, so one sum tells whether all 48
    // memory entries are finite.
    for (double x : *v) memories += 0.0 * x;
  }
  return std::isfinite(bpm) && std::isfinite(memories) && all_finite(input_lp_.data(), 2) &&
         all_finite(energy_acc_.data(), 2) && all_finite(prev_rms_.data(), 2) &&
         all_finite(decim_ring_.data(), decim_ring_.size()) &&
         all_finite(onset_ring_.data(), onset_ring_.size());
}

BeatKeyBpmAnalyzer::BeatKeyBpmAnalyzer() {
  // Coefficients are for the decimated 4 kHz rate, because analyze runs them over the decimated
  // ring.
  goertzel_coef_ = goertzel_coefficients(4000.0);
  fill_hann(hann_.data(), hann_.size());
}

BeatKeyBpmAnalyzer::Result BeatKeyBpmAnalyzer::push_and_analyze(std::span<const float> samples) {
  float power = 0.0f;
  for (float x : samples) {
    push_sample(x);
    power += x * x;
  }
  // An empty span divides by 1, giving mean power 0, so no analysis runs.
  const float mean_power = power / static_cast<float>(std::max<std::size_t>(samples.size(), 1));
  // A near-silent block leaves since_analysis_ counting on, so the next loud block analyses at
  // once.
  if (mean_power > 0.00001f && since_analysis_ >= kAnalysisSpacing) {
    since_analysis_ = 0;
    analyze();
  }
  // Returns the last published key and bpm even when no analysis ran.
  return Result{key_name(display_key, reported_minor), bpm};
}

void BeatKeyBpmAnalyzer::push_sample(float x) {
  // Both lanes are filtered at every input sample; decimation only keeps every 12th filtered
  // value.
  input_lp_[kFast] += (x - input_lp_[kFast]) * kFastLp;
  input_lp_[kSlow] += (x - input_lp_[kSlow]) * kSlowLp;
  if (++decim_phase_ < kDecimation) return;
  decim_phase_ = 0;

  const float fast = input_lp_[kFast];
  const float slow = input_lp_[kSlow];
  decim_ring_[decim_pos_] = fast;
  // decim_pos_ ends up on the oldest entry, which analyze relies on to unroll the ring.
  decim_pos_ = (decim_pos_ + 1) % kDecimRingSize;
  ++since_analysis_;
  energy_acc_[kFast] += fast * fast;
  energy_acc_[kSlow] += slow * slow;
  if (++energy_count_ < kOnsetFrame) return;

  // The slow lane marks bass and kick attacks, the fast one the rest.
  const float rms_fast = std::sqrt(energy_acc_[kFast] / static_cast<float>(kOnsetFrame));
  const float rms_slow = std::sqrt(energy_acc_[kSlow] / static_cast<float>(kOnsetFrame));
  // Only rises in RMS count. Example: a slow rise of 0.1 and a fast rise of 0.2 give 1.65·0.1 +
  // 0.85·0.2 = 0.335.
  const float onset = 1.65f * std::max(rms_slow - prev_rms_[kSlow], 0.0f) +
                      0.85f * std::max(rms_fast - prev_rms_[kFast], 0.0f);
  onset_ring_[onset_pos_] = onset;
  onset_pos_ = (onset_pos_ + 1) % kOnsetRingSize;
  onset_filled = std::min(onset_filled + 1, kOnsetRingSize);
  prev_rms_[kFast] = rms_fast;
  prev_rms_[kSlow] = rms_slow;
  energy_acc_ = {0.0f, 0.0f};
  energy_count_ = 0;
}

void BeatKeyBpmAnalyzer::analyze() {
  std::array<float, kDecimRingSize> x;
  // Unrolled oldest first so the Hann window lines up with time order.
  for (std::size_t i = 0; i < kDecimRingSize; ++i) x[i] = decim_ring_[(decim_pos_ + i) % kDecimRingSize];
  SemitoneSpectrum mag;
  for (std::size_t n = 0; n < kSemitoneBins; ++n) {
    mag[n] = goertzel_magnitude(goertzel_coef_[n], x.data(), hann_.data(), kDecimRingSize);
  }
  const ChromaEvidence e = chroma_evidence(whiten(mag));
  for (std::size_t k = 0; k < 12; ++k) {
    chroma_long_[k] = chroma_long_[k] * kLongDecay + e.chroma[k];
    bass_long_[k] = bass_long_[k] * kLongDecay + e.bass[k];
    chroma_short_[k] = chroma_short_[k] * kShortDecay + e.chroma[k];
    bass_short_[k] = bass_short_[k] * kShortDecay + e.bass[k];
  }

  // mode_age_ counts analyses since mode 1 began; mode 0 does not age.
  if (mode != 0) saturating_increment(mode_age_);
  if (mode == 1 && mode_age_ > 179) mode = 2;  // about 18 s of tracking
  // While locked, key and tempo are not re-estimated, but the mode still ages and watch_modulation
  // can still publish a rise.
  if (!locked) update_key(score_chroma_key_with_bass(chroma_long_, bass_long_));
  if (mode == 2) watch_modulation();
  if (!locked) update_tempo();
}

void BeatKeyBpmAnalyzer::publish(std::size_t key, bool minor) {
  reported_key = key;
  display_key = key;
  reported_minor = minor;
}

void BeatKeyBpmAnalyzer::update_key(const KeyScore& s) {
  // A repeated candidate counts up even without a clear margin; a different key replaces it only
  // when it leads the runner-up by more than 3%, otherwise the count stays.
  if (s.key == candidate_key_ && s.minor == candidate_minor_) {
    saturating_increment(candidate_count);
  } else if (s.best > 1.03 * s.second) {
    candidate_key_ = s.key;
    candidate_minor_ = s.minor;
    candidate_count = 1;
  }

  // Publishes after 5 agreeing analyses and enters mode 1 after 8.
  if (mode == 0) {
    if (candidate_count >= 5) publish(candidate_key_, candidate_minor_);
    if (candidate_count >= 8) {
      mode = 1;
      mode_age_ = 0;
    }
    return;
  }
  // Modes 2 and 3 still update candidate_count above, which update_tempo reads.
  if (mode != 1) return;  // later modes ignore the long memories

  const std::size_t published = reported_key % 12;
  if (candidate_key_ == published && candidate_minor_ == reported_minor) return;
  // Relative major and minor share their notes; switching between them
  // would only make the display flicker.
  const bool relative_major = !candidate_minor_ && reported_minor && candidate_key_ == (published + 3) % 12;
  const bool relative_minor = candidate_minor_ && !reported_minor && published == (candidate_key_ + 3) % 12;
  if (relative_major || relative_minor) return;
  // A dominant-heavy passage easily looks like the key a fifth up.
  const bool fifth_above = candidate_key_ == (published + 7) % 12;
  // Example: published C major, candidate G major needs 45 analyses and a 12% lead; any other
  // change needs 14 and 4%.
  const bool accept = fifth_above ? (candidate_count >= 45 && s.best > 1.12 * s.second)
                                  : (candidate_count >= 14 && s.best > 1.04 * s.second);
  if (accept) publish(candidate_key_, candidate_minor_);
}

void BeatKeyBpmAnalyzer::watch_modulation() {
  const KeyScore s = score_chroma_key_with_bass(chroma_short_, bass_short_);
  // Adding 12 first keeps the unsigned difference from wrapping; reported D (2) and scored E (4)
  // give up = 2.
  const std::size_t up = (s.key + 12 - reported_key % 12) % 12;
  if (up >= 1 && up <= 3 && s.minor == reported_minor && s.best > 1.08 * s.second) {
    if (s.key == mod_candidate_key_ && s.minor == mod_candidate_minor_) {
      saturating_increment(mod_count_);
      if (mod_count_ >= 16) {
        publish(s.key, s.minor);
        candidate_key_ = s.key;
        candidate_minor_ = s.minor;
        // Matching the candidate to the new key keeps update_key from seeing a change, and mode 3
        // stops watching until set_locked_key_bpm sets mode 1 again.
        candidate_count = 16;
        mode = 3;
      }
    } else {
      mod_candidate_key_ = s.key;
      mod_candidate_minor_ = s.minor;
      mod_count_ = 1;
    }
  } else if (mod_count_ > 0) {
    // A miss decrements instead of resetting, so brief disagreement delays acceptance without
    // cancelling it.
    --mod_count_;
  }
}

void BeatKeyBpmAnalyzer::update_tempo() {
  // Needs 300 onset frames (3 s) and runs only on analyses where candidate_count is a multiple of
  // 4.
  if (onset_filled < 300 || candidate_count % 4 != 0) return;

  const std::size_t k_len = std::min(onset_filled, kOnsetRingSize);
  float sum = 0.0f;
  for (std::size_t j = 0; j < k_len; ++j) sum += onset_ring_[j];
  const float mean = sum / static_cast<float>(k_len);
  std::array<float, kOnsetRingSize> x;
  for (std::size_t j = 0; j < k_len; ++j) {
    // The last k_len onsets, oldest first, with the mean removed so the autocorrelation measures
    // periodicity rather than level.
    x[j] = onset_ring_[(onset_pos_ + kOnsetRingSize - k_len + j) % kOnsetRingSize] - mean;
  }

  // Lags of 0.21 s to 1.45 s.
  std::array<float, 146> ac{};
  for (std::size_t t = 21; t <= 145; ++t) {
    // Each lag needs at least 40 overlapping frames; dividing by the overlap m keeps long and
    // short lags comparable.
    if (k_len < t + 40) continue;
    const std::size_t m = k_len - t;
    float acc = 0.0f;
    for (std::size_t j = 0; j < m; ++j) acc += x[j] * x[j + t];
    ac[t] = acc / static_cast<float>(m);
  }

  // Beat periods of 0.42 s to 0.98 s, supported by their double and half.
  std::array<float, 99> s{};
  std::size_t q = 42;
  float best = -1e9f;
  for (std::size_t i = 42; i <= 98; ++i) {
    // ac[2 * i] is read only up to lag 144 of ac's 146 entries, and ac[i / 2] lies between 21 and
    // 49.
    s[i] = ac[i] + (i <= 72 ? 0.52f * ac[2 * i] : 0.0f) + 0.35f * ac[i / 2];
    if (s[i] > best) {
      best = s[i];
      q = i;
    }
  }
  // Prefer the slower reading when a dotted feel makes both plausible.
  if (q >= 45 && q <= 73) {
    // h is q scaled by 4/3 and rounded: q = 60 (100 BPM) gives h = 80 (75 BPM), taken when s[80] ≥
    // 0.72·s[60]; q ≤ 73 keeps h ≤ 97 inside s.
    const std::size_t h = (4 * q + 1) / 3;
    if (s[h] >= 0.72f * s[q]) q = h;
  }
  if (s[q] > 1e-6f) {
    // q counts 10 ms frames, so 6000 / q is BPM (q = 50 gives 120). Smoothing: bpm 120 and
    // estimate 100 give round(90 + 25) = 115.
    const float estimate = std::clamp(6000.0f / static_cast<float>(q), 60.0f, 142.0f);
    bpm = std::round(0.75f * bpm + 0.25f * estimate);
  }
}

void BeatKeyBpmAnalyzer::set_locked_key_bpm(std::size_t key, bool minor, float new_bpm) {
  const std::size_t k = key % 12;
  reported_key = k;
  display_key = k;
  candidate_key_ = k;
  mod_candidate_key_ = k;
  reported_minor = minor;
  candidate_minor_ = minor;
  mod_candidate_minor_ = minor;
  mod_count_ = 0;
  // The locked range is wider than the 60 to 142 BPM that update_tempo produces.
  bpm = std::clamp(new_bpm, 40.0f, 200.0f);
  locked = true;
  mode = 1;
  candidate_count = 12;
  mode_age_ = 0;
}

BeatKeyBpmAnalyzer::KeyScore BeatKeyBpmAnalyzer::score_chroma_key_with_bass(const PitchClassVector& chroma,
                                                                            const PitchClassVector& bass) {
  // Both vectors have unit length so loudness does not change scores; sum is 1 for a single pitch
  // class, up to √12 for a flat one.
  const PitchClassVector c = normalized(chroma);
  const PitchClassVector b = normalized(bass);
  double total = 0.0;
  for (double e : c) total += e;
  const double sum = std::max(total, 1e-9);
  // cc(i + k) reads the pitch class k semitones above tonic i, wrapping past B.
  auto cc = [&](std::size_t i) { return c[i % 12]; };
  auto bb = [&](std::size_t i) { return b[i % 12]; };

  std::array<double, 12> major{};
  std::array<double, 12> minor{};
  for (std::size_t i = 0; i < 12; ++i) {
    double tmpl_major = 0.0;
    double tmpl_minor = 0.0;
    for (std::size_t k = 0; k < 12; ++k) {
      tmpl_major += kMajorProfile[k] * cc(i + k);
      tmpl_minor += kMinorProfile[k] * cc(i + k);
    }
    double in_major = 0.0;
    double in_minor = 0.0;
    for (std::size_t k : kMajorScale) in_major += cc(i + k);
    for (std::size_t k : kMinorScale) in_minor += cc(i + k);
    const double out_major = sum - in_major;
    // The raised seventh of harmonic minor is half forgiven.
    const double out_minor = std::max(sum - in_minor - 0.55 * cc(i + 11), 0.0);
    const double triad_major = 0.48 * cc(i) + 0.34 * cc(i + 4) + 0.24 * cc(i + 7);
    const double triad_minor = 0.48 * cc(i) + 0.34 * cc(i + 3) + 0.24 * cc(i + 7);
    // The square-root term rewards a bass holding root and fifth together.
    const double root_fifth = 0.62 * bb(i) + 0.24 * bb(i + 7) + 0.42 * std::sqrt(bb(i) * bb(i + 7));
    const double bass_major = root_fifth + 0.1 * bb(i + 4);
    const double bass_minor = root_fifth + 0.1 * bb(i + 3);
    // The scale-fit term is divided by sum so it measures the share of energy in or out of the
    // scale.
    major[i] = 3.2 * tmpl_major + 2.4 * (1.65 * in_major - 2.1 * out_major) / sum + triad_major + bass_major;
    minor[i] = 3.2 * tmpl_minor + 2.4 * (1.65 * in_minor - 2.1 * out_minor) / sum + triad_minor + bass_minor;
  }

  // Two minors a fifth apart share most notes; the lower one's sixth
  // (b6 over 6) and a bass on its tonic decide between them.
  {
    std::size_t best_i = 0;
    std::size_t second_i = 0;
    double best_v = -1e9;
    double second_v = -1e9;
    for (std::size_t i = 0; i < 12; ++i) {
      if (minor[i] > best_v) {
        second_v = best_v;
        second_i = best_i;
        best_v = minor[i];
        best_i = i;
      } else if (minor[i] > second_v) {
        second_v = minor[i];
        second_i = i;
      }
    }
    std::size_t lo = 12;
    std::size_t hi = 12;
    // Example: A minor (9) and E minor (4): 4 == (9 + 7) % 12, so lo is A and d compares F with
    // F#.
    if (second_i == (best_i + 7) % 12) {
      lo = best_i;
      hi = second_i;
    } else if (best_i == (second_i + 7) % 12) {
      lo = second_i;
      hi = best_i;
    }
    if (lo < 12) {
      const double d = cc(lo + 8) - cc(lo + 9);
      if (d > 0.04 && bb(lo) > 0.35 && bb(lo) >= 1.25 * bb(lo + 2)) {
        const double adj = 0.65 * d + 0.28 * std::clamp(bb(lo) - 0.45 * bb(lo + 2), 0.0, 1.0);
        minor[lo] += adj;
        minor[hi] -= 0.5 * adj;
      }
    }
  }

  // Relative major and minor: lean towards the one whose tonic the
  // harmony and the bass favour.
  for (std::size_t i = 0; i < 12; ++i) {
    // i is a minor tonic and r its relative major: i = 9 (A minor) gives r = 0 (C major), and cc(i
    // + 7) is E, C major's third.
    const std::size_t r = (i + 3) % 12;
    const double major_ev = 1.15 * cc(r) + 0.85 * cc(i + 7) + 1.25 * bb(r);
    const double minor_ev = 0.85 * cc(r) + 1.15 * cc(i) + 1.25 * bb(i);
    if (major_ev > 1.08 * minor_ev) {
      major[r] += 0.22;
    } else if (minor_ev > 1.08 * major_ev) {
      minor[i] += 0.22;
    }
  }

  KeyScore out{0, false, -1e9, -1e9};
  // Strict comparisons keep the earlier of equal scores, and major is offered before minor at the
  // same tonic.
  auto consider = [&](std::size_t key, bool is_minor, double v) {
    if (v > out.best) {
      out.second = out.best;
      out.best = v;
      out.key = key;
      out.minor = is_minor;
    } else if (v > out.second) {
      out.second = v;
    }
  };
  for (std::size_t i = 0; i < 12; ++i) {
    consider(i, false, major[i]);
    consider(i, true, minor[i]);
  }
  return out;
}

}  // namespace korvex
