// Time-domain pitch detector of the lead path: a ring of conditioned input
// and the cumulative-mean-normalised difference over its oldest 512
// samples, with an octave check and parabolic refinement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex {

class PitchDetector {
 public:
  static constexpr std::size_t kRingLength = 1024;

  PitchDetector();

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Back to the state of construction, in place.
  void reset();

  void push(float x) {
    ring_[pos_] = x;
    pos_ = (pos_ + 1) & (kRingLength - 1);
    ++written_;
  }

  // The raw f0 of the ring as it stands, or 0 when there is no pitch.
  float detect();

  // The decision on a difference function d[τ], τ in 1..640: normalisation,
  // the first good dip, the octave check and parabolic refinement.
  static float pitch_from_differences(const float* d);

  // The vector unit the difference kernels run on in this process: "neon"
  // on ARM64; "avx2" or "sse2" on x86-64, as the loader chose the build for
  // this CPU; "scalar" without lane vectors.
  static const char* difference_kernel();

  // Ring sample k counted from the oldest.
  float oldest(std::size_t k) const { return ring_[(pos_ + k) & (kRingLength - 1)]; }

 private:
  static constexpr std::size_t kBlockSize = 32;
  static constexpr std::size_t kBlocks = 16;  // window / block size
  static constexpr std::size_t kMaxLag = 640;

  std::vector<float> ring_;
  std::size_t pos_ = 0;
  std::uint64_t written_ = 0;  // samples pushed so far

  // Working copy of the ring, oldest sample first, long enough for every lag.
  std::vector<float> scratch_;

  // The window moves by one hop between analyses, so most of its squared
  // differences were already summed by earlier analyses. They are kept per
  // block of 32 window samples: block_sums_[slot][τ] for τ up to
  // block_done_[slot], for the block starting at stream sample
  // block_start_[slot]. A pair enters a block sum only once both of its
  // samples are final (no wrapped read), so a kept sum never goes stale.
  std::vector<float> block_sums_;  // kBlocks × (kMaxLag + 1)
  std::array<std::int64_t, kBlocks> block_start_{};
  std::array<std::size_t, kBlocks> block_done_{};
};

}  // namespace korvex
