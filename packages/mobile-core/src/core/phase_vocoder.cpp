#include "core/phase_vocoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavutil/tx.h>
}

namespace korvex {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Into (-π, π]; rounding through an integer keeps it inline (the phases
// here stay far below the integer range).
float wrap_phase(float x) {
  const float turns = x * (1.0f / kTwoPi);
  const auto whole = static_cast<float>(static_cast<std::int32_t>(turns + (turns >= 0.0f ? 0.5f : -0.5f)));
  return x - kTwoPi * whole;
}

// atan2 within about 1e-5 rad, inline: one call per spectral peak per frame
// is most of the vocoder's trigonometry.
float fast_atan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float hi = std::max(ax, ay);
  if (hi == 0.0f) return 0.0f;
  const float a = std::min(ax, ay) / hi;
  const float s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = 0.5f * std::numbers::pi_v<float> - r;
  if (x < 0.0f) r = std::numbers::pi_v<float> - r;
  return y < 0.0f ? -r : r;
}

// z·(c + is), written out: the library product checks for infinities and
// NaN on every call.
inline void turn(std::complex<float>& z, float c, float s) {
  const float re = z.real(), im = z.imag();
  z = {re * c - im * s, re * s + im * c};
}

float norm2(std::complex<float> a, std::complex<float> b) {
  const float re = a.real() + b.real(), im = a.imag() + b.imag();
  return re * re + im * im;
}


// One output sample of both channels from N contiguous inputs; four
// partial sums let the products overlap.
template <int N>
[[gnu::always_inline]] inline void fir_pair(const float* h, const float* l, const float* r, float& yl, float& yr) {
  static_assert(N % 4 == 0);
  float al[4] = {}, ar[4] = {};
  for (int t = 0; t < N; t += 4) {
    for (int q = 0; q < 4; ++q) {
      al[q] += h[t + q] * l[t + q];
      ar[q] += h[t + q] * r[t + q];
    }
  }
  yl = (al[0] + al[1]) + (al[2] + al[3]);
  yr = (ar[0] + ar[1]) + (ar[2] + ar[3]);
}

}  // namespace

PhaseVocoderShifter::PhaseVocoderShifter()
    : window_(kFrame),
      in_l_(kFrame + 2),
      in_r_(kFrame + 2),
      out_l_(kFrame + 2),
      out_r_(kFrame + 2),
      spec_l_(kBins),
      spec_r_(kBins),
      mid_prev_(kBins),
      mag_(kBins),
      rot_(kBins),
      rot_next_(kBins),
      raised_(kBins),
      ring_l_(kRing),
      ring_r_(kRing),
      src_l_(kRing),
      src_r_(kRing),
      kernel_(static_cast<std::size_t>(kPhases + 1) * 2 * kTaps) {
  peaks_.reserve(kBins);
  for (int i = 0; i < kFrame; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / kFrame);
  }
  const float one = 1.0f;
  if (av_tx_init(&fwd_, &fwd_fn_, AV_TX_FLOAT_RDFT, 0, kFrame, &one, 0) < 0 ||
      av_tx_init(&inv_, &inv_fn_, AV_TX_FLOAT_RDFT, 1, kFrame, &one, 0) < 0) {
    av_tx_uninit(&fwd_);
    av_tx_uninit(&inv_);
    throw std::runtime_error("no real FFT of the key shift's frame size");
  }
  start(1.0f, 0);
}

PhaseVocoderShifter::~PhaseVocoderShifter() {
  av_tx_uninit(&fwd_);
  av_tx_uninit(&inv_);
}

void PhaseVocoderShifter::design_resampler() {
  // Reading the stretch faster than it was written decimates it, so the
  // cutoff follows the ratio down; a Blackman-windowed sinc, each row summing
  // to one.
  const double fc = 0.94 * std::min(1.0, 1.0 / static_cast<double>(ratio_));
  for (int p = 0; p <= kPhases; ++p) {
    const double frac = static_cast<double>(p) / kPhases;
    float* row = &kernel_[static_cast<std::size_t>(p) * 2 * kTaps];
    double sum = 0.0;
    for (int t = 0; t < 2 * kTaps; ++t) {
      const double x = static_cast<double>(t - kTaps + 1) - frac;
      const double y = fc * x;
      const double sinc = std::fabs(y) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
      const double z = x / kTaps;  // -1..1
      const double w = std::fabs(z) >= 1.0
                           ? 0.0
                           : 0.42 + 0.5 * std::cos(std::numbers::pi * z) + 0.08 * std::cos(2.0 * std::numbers::pi * z);
      const double h = fc * sinc * w;
      row[t] = static_cast<float>(h);
      sum += h;
    }
    for (int t = 0; t < 2 * kTaps; ++t) row[t] = static_cast<float>(row[t] / sum);
  }
  designed_for_ = ratio_;
}

double PhaseVocoderShifter::stretched_at(std::int64_t j) const {
  // Frame centres map input time t to stretch time ρ(t − N/2) + N/2.
  constexpr double half = kFrame / 2.0;
  return static_cast<double>(ratio_) * (static_cast<double>(j) - half) + half;
}

void PhaseVocoderShifter::start(float ratio, std::uint64_t pos) {
  ratio_ = std::clamp(ratio, 0.25f, 4.0f);
  if (ratio_ != designed_for_) design_resampler();
  next_out_ = static_cast<std::int64_t>(pos);
  double u0 = stretched_at(next_out_) - kTaps;
  if (upward()) {
    // Track time t is source time (t − c0)/ρ, which the stretch puts at
    // t − c0 − (ρ − 1)·N/2; c0 makes that delay whole.
    const double d = (static_cast<double>(ratio_) - 1.0) * (kFrame / 2.0);
    delay_ = static_cast<std::int64_t>(std::ceil(d));
    src_offset_ = static_cast<double>(delay_) - d;
    u0 = static_cast<double>(next_out_ - delay_);
  }
  next_frame_ = static_cast<std::int64_t>(std::floor((u0 - kFrame) / kHop));
  src_next_ = std::numeric_limits<std::int64_t>::min();
  first_frame_ = true;
  scan_pos_ = kNone;
  quiet_until_ = kNone;
  waiting_onset_ = kNone;
  onset_ = kNone;
  std::fill(ring_l_.begin(), ring_l_.end(), 0.0f);
  std::fill(ring_r_.begin(), ring_r_.end(), 0.0f);
  std::fill(rot_.begin(), rot_.end(), 0.0f);
  // An onset in the first frames is measured against silence, not against
  // the stream before.
  std::fill(mid_prev_.begin(), mid_prev_.end(), std::complex<float>{});
}

void PhaseVocoderShifter::scan_onsets(const float* left, const float* right, std::int64_t length,
                                      std::uint64_t mask, std::int64_t upto) {
  // A block at least kRise times the energy of the blocks before it, and
  // above a floor far under any beat, starts an onset; the onset is the first
  // sample in it within 20 dB of its peak.
  constexpr float kRise = 6.0f;
  constexpr float kFloor = 2.0f * kScanBlock * 1e-8f;
  auto at = [mask](std::int64_t q) {
    return static_cast<std::size_t>(mask ? static_cast<std::uint64_t>(q) & mask : static_cast<std::uint64_t>(q));
  };
  for (; scan_pos_ + kScanBlock <= upto; scan_pos_ += kScanBlock) {
    float e = 0.0f, peak = 0.0f;
    const std::int64_t from = mask ? scan_pos_ : std::max<std::int64_t>(scan_pos_, 0);
    const std::int64_t to = mask ? scan_pos_ + kScanBlock : std::min<std::int64_t>(scan_pos_ + kScanBlock, length);
    for (std::int64_t q = from; q < to; ++q) {
      const float l = left[at(q)], r = right[at(q)];
      e += l * l + r * r;
      peak = std::max(peak, std::fabs(l) + std::fabs(r));
    }
    if (scan_count_ >= kScanHistory && scan_pos_ >= quiet_until_ && waiting_onset_ == kNone) {
      float before = 0.0f;
      for (float h : scan_hist_) before += h;
      if (e > kFloor && e > kRise * before / kScanHistory) {
        std::int64_t q = from;
        while (q < to && std::fabs(left[at(q)]) + std::fabs(right[at(q)]) < 0.1f * peak) ++q;
        waiting_onset_ = q;
        quiet_until_ = q + kFrame / 2;
      }
    }
    scan_hist_[scan_count_++ % kScanHistory] = e;
  }
}

void PhaseVocoderShifter::add_frame(const BeatView& beat) {
  const std::int64_t k = next_frame_++;
  const std::int64_t a = std::llround(static_cast<double>(k) * kHop / ratio_);
  const float da = first_frame_ ? static_cast<float>(kHop) / ratio_ : static_cast<float>(a - last_start_);
  last_start_ = a;

  if (scan_pos_ == kNone) {
    scan_pos_ = a - kScanHistory * kScanBlock;
    scan_count_ = 0;
  }
  // Upward the vocoder reads the track resampled first, and so does the scan.
  if (upward()) {
    fill_source(beat, a + kFrame);
    scan_onsets(src_l_.data(), src_r_.data(), 0, kRingMask, a + kFrame);
  } else {
    scan_onsets(beat.left, beat.right, static_cast<std::int64_t>(beat.length), 0, a + kFrame);
  }
  // The frame nearest a waiting onset takes it on.
  bool reset = false;
  if (waiting_onset_ != kNone && static_cast<double>(waiting_onset_ - a) <= kFrame / 2 + 0.5 * kHop / ratio_) {
    onset_ = waiting_onset_;
    waiting_onset_ = kNone;
    reset = true;
  }

  const auto len = static_cast<std::int64_t>(beat.length);
  if (upward()) {
    for (int i = 0; i < kFrame; ++i) {
      const auto q = static_cast<std::uint64_t>(a + i) & kRingMask;
      in_l_[i] = src_l_[q] * window_[i];
      in_r_[i] = src_r_[q] * window_[i];
    }
  } else if (a >= 0 && a + kFrame <= len) {
    const float* l = beat.left + a;
    const float* r = beat.right + a;
    for (int i = 0; i < kFrame; ++i) {
      in_l_[i] = l[i] * window_[i];
      in_r_[i] = r[i] * window_[i];
    }
  } else {
    for (int i = 0; i < kFrame; ++i) {
      const std::int64_t q = a + i;
      const bool in = q >= 0 && q < len;
      in_l_[i] = in ? beat.left[q] * window_[i] : 0.0f;
      in_r_[i] = in ? beat.right[q] * window_[i] : 0.0f;
    }
  }
  if (waiting_onset_ != kNone && waiting_onset_ < a + kFrame) {
    // Earlier frames leave the onset out, fading off just before it.
    constexpr int kTaper = 16;
    const auto at = static_cast<int>(waiting_onset_ - a);
    for (int i = std::max(at - kTaper, 0); i < kFrame; ++i) {
      const float g = i >= at ? 0.0f : static_cast<float>(at - i) / kTaper;
      in_l_[i] *= g;
      in_r_[i] *= g;
    }
  }
  fwd_fn_(fwd_, spec_l_.data(), in_l_.data(), sizeof(float));
  fwd_fn_(fwd_, spec_r_.data(), in_r_.data(), sizeof(float));

  // Peaks of the mid spectrum; every bin turns with the nearest peak.
  float top = 0.0f;
  for (int b = 0; b < kBins; ++b) {
    mag_[b] = norm2(spec_l_[b], spec_r_[b]);
    top = std::max(top, mag_[b]);
  }
  if (reset) {
    // The bins the onset raised well above the frame before.
    constexpr float kRaised = 16.0f;
    for (int b = 0; b < kBins; ++b) raised_[b] = mag_[b] > kRaised * std::norm(mid_prev_[b]);
  }
  // While the onset is in view, the raised bins turn by the linear phase
  // that puts frame offset i where the stretch maps track time a + i.
  const std::int64_t at = onset_ == kNone ? -1 : onset_ - a;
  const bool follow = !first_frame_ && at >= 0 && at < kFrame;
  float lead = 0.0f;
  if (follow) {
    const double target = static_cast<double>(ratio_) * (static_cast<double>(onset_) - kFrame / 2.0) + kFrame / 2.0 -
                          static_cast<double>(k * kHop);
    lead = static_cast<float>(static_cast<double>(at) - target);
  } else if (at < 0) {
    onset_ = kNone;
  }
  peaks_.clear();
  const float floor_mag = std::max(top * 1e-10f, 1e-24f);
  for (int b = 2; b < kBins - 2; ++b) {
    const float m = mag_[b];
    if (m > floor_mag && m > mag_[b - 1] && m >= mag_[b + 1] && m > mag_[b - 2] && m >= mag_[b + 2]) {
      peaks_.push_back(b);
    }
  }

  if (!first_frame_ && !peaks_.empty()) {
    const float stretch = static_cast<float>(kHop) / da - 1.0f;
    for (int p : peaks_) {
      const std::complex<float> mid = spec_l_[p] + spec_r_[p];
      const float omega = kTwoPi * static_cast<float>(p) / kFrame;
      const std::complex<float> prev = mid_prev_[p];
      const float dphi = fast_atan2(mid.imag() * prev.real() - mid.real() * prev.imag(),
                                    mid.real() * prev.real() + mid.imag() * prev.imag());
      const float advance = omega * da + wrap_phase(dphi - omega * da);
      rot_next_[p] = wrap_phase(rot_[p] + advance * stretch);
    }
  }
  for (int b = 0; b < kBins; ++b) mid_prev_[b] = spec_l_[b] + spec_r_[b];

  if (!first_frame_ && !peaks_.empty()) {
    int from = 0;
    for (std::size_t n = 0; n < peaks_.size(); ++n) {
      const int p = peaks_[n];
      // The region ends at the lowest bin between this peak and the next.
      int to = kBins;
      if (n + 1 < peaks_.size()) {
        const int q = peaks_[n + 1];
        to = p + 1;
        for (int b = p + 1; b < q; ++b) {
          if (mag_[b] < mag_[to]) to = b;
        }
        to += 1;
      }
      const float angle = rot_next_[p];
      const float c = std::cos(angle), s = std::sin(angle);
      for (int b = from; b < to; ++b) {
        rot_next_[b] = angle;
        turn(spec_l_[b], c, s);
        turn(spec_r_[b], c, s);
      }
      from = to;
    }
    rot_.swap(rot_next_);
  } else if (!first_frame_) {
    for (int b = 0; b < kBins; ++b) {
      const float c = std::cos(rot_[b]), s = std::sin(rot_[b]);
      turn(spec_l_[b], c, s);
      turn(spec_r_[b], c, s);
    }
  }
  if (follow) {
    // Undo the turn just given and give the linear one instead.
    for (int b = 0; b < kBins; ++b) {
      if (!raised_[b]) continue;
      const float angle = wrap_phase(kTwoPi * static_cast<float>(b) / kFrame * lead);
      const float d = angle - rot_[b];
      turn(spec_l_[b], std::cos(d), std::sin(d));
      turn(spec_r_[b], std::cos(d), std::sin(d));
      rot_[b] = angle;
    }
  }
  first_frame_ = false;

  inv_fn_(inv_, out_l_.data(), spec_l_.data(), sizeof(std::complex<float>));
  inv_fn_(inv_, out_r_.data(), spec_r_.data(), sizeof(std::complex<float>));

  // Hann analysis and synthesis at four-fold overlap add up to 1.5.
  const float scale = 1.0f / (1.5f * kFrame);
  // The ring holds whole hops: kRing and every frame start are multiples of
  // kHop, so each hop of the frame is one contiguous stretch of the ring.
  const auto u = static_cast<std::uint64_t>(k * kHop);
  for (int h = 0; h < kFrame; h += kHop) {
    float* rl = &ring_l_[(u + h) & kRingMask];
    float* rr = &ring_r_[(u + h) & kRingMask];
    if (h == kFrame - kHop) {
      std::fill(rl, rl + kHop, 0.0f);
      std::fill(rr, rr + kHop, 0.0f);
    }
    for (int i = 0; i < kHop; ++i) {
      const float w = window_[h + i] * scale;
      rl[i] += out_l_[h + i] * w;
      rr[i] += out_r_[h + i] * w;
    }
  }
}

void PhaseVocoderShifter::fill_source(const BeatView& beat, std::int64_t upto) {
  if (src_next_ < upto - static_cast<std::int64_t>(kRing) + kFrame) {
    src_next_ = upto - kFrame - kHop;
  }
  const auto len = static_cast<std::int64_t>(beat.length);
  const double rho = ratio_;
  for (; src_next_ < upto; ++src_next_) {
    const double u = rho * static_cast<double>(src_next_) + src_offset_;
    const double fu = std::floor(u);
    const auto iu = static_cast<std::int64_t>(fu);
    const auto p = static_cast<std::size_t>(std::lround((u - fu) * kPhases));
    const float* h = &kernel_[p * 2 * kTaps];
    const std::int64_t base = iu - kTaps + 1;
    float yl = 0.0f, yr = 0.0f;
    if (base >= 0 && base + 2 * kTaps <= len) {
      fir_pair<2 * kTaps>(h, beat.left + base, beat.right + base, yl, yr);
    } else {
      for (int t = 0; t < 2 * kTaps; ++t) {
        const std::int64_t q = base + t;
        if (q >= 0 && q < len) {
          yl += h[t] * beat.left[q];
          yr += h[t] * beat.right[q];
        }
      }
    }
    const auto at = static_cast<std::uint64_t>(src_next_) & kRingMask;
    src_l_[at] = yl;
    src_r_[at] = yr;
  }
}

void PhaseVocoderShifter::render(const BeatView& beat, float* left, float* right, std::size_t n) {
  if (upward()) {
    for (std::size_t s = 0; s < n; ++s) {
      const std::int64_t j = next_out_++ - delay_;
      while (next_frame_ * kHop <= j) add_frame(beat);
      const auto at = static_cast<std::uint64_t>(j) & kRingMask;
      left[s] = ring_l_[at];
      right[s] = ring_r_[at];
    }
    return;
  }
  for (std::size_t s = 0; s < n; ++s) {
    const double u = stretched_at(next_out_++);
    const double fu = std::floor(u);
    const auto iu = static_cast<std::int64_t>(fu);
    while (next_frame_ * kHop <= iu + kTaps) add_frame(beat);
    const auto p = static_cast<std::size_t>(std::lround((u - fu) * kPhases));
    const float* h = &kernel_[p * 2 * kTaps];
    const auto base = static_cast<std::uint64_t>(iu - kTaps + 1);
    float yl = 0.0f, yr = 0.0f;
    if (((base + 2 * kTaps - 1) & kRingMask) > (base & kRingMask)) {
      fir_pair<2 * kTaps>(h, &ring_l_[base & kRingMask], &ring_r_[base & kRingMask], yl, yr);
    } else {
      for (int t = 0; t < 2 * kTaps; ++t) {
        yl += h[t] * ring_l_[(base + t) & kRingMask];
        yr += h[t] * ring_r_[(base + t) & kRingMask];
      }
    }
    left[s] = yl;
    right[s] = yr;
  }
}

}  // namespace korvex
