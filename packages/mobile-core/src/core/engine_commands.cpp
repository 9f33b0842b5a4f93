// The command side of the studio engine: the operation table, argument
// readers, the load and the replies. Every command runs under
// command_mutex_ (see engine.cpp for how the threads share the engine).
#include "core/engine.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/key_names.hpp"
#include "core/presets.hpp"
#include "decoder/beat_decoder.hpp"

namespace korvex {

namespace {

// Reply text of a load that a newer load superseded while it decoded; the track already in the
// player stays.
constexpr const char* kLoadReplaced = "Đã hủy tải file nhạc: có lệnh tải file mới hơn";
constexpr const char* kBadKeyName = "Không đọc được tên tông nhạc";
constexpr const char* kBadBpm = "Nhịp độ (bpm) không hợp lệ";
// The range a "bpm" argument to tracker.lock must fall in. hand_tracker then clamps to 40-200, so
// 300 is accepted and locks at 200, while 401 is refused.
constexpr float kMinLockBpm = 20.0f;
constexpr float kMaxLockBpm = 400.0f;
constexpr const char* kBadMethod = "Phương pháp phân tích không hợp lệ (standard, refined)";
constexpr const char* kBadShiftQuality = "Chất lượng đổi tông phải là \"studio\" hoặc \"live\"";

// Every failure reply has this one shape: an "error" text followed by "ok": false.
std::string error_reply(std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).key("ok").boolean(false).end_object();
  return w.take();
}

// One shared empty object, built on first use, stands in for absent or non-object arguments, so
// every lookup on it finds nothing and each reader below returns its empty value.
const json::Value& empty_object() {
  static const json::Value v = json::Value::make_object();
  return v;
}

const json::Value* arg(const json::Value& args, std::string_view name) { return args.find(name); }

// A member that is present but gives no text from as_text reads as null, exactly like an absent
// member.
const std::string* text_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = arg(args, name);
  return v ? json::as_text(*v) : nullptr;
}
// A text within the record's text bound, for names the engine keeps.
const std::string* bounded_text_arg(const json::Value& args, std::string_view name) {
  const std::string* t = text_arg(args, name);
  return t && t->size() <= DspParams::kMaxTextBytes ? t : nullptr;
}
// Each reader returns nullopt both for an absent member and for one its converter rejects, so
// callers cannot tell the two apart and treat both as "not given".
std::optional<bool> bool_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = arg(args, name);
  return v ? json::as_bool(*v) : std::nullopt;
}
std::optional<float> number_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = arg(args, name);
  return v ? json::as_f32(*v) : std::nullopt;
}
std::optional<std::uint64_t> u64_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = arg(args, name);
  return v ? json::as_u64(*v) : std::nullopt;
}
std::optional<std::int64_t> i64_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = arg(args, name);
  return v ? json::as_i64(*v) : std::nullopt;
}

// One value per command the engine knows; several wire names in kOps map to the same value.
enum class Op {
  PlayerLoad, PlayerPlay, PlayerPause, PlayerStop, PlayerSeek, PlayerStatus, PlayerSetGain,
  PlayerSetPitch, SetMute, SetInputMuted, SetMonitor, GetState, Update, Preset, ReverbMode,
  SetRoute, PublishOpen, PublishStatus, PublishClose, TrackerLock, TrackerFollow,
};

struct OpEntry {
  std::string_view name;
  Op op;
};

// Wire names to commands, matched exactly and case-sensitively. A new alias needs only an entry
// here; a new Op also needs a case in dispatch, which returns from every case.
constexpr OpEntry kOps[] = {
    {"player.load", Op::PlayerLoad},
    {"player.loadTrack", Op::PlayerLoad},
    {"player.play", Op::PlayerPlay},
    {"player.pause", Op::PlayerPause},
    {"player.stop", Op::PlayerStop},
    {"player.seek", Op::PlayerSeek},
    {"player.status", Op::PlayerStatus},
    {"player.getState", Op::PlayerStatus},
    {"player.setGain", Op::PlayerSetGain},
    {"player.setPitch", Op::PlayerSetPitch},
    {"audio.setMute", Op::SetMute},
    {"audio.setMuted", Op::SetMute},
    {"audio.setInputMuted", Op::SetInputMuted},
    {"audio.setMonitor", Op::SetMonitor},
    {"audio.getState", Op::GetState},
    {"korvex.dsp.get", Op::GetState},
    {"korvex.dsp.telemetry", Op::GetState},
    {"audio.korvex.getSnapshot", Op::GetState},
    {"korvex.dsp.update", Op::Update},
    {"audio.korvex.setParams", Op::Update},
    {"korvex.dsp.preset", Op::Preset},
    {"audio.korvex.applyPreset", Op::Preset},
    {"korvex.dsp.reverb-mode", Op::ReverbMode},
    {"audio.korvex.applyReverbMode", Op::ReverbMode},
    {"audio.setRoute", Op::SetRoute},
    {"mobile.route.configure", Op::SetRoute},
    {"publishOutput.open", Op::PublishOpen},
    {"publishOutput.status", Op::PublishStatus},
    {"publishOutput.close", Op::PublishClose},
    {"korvex.tracker.lock", Op::TrackerLock},
    {"korvex.tracker.follow", Op::TrackerFollow},
};

// Linear scan of the table; the first matching name wins, and an unknown name gives nullopt.
std::optional<Op> find_op(std::string_view name) {
  for (const OpEntry& e : kOps) {
    if (e.name == name) return e.op;
  }
  return std::nullopt;
}

}  // namespace

std::string MobileStudioEngine::invoke_json(std::string_view bytes) {
  // Refused unread: the tree built from the text takes many times its size.
  if (bytes.size() > max_envelope_bytes()) return error_reply("Invalid JSON-RPC envelope");
  // Invalid UTF-8 is refused by the parser as a whole, which is the same
  // reply as reading "{}" in their place.
  std::optional<json::Value> envelope = json::parse(bytes);
  // The envelope must be an object with a text "operation"; each of the three refusals gives the
  // same message so a caller cannot probe which part failed.
  if (!envelope || !envelope->is_object()) return error_reply("Invalid JSON-RPC envelope");
  const json::Value* operation = envelope->find("operation");
  if (!operation || operation->type != json::Value::Type::String) {
    return error_reply("Invalid JSON-RPC envelope");
  }
  // "args" is optional; when absent, the command runs as if it were an empty object.
  const json::Value* args = envelope->find("args");
  return handle_ipc_command(operation->text, args ? *args : empty_object());
}

// Arguments that fail to parse are not refused: the command still runs, as if no arguments were
// given.
std::string MobileStudioEngine::handle_ipc_command(std::string_view operation,
                                                   std::string_view args_json) {
  std::optional<json::Value> args = json::parse(args_json);
  return handle_ipc_command(operation, args ? *args : empty_object());
}

std::string MobileStudioEngine::handle_ipc_command(std::string_view operation,
                                                   const json::Value& args) {
  // Held through dispatch and released when this lock leaves scope, unless load_track has already
  // released it on its way out.
  std::unique_lock<std::mutex> lock(command_mutex_);
  // Done first so every command, including its reply, sees the key and tempo the live tracker last
  // wrote on the audio side.
  sync_tracked_params();
  return dispatch(operation, args, lock);
}

void MobileStudioEngine::set_load_hook_for_testing(std::function<void()> hook) {
  // Each load copies the hook into its stop check when it starts, so a change here affects only
  // loads that start afterwards.
  std::lock_guard<std::mutex> lock(command_mutex_);
  load_hook_ = std::move(hook);
}

// Reads its arguments under the lock, decodes and analyses without it, then relocks to install. It
// either returns with the lock held (refusal, decode error) or releases it before freeing any
// track.
std::string MobileStudioEngine::load_track(const json::Value& args, std::unique_lock<std::mutex>& lock) {
  // Refused before anything starts, so a running load goes on.
  AnalysisMethod method = AnalysisMethod::Standard;
  // A null "method" counts as absent; any other non-text or unknown method is refused before the
  // generation advances, so a load still decoding is not superseded.
  if (const json::Value* m = arg(args, "method"); m && m->type != json::Value::Type::Null) {
    const std::string* text = json::as_text(*m);
    const std::optional<AnalysisMethod> chosen = text ? parse_analysis_method(*text) : std::nullopt;
    if (!chosen) return error_reply(kBadMethod);
    method = *chosen;
  }
  // "source" wins when present, even when it is not text.
  std::string path;
  // When "source" is present but not text, the path stays empty and "path" is never consulted.
  if (const json::Value* source = args.find("source")) {
    if (const std::string* t = json::as_text(*source)) path = *t;
  } else if (const std::string* t = text_arg(args, "path")) {
    path = *t;
  }
  const std::string* title_text = text_arg(args, "title");
  const std::string title = title_text ? *title_text : song_title_from_path(path);
  // fetch_add returns the old count, so this load's number is the new count: with the counter at
  // 4, this load is 5, and any later load makes it 6, which this load's stop check then notices.
  const std::uint64_t generation = load_generation_.fetch_add(1) + 1;
  DecodeOptions options;
  options.max_seconds = max_track_seconds();
  // Runs on the loading thread between decoded packets; the hook is captured by value here, under
  // the lock, so the test hook can change later without racing this decode.
  options.stop_requested = [this, generation, hook = load_hook_] {
    if (hook) hook();
    return load_generation_.load() != generation;
  };

  // From here other commands run on other threads; this stretch touches only locals and the atomic
  // generation.
  lock.unlock();
  DecodeOutcome decoded = decode_beat_file(path, options);
  std::unique_ptr<BeatTrack> track;
  // Both channels are cut to the shorter length so the player can read them by one index: left
  // 1000 and right 998 frames leave 998 in each.
  if (decoded.track) {
    track = std::make_unique<BeatTrack>();
    const std::size_t n = std::min(decoded.track->left.size(), decoded.track->right.size());
    decoded.track->left.resize(n);
    decoded.track->right.resize(n);
    track->left = std::move(decoded.track->left);
    track->right = std::move(decoded.track->right);
  }
  std::optional<SongAnalysis> analysis;
  // Analysis is skipped for a load that has already been superseded; the check under the lock
  // below is the one that decides.
  if (track && load_generation_.load() == generation) analysis = analyze_song(*track, title, method);
  lock.lock();

  // Checked again under the lock: a later load has advanced the counter, so this track is dropped
  // even if it decoded well, and the current track stays.
  if (load_generation_.load() != generation) {
    lock.unlock();  // a superseded track is let go outside the lock
    return error_reply(kLoadReplaced);
  }
  // Decode failure: the player, analysis and tracker stay as they were, and the decoder's own
  // message is the reply.
  if (!track) return error_reply(decoded.error);
  // The previous track comes back owned here; the audio thread and the key shift's worker may
  // still be reading it, so it lives until the end of this function.
  std::unique_ptr<BeatTrack> old = player_.replace_track(std::move(track), std::move(path));
  // The beat side is reset so filters and lines do not ring on with the previous track.
  request_audio_reset(true);
  analysis_ = std::move(analysis);
  // Must follow the analysis assignment above, since it locks the tracker to the new song's key
  // and tempo.
  tracker_after_load();
  // Built while still holding the lock so it reflects the installed track and analysis.
  std::string reply = player_status_reply();
  lock.unlock();
  wait_for_audio_grace();  // the audio thread may still be reading the old track
  lookahead_.release_track(old.get());  // and the key shift's worker
  // Runs after release_track, so the key shift's worker is woken only once the old track has been
  // let go.
  lookahead_.wake();
  // Freed last, after both readers are past it; with no previous track this is a no-op.
  old.reset();
  return reply;
}

// The song analysis goes first, then the player's own members, with shiftQuality taken from
// studio_shift_ rather than from the player.
std::string MobileStudioEngine::player_status_reply() const {
  json::Writer w(384);
  w.begin_object().key("analysis");
  write_song_analysis(w, analysis_);
  MobilePlayerStatus st = player_.status();
  st.shiftQuality = studio_shift_.load() ? "studio" : "live";
  st.write_members(w);
  w.end_object();
  return w.take();
}

// Locked mode reports the held tempo and key name; following mode reports both as null, since the
// live values belong in the params record.
void MobileStudioEngine::write_tracker_json(json::Writer& w) const {
  w.begin_object();
  if (locked_key_) {
    w.key("bpm").f32(locked_bpm_);
    w.key("key_name").string(key_name(locked_key_->key, locked_key_->minor));
    w.key("mode").string("locked");
  } else {
    w.key("bpm").null();
    w.key("key_name").null();
    w.key("mode").string("following");
  }
  w.end_object();
}

std::string MobileStudioEngine::tracker_reply() const {
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("tracker");
  write_tracker_json(w);
  w.end_object();
  return w.take();
}

// Each call bumps the sequence so the audio thread applies the command exactly once, even when key
// and tempo repeat. The tempo is clamped to 40-200; following passes 0, which stores 40, but that
// value is never sent.
void MobileStudioEngine::hand_tracker(std::optional<KeyChoice> key, float bpm) {
  locked_key_ = key;
  locked_bpm_ = std::clamp(bpm, 40.0f, 200.0f);
  ++tracker_command_.sequence;
  tracker_command_.lock = key.has_value();
  // The revision advances only when the record itself is rewritten, which happens when locking
  // while the key is sent to the autotune.
  const bool record_changes = key && params_.send_key_to_autotune;
  if (key) {
    tracker_command_.key = key->key;
    tracker_command_.minor = key->minor;
    tracker_command_.bpm = locked_bpm_;
    // The record holds the song's own key; the autotune adds the beat's
    // key shift to it, so a shifted beat moves the locked key along.
    if (params_.send_key_to_autotune) {
      params_.root_key = key->key;
      params_.scale_is_minor = key->minor;
      params_.bpm = locked_bpm_;
    }
  }
  // Committed in every case, because the tracker command travels to the audio side only inside the
  // record.
  commit_params(record_changes);
}

// follow_live_ survives loads, so a singer who chose live following keeps it for every new song
// until an explicit lock.
void MobileStudioEngine::tracker_after_load() {
  if (analysis_ && !follow_live_) {
    // The modulo keeps the key index within the 12 pitch classes whatever the analysis reports.
    hand_tracker(KeyChoice{analysis_->result.key_index % 12, analysis_->result.is_minor},
                 static_cast<float>(analysis_->result.bpm));
  } else {
    // What the tracker heard of the last song says nothing of this one.
    hand_tracker(std::nullopt, 0.0f);
  }
}

// Optional members are written only when non-empty, so an empty extra_key, rejected list or
// warning leaves them out entirely.
std::string MobileStudioEngine::params_reply(std::string_view extra_key,
                                             std::string_view extra_value,
                                             const std::vector<std::string>& rejected,
                                             std::string_view warning) {
  json::Writer w(4096);
  w.begin_object().key("ok").boolean(true).key("params");
  params_.write_json(w);
  if (!extra_key.empty()) w.key(extra_key).string(extra_value);
  if (!rejected.empty()) {
    w.key("rejected").begin_array();
    for (const std::string& r : rejected) w.string(r);
    w.end_array();
  }
  if (!warning.empty()) w.key("warning").string(warning);
  w.end_object();
  return w.take();
}

// Telemetry is refreshed first; when the audio side has published nothing new, the last snapshot
// is reported again. Keys are written in alphabetical order.
std::string MobileStudioEngine::state_reply() {
  refresh_telemetry();
  json::Writer w(6144);
  w.begin_object();
  w.key("input_muted").boolean(input_muted_.load());
  w.key("monitor_enabled").boolean(monitor_enabled_.load());
  w.key("monitor_gain").f32(monitor_gain_.load());
  w.key("ok").boolean(true);
  w.key("params");
  params_.write_json(w);
  w.key("preset").string(preset_);
  w.key("publish_muted").boolean(publish_muted_.load());
  w.key("reverb_mode").string(reverb_mode_);
  w.key("routing");
  routing_.write_json(w);
  w.key("telemetry");
  telemetry_.write_json(w);
  w.key("tracker");
  write_tracker_json(w);
  w.key("voice_profile").string(voice_profile_);
  w.end_object();
  return w.take();
}

// Any role other than "backing", including an absent or unknown one, selects the primary endpoint,
// yet the reply echoes the role text as given: "foo" acts on primary and replies "foo".
std::string MobileStudioEngine::publish_reply(std::string_view op, const json::Value& args) {
  const std::string* role_text = text_arg(args, "role");
  const std::string role = role_text ? *role_text : std::string("primary");
  PublishEndpoint& ep = (role == "backing") ? backing_ : primary_;
  json::Writer w;
  w.begin_object();
  if (op == "open") {
    const std::string* mode_text = text_arg(args, "sourceMode");
    const std::string mode = mode_text ? *mode_text : std::string("microphone");
    // The endpoint's open returns a generation number, which the reply hands to the caller.
    const std::uint64_t generation = ep.open(mode);
    w.key("channels").u64(2);
    w.key("framesPerPacket").u64(kPublishFrames);
    w.key("generation").u64(generation);
    w.key("ok").boolean(true);
    w.key("role").string(role);
    w.key("sampleRate").u64(kSampleRateHz);
    w.key("sourceMode").string(mode);
    w.key("state").string("active");
    w.key("transport").string("native-mobile-ringbuffer");
  } else if (op == "status") {
    w.key("channels").u64(2);
    w.key("frameSamples").u64(kPublishFrames);
    w.key("generation").u64(ep.generation());
    w.key("ok").boolean(true);
    w.key("role").string(role);
    w.key("sampleRate").u64(kSampleRateHz);
    w.key("sentPackets").u64(ep.sent_packets());
    w.key("state").string(ep.active() ? "active" : "closed");
  } else {
    // The "generation" argument is passed through as given; an absent or non-integer value becomes
    // none.
    ep.close(u64_arg(args, "generation"));
    w.key("ok").boolean(true);
    w.key("role").string(role);
    w.key("state").string("closed");
  }
  w.end_object();
  return w.take();
}

std::string MobileStudioEngine::dispatch(std::string_view name, const json::Value& args_in,
                                         std::unique_lock<std::mutex>& lock) {
  const std::optional<Op> op = find_op(name);
  // The unknown name is echoed in the error so the caller can see which name was refused.
  if (!op) return error_reply(std::string("Unknown mobile IPC channel: ").append(name));
  // Arguments that are not an object read as absent.
  const json::Value& args = args_in.is_object() ? args_in : empty_object();

  switch (*op) {
    case Op::PlayerLoad:
      // The only case that may release the lock; load_track decides when.
      return load_track(args, lock);
    case Op::PlayerPlay:
      player_.play();
      // Woken so the studio key shift starts rendering ahead of the new play position.
      lookahead_.wake();
      return player_status_reply();
    case Op::PlayerPause:
      player_.pause();
      return player_status_reply();
    case Op::PlayerStop:
      player_.stop();
      return player_status_reply();
    case Op::PlayerSeek:
      // A missing or non-integer position seeks to the start, and the beat side is reset so
      // nothing rings over the jump.
      player_.seek_ms(u64_arg(args, "positionMs").value_or(0));
      request_audio_reset(true);
      lookahead_.wake();
      return player_status_reply();
    case Op::PlayerStatus:
      return player_status_reply();
    case Op::PlayerSetGain:
      // A missing or non-numeric gain sets 0.85 rather than leaving the current gain.
      player_.set_gain(number_arg(args, "gain").value_or(0.85f));
      return player_status_reply();
    case Op::PlayerSetPitch: {
      // "studio" reads ahead of the play position, "live" is the granular
      // shift of the beat path.
      std::optional<bool> studio;
      // The quality is validated before anything changes, so a bad quality also leaves the
      // semitone shift untouched.
      if (const json::Value* q = arg(args, "quality")) {
        const std::string* text = json::as_text(*q);
        if (text && *text == "studio") {
          studio = true;
        } else if (text && *text == "live") {
          studio = false;
        } else {
          return error_reply(kBadShiftQuality);
        }
      }
      if (studio) studio_shift_.store(*studio);
      if (std::optional<std::int64_t> st = i64_arg(args, "semitones")) {
        // Clamped to one octave either way: 20 becomes 12, and -30 becomes -12.
        params_.beat_semitone_shift = static_cast<std::int32_t>(std::clamp<std::int64_t>(*st, -12, 12));
        commit_params(true);
      }
      lookahead_.wake();
      return player_status_reply();
    }
    case Op::SetMute: {
      // Without a boolean "muted" nothing changes, and the reply reports the current setting.
      if (std::optional<bool> m = bool_arg(args, "muted")) publish_muted_.store(*m);
      json::Writer w;
      w.begin_object().key("muted").boolean(publish_muted_.load()).key("ok").boolean(true).end_object();
      return w.take();
    }
    case Op::SetInputMuted: {
      // While muted, the audio side feeds silence as the voice, turns the monitor gain to zero and
      // mutes the primary publish.
      if (std::optional<bool> m = bool_arg(args, "muted")) input_muted_.store(*m);
      json::Writer w;
      w.begin_object().key("inputMuted").boolean(input_muted_.load()).key("ok").boolean(true).end_object();
      return w.take();
    }
    case Op::SetMonitor: {
      if (std::optional<bool> e = bool_arg(args, "enabled")) monitor_enabled_.store(*e);
      // Clamped here, and again on the audio side when the gain is read.
      if (std::optional<float> g = number_arg(args, "gain")) monitor_gain_.store(std::clamp(*g, 0.0f, 2.0f));
      json::Writer w;
      w.begin_object()
          .key("monitorEnabled").boolean(monitor_enabled_.load())
          .key("monitorGain").f32(monitor_gain_.load())
          .key("ok").boolean(true)
          .end_object();
      return w.take();
    }
    case Op::GetState:
      return state_reply();
    case Op::Update: {
      const json::Value* params_member = args.find("params");
      const json::Value& patch = params_member ? *params_member : args_in;
      // overlay_json gives a whole new record or none; on refusal nothing is committed and the
      // reply lists the refused members.
      if (std::optional<DspParams> next = params_.overlay_json(patch)) {
        params_ = std::move(*next);
        commit_params(true);
        return params_reply();
      }
      return params_reply({}, {}, params_.overlay_refusals(patch));
    }
    case Op::Preset: {
      // A name longer than the record's texts counts as absent: it would
      // be echoed in every later state reply.
      const std::string* p = bounded_text_arg(args, "preset");
      // An absent or oversized name falls back to the default preset; an unknown name is still
      // stored and committed, with a warning in the reply.
      preset_ = p ? *p : std::string(kDefaultPresetName);
      const bool known = apply_preset(params_, preset_);
      commit_params(true);
      return params_reply("preset", preset_, {},
                          known ? std::string() : unknown_name_warning("preset", preset_, kPresetNames));
    }
    case Op::ReverbMode: {
      const std::string* m = bounded_text_arg(args, "mode");
      // Handled like presets: the default mode when absent or oversized, and an unknown name kept
      // with a warning.
      reverb_mode_ = m ? *m : std::string(kDefaultReverbModeName);
      const bool known = apply_reverb_mode(params_, reverb_mode_);
      commit_params(true);
      return params_reply("reverb_mode", reverb_mode_, {},
                          known ? std::string() : unknown_name_warning("reverb mode", reverb_mode_, kReverbModeNames));
    }
    case Op::SetRoute: {
      const MobileRoutingState::Decision d = MobileRoutingState::classify(text_arg(args, "outputRoute"));
      routing_ = d.state;
      // A route can only turn the monitor off here; switching to another route never turns it back
      // on.
      if (d.monitor_off) monitor_enabled_.store(false);
      params_.hardware_input_profile = routing_.hardware_input_profile;
      commit_params(true);
      json::Writer w;
      w.begin_object().key("ok").boolean(true).key("routing");
      routing_.write_json(w);
      w.end_object();
      return w.take();
    }
    case Op::PublishOpen:
      return publish_reply("open", args);
    case Op::PublishStatus:
      return publish_reply("status", args);
    case Op::PublishClose:
      return publish_reply("close", args);
    case Op::TrackerLock: {
      // Unnamed values come from the song's analysis, or without one from
      // the key and tempo in use.
      KeyChoice key{params_.root_key % 12, params_.scale_is_minor};
      float bpm = params_.bpm;
      if (analysis_) {
        key = {analysis_->result.key_index % 12, analysis_->result.is_minor};
        bpm = static_cast<float>(analysis_->result.bpm);
      }
      // A null key counts as absent; any other value that does not parse as a key name is refused
      // before anything changes.
      if (const json::Value* k = arg(args, "key"); k && k->type != json::Value::Type::Null) {
        const std::string* text = json::as_text(*k);
        const std::optional<KeyChoice> chosen = text ? parse_key_choice(*text) : std::nullopt;
        if (!chosen) return error_reply(kBadKeyName);
        key = *chosen;
      }
      if (const json::Value* b = arg(args, "bpm"); b && b->type != json::Value::Type::Null) {
        // A tempo a song can have is taken (the tracker then holds it within
        // its own 40-200); anything else is refused alike, whether or not it
        // fits a float.
        const std::optional<float> chosen = json::as_f32(*b);
        // Written as a negated range test so NaN, for which both comparisons are false, is refused
        // too.
        if (!chosen || !(*chosen >= kMinLockBpm && *chosen <= kMaxLockBpm)) return error_reply(kBadBpm);
        bpm = *chosen;
      }
      // A lock ends live following, so later loads lock to their own analysis again.
      follow_live_ = false;
      hand_tracker(key, bpm);
      return tracker_reply();
    }
    case Op::TrackerFollow:
      // Stays set across loads until the next tracker.lock.
      follow_live_ = true;
      hand_tracker(std::nullopt, 0.0f);
      return tracker_reply();
  }
  // Every enumerator's case returns above; this line is reached only by a value outside them.
  return error_reply("Invalid JSON-RPC envelope");
}

}  // namespace korvex
