/*
 * Allocates the ring that DelayLine's inline push and read methods index.
 */
#include "primitives/delay_line.hpp"

#include <algorithm>
#include <bit>

namespace korvex {

void DelayLine::resize(std::size_t max_delay) {
  // +1 makes max_delay fit: 16 → 32.
  const std::size_t n = std::bit_ceil(max_delay + 1);
  buf_.assign(n, 0.0f);
  mask_ = n - 1;
  pos_ = 0;
}

void DelayLine::reset() {
  std::fill(buf_.begin(), buf_.end(), 0.0f);
  pos_ = 0;
}

}  // namespace korvex
