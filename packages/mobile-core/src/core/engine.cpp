// Sharing between the three threads that enter one engine
// (commands, the real-time audio call, the packet drain):
//  - Commands run one at a time under command_mutex_ and work on their own
//    copy of the parameter record. A changed record is handed to the audio
//    side whole through a triple buffer; the audio thread swaps it into the
//    processor between blocks, so nothing is half-applied and nothing is
//    allocated or freed on the audio thread. The key and tempo the live
//    tracker writes back travel the other way in one atomic word.
//  - Monitor, mute and revision settings are single atomics.
//  - The beat player exposes its track through an atomic pointer and its
//    position through an atomic word (see beat_player.hpp). A load takes
//    command_mutex_ to read its arguments and again to install the decoded
//    track, and decodes in between without it, so other commands (status,
//    state, telemetry polls) keep being answered on other threads while the
//    old track keeps playing. A newer load supersedes an older one still
//    decoding: the older stops at its next packet and replies that it was
//    replaced, and the current track stays until the newest load succeeds
//    (its failure leaves the current track too). The old track is freed by
//    the installing thread, outside the lock, once the audio thread has left
//    any block that may read it (audio_epoch_ is odd inside a block).
//  - The analysis of a new track (its key and tempo from the title and the
//    whole audio) runs in the same unlocked stretch as its decode. Locking
//    the live tracker to it, or freeing it to follow live, rides with the
//    parameter record as a numbered command the audio thread applies once.
//  - The beat's studio key shift renders ahead of the play position on a
//    worker of its own (see lookahead_shifter.hpp); a load frees the old
//    track only once that worker no longer reads it either.
//  - Telemetry comes back through a second triple buffer.
//  - Publish endpoints hand packets over through seqlocked ring slots
//    (see publish.hpp).
// The audio thread never takes a lock and never waits for a command.
#include "core/engine.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "primitives/denormals.hpp"
#include "primitives/dsp_math.hpp"

namespace korvex {

DspParams studio_initial_params() {
  DspParams p;
  p.audio_chain_mode = 2;
  p.hardware_input_profile = 1;
  return p;
}

TelemetrySnapshot studio_initial_telemetry() {
  TelemetrySnapshot t;
  t.detected_key_name = "Dm";
  t.active_beatgate_step = 0;
  t.vocal_rms_db = -96.0f;
  t.beat_rms_db = -96.0f;
  t.master_peak_db = -96.0f;
  t.detected_vocal_hz = 0.0f;
  t.corrected_vocal_hz = 0.0f;
  t.detected_bpm = 70.0f;
  t.reverb_active_gain = 0.0f;
  t.deesser_reduction_db = 0.0f;
  t.comp_reduction_db = 0.0f;
  t.latency_ms = 2.67f;
  t.crackle_index_pct = 0.1f;
  t.warmth_blend_pct = 95.0f;
  t.signal_purity_db = 54.0f;
  t.gate_open = false;
  return t;
}

MobileStudioEngine::MobileStudioEngine()
    : params_(studio_initial_params()),
      telemetry_(studio_initial_telemetry()),
      params_to_audio_(AudioRecord{params_, {}}),
      telemetry_from_audio_(telemetry_),
      processor_(std::make_unique<KorvexMasterProcessor>(params_)) {
  prepare_audio(kDefaultMaxFrames);
}

MobileStudioEngine::~MobileStudioEngine() = default;

void MobileStudioEngine::prepare_audio(std::size_t max_frames) {
  prepared_frames_ = std::max<std::size_t>(max_frames, 1);
  for (std::vector<float>* v : {&beat_left_, &beat_right_, &mix_left_, &mix_right_, &silence_,
                                &shifted_left_, &shifted_right_}) {
    v->assign(prepared_frames_, 0.0f);
  }
  processor_->prepare(prepared_frames_);
  lookahead_.prepare(prepared_frames_);
}

namespace {
constexpr unsigned kTrackedCommandShift = 37;
constexpr std::uint64_t kTrackedCommandMask = 0xFF;
constexpr unsigned kTrackedCounterShift = 45;
}

void MobileStudioEngine::sync_tracked_params() {
  const std::uint64_t word = tracked_word_.load(std::memory_order_acquire);
  if ((word >> kTrackedCounterShift) == tracked_seen_) return;
  tracked_seen_ = word >> kTrackedCounterShift;
  if (((word >> kTrackedCommandShift) & kTrackedCommandMask) != (tracker_command_.sequence & kTrackedCommandMask)) {
    return;
  }
  const auto bits = static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
  float bpm;
  std::memcpy(&bpm, &bits, sizeof bpm);
  params_.bpm = bpm;
  params_.root_key = (word >> 32) & 0xFu;
  params_.scale_is_minor = ((word >> 36) & 1u) != 0;
}

void MobileStudioEngine::publish_tracked_params() {
  const DspParams& p = processor_->params;
  std::uint32_t bits;
  std::memcpy(&bits, &p.bpm, sizeof bits);
  ++tracked_sent_;
  const std::uint64_t word = (tracked_sent_ << kTrackedCounterShift) |
                             ((tracker_applied_ & kTrackedCommandMask) << kTrackedCommandShift) |
                             (std::uint64_t{p.scale_is_minor} << 36) | ((p.root_key & 0xFu) << 32) | bits;
  tracked_word_.store(word, std::memory_order_release);
}

std::int32_t MobileStudioEngine::process_realtime(const float* mic, float* out_left,
                                                  float* out_right, std::size_t frames) {
  if (!mic || !out_left || !out_right) return -1;
  if (frames == 0) return 0;
  const ScopedFlushDenormals flush_denormals;
  audio_epoch_.fetch_add(1);  // inside a block
  for (std::size_t at = 0; at < frames; at += prepared_frames_) {
    const std::size_t n = std::min(prepared_frames_, frames - at);
    process_piece(mic + at, out_left + at, out_right + at, n);
  }
  audio_epoch_.fetch_add(1);  // outside
  return 0;
}

void MobileStudioEngine::process_piece(const float* mic, float* out_left, float* out_right,
                                       std::size_t frames) {
  KorvexMasterProcessor& proc = *processor_;

  // A record from the command side replaces the one in use, whole, here
  // between blocks; the swap moves its texts without allocating.
  bool tracker_changed = false;
  if (params_to_audio_.fetch()) {
    AudioRecord& record = params_to_audio_.read_buffer();
    std::swap(proc.params, record.params);
    const TrackerCommand& c = record.tracker;
    if (c.sequence != tracker_applied_) {
      tracker_applied_ = c.sequence;
      if (c.lock) {
        proc.tracker.set_locked_key_bpm(c.key, c.minor, c.bpm);
      } else {
        proc.tracker.reset();
      }
      tracker_changed = true;
    }
  }

  const std::uint32_t resets = reset_requests_.exchange(0);
  if (resets & kResetAll) {
    proc.reset();
  } else if (resets & kResetBeatSide) {
    proc.reset_beat_side();
  }

  const MobileBeatPlayer::Block beat = player_.read_block(beat_left_.data(), beat_right_.data(), frames);
  const bool shifted = lookahead_.process(
      beat, BeatPath::shift_semitones(proc.params),
      studio_shift_.load(std::memory_order_relaxed) && BeatPath::shifts(proc.params), beat_left_.data(),
      beat_right_.data(), shifted_left_.data(), shifted_right_.data(), frames);
  proc.beat.input_shifted = shifted;
  proc.beat.dry_left = shifted ? beat_left_.data() : nullptr;
  proc.beat.dry_right = shifted ? beat_right_.data() : nullptr;
  // Studio to live while the shifted beat plays: the beat path's own shift
  // starts on the beat just played and fades in over the studio one.
  const bool handing_over = lookahead_.handing_over();
  if (lookahead_.handover_began() && beat.track) {
    const std::uint64_t end = std::min<std::uint64_t>(beat.pos, beat.track->length());
    const std::uint64_t n = std::min<std::uint64_t>(end, GranularPitchShifter::kLineLength);
    proc.beat.begin_handover(beat.track->left.data() + (end - n), beat.track->right.data() + (end - n),
                             static_cast<std::size_t>(n), beat.gain);
  }
  proc.beat.handover_left = handing_over ? shifted_left_.data() : nullptr;
  proc.beat.handover_right = handing_over ? shifted_right_.data() : nullptr;
  proc.tracker_beat = shifted ? beat_left_.data() : nullptr;
  const float* beat_l = shifted ? shifted_left_.data() : beat_left_.data();
  const float* beat_r = shifted ? shifted_right_.data() : beat_right_.data();
  const bool input_muted = input_muted_.load(std::memory_order_relaxed);
  const float* voice = input_muted ? silence_.data() : mic;

  const std::uint64_t key_before = proc.params.root_key;
  const bool minor_before = proc.params.scale_is_minor;
  const float bpm_before = proc.params.bpm;
  const TelemetrySnapshot t =
      proc.process_block({voice, frames}, {beat_l, frames}, {beat_r, frames},
                         {mix_left_.data(), frames}, {mix_right_.data(), frames});
  // After a tracker command the word is sent anyway: it tells the command
  // side that the words before it are stale.
  if (tracker_changed || proc.params.root_key != key_before || proc.params.scale_is_minor != minor_before ||
      proc.params.bpm != bpm_before) {
    publish_tracked_params();
  }
  telemetry_from_audio_.write_buffer() = t;
  telemetry_from_audio_.publish();

  const float g = (monitor_enabled_.load(std::memory_order_relaxed) && !input_muted)
                      ? std::clamp(monitor_gain_.load(std::memory_order_relaxed), 0.0f, 2.0f)
                      : 0.0f;
  const float* vl = proc.vocal_bus_left.data();
  const float* vr = proc.vocal_bus_right.data();
  const float* bl = proc.beat_bus_left.data();
  const float* br = proc.beat_bus_right.data();
  // The processor sizes its buses to the block; the guard keeps a shorter
  // bus from being read past its end (it then contributes silence).
  const std::size_t buses = std::min({frames, proc.vocal_bus_left.size(), proc.vocal_bus_right.size(),
                                      proc.beat_bus_left.size(), proc.beat_bus_right.size()});
  // A clamp passes NaN through; the device never gets one.
  for (std::size_t i = 0; i < buses; ++i) {
    out_left[i] = std::clamp(finite_or_zero(g * vl[i] + bl[i]), -0.99f, 0.99f);
    out_right[i] = std::clamp(finite_or_zero(g * vr[i] + br[i]), -0.99f, 0.99f);
  }
  for (std::size_t i = buses; i < frames; ++i) out_left[i] = out_right[i] = 0.0f;

  // Each endpoint ignores the block while closed.
  const bool voice_only = primary_.shared_karaoke() || backing_.active();
  primary_.push_stereo_block(voice_only ? vl : mix_left_.data(), voice_only ? vr : mix_right_.data(),
                             frames, publish_muted_.load(std::memory_order_relaxed) || input_muted);
  backing_.push_stereo_block(bl, br, frames, false);
}

void MobileStudioEngine::request_audio_reset(bool beat_side_only) {
  reset_requests_.fetch_or(beat_side_only ? kResetBeatSide : kResetAll);
}

std::int32_t MobileStudioEngine::pop_publish_packet(std::int32_t role_code, float* dst,
                                                    std::size_t capacity, std::uint64_t* sequence,
                                                    std::uint64_t* revision, std::uint32_t* frames) {
  if (!dst) return -1;
  PublishEndpoint& ep = role_code == 0 ? primary_ : backing_;
  std::uint64_t seq = 0;
  std::uint32_t fr = 0;
  if (ep.pop(dst, capacity, &seq, &fr) == 0) return 0;
  if (sequence) *sequence = seq;
  if (revision) *revision = params_revision_.load();
  if (frames) *frames = fr;
  return 1;
}

void MobileStudioEngine::commit_params(bool advance_revision) {
  AudioRecord& record = params_to_audio_.write_buffer();
  record.params = params_;
  record.tracker = tracker_command_;
  params_to_audio_.publish();
  if (advance_revision) params_revision_.fetch_add(1);
}

void MobileStudioEngine::refresh_telemetry() {
  if (telemetry_from_audio_.fetch()) telemetry_ = telemetry_from_audio_.read_buffer();
}

void MobileStudioEngine::wait_for_audio_grace() const {
  const std::uint64_t e = audio_epoch_.load();
  if ((e & 1u) == 0) return;
  while (audio_epoch_.load() == e) std::this_thread::yield();
}

}  // namespace korvex
