/*
 * The counts only grow. write copies samples while fewer than kCapacity - 1 are held; read copies
 * what is held and fills the rest with zeros.
 */
#include "mic_ring.hpp"

namespace korvex {

void MicRing::write(const float* samples, size_t count) {
  const int64_t r = read_idx_.load(std::memory_order_acquire);
  int64_t w = write_idx_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    // r is read once on entry, so room freed by a concurrent read counts only from the next write.
    if (w - r <= kCapacity - 2) {
      storage_[static_cast<size_t>(w & kMask)] = samples[i];
      ++w;
    }
  }
  write_idx_.store(w, std::memory_order_release);
}

size_t MicRing::read(float* block, size_t n) {
  const int64_t w = write_idx_.load(std::memory_order_acquire);
  const int64_t start = read_idx_.load(std::memory_order_relaxed);
  int64_t r = start;
  for (size_t i = 0; i < n; ++i) {
    if (r < w) {
      block[i] = storage_[static_cast<size_t>(r & kMask)];
      ++r;
    } else {
      block[i] = 0.0f;
    }
  }
  read_idx_.store(r, std::memory_order_release);
  return static_cast<size_t>(r - start);
}

}  // namespace korvex
