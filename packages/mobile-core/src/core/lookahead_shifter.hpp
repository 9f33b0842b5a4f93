// The studio key shift of the beat. The beat is in memory, so a worker
// thread renders it shifted ahead of the play position (phase vocoder, see
// phase_vocoder.hpp) into a lock-free ring of chunks, each tagged with its
// track position and the stream it belongs to; the audio thread takes what
// matches its position. Until the ring has the shifted beat for a new
// stream (a key change, a seek, a new track, shifting switched on) the
// granular shifters of the live path carry the beat, and an equal-power
// crossfade hands over. The audio side never waits, allocates or decodes.
//
// The worker reads the track the player holds now; it announces the track
// before reading and checks the player still holds it, so a command that
// replaced the track waits in release_track() before freeing the old one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/beat_player.hpp"
#include "core/phase_vocoder.hpp"
#include "primitives/biquad.hpp"
#include "voice/granular_pitch_shifter.hpp"

namespace korvex {

class LookaheadBeatShifter {
 public:
  static constexpr std::size_t kChunk = 256;    // frames per ring chunk
  static constexpr std::size_t kChunks = 64;    // about a third of a second
  static constexpr std::size_t kFade = 1024;    // crossfade, about 21 ms
  // A new stream starts this far ahead of the play position, time for the
  // worker to get there first.
  static constexpr std::size_t kLeadFrames = 4800;

  // Starts the worker; `player` outlives this object.
  explicit LookaheadBeatShifter(const MobileBeatPlayer& player);
  ~LookaheadBeatShifter();
  LookaheadBeatShifter(const LookaheadBeatShifter&) = delete;
  LookaheadBeatShifter& operator=(const LookaheadBeatShifter&) = delete;

  // Command side, before any block: renders on the calling thread instead of
  // a worker, so an offline render never falls back and comes out the same
  // every time. Stops the worker.
  void set_synchronous();
  // Command side: returns once the worker no longer reads `old`, which the
  // player no longer holds.
  void release_track(const BeatTrack* old) const;
  // Command side, after anything that may start a shifted stream (a key or
  // quality change, a load, a seek, play): wakes an idle worker at once.
  // The audio side never calls it.
  void wake();

  // Before any block, or while none runs (allocates): room for blocks of up
  // to max_frames, so process() grows nothing for them.
  void prepare(std::size_t max_frames);

  // Audio side. `raw` holds the block as the player read it (gain applied);
  // `semitones` is the beat path's key shift, `shift` whether it applies.
  // Writes the shifted beat to out and returns true, or returns false and
  // leaves out alone: then the beat goes on unshifted by this stage.
  bool process(const MobileBeatPlayer::Block& block, float semitones, bool shift,
               const float* raw_left, const float* raw_right, float* out_left, float* out_right,
               std::size_t n);

  // After process() returned false: whether out holds the shifted beat all
  // the same, fading out while the beat path's own shift takes over (the
  // quality changed to live while the shifted beat played), and whether
  // that began with this block.
  bool handing_over() const { return to_live_; }
  bool handover_began() const { return to_live_ && live_began_; }

  // For tests: blocks in which the ring carried (part of) the beat.
  std::uint64_t ring_blocks() const { return ring_blocks_; }
  // For tests: how often the worker has looked for work.
  std::uint64_t worker_looks() const { return looks_.load(); }

 private:
  // No stream any more: the ring is left and the worker may sleep.
  void stop_streams();
  // process() without the hold on a handover to live; the fades call it
  // for the shifted beat they fade from.
  bool step(const MobileBeatPlayer::Block& block, float semitones, bool shift, const float* raw_left,
            const float* raw_right, float* out_left, float* out_right, std::size_t n);
  struct Chunk {
    std::uint64_t stream = 0;
    std::uint64_t pos = 0;
    float left[kChunk];
    float right[kChunk];
  };

  void worker_loop();
  // Renders one chunk when the request and the ring allow; false when idle.
  bool produce();
  // Whether the ring holds every frame of [pos, pos + n) for `stream`.
  bool ring_covers(std::uint64_t stream, std::uint64_t pos, std::size_t n) const;
  // Copies them, times gain; only after ring_covers said yes.
  void ring_read(std::uint64_t stream, std::uint64_t pos, std::size_t n, float gain, float* left,
                 float* right) const;
  void drop_stale(std::uint64_t pos);
  void prime_granular(const BeatTrack& t, std::uint64_t pos, float gain);
  void granular(const float* l, const float* r, float ratio, std::size_t n);

  const MobileBeatPlayer& player_;

  // Ring: the worker fills at tail_, the audio side empties at head_.
  std::unique_ptr<Chunk[]> chunks_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};

  // Request, audio side to worker: the stream number (low 32 bits) and the
  // ratio's bits (high 32) in one word, the track and the play position.
  std::atomic<std::uint64_t> request_{0};
  std::atomic<const BeatTrack*> request_track_{nullptr};
  std::atomic<std::uint64_t> request_pos_{0};
  std::atomic<bool> request_on_{false};
  // The track the worker is reading, or null.
  std::atomic<const BeatTrack*> reading_{nullptr};
  std::atomic<bool> stop_{false};
  std::atomic<bool> synchronous_{false};
  // An idle worker sleeps here; wake() and the destructor rouse it.
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  bool woken_ = false;
  std::atomic<std::uint64_t> looks_{0};
  std::thread worker_;

  // Producer state (the worker, or the audio side when synchronous).
  PhaseVocoderShifter pv_;
  std::uint32_t made_stream_ = 0;
  std::uint64_t made_pos_ = 0;
  bool made_any_ = false;

  // Audio side.
  bool active_ = false;
  const BeatTrack* track_ = nullptr;
  float semitones_ = 0.0f;
  std::uint64_t expected_pos_ = 0;
  std::uint32_t stream_ = 0;
  std::uint32_t fade_stream_ = 0;
  bool fading_out_ = false;  // from the ring of fade_stream_ to the granular
  std::size_t fade_pos_ = 0;
  float mix_ = 0.0f;         // 0 granular .. 1 ring
  bool to_dry_ = false;      // fading into the unshifted beat
  std::size_t dry_pos_ = 0;
  bool to_live_ = false;     // handing over to the beat path's shift
  bool live_began_ = false;  // with this block
  std::size_t live_frames_ = 0;  // frames handed over, this block's included
  std::uint64_t ring_blocks_ = 0;
  Biquad bass_, high_left_, high_right_;
  GranularPitchShifter shift_low_, shift_left_, shift_right_;
  std::vector<float> gran_l_, gran_r_, ring_l_, ring_r_, old_l_, old_r_;
};

}  // namespace korvex
