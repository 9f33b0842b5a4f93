// The microphone ring between the capture thread and the real-time thread.
//
// Single producer, single consumer, lock-free: each side publishes its own
// count with release order and reads the other's with acquire order, so the
// render side never waits for the capture side. The counts only grow; the
// ring holds at most 16383 samples, drops the newest samples when full and
// never overwrites stored ones.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvex {

class MicRing {
 public:
  static constexpr int64_t kCapacity = 16384;
  static constexpr int64_t kMask = kCapacity - 1;

  // Capture side: stores samples in order while fewer than 16383 are held.
  void write(const float* samples, size_t count);

  // Render side: fills block[0..n) with stored samples in order, then zeros
  // for any shortfall. Returns how many stored samples were taken.
  size_t read(float* block, size_t n);

  int64_t write_index() const { return write_idx_.load(std::memory_order_acquire); }
  int64_t read_index() const { return read_idx_.load(std::memory_order_acquire); }

 private:
  std::array<float, kCapacity> storage_{};
  alignas(64) std::atomic<int64_t> write_idx_{0};
  alignas(64) std::atomic<int64_t> read_idx_{0};
};

}  // namespace korvex
