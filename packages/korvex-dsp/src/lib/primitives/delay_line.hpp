// A delay line on a power-of-two ring: a push per sample, reads a whole or
// a fractional number of samples back. Only resize allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvex {

// A default-made line holds nothing and must be resized before use.
class DelayLine {
 public:
  DelayLine() = default;
  explicit DelayLine(std::size_t max_delay) { resize(max_delay); }

  // Room for delays up to max_delay (at least the next power of two above
  // it); the line is cleared. Allocates.
  void resize(std::size_t max_delay);

  // Silence in every slot, writing from slot 0 again.
  void reset();

  std::size_t capacity() const { return buf_.size(); }
  // Slot the next push writes.
  std::size_t position() const { return pos_; }
  // Every slot, oldest first only when position() is 0.
  std::span<const float> samples() const { return buf_; }

  void push(float x) {
    buf_[pos_] = x;
    pos_ = (pos_ + 1) & mask_;
  }

  // The sample pushed `delay` pushes ago (1 = the latest), 1..capacity().
  float read(std::size_t delay) const { return buf_[(pos_ - delay) & mask_]; }

  // Linear interpolation `delay` samples back, for 0 <= delay <= capacity().
  // The position is taken as n + position − delay with n the capacity,
  // which lies in [0, 2n): one conditional subtraction of n is exact and
  // equals the fmod. A NaN delay reads slot 0 rather than becoming an
  // index.
  float read_frac(float delay) const {
    const float n = static_cast<float>(buf_.size());
    float at = n + static_cast<float>(pos_) - delay;
    if (at >= n) at -= n;
    if (!(at >= 0.0f)) at = 0.0f;
    const std::size_t i = static_cast<std::size_t>(at);
    const float frac = at - static_cast<float>(i);
    return (1.0f - frac) * buf_[i] + frac * buf_[(i + 1) & mask_];
  }

  // For reads done several lanes at a time with read_frac's arithmetic.
  const float* data() const { return buf_.data(); }
  std::size_t mask() const { return mask_; }

 private:
  std::vector<float> buf_;  // empty until resize
  std::size_t mask_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace korvex
