// The backing-track player: a whole decoded track held in memory, played
// block by block on the real-time thread and steered by commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "primitives/sample_rate.hpp"

namespace korvex {

struct BeatTrack {
  std::vector<float> left;
  std::vector<float> right;  // same length as left
  std::size_t length() const { return left.size(); }
};

struct MobilePlayerStatus {
  std::string state;
  std::optional<std::string> source;
  std::uint64_t positionMs = 0;
  std::uint64_t durationMs = 0;
  float gain = 0.85f;
  // Which key shift carries the beat ("studio" or "live"); replies of the
  // engine set it, the player alone leaves it out.
  const char* shiftQuality = nullptr;

  void write_json(json::Writer& w) const;
  // The members alone, for replies that add their own ("durationMs" and
  // after in key order).
  void write_members(json::Writer& w) const;
  std::string to_json() const;
};

// Commands own the track and its source; the real-time side sees the track
// through an atomic pointer and the position and playing flag through one
// atomic word, which it advances with a compare-and-swap so that a command
// that moved the position meanwhile wins. A replaced track is handed back
// to the caller, which frees it only once the real-time thread has left
// any block that may still read it.
class MobileBeatPlayer {
 public:
  MobileBeatPlayer() = default;
  MobileBeatPlayer(const MobileBeatPlayer&) = delete;
  MobileBeatPlayer& operator=(const MobileBeatPlayer&) = delete;

  // Command side.
  MobilePlayerStatus status() const;
  void play();
  void pause();
  void stop();
  void seek_ms(std::uint64_t ms);
  void set_gain(float gain);
  // Installs a new track at position 0, stopped; returns the old one.
  std::unique_ptr<BeatTrack> replace_track(std::unique_ptr<BeatTrack> track, std::string source);
  std::size_t length() const { return owned_ ? owned_->length() : 0; }

  // What a block read: the track, the position of its first frame, whether
  // it played and the gain applied.
  struct Block {
    const BeatTrack* track = nullptr;
    std::uint64_t pos = 0;
    bool playing = false;
    float gain = 0.0f;
  };
  // Real-time side: n frames of beat (gain applied) into left and right.
  Block read_block(float* left, float* right, std::size_t n);
  // Any thread: the track installed now (the one a reader must not outlive).
  const BeatTrack* current_track() const { return track_.load(); }

 private:
  static constexpr std::uint64_t kPlaying = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kPositionMask = kPlaying - 1;

  std::atomic<BeatTrack*> track_{nullptr};
  std::atomic<std::uint64_t> state_{0};
  std::atomic<float> gain_{0.85f};
  std::unique_ptr<BeatTrack> owned_;
  std::optional<std::string> source_;
};

}  // namespace korvex
