/*
 * Implements the beat player around one atomic state word whose top bit is the playing flag and
 * whose other bits are the frame position. Commands change that word outright or by
 * compare-and-swap, and read_block on the real-time thread copies gained frames and advances it
 * the same way. status derives the state name and millisecond figures from the word and the owned
 * track's length, and replace_track swaps the track and hands the old one back.
 */
#include "core/beat_player.hpp"

#include <algorithm>
#include <cmath>

namespace korvex {

void MobilePlayerStatus::write_json(json::Writer& w) const {
  w.begin_object();
  write_members(w);
  w.end_object();
}

void MobilePlayerStatus::write_members(json::Writer& w) const {
  w.key("durationMs").u64(durationMs);
  w.key("gain").f32(gain);
  w.key("positionMs").u64(positionMs);
  if (shiftQuality) w.key("shiftQuality").string(shiftQuality);
  w.key("source").optional_string(source);
  w.key("state").string(state);
}

std::string MobilePlayerStatus::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

MobilePlayerStatus MobileBeatPlayer::status() const {
  const std::uint64_t s = state_.load();
  // length() reads owned_, the command-side copy, while read_block goes through track_.
  const std::uint64_t len = length();
  // The position is clamped to the length, so a stale word can never report more than the
  // duration.
  const std::uint64_t pos = std::min<std::uint64_t>(s & kPositionMask, len);
  MobilePlayerStatus st;
  if (len == 0) {
    st.state = "idle";
  } else if (s & kPlaying) {
    st.state = "playing";
  } else if (pos > 0 && pos < len) {
    st.state = "paused";
  } else {
    st.state = "stopped";
  }
  st.source = source_;
  // Integer division truncates: 47999 frames give 999 ms, 960 frames give 20 ms.
  st.positionMs = pos * 1000 / kSampleRateHz;
  st.durationMs = len * 1000 / kSampleRateHz;
  st.gain = gain_.load();
  return st;
}

void MobileBeatPlayer::play() {
  const std::uint64_t len = length();
  if (len == 0) return;
  std::uint64_t s = state_.load();
  std::uint64_t next;
  do {
    // A position at or past the end restarts from 0; compare_exchange_weak reloads s on failure,
    // so a block that advanced meanwhile is taken into account.
    std::uint64_t pos = s & kPositionMask;
    if (pos >= len) pos = 0;
    next = pos | kPlaying;
  } while (!state_.compare_exchange_weak(s, next));
}

// Clearing only the flag keeps the position, which is what makes a later play resume.
void MobileBeatPlayer::pause() { state_.fetch_and(kPositionMask); }

void MobileBeatPlayer::stop() { state_.store(0); }

void MobileBeatPlayer::seek_ms(std::uint64_t ms) {
  const std::uint64_t len = length();
  // Rounded to the nearest frame: 20 ms gives 960 frames. A target past the end is clamped to the
  // length, which status reports as stopped.
  const double target = std::round(static_cast<double>(ms) * kSampleRateHz / 1000.0);
  const std::uint64_t pos =
      target >= static_cast<double>(len) ? len : static_cast<std::uint64_t>(target);
  std::uint64_t s = state_.load();
  // The playing flag is kept, so seeking while playing goes on playing from the new position.
  while (!state_.compare_exchange_weak(s, (s & kPlaying) | pos)) {
  }
}

void MobileBeatPlayer::set_gain(float gain) { gain_.store(std::clamp(gain, 0.0f, 2.0f)); }

std::unique_ptr<BeatTrack> MobileBeatPlayer::replace_track(std::unique_ptr<BeatTrack> track,
                                                           std::string source) {
  // Stop first, then swap: a block that sees the new track also sees it stopped.
  state_.store(0);
  track_.store(track.get());
  std::unique_ptr<BeatTrack> old = std::move(owned_);
  owned_ = std::move(track);
  source_ = std::move(source);
  return old;
}

// Reads track_ rather than owned_, since owned_ belongs to the command side.
MobileBeatPlayer::Block MobileBeatPlayer::read_block(float* left, float* right, std::size_t n) {
  const BeatTrack* t = track_.load();
  std::uint64_t s = state_.load();
  const std::size_t len = t ? t->length() : 0;
  // Not playing or no track: silence, but the block still reports the held position and gain.
  if ((s & kPlaying) == 0 || len == 0) {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    return {t, s & kPositionMask, false, gain_.load(std::memory_order_relaxed)};
  }
  const float g = gain_.load(std::memory_order_relaxed);
  std::uint64_t pos = s & kPositionMask;
  // The block records where it started, before pos advances in the loop.
  const Block block{t, pos, true, g};
  bool playing = true;
  const float* src_l = t->left.data();
  const float* src_r = t->right.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (pos < len) {
      left[i] = g * src_l[pos];
      right[i] = g * src_r[pos];
      ++pos;
    } else {
      left[i] = 0.0f;
      right[i] = 0.0f;
      playing = false;
    }
  }
  // A command that moved the position or stopped meanwhile wins.
  state_.compare_exchange_strong(s, pos | (playing ? kPlaying : 0));
  return block;
}

}  // namespace korvex
