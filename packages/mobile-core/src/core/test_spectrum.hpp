// Test helper: how much of a signal's energy sits on the expected partials.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/tx.h>
}

namespace korvex::testing {

// Share of the energy of 65536 samples (x[0], x[stride], ...) within ±15
// cents of any of `partials` (Hz, at 48 kHz), Hann-windowed; -1 when no
// transform is available.
inline double partial_energy_share(const float* x, std::size_t stride, const std::vector<double>& partials) {
  constexpr int n = 65536;
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float one = 1.0f;
  if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, n, &one, AV_TX_UNALIGNED) < 0) return -1.0;
  std::vector<float> in(n + 2);
  std::vector<std::complex<float>> bins(n / 2 + 1);
  for (int i = 0; i < n; ++i) {
    in[i] = x[i * stride] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  }
  fn(ctx, bins.data(), in.data(), sizeof(float));
  av_tx_uninit(&ctx);
  double total = 0.0, near = 0.0;
  for (int b = 1; b <= n / 2; ++b) {
    const double p = std::norm(bins[b]);
    const double hz = b * 48000.0 / n;
    total += p;
    for (double q : partials) {
      if (std::fabs(1200.0 * std::log2(hz / q)) <= 15.0) {
        near += p;
        break;
      }
    }
  }
  return total > 0.0 ? near / total : 0.0;
}

}  // namespace korvex::testing
