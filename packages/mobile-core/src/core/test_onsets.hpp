// Test and bench helper: where a signal's onsets sit against another's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korvex::testing {

// Lag (samples) of y against x at the peak of the cross-correlation of
// their onset envelopes (the rise of a fast amplitude follower) over
// [from, to), searched within ±max_lag; positive when y is late.
inline long onset_lag(const std::vector<float>& x, const std::vector<float>& y, std::size_t from, std::size_t to,
                      long max_lag) {
  auto onsets = [](const std::vector<float>& s) {
    std::vector<float> env(s.size()), d(s.size());
    float e = 0.0f;
    for (std::size_t i = 0; i < s.size(); ++i) {
      e += (std::fabs(s[i]) - e) * 0.05f;
      env[i] = e;
    }
    for (std::size_t i = 1; i < s.size(); ++i) d[i] = std::max(env[i] - env[i - 1], 0.0f);
    return d;
  };
  const std::vector<float> ox = onsets(x), oy = onsets(y);
  long best = 0;
  double best_v = -1.0;
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    double v = 0.0;
    for (std::size_t i = from; i < to; ++i) v += static_cast<double>(ox[i]) * oy[static_cast<std::size_t>(static_cast<long>(i) + lag)];
    if (v > best_v) {
      best_v = v;
      best = lag;
    }
  }
  return best;
}

}  // namespace korvex::testing
