/*
 * Provides the studio key shift of an in-memory beat, rendered ahead of playback on a worker
 * thread. The audio thread calls process() once per block, and step() picks one of these: fade
 * into the dry beat, hand over to the beat path's live shift, stop, or play the shifted beat. Each
 * new stream publishes a request through atomics. produce() answers it by rendering 256-frame
 * phase-vocoder chunks into a single-producer, single-consumer ring whose head_ and tail_ counters
 * only grow. Until the ring covers a block, the granular shifters fill in, then a crossfade hands
 * over. In synchronous mode the audio thread calls produce() itself.
 */
#include "core/lookahead_shifter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "beatbus/beat_path.hpp"

namespace korvex {
namespace {

// Packs the ratio's float bits into the high 32 bits and the stream into the low 32, so one atomic
// store publishes both together; the worker reads the stream back with a plain truncating cast.
std::uint64_t request_word(std::uint32_t stream, float ratio) {
  std::uint32_t bits;
  std::memcpy(&bits, &ratio, sizeof bits);
  return (std::uint64_t{bits} << 32) | stream;
}

float ratio_of(std::uint64_t word) {
  const auto bits = static_cast<std::uint32_t>(word >> 32);
  float r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

// The mask wraps write_pos correctly only when kLineLength is a power of two.
void push(GranularPitchShifter& s, float x) {
  s.line[s.write_pos] = x;
  s.write_pos = (s.write_pos + 1) & (GranularPitchShifter::kLineLength - 1);
}

}  // namespace

LookaheadBeatShifter::LookaheadBeatShifter(const MobileBeatPlayer& player)
    : player_(player),
      chunks_(new Chunk[kChunks]),
      // The live path's band split and grains.
      bass_(Biquad::lowpass(85.0f, 0.707f)),
      high_left_(Biquad::highpass(85.0f, 0.707f)),
      high_right_(Biquad::highpass(85.0f, 0.707f)),
      shift_low_(2048),
      shift_left_(1536),
      shift_right_(1536),
      gran_l_(1024),
      gran_r_(1024),
      ring_l_(1024),
      ring_r_(1024),
      old_l_(1024),
      old_r_(1024) {
  // Started in the body, so every member, including those declared after worker_, is constructed
  // before the thread touches them.
  worker_ = std::thread([this] { worker_loop(); });
}

LookaheadBeatShifter::~LookaheadBeatShifter() {
  // wake() makes a worker parked in the 500 ms wait see stop_ at once; joining before members are
  // destroyed keeps it off freed state.
  stop_.store(true);
  wake();
  if (worker_.joinable()) worker_.join();
}

void LookaheadBeatShifter::set_synchronous() {
  // The worker is joined before synchronous_ is set, so from then on only the audio side runs
  // produce() and the producer state has a single owner.
  stop_.store(true);
  wake();
  if (worker_.joinable()) worker_.join();
  synchronous_.store(true);
}

void LookaheadBeatShifter::release_track(const BeatTrack* old) const {
  if (!old) return;
  while (reading_.load() == old) std::this_thread::yield();
}

void LookaheadBeatShifter::wake() {
  {
    // woken_ is set under the mutex, so a notify sent before the worker starts waiting is not
    // lost: the wait's predicate still sees it.
    const std::lock_guard<std::mutex> lock(idle_mutex_);
    woken_ = true;
  }
  idle_cv_.notify_one();
}

void LookaheadBeatShifter::worker_loop() {
  // While a shift plays it looks in every millisecond. A command that may
  // start one wakes it; the audio side only raises request_on_, a block or
  // more later, so after a wake it keeps looking every 5 ms for a second
  // before it sleeps. A shift switched on some other way (a preset) is
  // found within the sleep's bound.
  constexpr int kIdleLooks = 200;
  int idle = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    looks_.fetch_add(1, std::memory_order_relaxed);
    // A chunk was made, so it looks again without sleeping until the ring is full or the request
    // is off.
    if (produce()) continue;
    if (request_on_.load(std::memory_order_relaxed)) {
      idle = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (idle < kIdleLooks) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::unique_lock<std::mutex> lock(idle_mutex_);
      const bool woken = idle_cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return woken_; });
      // A timeout leaves idle at kIdleLooks, so the worker goes straight back to the long wait;
      // only a real wake restarts the 5 ms looks.
      woken_ = false;
      if (woken) idle = 0;
    }
  }
}

bool LookaheadBeatShifter::produce() {
  if (!request_on_.load(std::memory_order_acquire)) return false;
  const std::uint64_t word = request_.load(std::memory_order_acquire);
  const BeatTrack* t = request_track_.load(std::memory_order_acquire);
  const std::uint64_t pos = request_pos_.load(std::memory_order_relaxed);
  if (!t) return false;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  // Counters are unsigned and only grow, so tail minus head is the fill level even after wrap; a
  // full ring leaves the worker idle.
  if (tail - head_.load(std::memory_order_acquire) >= kChunks) return false;

  const bool sync = synchronous_.load(std::memory_order_relaxed);
  const auto stream = static_cast<std::uint32_t>(word);
  // A new stream, or one the play position overtook, starts afresh.
  if (!made_any_ || stream != made_stream_ || made_pos_ + kChunk <= pos ||
      made_pos_ > pos + (kChunks + 1) * kChunk + kLeadFrames) {
    made_any_ = true;
    made_stream_ = stream;
    made_pos_ = pos + (sync ? 0 : kLeadFrames);
    pv_.start(ratio_of(word), made_pos_);
  }

  if (!sync) {
    // The track is announced before the player is checked, so release_track() either sees it
    // announced or the worker sees the track gone and backs off.
    reading_.store(t);
    if (player_.current_track() != t) {
      reading_.store(nullptr);
      return false;
    }
  }
  // The slot is free because of the fullness check above.
  Chunk& c = chunks_[tail % kChunks];
  pv_.render(BeatView{t->left.data(), t->right.data(), t->length()}, c.left, c.right, kChunk);
  if (!sync) reading_.store(nullptr);
  c.stream = stream;
  c.pos = made_pos_;
  made_pos_ += kChunk;
  // The release store publishes the chunk's samples, stream and pos before the audio side's
  // acquire load of tail_ can count it.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void LookaheadBeatShifter::drop_stale(std::uint64_t pos) {
  // Only the audio side moves head_. It stops at the first wanted chunk that still reaches pos, so
  // chunks queued behind it stay. Example: pos 1000 keeps a chunk at 768, since 768 + 256 > 1000.
  std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  while (head != tail) {
    const Chunk& c = chunks_[head % kChunks];
    const bool wanted = c.stream == stream_ || (fading_out_ && c.stream == fade_stream_);
    if (wanted && c.pos + kChunk > pos) break;
    ++head;
  }
  head_.store(head, std::memory_order_release);
}

bool LookaheadBeatShifter::ring_covers(std::uint64_t stream, std::uint64_t pos, std::size_t n) const {
  std::uint64_t q = pos;
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  // Walks in order and advances q to each matching chunk's end; a matching chunk starting after q
  // means a gap. Example: pos 1000, n 256, chunks at 768 and 1024: q goes 1024, then 1280 >= 1256.
  for (std::size_t i = head_.load(std::memory_order_relaxed); i != tail && q < pos + n; ++i) {
    const Chunk& c = chunks_[i % kChunks];
    if (c.stream != stream || c.pos + kChunk <= q) continue;
    if (c.pos > q) return false;
    q = c.pos + kChunk;
  }
  return q >= pos + n;
}

void LookaheadBeatShifter::ring_read(std::uint64_t stream, std::uint64_t pos, std::size_t n, float gain,
                                     float* left, float* right) const {
  std::uint64_t q = pos;
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  for (std::size_t i = head_.load(std::memory_order_relaxed); i != tail && q < pos + n; ++i) {
    const Chunk& c = chunks_[i % kChunks];
    if (c.stream != stream || c.pos + kChunk <= q) continue;
    // Example: q 1000 in the chunk at 768 copies 24 frames from offset 232, and the next chunk
    // then supplies the remaining 232.
    const std::size_t from = static_cast<std::size_t>(q - c.pos);
    const std::size_t m = std::min<std::size_t>(kChunk - from, pos + n - q);
    const std::size_t at = static_cast<std::size_t>(q - pos);
    for (std::size_t k = 0; k < m; ++k) {
      left[at + k] = gain * c.left[from + k];
      right[at + k] = gain * c.right[from + k];
    }
    q += m;
  }
}

void LookaheadBeatShifter::prime_granular(const BeatTrack& t, std::uint64_t pos, float gain) {
  // The granular heads start on the beat just played, as if they had been
  // running all along.
  for (Biquad* b : {&bass_, &high_left_, &high_right_}) b->clear();
  for (GranularPitchShifter* s : {&shift_low_, &shift_left_, &shift_right_}) s->reset();
  const std::uint64_t end = std::min<std::uint64_t>(pos, t.length());
  // Feeds up to kLineLength frames ending at pos, clamped to the track, through the same filters.
  // At pos 0 nothing is fed.
  const std::uint64_t begin = end - std::min<std::uint64_t>(end, GranularPitchShifter::kLineLength);
  for (std::uint64_t q = begin; q < end; ++q) {
    const float l = gain * t.left[q];
    const float r = gain * t.right[q];
    push(shift_low_, bass_.process(0.5f * (l + r)));
    push(shift_left_, high_left_.process(l));
    push(shift_right_, high_right_.process(r));
  }
}

void LookaheadBeatShifter::granular(const float* l, const float* r, float ratio, std::size_t n) {
  // Below 85 Hz a mono mix goes through one shifter. Above it, left and right share a paired
  // shifter, and the two outputs are summed into gran_l_ and gran_r_.
  for (std::size_t i = 0; i < n; ++i) {
    const float bass = bass_.process(0.5f * (l[i] + r[i]));
    const float hl = high_left_.process(l[i]);
    const float hr = high_right_.process(r[i]);
    const float low = shift_low_.process_pitch_sync(bass, ratio, 0.0f);
    float sl, sr;
    GranularPitchShifter::process_pitch_sync_pair(shift_left_, shift_right_, hl, hr, ratio, 0.0f, sl, sr);
    gran_l_[i] = low + sl;
    gran_r_[i] = low + sr;
  }
}

void LookaheadBeatShifter::prepare(std::size_t max_frames) {
  // All six buffers are resized together, so gran_l_'s size stands for all of them; they only ever
  // grow.
  if (gran_l_.size() >= max_frames) return;
  for (std::vector<float>* v : {&gran_l_, &gran_r_, &ring_l_, &ring_r_, &old_l_, &old_r_}) v->resize(max_frames);
}

bool LookaheadBeatShifter::process(const MobileBeatPlayer::Block& block, float semitones, bool shift,
                                   const float* raw_left, const float* raw_right, float* out_left,
                                   float* out_right, std::size_t n) {
  // Studio chosen again while a handover to live runs: the handover ends
  // first, the beat path's shifters carrying the beat, and the studio shift
  // then starts afresh and fades in as after any jump. Ending the handover
  // at once would cut the half-faded shifters out.
  if (shift && to_live_) shift = false;
  return step(block, semitones, shift, raw_left, raw_right, out_left, out_right, n);
}

void LookaheadBeatShifter::stop_streams() {
  // Turning request_on_ off stops the worker's rendering. Chunks left in the ring belong to the
  // old stream and are dropped once stream_ moves on.
  active_ = false;
  fading_out_ = false;
  mix_ = 0.0f;
  request_on_.store(false, std::memory_order_release);
}

bool LookaheadBeatShifter::step(const MobileBeatPlayer::Block& block, float semitones, bool shift,
                                const float* raw_left, const float* raw_right, float* out_left, float* out_right,
                                std::size_t n) {
  if (!shift && semitones == 0.0f && active_ && block.track == track_ && block.playing &&
      block.pos == expected_pos_) {
    // Back to no shift while the shifted beat plays: it goes on under an
    // equal-power crossfade into the unshifted one rather than cutting over.
    if (!to_dry_) {
      to_dry_ = true;
      dry_pos_ = 0;
    }
    step(block, semitones_, true, raw_left, raw_right, out_left, out_right, n);
    to_dry_ = true;
    const float step = 1.0f / static_cast<float>(kFade);
    for (std::size_t i = 0; i < n; ++i) {
      const float g = std::min(static_cast<float>(dry_pos_) * step, 1.0f);
      const float a = sin_pi(0.5f * g);
      const float b = sin_pi(0.5f * (1.0f - g));
      out_left[i] = a * raw_left[i] + b * out_left[i];
      out_right[i] = a * raw_right[i] + b * out_right[i];
      if (dry_pos_ < kFade) ++dry_pos_;
    }
    if (dry_pos_ >= kFade) {
      to_dry_ = false;
      stop_streams();
    }
    return true;
  }
  to_dry_ = false;
  if (!shift && semitones != 0.0f && active_ && block.track == track_ && block.playing &&
      block.pos == expected_pos_) {
    // Live quality chosen while the shifted beat plays: it goes on for the
    // beat path's handover, which fades it into the path's own shift.
    live_began_ = !to_live_;
    if (live_began_) live_frames_ = 0;
    if (live_frames_ >= BeatPath::kHandover) {
      to_live_ = false;
      stop_streams();
      return false;
    }
    step(block, semitones_, true, raw_left, raw_right, out_left, out_right, n);
    to_live_ = true;
    live_frames_ += n;
    return false;
  }
  to_live_ = false;
  if (!shift || !block.track) {
    if (active_) {
      stop_streams();
    }
    return false;
  }
  // Paused: the streams wait where they are.
  if (!block.playing) return false;

  // This allocates on the audio thread; prepare() beforehand avoids it.
  if (gran_l_.size() < n) prepare(n);
  const bool sync = synchronous_.load(std::memory_order_relaxed);
  const BeatTrack& t = *block.track;
  const std::uint64_t pos = block.pos;
  // Example: 12 semitones give 2.0, and -12 give 0.5.
  const float ratio = std::exp2(semitones / 12.0f);

  const bool continuous = active_ && block.track == track_ && pos == expected_pos_;
  if (!continuous || semitones != semitones_) {
    // A key change while the ring plays fades that ring out; anything else
    // is a jump in the beat anyway.
    if (continuous && mix_ > 0.0f && !fading_out_) {
      fading_out_ = true;
      fade_stream_ = stream_;
      fade_pos_ = 0;
    } else if (!continuous) {
      fading_out_ = false;
    }
    // A new number makes every older chunk unwanted except the fading stream's.
    ++stream_;
    track_ = block.track;
    semitones_ = semitones;
    active_ = true;
    // Offline the ring is ready at once; no granular stretch to cover.
    mix_ = sync ? 1.0f : 0.0f;
    // request_on_ is stored last with release, and produce() loads it first with acquire, so a
    // worker that sees it on also sees the track, position and word.
    request_track_.store(track_, std::memory_order_release);
    request_pos_.store(pos, std::memory_order_relaxed);
    request_.store(request_word(stream_, ratio), std::memory_order_release);
    request_on_.store(true, std::memory_order_release);
    if (!sync) prime_granular(t, pos, block.gain);
  } else {
    // Keeps the worker informed of the play position, so it can tell when playback has overtaken
    // it.
    request_pos_.store(pos, std::memory_order_relaxed);
  }
  expected_pos_ = pos + n;

  drop_stale(pos);
  if (sync) {
    while (!ring_covers(stream_, pos, n) && produce()) drop_stale(pos);
  }
  const bool ring = ring_covers(stream_, pos, n);
  if (ring) {
    ring_read(stream_, pos, n, block.gain, ring_l_.data(), ring_r_.data());
    ++ring_blocks_;
  } else {
    // When the ring misses a block, the crossfade starts again from granular once it covers again.
    mix_ = 0.0f;
  }
  if (fading_out_ && !ring_covers(fade_stream_, pos, n)) fading_out_ = false;
  if (fading_out_) ring_read(fade_stream_, pos, n, block.gain, old_l_.data(), old_r_.data());
  const bool need_granular = !ring || mix_ < 1.0f;
  if (need_granular) granular(raw_left, raw_right, ratio, n);

  const std::uint64_t len = t.length();
  const float step = 1.0f / static_cast<float>(kFade);
  for (std::size_t i = 0; i < n; ++i) {
    float l, r;
    if (!ring) {
      l = gran_l_[i];
      r = gran_r_[i];
    } else if (mix_ >= 1.0f) {
      l = ring_l_[i];
      r = ring_r_[i];
    } else {
      // mix_ rises 1/1024 per frame, so the blend spans blocks.
      mix_ = std::min(mix_ + step, 1.0f);
      const float a = sin_pi(0.5f * mix_);
      const float b = sin_pi(0.5f * (1.0f - mix_));
      l = a * ring_l_[i] + b * gran_l_[i];
      r = a * ring_r_[i] + b * gran_r_[i];
    }
    if (fading_out_) {
      const float g = std::min(static_cast<float>(fade_pos_) * step, 1.0f);
      const float a = sin_pi(0.5f * g);
      const float b = sin_pi(0.5f * (1.0f - g));
      l = a * l + b * old_l_[i];
      r = a * r + b * old_r_[i];
      // The fade out also lasts kFade frames, counted across blocks.
      if (++fade_pos_ >= kFade) fading_out_ = false;
    }
    // Past the end the player plays silence.
    if (pos + i >= len) l = r = 0.0f;
    out_left[i] = l;
    out_right[i] = r;
  }
  return true;
}

}  // namespace korvex
