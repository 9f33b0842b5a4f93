// The studio engine: the root object behind the core's C handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beat_player.hpp"
#include "core/lookahead_shifter.hpp"
#include "core/publish.hpp"
#include "core/routing.hpp"
#include "core/song_analysis.hpp"
#include "core/triple_buffer.hpp"
#include "decoder/beat_decoder.hpp"
#include "json/json.hpp"
#include "master/master_processor.hpp"
#include "params/dsp_params.hpp"
#include "params/telemetry.hpp"

namespace korvex {

class MobileStudioEngine {
 public:
  MobileStudioEngine();
  ~MobileStudioEngine();
  MobileStudioEngine(const MobileStudioEngine&) = delete;
  MobileStudioEngine& operator=(const MobileStudioEngine&) = delete;

  // One command envelope's bytes to its reply text.
  std::string invoke_json(std::string_view bytes);
  // One command; `args_json` is the arguments as JSON text.
  std::string handle_ipc_command(std::string_view operation, std::string_view args_json);
  std::string handle_ipc_command(std::string_view operation, const json::Value& args);

  std::uint64_t params_revision() const { return params_revision_.load(); }

  // Limits on what the engine is given (any thread).
  static constexpr std::uint64_t kDefaultMaxEnvelopeBytes = 1u << 20;
  static constexpr std::uint64_t kDefaultMaxTrackSeconds = kMaxTrackSeconds;
  void set_max_envelope_bytes(std::uint64_t bytes) { max_envelope_bytes_.store(bytes); }
  void set_max_track_seconds(std::uint64_t seconds) { max_track_seconds_.store(seconds); }
  std::uint64_t max_envelope_bytes() const { return max_envelope_bytes_.load(); }
  std::uint64_t max_track_seconds() const { return max_track_seconds_.load(); }

  // Any thread: the audio thread clears the processor's state at its next
  // block, everything (lines, filters, followers, tracker) or only the beat
  // side (a seek or a new beat must not ring on with where the beat was).
  void request_audio_reset(bool beat_side_only);

  // The longest buffer the audio side is sized for until the host declares
  // its own.
  static constexpr std::size_t kDefaultMaxFrames = 4096;
  // Sizes the audio side (scratch and processor) for buffers of up to
  // max_frames (at least 1); a longer buffer is then run in pieces of that
  // size, exactly as if the host had sent them, so the audio thread never
  // grows a buffer. Allocates: only while no buffer is being processed.
  void prepare_audio(std::size_t max_frames);
  std::size_t prepared_frames() const { return prepared_frames_; }

  // Real-time thread: one hardware buffer.
  std::int32_t process_realtime(const float* mic, float* out_left, float* out_right,
                                std::size_t frames);
  // Drain thread: one publish packet; 1 copied, 0 none waiting.
  std::int32_t pop_publish_packet(std::int32_t role_code, float* dst, std::size_t capacity,
                                  std::uint64_t* sequence, std::uint64_t* revision,
                                  std::uint32_t* frames);

  // For tests: runs on the loading thread between the packets of every
  // later load's decode (set it while no load runs).
  void set_load_hook_for_testing(std::function<void()> hook);

  // Offline renders: the studio key shift renders on the real-time caller's
  // thread instead of a worker, so it never falls back. Before any block.
  void set_offline() { lookahead_.set_synchronous(); }
  // For tests: blocks the studio key shift carried from its ring.
  std::uint64_t lookahead_blocks() const { return lookahead_.ring_blocks(); }

  // For tests: the audio side's scratch length and the processor.
  std::size_t scratch_frames() const { return beat_left_.size(); }
  const KorvexMasterProcessor& processor() const { return *processor_; }
  const std::vector<float>& mix_left() const { return mix_left_; }
  const std::vector<float>& mix_right() const { return mix_right_; }

 private:
  // Runs one command under `lock` (on command_mutex_); a load lets go of it
  // while it decodes and may return without it.
  std::string dispatch(std::string_view op, const json::Value& args, std::unique_lock<std::mutex>& lock);
  std::string load_track(const json::Value& args, std::unique_lock<std::mutex>& lock);
  std::string state_reply();
  // With the refused members of an update (`"rejected"`) or an unknown
  // name's warning (`"warning"`) added when there are any.
  std::string params_reply(std::string_view extra_key = {}, std::string_view extra_value = {},
                           const std::vector<std::string>& rejected = {}, std::string_view warning = {});
  std::string player_status_reply() const;
  std::string tracker_reply() const;
  void write_tracker_json(json::Writer& w) const;
  // Locks the live tracker to a key and tempo, or gives it back to live
  // following with a fresh start; the record takes the locked key and tempo
  // when it follows the tracker.
  void hand_tracker(std::optional<KeyChoice> key, float bpm);
  // After a load: the song's analysis unless the singer follows live.
  void tracker_after_load();
  std::string publish_reply(std::string_view op, const json::Value& args);
  // Hands the command-side record (with the tracker command) to the audio
  // side; advances the revision when asked.
  void commit_params(bool advance_revision);
  void refresh_telemetry();
  // Takes the key and tempo the live tracker wrote on the audio side.
  void sync_tracked_params();
  void publish_tracked_params();
  // Waits until the audio thread is outside any block that started before
  // this call (it never waits for us).
  void wait_for_audio_grace() const;
  // One piece of a hardware buffer, at most prepared_frames_ long.
  void process_piece(const float* mic, float* out_left, float* out_right, std::size_t frames);

  // Commands run one at a time; a load holds it only around its decode.
  std::mutex command_mutex_;
  // Advanced by every load as it starts; a decode whose number is no longer
  // the latest stops and is not installed.
  std::atomic<std::uint64_t> load_generation_{0};
  std::function<void()> load_hook_;  // command side

  // Command side.
  DspParams params_;
  MobileRoutingState routing_;
  std::string preset_ = "Sân khấu 3D (Nổi Giọng, Vang Nhung)";
  std::string reverb_mode_ = "6-Stage 3D";
  std::string voice_profile_ = "My Vocal";
  TelemetrySnapshot telemetry_;
  std::optional<SongAnalysis> analysis_;  // of the track in the player
  // The singer chose live following; stays so across loads until a lock.
  bool follow_live_ = false;
  std::optional<KeyChoice> locked_key_;  // none while following
  float locked_bpm_ = 0.0f;

  // Shared with the audio and drain threads.
  MobileBeatPlayer player_;
  // The studio key shift of the beat; its worker reads the player's track.
  LookaheadBeatShifter lookahead_{player_};
  // The beat's key shift reads ahead (studio) or runs granular in the beat
  // path (live).
  std::atomic<bool> studio_shift_{true};
  PublishEndpoint primary_;
  PublishEndpoint backing_;
  std::atomic<std::uint64_t> params_revision_{1};
  std::atomic<std::uint64_t> max_envelope_bytes_{kDefaultMaxEnvelopeBytes};
  std::atomic<std::uint64_t> max_track_seconds_{kDefaultMaxTrackSeconds};
  std::atomic<float> monitor_gain_{0.85f};
  std::atomic<bool> monitor_enabled_{true};
  std::atomic<bool> publish_muted_{false};
  std::atomic<bool> input_muted_{false};
  static constexpr std::uint32_t kResetAll = 1, kResetBeatSide = 2;
  std::atomic<std::uint32_t> reset_requests_{0};
  // The last tracker command travels with every record; the audio side
  // applies it once, when its sequence number is new.
  struct TrackerCommand {
    std::uint64_t sequence = 0;
    bool lock = false;  // otherwise a fresh tracker that follows live
    std::size_t key = 2;
    bool minor = true;
    float bpm = 70.0f;
  };
  struct AudioRecord {
    DspParams params;
    TrackerCommand tracker;
  };
  TrackerCommand tracker_command_;  // command side
  TripleBuffer<AudioRecord> params_to_audio_;
  TripleBuffer<TelemetrySnapshot> telemetry_from_audio_;
  // Odd while the audio thread is inside a block.
  std::atomic<std::uint64_t> audio_epoch_{0};
  // Key, mode and tempo handed over by the tracker, with the low bits of the
  // last tracker command applied and a change counter: bits 0-31 tempo,
  // 32-35 key, 36 minor, 37-44 command, 45-63 counter. A word written before
  // the audio side saw the latest command is stale and not taken.
  std::atomic<std::uint64_t> tracked_word_{0};
  std::uint64_t tracked_seen_ = 0;  // command side

  // Audio side.
  std::unique_ptr<KorvexMasterProcessor> processor_;
  std::size_t prepared_frames_ = 0;
  std::vector<float> beat_left_, beat_right_, mix_left_, mix_right_;
  std::vector<float> silence_;  // the voice input while the microphone is muted
  std::vector<float> shifted_left_, shifted_right_;  // the beat after the studio key shift
  std::uint64_t tracked_sent_ = 0;
  std::uint64_t tracker_applied_ = 0;
};

// The record a new studio engine starts from.
DspParams studio_initial_params();
TelemetrySnapshot studio_initial_telemetry();

}  // namespace korvex
