#include "analysis/refined_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include "analysis/key_names.hpp"
#include "analysis/title_parsing.hpp"
#include "primitives/biquad.hpp"

namespace korvex {
namespace refined {
namespace {

constexpr std::size_t kMinValues = 288000;       // 3 s of stereo, as the standard method
constexpr std::int32_t kFallbackBpm = 92;
constexpr std::size_t kDecimation = 4;
// The biquad designs run at 48 kHz; at the 12 kHz analysis rate a design
// for 4·f has its corner at f.
constexpr float kAt12k = 4.0f;

constexpr std::size_t kKeyWindow = 4800;  // 0.4 s: semitones resolved down to the bass
constexpr std::size_t kKeyHop = 4800;
constexpr std::size_t kTuningStride = 3;  // every 3rd key window estimates the tuning
constexpr std::size_t kTuningLowBin = 12; // C3 up: low bins blur neighbouring semitones
constexpr double kMinWindowEnergy = 0.0002;

constexpr std::size_t kOnsetHop = 60;     // 5 ms at 12 kHz
constexpr double kMinBpm = 50.0;
constexpr double kMaxBpm = 220.0;
constexpr double kPriorBpm = 120.0;
constexpr double kPriorOctaves = 1.2;     // standard deviation of log2(bpm / 120)
// Narrower when choosing among the related levels of one pulse (half,
// double, 2/3, 3/2): their beat strengths differ less than the comb's peaks.
constexpr double kLevelPriorOctaves = 1.0;

// Pop-tuned major and minor profiles, tonic first.
constexpr PitchClassVector kMajorProfile = {0.748, 0.060, 0.488, 0.082, 0.670, 0.460,
                                            0.096, 0.715, 0.104, 0.366, 0.057, 0.400};
constexpr PitchClassVector kMinorProfile = {0.712, 0.084, 0.474, 0.618, 0.049, 0.460,
                                            0.105, 0.747, 0.404, 0.067, 0.133, 0.330};

template <typename Frame>
std::vector<float> decimate(std::size_t frames, Frame frame) {
  // Fourth-order Butterworth at 4.5 kHz keeps the 6 kHz fold-over out.
  Biquad lp1 = Biquad::lowpass(4500.0f, 0.5412f);
  Biquad lp2 = Biquad::lowpass(4500.0f, 1.3066f);
  std::vector<float> out;
  out.reserve(frames / kDecimation);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto [l, r] = frame(f);
    const float y = lp2.process(lp1.process(0.5f * (l + r)));
    if (f % kDecimation == 0) out.push_back(y);
  }
  return out;
}

SemitoneSpectrum tuned_coefficients(double cents) {
  // Bins at f·2^(c/1200) are the bins at f of a rate lower by that factor.
  return goertzel_coefficients(kRate / std::exp2(cents / 1200.0));
}

template <typename Visit>
void for_each_key_window(std::span<const float> x, std::size_t stride, Visit visit) {
  std::size_t index = 0;
  for (std::size_t off = 0; off + kKeyWindow <= x.size(); off += kKeyHop, ++index) {
    if (index % stride != 0) continue;
    double energy = 0.0;
    for (std::size_t i = 0; i < kKeyWindow; ++i) energy += static_cast<double>(x[off + i]) * x[off + i];
    if (!(energy > kMinWindowEnergy)) continue;
    visit(x.data() + off);
  }
}

double correlation(const PitchClassVector& a, const PitchClassVector& profile, std::size_t shift) {
  double ma = 0.0;
  double mp = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    ma += a[(i + shift) % 12];
    mp += profile[i];
  }
  ma /= 12.0;
  mp /= 12.0;
  double sab = 0.0;
  double saa = 0.0;
  double sbb = 0.0;
  for (std::size_t i = 0; i < 12; ++i) {
    const double da = a[(i + shift) % 12] - ma;
    const double db = profile[i] - mp;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return saa > 0.0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// r[lag] read between integer lags.
double at(const std::vector<double>& r, double lag) {
  const auto i = static_cast<std::size_t>(lag);
  if (i + 1 >= r.size()) return 0.0;
  const double t = lag - static_cast<double>(i);
  return r[i] * (1.0 - t) + r[i + 1] * t;
}

// A beat period and its multiples up to four beats, each read at its best
// nearby lag.
double comb(const std::vector<double>& r, double period) {
  double s = 0.0;
  for (int k = 1; k <= 4; ++k) {
    const double c = period * k;
    double m = at(r, c);
    for (double d = 0.5; d <= 0.5 * k; d += 0.5) m = std::max({m, at(r, c - d), at(r, c + d)});
    s += m / std::sqrt(static_cast<double>(k));
  }
  return s;
}

// How well beats every `period` frames land on the attacks: the mean onset
// on that grid at its best phase, found afresh in each 12 s segment and
// averaged, with each beat taking the strongest of its frame and the two
// beside it. A tempo that drifts, or a period read a little off, would
// otherwise slide off its own attacks over a whole track and lose to a
// wrong candidate whose period happens to be an exact number of frames.
double beat_strength(std::span<const float> o, double period) {
  const std::size_t n = o.size();
  const std::size_t segment = std::min(n, static_cast<std::size_t>(12.0 * kOnsetRate));
  if (segment < 3 || period < 1.0) return 0.0;
  double total = 0.0;
  std::size_t segments = 0;
  for (std::size_t start = 0; start + segment <= n; start += segment, ++segments) {
    const float* x = o.data() + start;
    double best = 0.0;
    for (double phase = 0.0; phase < period; phase += 1.0) {
      double sum = 0.0;
      std::size_t count = 0;
      for (double t = phase; t < static_cast<double>(segment); t += period) {
        const auto i = static_cast<std::size_t>(t);
        float v = x[i];
        if (i > 0) v = std::max(v, x[i - 1]);
        if (i + 1 < segment) v = std::max(v, x[i + 1]);
        sum += v;
        ++count;
      }
      if (count > 0) best = std::max(best, sum / static_cast<double>(count));
    }
    total += best;
  }
  return segments > 0 ? total / static_cast<double>(segments) : 0.0;
}

// The best beat strength within 1.5 % of `period`: a candidate made by
// scaling the autocorrelation's winner inherits its rounding.
double beat_strength_near(std::span<const float> o, double period) {
  double best = 0.0;
  for (int k = -3; k <= 3; ++k) best = std::max(best, beat_strength(o, period * (1.0 + 0.005 * k)));
  return best;
}

double prior(double bpm, double width = kPriorOctaves) {
  const double o = std::log2(bpm / kPriorBpm) / width;
  return std::exp(-0.5 * o * o);
}

}  // namespace

std::vector<float> mono_12k(std::span<const float> left, std::span<const float> right) {
  const std::size_t frames = std::min(left.size(), right.size());
  return decimate(frames, [left, right](std::size_t f) { return std::pair{left[f], right[f]}; });
}

std::vector<float> mono_12k_interleaved(std::span<const float> interleaved) {
  return decimate(interleaved.size() / 2, [interleaved](std::size_t f) {
    return std::pair{interleaved[2 * f], interleaved[2 * f + 1]};
  });
}

double tuning_cents(std::span<const float> x) {
  constexpr std::array<double, 4> offsets = {-50.0, -25.0, 0.0, 25.0};
  std::array<SemitoneSpectrum, 4> coef;
  for (std::size_t k = 0; k < 4; ++k) coef[k] = tuned_coefficients(offsets[k]);
  std::vector<double> hann(kKeyWindow);
  fill_hann(hann.data(), hann.size());
  std::vector<double> scratch(kKeyWindow);
  std::array<double, 4> energy{};
  for_each_key_window(x, kTuningStride, [&](const float* w) {
    std::array<double, 4> e{};
    double total = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      SemitoneSpectrum mag;
      goertzel_magnitudes(coef[k], w, hann.data(), kKeyWindow, scratch.data(), mag);
      for (std::size_t b = kTuningLowBin; b < kSemitoneBins; ++b) e[k] += mag[b];
      total += e[k];
    }
    // Each window votes with equal weight, loud or soft.
    if (total > 0.0) {
      for (std::size_t k = 0; k < 4; ++k) energy[k] += e[k] / total;
    }
  });
  // Bin energy is periodic in the offset with period 100 cents; the phase
  // of its first harmonic places the peak.
  std::complex<double> z = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    z += energy[k] * std::polar(1.0, 2.0 * std::numbers::pi * offsets[k] / 100.0);
  }
  if (std::abs(z) == 0.0) return 0.0;
  const double c = 100.0 * std::arg(z) / (2.0 * std::numbers::pi);
  return c >= 50.0 ? c - 100.0 : c;
}

KeyEvidence key_evidence(std::span<const float> x, double cents) {
  const SemitoneSpectrum coef = tuned_coefficients(cents);
  std::vector<double> hann(kKeyWindow);
  fill_hann(hann.data(), hann.size());
  std::vector<double> scratch(kKeyWindow);
  KeyEvidence acc;
  for_each_key_window(x, 1, [&](const float* w) {
    SemitoneSpectrum mag;
    goertzel_magnitudes(coef, w, hann.data(), kKeyWindow, scratch.data(), mag);
    const ChromaEvidence e = chroma_evidence(whiten(mag));
    double peak = 0.0;
    for (std::size_t k = 0; k < 12; ++k) peak = std::max(peak, e.chroma[k] + e.bass[k]);
    if (!(peak > 0.0)) return;
    // Shape, not loudness: quiet verses count as much as loud choruses.
    for (std::size_t k = 0; k < 12; ++k) {
      acc.chroma[k] += e.chroma[k] / peak;
      acc.bass[k] += e.bass[k] / peak;
    }
  });
  return acc;
}

KeyChoice key_from_evidence(const KeyEvidence& e) {
  // The bass already feeds the chroma; weighting it again pulled cadences
  // onto the subdominant and scored worse on the tuning pieces.
  const PitchClassVector& v = e.chroma;
  KeyChoice best;
  double best_score = -2.0;
  for (std::size_t key = 0; key < 12; ++key) {
    for (const bool minor : {false, true}) {
      const double s = correlation(v, minor ? kMinorProfile : kMajorProfile, key);
      if (s > best_score) {
        best_score = s;
        best = {key, minor};
      }
    }
  }
  return best;
}

std::vector<float> onset_envelope(std::span<const float> x) {
  constexpr std::size_t kBands = 4;
  std::array<Biquad, kBands> band = {Biquad::lowpass(kAt12k * 150.0f, 0.7071f),
                                     Biquad::bandpass(kAt12k * 500.0f, 1.0f),
                                     Biquad::bandpass(kAt12k * 1800.0f, 1.0f),
                                     Biquad::highpass(kAt12k * 4000.0f, 0.7071f)};
  const std::size_t frames = x.size() / kOnsetHop;
  std::vector<std::array<float, kBands>> energy(frames);
  std::array<double, kBands> mean{};
  for (std::size_t j = 0; j < frames; ++j) {
    for (std::size_t b = 0; b < kBands; ++b) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < kOnsetHop; ++i) {
        const float y = band[b].process(x[j * kOnsetHop + i]);
        sum += y * y;
      }
      energy[j][b] = sum;
      mean[b] += sum;
    }
  }
  std::array<float, kBands> scale{};
  for (std::size_t b = 0; b < kBands; ++b) {
    const double m = mean[b] / static_cast<double>(std::max<std::size_t>(frames, 1));
    scale[b] = m > 1e-12 ? static_cast<float>(10.0 / m) : 0.0f;
  }
  // Log-compressed band levels over 10 ms, their rises summed over bands.
  std::vector<float> flux(frames, 0.0f);
  std::array<float, kBands> prev{};
  for (std::size_t j = 1; j < frames; ++j) {
    float f = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
      const float level = std::log1p(scale[b] * (energy[j][b] + energy[j - 1][b]));
      if (j > 1) f += std::max(level - prev[b], 0.0f);
      prev[b] = level;
    }
    flux[j] = f;
  }
  // Less the local mean over 0.5 s, so only the peaks stand.
  constexpr std::size_t kHalf = 50;
  std::vector<float> out(frames, 0.0f);
  double run = 0.0;
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    while (hi < frames && hi <= j + kHalf) run += flux[hi++];
    while (lo + kHalf < j) run -= flux[lo++];
    const double m = run / static_cast<double>(hi - lo);
    out[j] = std::max(flux[j] - static_cast<float>(m), 0.0f);
  }
  return out;
}

std::optional<double> tempo_from_onsets(std::span<const float> o) {
  const std::size_t n = o.size();
  if (n < static_cast<std::size_t>(6.0 * kOnsetRate)) return std::nullopt;
  const double min_period = 60.0 * kOnsetRate / kMaxBpm;
  const double max_period = 60.0 * kOnsetRate / kMinBpm;
  const auto max_lag = std::min(static_cast<std::size_t>(4.0 * max_period) + 4, n / 2);
  std::vector<double> r(max_lag + 1, 0.0);
  for (std::size_t lag = 1; lag <= max_lag; ++lag) {
    double s = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) s += static_cast<double>(o[i]) * o[i + lag];
    r[lag] = s / static_cast<double>(n - lag);
  }
  double best_period = 0.0;
  double best = -1.0;
  for (double p = min_period; p <= max_period; p += 0.25) {
    const double s = comb(r, p) * prior(60.0 * kOnsetRate / p);
    if (s > best) {
      best = s;
      best_period = p;
    }
  }
  if (!(best > 0.0)) return std::nullopt;
  // The autocorrelation hears the pulse but not always which level of it is
  // the beat: weigh the winner against its half, double, 2/3 and 3/2 by how
  // well each grid lands on the attacks.
  double chosen = best_period;
  double chosen_score = -1.0;
  for (const double f : {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0}) {
    const double p = best_period * f;
    const double bpm = 60.0 * kOnsetRate / p;
    if (bpm < kMinBpm || bpm > kMaxBpm) continue;
    const double s = beat_strength_near(o, p) * prior(bpm, kLevelPriorOctaves);
    if (s > chosen_score) {
      chosen_score = s;
      chosen = p;
    }
  }
  return 60.0 * kOnsetRate / chosen;
}

}  // namespace refined

namespace {

TrackAnalysis from_key(std::size_t key, bool minor, std::int32_t bpm) {
  return TrackAnalysis{std::string(key_name(key, minor)), scale_id_for(key, minor), key, minor, bpm};
}

std::optional<TrackAnalysis> analyze(std::size_t values, const std::vector<float>& x12k, std::string_view title) {
  const std::optional<std::string> title_key = parse_key_from_title(title);
  const std::optional<std::uint32_t> title_bpm = parse_bpm_from_title(title);
  std::int32_t bpm = refined::kFallbackBpm;
  if (title_bpm) bpm = static_cast<std::int32_t>(*title_bpm);
  if (values < refined::kMinValues) {
    if (!title_key) return std::nullopt;
    ScaleInfo info = scale_info_from_short_key(*title_key);
    return TrackAnalysis{*title_key, std::move(info.scale_id), info.key_index, info.minor, bpm};
  }
  if (!title_bpm) {
    const std::vector<float> onsets = refined::onset_envelope(x12k);
    if (const auto t = refined::tempo_from_onsets(onsets)) bpm = static_cast<std::int32_t>(std::lround(*t));
  }
  if (title_key) {
    ScaleInfo info = scale_info_from_short_key(*title_key);
    return TrackAnalysis{*title_key, std::move(info.scale_id), info.key_index, info.minor, bpm};
  }
  const double cents = refined::tuning_cents(x12k);
  const refined::KeyChoice k = refined::key_from_evidence(refined::key_evidence(x12k, cents));
  return from_key(k.key, k.minor, bpm);
}

}  // namespace

std::optional<TrackAnalysis> analyze_refined_48k(std::span<const float> interleaved, std::string_view title) {
  if (interleaved.size() < refined::kMinValues) return analyze(interleaved.size(), {}, title);
  return analyze(interleaved.size(), refined::mono_12k_interleaved(interleaved), title);
}

std::optional<TrackAnalysis> analyze_refined_48k(std::span<const float> left, std::span<const float> right,
                                                 std::string_view title) {
  const std::size_t values = 2 * std::min(left.size(), right.size());
  if (values < refined::kMinValues) return analyze(values, {}, title);
  return analyze(values, refined::mono_12k(left, right), title);
}

}  // namespace korvex
