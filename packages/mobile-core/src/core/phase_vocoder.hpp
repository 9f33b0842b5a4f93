// A key shift for a beat held whole in memory: a phase vocoder stretches
// the track by the pitch ratio (peaks phase-locked, with their regions
// rotated alike in both channels, so the stereo image holds), and a
// band-limited resampler reads the stretch back at the ratio. Upward the
// resampler runs first instead (reads the track faster, then the vocoder
// stretches that back to length): the vocoder then renders one frame per
// hop of output rather than one per hop of a longer stretch. The output
// is a stream aligned sample for sample with the track position, with no
// timing jitter: it reads the track up to about one frame ahead of the
// position it renders (upward (1 + ρ)/2 frames).
//
// Onsets keep their place: a scan of short-block energies running ahead of
// the frames finds them. Frames that would see an onset only near their end
// leave it out; the frame whose centre is nearest it takes the bins the onset
// raised with phases that put it exactly where the stretch maps it, and the
// frames after it keep those bins on that time while the onset is in view.
// The ordinary vocoder would instead spread it over the frame with the
// phases it had from before.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

struct AVTXContext;

namespace korvex {

// The transforms' vector code wants 64-byte aligned buffers.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const { return true; }
};
template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

// The beat as the shifter reads it; outside [0, length) it is silence.
struct BeatView {
  const float* left = nullptr;
  const float* right = nullptr;
  std::size_t length = 0;
};

class PhaseVocoderShifter {
 public:
  static constexpr int kFrame = 2048;  // analysis and synthesis window
  static constexpr int kHop = 512;     // synthesis hop, four windows overlap
  // How far ahead of the position it renders the shifter reads the track
  // downward.
  static constexpr std::size_t kReadAhead = kFrame + 64;

  // Allocates every buffer and the transforms; nothing allocates later.
  PhaseVocoderShifter();
  ~PhaseVocoderShifter();
  PhaseVocoderShifter(const PhaseVocoderShifter&) = delete;
  PhaseVocoderShifter& operator=(const PhaseVocoderShifter&) = delete;

  // Starts a stream whose next rendered frame is track position `pos`,
  // shifted by `ratio` (0.25..4).
  void start(float ratio, std::uint64_t pos);
  // The next n frames of the stream.
  void render(const BeatView& beat, float* left, float* right, std::size_t n);

  float ratio() const { return ratio_; }

 private:
  static constexpr int kBins = kFrame / 2 + 1;
  static constexpr int kTaps = 12;        // resampler taps either side
  static constexpr int kPhases = 1024;    // resampler fractional steps
  static constexpr std::size_t kRing = 16384;  // stretched output, per channel
  static constexpr std::size_t kRingMask = kRing - 1;

  static constexpr int kScanBlock = 64;    // onset scan, samples per block
  static constexpr int kScanHistory = 8;  // blocks an onset rises above
  static constexpr std::int64_t kNone = INT64_MIN;

  void design_resampler();
  void add_frame(const BeatView& beat);
  // Scans for onsets up to `upto` what the vocoder reads: the track (with
  // `length`), or upward the resampled ring (with `mask`).
  void scan_onsets(const float* left, const float* right, std::int64_t length, std::uint64_t mask,
                   std::int64_t upto);
  double stretched_at(std::int64_t j) const;
  // Upward: the track read at the ratio, x'(m) = x(ρm + c0), into src_.
  void fill_source(const BeatView& beat, std::int64_t upto);
  bool upward() const { return ratio_ > 1.0f; }

  float ratio_ = 1.0f;
  float designed_for_ = 0.0f;
  std::int64_t next_out_ = 0;    // track position of the next rendered frame
  std::int64_t next_frame_ = 0;  // index of the next synthesis frame
  std::int64_t last_start_ = 0;  // analysis start of the last frame
  bool first_frame_ = true;
  std::int64_t scan_pos_ = kNone;  // next block the onset scan reads
  float scan_hist_[kScanHistory] = {};
  int scan_count_ = 0;
  std::int64_t quiet_until_ = kNone;  // no new onset before this
  std::int64_t waiting_onset_ = kNone;  // found, its frame not reached yet
  std::int64_t onset_ = kNone;          // the onset the frames follow
  // Upward: output n is stretch sample n − delay_; the source is computed
  // up to src_next_.
  std::int64_t delay_ = 0;
  double src_offset_ = 0.0;
  std::int64_t src_next_ = 0;

  AVTXContext* fwd_ = nullptr;
  AVTXContext* inv_ = nullptr;
  void (*fwd_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  void (*inv_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;

  std::vector<float> window_;
  AlignedVector<float> in_l_, in_r_, out_l_, out_r_;
  AlignedVector<std::complex<float>> spec_l_, spec_r_;
  std::vector<std::complex<float>> mid_prev_;
  std::vector<float> mag_;
  std::vector<float> rot_;        // per bin: synthesis minus analysis phase
  std::vector<float> rot_next_;
  std::vector<int> peaks_;
  std::vector<unsigned char> raised_;  // bins the followed onset raised
  std::vector<float> ring_l_, ring_r_;
  std::vector<float> src_l_, src_r_;  // kRing each
  std::vector<float> kernel_;     // kPhases + 1 rows of 2·kTaps
};

}  // namespace korvex
