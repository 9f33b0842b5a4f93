/*
 * Estimates a track's key and tempo from 48 kHz stereo audio, and lets a key or tempo parsed from
 * the title replace the measured one. track_excerpts picks at most three stretches of the track.
 * analyze_frames reads each stretch through a frame accessor and decimates it to 12 kHz mono. It
 * adds every stretch into one shared Accumulators, then scores the summed chroma and bass evidence
 * for the key and the summed onset autocorrelation for the tempo. Both public overloads reduce to
 * analyze_frames, so interleaved and split channels give the same result.
 */
#include "analysis/track_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "analysis/beat_key_bpm_analyzer.hpp"
#include "analysis/key_names.hpp"
#include "analysis/refined_analysis.hpp"
#include "analysis/semitone_spectrum.hpp"
#include "analysis/title_parsing.hpp"

namespace korvex {
namespace {

// Counted in interleaved values, so it is 144000 frames; analyze_frames compares it with twice the
// frame count.
constexpr std::size_t kMinValues = 288000;           // 3 s of stereo
constexpr std::size_t kMaxExcerptFrames = 5760000;   // 120 s
constexpr std::size_t kMinExcerptFrames = 96000;     // 2 s
constexpr std::size_t kDecimation = 4;               // 48 kHz -> 12 kHz
constexpr std::size_t kKeyWindow = 2400;             // 0.2 s
constexpr std::size_t kKeyHop = 1200;
constexpr double kMinWindowEnergy = 0.0001;
constexpr std::size_t kMinTempoSamples = 36000;      // 3 s
constexpr std::size_t kTempoBlock = 120;             // 10 ms
constexpr float kOnsetLp = 0.073111355f;             // 145 Hz corner at 12 kHz
// Longest autocorrelation lag in 10 ms blocks (1.5 s); tempo_from_lags reads up to lag_sum[149]
// through its three-lag maximum.
constexpr std::size_t kMaxLag = 150;
constexpr std::int32_t kFallbackBpm = 92;

// Summed over all excerpts: every key window adds to chroma and bass, and every excerpt long
// enough for tempo adds its autocorrelation to lag_sum; tempo_data records whether any did.
struct Accumulators {
  PitchClassVector chroma{};
  PitchClassVector bass{};
  std::array<double, kMaxLag + 1> lag_sum{};
  bool tempo_data = false;
};

// Mono mean of four stereo frames per sample; frame(f) gives (left, right).
template <typename Frame>
std::vector<float> decimate(std::size_t total_frames, const TrackExcerpt& ex, Frame frame) {
  std::vector<float> x;
  x.reserve(ex.frames / kDecimation);
  for (std::size_t s = 0; s < ex.frames / kDecimation; ++s) {
    const std::size_t f0 = ex.start + s * kDecimation;
    // An excerpt never reads past the track end; a trailing run of fewer than four frames is
    // dropped.
    if (f0 + kDecimation > total_frames) break;
    float sum = 0.0f;
    for (std::size_t k = 0; k < kDecimation; ++k) {
      const auto [l, r] = frame(f0 + k);
      sum += (l + r) * 0.5f;
    }
    x.push_back(sum / static_cast<float>(kDecimation));
  }
  return x;
}

void add_key_material(const std::vector<float>& x, const SemitoneSpectrum& coef, const std::vector<double>& hann,
                      Accumulators& acc) {
  std::vector<double> weighted(kKeyWindow);
  for (std::size_t off = 0; off + kKeyWindow <= x.size(); off += kKeyHop) {
    double energy = 0.0;
    for (std::size_t i = 0; i < kKeyWindow; ++i) energy += static_cast<double>(x[off + i]) * x[off + i];
    // Written as a negation so a NaN energy also skips the window, like a near-silent one.
    if (!(energy > kMinWindowEnergy)) continue;
    SemitoneSpectrum mag;
    goertzel_magnitudes(coef, x.data() + off, hann.data(), kKeyWindow, weighted.data(), mag);
    const ChromaEvidence e = chroma_evidence(whiten(mag));
    for (std::size_t k = 0; k < 12; ++k) {
      acc.chroma[k] += e.chroma[k];
      acc.bass[k] += e.bass[k];
    }
  }
}

void add_tempo_material(const std::vector<float>& x, Accumulators& acc) {
  const std::size_t blocks = x.size() / kTempoBlock;
  // Smoothed level (kick and bass attacks) and plain level per 10 ms.
  std::vector<float> smooth(blocks);
  std::vector<float> plain(blocks);
  // a and b are two cascaded one-pole low-passes whose state carries across block boundaries, so
  // smooth follows the low band while plain is the raw RMS.
  float a = 0.0f;
  float b = 0.0f;
  for (std::size_t j = 0; j < blocks; ++j) {
    float sum_b = 0.0f;
    float sum_x = 0.0f;
    for (std::size_t i = 0; i < kTempoBlock; ++i) {
      const float v = x[j * kTempoBlock + i];
      a += (v - a) * kOnsetLp;
      b += (a - b) * kOnsetLp;
      sum_b += b * b;
      sum_x += v * v;
    }
    smooth[j] = std::sqrt(sum_b / static_cast<float>(kTempoBlock));
    plain[j] = std::sqrt(sum_x / static_cast<float>(kTempoBlock));
  }

  std::vector<double> onset(blocks, 0.0);
  auto rise = [](const std::vector<float>& v, std::size_t j) {
    // For j = 3 there is no v[j-4], so older falls back to v[0], which is v[j-3] there; each rise
    // compares the mean of blocks j-2..j with that of j-4..j-2 and keeps only increases.
    const float older = j >= 4 ? v[j - 4] : v[0];
    const float now = (v[j] + v[j - 1] + v[j - 2]) / 3.0f;
    const float before = (v[j - 2] + v[j - 3] + older) / 3.0f;
    return std::max(now - before, 0.0f);
  };
  double mean = 0.0;
  // Blocks 0 to 2 keep onset 0, since rise reads three earlier blocks.
  for (std::size_t j = 3; j < blocks; ++j) {
    onset[j] = 1.65 * rise(smooth, j) + 0.85 * rise(plain, j);
    mean += onset[j];
  }
  // The mean divides by all blocks, the three leading zeros included, and is subtracted from every
  // block, so the products below measure periodicity about the average level.
  mean /= static_cast<double>(std::max<std::size_t>(blocks, 1));
  for (double& o : onset) o -= mean;

  for (std::size_t t = 21; t <= kMaxLag; ++t) {
    // Each lag needs at least 40 products, and dividing by m makes lags with different overlaps
    // comparable; with the 36000-sample minimum there are at least 300 blocks, so every lag
    // passes.
    if (blocks < t + 40) continue;
    const std::size_t m = blocks - t;
    double sum = 0.0;
    for (std::size_t k = 0; k < m; ++k) sum += onset[k] * onset[k + t];
    acc.lag_sum[t] += sum / static_cast<double>(m);
  }
  acc.tempo_data = true;
}

// Picks a beat period q in 10 ms blocks and converts it to BPM as 6000 / q, e.g. q = 50 gives 120.
std::int32_t tempo_from_lags(const std::array<double, kMaxLag + 1>& lag_sum) {
  // Each lag is read as the largest of itself and its two neighbours, so a period between whole
  // blocks still scores.
  auto M = [&](std::size_t t) { return std::max({lag_sum[t - 1], lag_sum[t], lag_sum[t + 1]}); };
  // Beat periods of 0.42 s to 0.98 s, supported by their double and half.
  std::array<double, 99> s{};
  std::size_t q = 42;
  double best = -1e9;
  for (std::size_t i = 42; i <= 98; ++i) {
    // Twice the period counts only for i ≤ 74, keeping 2i within the lags; ties keep the shorter
    // period because only a strictly larger score replaces best.
    s[i] = M(i) + (i <= 74 ? 0.52 * M(2 * i) : 0.0) + 0.35 * M(i / 2);
    if (s[i] > best) {
      best = s[i];
      q = i;
    }
  }
  bool moved = false;
  // A beat in threes over the found period points to a slower pulse.
  if (q >= 45 && q <= 73) {
    // h is 4q/3 rounded, e.g. q = 60 (100 BPM) gives h = 80 (75 BPM); for q in 45..73, h stays in
    // 60..97, so the s reads stay in range.
    const std::size_t h = (4 * q + 1) / 3;
    if (M(2 * q / 3) > 0.3 * M(q) && std::max({s[h - 1], s[h], s[std::min<std::size_t>(h, 97) + 1]}) >= 0.72 * s[q]) {
      q = h;
      moved = true;
    }
  }
  // Very fast readings are usually eighth notes of a slower beat.
  if (!moved && q < 50 &&
      std::max({s[2 * q - 1], s[2 * q], s[std::min<std::size_t>(2 * q + 1, 98)]}) >= 0.72 * s[q]) {
    // Periods under 50 blocks (above 120 BPM) double here; with all-zero lags, as from silence, q
    // = 42 passes this test and becomes 84, giving 71 BPM.
    q = 2 * q;
  }
  const long bpm = std::lround(6000.0 / static_cast<double>(q));
  // q ends between 42 and 98, so only q = 42 (143 BPM) reaches the clamp, which gives 142.
  return static_cast<std::int32_t>(std::clamp(bpm, 60L, 142L));
}

// Builds the whole result from the title's key text through scale_info_from_short_key.
TrackAnalysis from_short_key(const std::string& key, std::int32_t bpm) {
  ScaleInfo info = scale_info_from_short_key(key);
  return TrackAnalysis{key, std::move(info.scale_id), info.key_index, info.minor, bpm};
}

}  // namespace

std::vector<TrackExcerpt> track_excerpts(std::size_t total_frames) {
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  if (total_frames <= kMaxExcerptFrames) {
    // Skip the intro and half as much of the ending.
    const std::size_t start = std::min(total_frames / 12, kMinExcerptFrames);
    // E.g. 480000 frames (10 s) gives start 40000 and end 460000; from 1152000 frames (24 s) on,
    // start stays at 96000.
    bounds.emplace_back(start, total_frames - start / 2);
  } else {
    // Fractions in hundredths, truncated exactly.
    const std::size_t parts[3][2] = {{15, 38}, {42, 65}, {68, 88}};
    // Gives floor(total_frames * p / 100) without forming the product, by splitting total_frames
    // into hundreds and a remainder.
    for (const auto& p : parts) bounds.emplace_back(total_frames / 100 * p[0] + total_frames % 100 * p[0] / 100,
                                                    total_frames / 100 * p[1] + total_frames % 100 * p[1] / 100);
  }
  std::vector<TrackExcerpt> out;
  for (const auto& [start, end] : bounds) {
    // An excerpt must exceed 2 s; a longer one is cut at 120 s from its start.
    if (end <= start + kMinExcerptFrames) continue;
    out.push_back({start, std::min(end - start, kMaxExcerptFrames)});
  }
  return out;
}

namespace {

template <typename Frame>
std::optional<TrackAnalysis> analyze_frames(std::size_t total_frames, Frame frame, std::string_view title) {
  const std::optional<std::string> title_key = parse_key_from_title(title);
  const std::optional<std::uint32_t> title_bpm = parse_bpm_from_title(title);

  // Under 3 s no audio is read: only a title key yields a result, with the title tempo or 92.
  if (2 * total_frames < kMinValues) {
    if (!title_key) return std::nullopt;
    return from_short_key(*title_key, title_bpm ? static_cast<std::int32_t>(*title_bpm) : kFallbackBpm);
  }

  // Coefficients for the 12 kHz decimated rate; they and the window serve every excerpt.
  const SemitoneSpectrum coef = goertzel_coefficients(12000.0);
  std::vector<double> hann(kKeyWindow);
  fill_hann(hann.data(), hann.size());
  Accumulators acc;
  for (const TrackExcerpt& ex : track_excerpts(total_frames)) {
    const std::vector<float> x = decimate(total_frames, ex, frame);
    add_key_material(x, coef, hann, acc);
    // An exactly 3 s track gives a 126000-frame excerpt, 31500 decimated samples, so its tempo
    // stays at 92.
    if (x.size() >= kMinTempoSamples) add_tempo_material(x, acc);
  }

  std::int32_t bpm = kFallbackBpm;
  if (title_bpm) {
    bpm = static_cast<std::int32_t>(*title_bpm);
  } else if (acc.tempo_data) {
    bpm = tempo_from_lags(acc.lag_sum);
  }

  // A title key replaces the scored key, while the tempo still follows the precedence above.
  if (title_key) return from_short_key(*title_key, bpm);
  const auto score = BeatKeyBpmAnalyzer::score_chroma_key_with_bass(acc.chroma, acc.bass);
  return TrackAnalysis{std::string(key_name(score.key, score.minor)), scale_id_for(score.key, score.minor),
                       score.key, score.minor, bpm};
}

}  // namespace

std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> interleaved, std::string_view title) {
  // An odd trailing value is no frame; it only counts towards the 3 s.
  if (interleaved.size() < kMinValues) {
    // Fewer than 288000 values passes 0 frames, so analyze_frames takes its title-only path and
    // never calls the accessor.
    return analyze_frames(0, [](std::size_t) { return std::pair{0.0f, 0.0f}; }, title);
  }
  return analyze_frames(
      interleaved.size() / 2,
      [interleaved](std::size_t f) { return std::pair{interleaved[2 * f], interleaved[2 * f + 1]}; }, title);
}

std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> left, std::span<const float> right,
                                                      std::string_view title) {
  const std::size_t frames = std::min(left.size(), right.size());
  // Frames beyond the shorter channel are ignored, so the 3 s test and the excerpts match the
  // interleaved overload on the same audio.
  return analyze_frames(frames, [left, right](std::size_t f) { return std::pair{left[f], right[f]}; }, title);
}

std::string_view analysis_method_name(AnalysisMethod method) {
  // Any method other than Refined is named "standard".
  return method == AnalysisMethod::Refined ? "refined" : "standard";
}

std::optional<AnalysisMethod> parse_analysis_method(std::string_view name) {
  // Matching is exact and case-sensitive; any other name gives no method.
  if (name == "standard") return AnalysisMethod::Standard;
  if (name == "refined") return AnalysisMethod::Refined;
  return std::nullopt;
}

std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> interleaved, std::string_view title,
                                                      AnalysisMethod method) {
  // Standard goes back to the two-argument overload, so both routes share one implementation.
  if (method == AnalysisMethod::Refined) return analyze_refined_48k(interleaved, title);
  return analyze_stereo_track_48k(interleaved, title);
}

std::optional<TrackAnalysis> analyze_stereo_track_48k(std::span<const float> left, std::span<const float> right,
                                                      std::string_view title, AnalysisMethod method) {
  if (method == AnalysisMethod::Refined) return analyze_refined_48k(left, right, title);
  return analyze_stereo_track_48k(left, right, title);
}

AnalysisSources analysis_sources(std::string_view title) {
  // Only parses the title, as analyze_frames does, so it does not tell whether analysis gives any
  // result.
  return {parse_key_from_title(title).has_value(), parse_bpm_from_title(title).has_value()};
}

}  // namespace korvex
