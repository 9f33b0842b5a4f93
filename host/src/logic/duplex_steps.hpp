// The capture and render steps of the duplex audio engine.
//
// The platform's callbacks hold this object, not the bridge: the bridge can
// go away while a callback is pending, and its teardown stops the audio and
// clears the core handle before destroying the core, so a late render call
// finds no core and leaves its output untouched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mic_ring.hpp"
#include "platform.hpp"
#include "studio_core.hpp"

namespace korvex {

class DuplexSteps {
 public:
  // Render calls of more than `max_block_frames` are processed in pieces of
  // at most that size, so the real-time path never allocates.
  static constexpr size_t kDefaultMaxBlockFrames = 8192;

  explicit DuplexSteps(std::shared_ptr<StudioCore> core,
                       size_t max_block_frames = kDefaultMaxBlockFrames);

  void set_engine(KorvexMobileEngine* engine) { engine_.store(engine, std::memory_order_release); }

  // Stores channel 0 of the buffer, at the input's own rate.
  void capture(const CaptureBuffer& buffer);

  // Drains up to `frames` microphone samples (zeros for a shortfall) and
  // has the core fill both outputs. Needs two output buffers; always
  // returns the no-error status 0.
  int32_t render(uint32_t frames, const OutputBufferList& outputs);

  const MicRing& ring() const { return ring_; }

 private:
  std::shared_ptr<StudioCore> core_;
  std::atomic<KorvexMobileEngine*> engine_{nullptr};
  MicRing ring_;
  std::vector<float> block_;
};

}  // namespace korvex
