#include "core/publish.hpp"

#include <algorithm>
#include <limits>

namespace korvex {

PublishEndpoint::PublishEndpoint() : slots_(new Slot[kRingSlots]) {}

std::uint64_t PublishEndpoint::open(std::string source_mode) {
  generation_ = (generation_ == 0 || generation_ == std::numeric_limits<std::uint64_t>::max())
                    ? 1
                    : generation_ + 1;
  shared_karaoke_.store(source_mode == "shared-karaoke", std::memory_order_release);
  source_mode_ = std::move(source_mode);
  const std::uint64_t counter = (control_.load(std::memory_order_relaxed) >> 1) + 1;
  control_.store((counter << 1) | 1u, std::memory_order_release);
  return generation_;
}

void PublishEndpoint::close(std::optional<std::uint64_t> generation) {
  if (generation && *generation != generation_) return;
  // Same open counter (sent_packets keeps its value), active bit off: the
  // real-time side drops its pending samples and the drain sees nothing.
  control_.store(control_.load(std::memory_order_relaxed) & ~std::uint64_t{1},
                 std::memory_order_release);
}

std::uint64_t PublishEndpoint::sent_packets() const {
  const std::uint64_t counter = control_.load(std::memory_order_acquire) >> 1;
  const std::uint64_t report = sent_report_.load(std::memory_order_acquire);
  const std::uint64_t mask = (std::uint64_t{1} << kReportShift) - 1;
  if ((report >> kReportShift) != (counter & 0xFFFF)) return 0;  // not yet seen by the audio side
  return report & mask;
}

void PublishEndpoint::push_stereo_block(const float* left, const float* right, std::size_t frames,
                                        bool mute) {
  const std::uint64_t control = control_.load(std::memory_order_acquire);
  const std::uint64_t epoch = control >> 1;
  if (epoch != rt_epoch_) {
    rt_epoch_ = epoch;
    rt_sent_ = 0;
    pending_count_ = 0;
    sent_report_.store((epoch & 0xFFFF) << kReportShift, std::memory_order_release);
  }
  if ((control & 1u) == 0) {
    pending_count_ = 0;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    pending_[pending_count_] = mute ? 0.0f : left[i];
    pending_[pending_count_ + 1] = mute ? 0.0f : right[i];
    pending_count_ += 2;
    if (pending_count_ == kPublishSamples) {
      emit_packet(epoch);
      pending_count_ = 0;
    }
  }
}

void PublishEndpoint::emit_packet(std::uint64_t epoch) {
  ++rt_sent_;
  const std::uint64_t index = write_count_.load(std::memory_order_relaxed);
  Slot& slot = slots_[index % kRingSlots];
  // Every store after the cleared stamp is a release, so a reader that sees
  // any of them also sees the stamp cleared (plain moves on x86-64; no
  // fences, which ThreadSanitizer cannot follow).
  slot.stamp.store(0, std::memory_order_relaxed);
  for (std::size_t k = 0; k < kPublishSamples; ++k) {
    slot.samples[k].store(pending_[k], std::memory_order_release);
  }
  slot.epoch.store(epoch, std::memory_order_release);
  slot.sequence.store(rt_sent_, std::memory_order_release);
  slot.stamp.store(index + 1, std::memory_order_release);
  write_count_.store(index + 1, std::memory_order_release);
  const std::uint64_t mask = (std::uint64_t{1} << kReportShift) - 1;
  sent_report_.store(((epoch & 0xFFFF) << kReportShift) | (rt_sent_ & mask),
                     std::memory_order_release);
}

int PublishEndpoint::pop(float* dst, std::size_t capacity, std::uint64_t* sequence,
                         std::uint32_t* frames) {
  std::lock_guard<std::mutex> lock(drain_mutex_);
  for (;;) {
    const std::uint64_t control = control_.load(std::memory_order_acquire);
    if ((control & 1u) == 0) return 0;  // a closed endpoint holds nothing
    const std::uint64_t written = write_count_.load(std::memory_order_acquire);
    // Only the newest packets are kept; older ones count as dropped.
    if (written > kPublishQueueDepth) read_count_ = std::max(read_count_, written - kPublishQueueDepth);
    if (read_count_ >= written) return 0;
    const std::uint64_t index = read_count_++;
    Slot& slot = slots_[index % kRingSlots];
    const std::uint64_t s1 = slot.stamp.load(std::memory_order_acquire);
    if (s1 != index + 1) continue;  // overwritten: the writer lapped us
    // Acquire loads: if any value read is from a newer packet, the stamp
    // read after them shows that packet's cleared stamp.
    if (slot.epoch.load(std::memory_order_acquire) != (control >> 1)) continue;  // before this open
    const std::size_t n = std::min(capacity, kPublishSamples);
    for (std::size_t k = 0; k < n; ++k) dst[k] = slot.samples[k].load(std::memory_order_acquire);
    const std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
    if (slot.stamp.load(std::memory_order_relaxed) != s1) continue;  // torn while copying
    if (sequence) *sequence = seq;
    if (frames) *frames = static_cast<std::uint32_t>(n / 2);
    return 1;
  }
}

}  // namespace korvex
