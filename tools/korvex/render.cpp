// The mix is the primary publish feed, which carries the stereo master
// while the primary endpoint is the only one open in "microphone" mode.
// Asking for the voice or the beat as files needs the feeds that switch
// the primary endpoint to the voice alone (the backing endpoint, or the
// "shared-karaoke" mode), so those come from a second engine given the same
// settings, beat and blocks. Which endpoints are open changes nothing in the
// processing, so its voice and beat are the very buses behind the first
// engine's master. The second engine runs on its own thread.
//
// Packets are 960 frames. The vocal is padded with silence up to the next
// packet boundary so the last partial packet is cut too; the files are then
// trimmed to the vocal's length.
#include "render.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "analysis/title_parsing.hpp"
#include "cli_error.hpp"
#include "file_safety.hpp"
#include "json/json.hpp"
#include "korvex_mobile.h"
#include "pitch_plot.hpp"
#include "progress.hpp"
#include "utf8_text.hpp"

namespace korvex::cli {

namespace {

constexpr std::size_t kPacketFrames = 960;
constexpr std::size_t kPacketSamples = 2 * kPacketFrames;
constexpr double kRate = 48000.0;

class StudioEngine {
 public:
  // Offline: the beat's studio key shift renders in step with the blocks.
  StudioEngine() : handle_(korvex_mobile_create()) { korvex_mobile_set_offline(handle_); }
  ~StudioEngine() { korvex_mobile_destroy(handle_); }
  StudioEngine(const StudioEngine&) = delete;
  StudioEngine& operator=(const StudioEngine&) = delete;

  KorvexMobileEngine* handle() const { return handle_; }

  json::Value command(const std::string& envelope) {
    char* reply = korvex_mobile_invoke_json(
        handle_, reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size());
    if (!reply) throw std::runtime_error("the studio core gave no reply to " + envelope);
    std::optional<json::Value> v = json::parse(reply);
    korvex_mobile_free_string(reply);
    if (!v || !v->is_object()) throw std::runtime_error("unreadable reply to " + envelope);
    return std::move(*v);
  }

 private:
  KorvexMobileEngine* handle_;
};

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const std::string* t = m ? json::as_text(*m) : nullptr;
  return t ? *t : std::string();
}

std::string envelope(std::string_view operation,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  json::Writer w;
  w.begin_object().key("args").begin_object();
  for (const auto& [k, v] : args) w.key(k).string(valid_utf8(v));  // callers pass keys in order
  w.end_object().key("operation").string(operation).end_object();
  return w.take();
}

// Settings, the beat loaded and playing, the endpoints open: what the live
// studio has done by the time the singer starts. `beat_name` is a UTF-8 name
// for the beat, which the command's JSON needs; messages show `beat_path`.
void set_up(StudioEngine& engine, const std::vector<std::string>& settings,
            const std::optional<std::string>& shift_quality, const std::string& beat_name,
            const std::string& beat_path) {
  for (const std::string& s : settings) {
    const json::Value reply = engine.command(s);
    const json::Value* ok = reply.find("ok");
    if (!ok || ok->type != json::Value::Type::Bool || !ok->boolean) {
      throw std::runtime_error("the studio core refused " + s + ": " + text_member(reply, "error"));
    }
  }
  if (shift_quality) {
    const std::string s = envelope("player.setPitch", {{"quality", *shift_quality}});
    const json::Value reply = engine.command(s);
    if (reply.find("error")) {
      throw std::runtime_error("the studio core refused " + s + ": " + text_member(reply, "error"));
    }
  }
  const json::Value loaded = engine.command(envelope("player.load", {{"source", beat_name}}));
  if (loaded.find("error")) {
    throw input_error("beat '" + beat_path + "': " + text_member(loaded, "error"));
  }
  const json::Value playing = engine.command(envelope("player.play", {}));
  if (text_member(playing, "state") != "playing") {
    throw std::runtime_error("the beat did not start playing");
  }
}

void open_endpoint(StudioEngine& engine, std::string_view role, std::string_view mode) {
  const json::Value reply =
      engine.command(envelope("publishOutput.open", {{"role", role}, {"sourceMode", mode}}));
  if (text_member(reply, "state") != "active") {
    throw std::runtime_error("the " + std::string(role) + " publish endpoint did not open");
  }
}

// One publish endpoint drained into one file.
struct Feed {
  std::int32_t role_code;  // 0 primary, 1 backing
  SoundFileWriter* out;
  std::uint64_t next_sequence = 1;
  std::size_t written = 0;
};

void drain(StudioEngine& engine, Feed& feed, std::size_t keep, std::array<float, kPacketSamples>& packet) {
  std::uint64_t sequence = 0;
  std::uint32_t frames = 0;
  while (korvex_mobile_pop_publish_packet(engine.handle(), feed.role_code, packet.data(),
                                          packet.size(), &sequence, nullptr, &frames) == 1) {
    // Draining after every block keeps the queue far from full; a gap
    // would mean audio silently missing from the file.
    if (sequence != feed.next_sequence) throw std::runtime_error("publish packets were lost");
    ++feed.next_sequence;
    const std::size_t take = std::min<std::size_t>(frames, keep - feed.written);
    feed.out->write(packet.data(), take);
    feed.written += take;
  }
}

// Telemetry after each block: the JSON-lines file and the pitch plot's data.
class TelemetryTap {
 public:
  TelemetryTap(const PendingFile* file, double interval_ms, bool keep_pitch)
      : keep_pitch_(keep_pitch),
        interval_frames_(static_cast<std::size_t>(std::llround(interval_ms * kRate / 1000.0))) {
    if (file) {
      path_ = file->target();
      file_.open(file->path(), std::ios::binary | std::ios::trunc);
      if (!file_) throw input_error("--telemetry: cannot write '" + path_ + "'");
    }
  }

  bool active() const { return file_.is_open() || keep_pitch_; }

  void after_block(StudioEngine& engine, std::size_t index, std::size_t start, std::size_t frames) {
    const bool due = file_.is_open() && start >= next_due_;
    if (!due && !keep_pitch_) return;
    const json::Value reply = engine.command(R"({"operation":"korvex.dsp.telemetry"})");
    const json::Value* t = reply.find("telemetry");
    if (!t) throw std::runtime_error("the state reply carries no telemetry");
    if (due) {
      json::Writer w(1024);
      w.begin_object();
      w.key("block").u64(index).key("frame").u64(start).key("frames").u64(frames);
      w.key("telemetry").value(*t);
      w.key("time_sec").f64(static_cast<double>(start) / kRate);
      w.end_object();
      file_ << w.str() << '\n';
      while (next_due_ <= start) next_due_ += std::max<std::size_t>(interval_frames_, 1);
    }
    if (keep_pitch_) {
      const auto hz = [&](std::string_view key) {
        const json::Value* v = t->find(key);
        const std::optional<float> f = v ? json::as_f32(*v) : std::nullopt;
        return f.value_or(0.0f);
      };
      // The snapshot describes the state at the end of the block.
      pitch.push_back({static_cast<double>(start + frames) / kRate, hz("detected_vocal_hz"),
                       hz("corrected_vocal_hz")});
    }
  }

  void finish() {
    if (!file_.is_open()) return;
    file_.close();
    if (!file_) throw input_error("--telemetry: cannot write '" + path_ + "'");
  }

  std::vector<PitchPoint> pitch;

 private:
  bool keep_pitch_;
  std::size_t interval_frames_;
  std::size_t next_due_ = 0;
  std::ofstream file_;
  std::string path_;
};

struct Run {
  StudioEngine engine;
  std::vector<Feed> feeds;
  std::atomic<std::size_t> done{0};
};

// Stops early, without finishing the files, once `stop` is raised (the
// other engine failed).
void process(Run& run, const std::vector<float>& mic, std::size_t keep, std::size_t block,
             TelemetryTap* tap, ProgressBar* bar, const std::atomic<std::size_t>* other_done,
             const std::atomic<bool>& stop) {
  std::vector<float> out_left(block), out_right(block);  // the in-ear mix; not kept
  std::array<float, kPacketSamples> packet{};
  const std::size_t total = mic.size();
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < total; ++index) {
    if (stop.load(std::memory_order_relaxed)) return;
    const std::size_t n = std::min(block, total - pos);
    if (korvex_mobile_process_realtime(run.engine.handle(), mic.data() + pos, out_left.data(),
                                       out_right.data(), n) != 0) {
      throw std::runtime_error("the studio core refused a block");
    }
    for (Feed& f : run.feeds) drain(run.engine, f, keep, packet);
    if (tap) tap->after_block(run.engine, index, pos, n);
    pos += n;
    run.done.store(pos, std::memory_order_relaxed);
    if (bar) {
      const std::size_t shown = other_done ? std::min(pos, other_done->load(std::memory_order_relaxed)) : pos;
      bar->update(static_cast<double>(shown) / static_cast<double>(total));
    }
  }
  for (const Feed& f : run.feeds) {
    if (f.written != keep) throw std::runtime_error("a publish feed ended short of the vocal");
  }
}

}  // namespace

void render(const RenderOptions& o) {
  if (o.block_frames < 1 || o.block_frames > kMaxBlockFrames) {
    throw usage_error("--block: expected 1.." + std::to_string(kMaxBlockFrames) + " frames, got " +
                      std::to_string(o.block_frames));
  }
  if (!(o.telemetry_interval_ms >= 0.0) || !std::isfinite(o.telemetry_interval_ms)) {
    throw usage_error("--telemetry-interval: expected a number of milliseconds >= 0");
  }
  check_sound_file_extension(o.mix_path, "--output");
  std::vector<NamedFile> outputs = {{"--output", o.mix_path}};
  if (o.voice_path) {
    check_sound_file_extension(*o.voice_path, "--voice-out");
    outputs.push_back({"--voice-out", *o.voice_path});
  }
  if (o.beat_out_path) {
    check_sound_file_extension(*o.beat_out_path, "--beat-out");
    outputs.push_back({"--beat-out", *o.beat_out_path});
  }
  if (o.pitch_plot_path) {
    check_plot_extension(*o.pitch_plot_path);
    outputs.push_back({"--pitch-plot", *o.pitch_plot_path});
  }
  if (o.telemetry_path) outputs.push_back({"--telemetry", *o.telemetry_path});
  std::vector<NamedFile> inputs = {{"vocal", o.vocal_path}, {"beat", o.beat_path}};
  if (o.settings.params_file) inputs.push_back({"--params file", *o.settings.params_file});
  // Before anything is read or written.
  check_outputs_apart(inputs, outputs);
  const std::vector<std::string> settings = setting_envelopes(o.settings);

  std::vector<float> mic = mono_mix(decode_file(o.vocal_path, "vocal"));
  const std::size_t keep = mic.size();
  mic.resize((keep + kPacketFrames - 1) / kPacketFrames * kPacketFrames, 0.0f);

  const bool stems = o.voice_path || o.beat_out_path;
  Run mix_run;
  std::unique_ptr<Run> stem_run = stems ? std::make_unique<Run>() : nullptr;
  {
    const Utf8Name beat_name(o.beat_path);
    set_up(mix_run.engine, settings, o.settings.beat_shift_quality, beat_name.path(), o.beat_path);
    if (stem_run) {
      set_up(stem_run->engine, settings, o.settings.beat_shift_quality, beat_name.path(), o.beat_path);
    }
  }

  // Every output is set up before the long part, so a bad path fails at
  // once. Each is written under a temporary name and renamed onto its target
  // only once everything is written: a failure leaves the targets as they
  // were. The pending files outlive the writers, which close first.
  std::vector<std::unique_ptr<PendingFile>> pending;
  const auto pend = [&](const std::string& target, const char* error_prefix) {
    pending.push_back(std::make_unique<PendingFile>(target, error_prefix));
    return pending.back().get();
  };
  const PendingFile* plot_file = o.pitch_plot_path ? pend(*o.pitch_plot_path, "--pitch-plot: ") : nullptr;
  const auto open_sound = [&](const std::string& target) {
    const PendingFile* f = pend(target, "");
    return std::make_unique<SoundFileWriter>(f->path(), o.encoding, f->target());
  };
  const std::unique_ptr<SoundFileWriter> mix_out = open_sound(o.mix_path);
  std::unique_ptr<SoundFileWriter> voice_out, beat_out;
  if (o.voice_path) voice_out = open_sound(*o.voice_path);
  if (o.beat_out_path) beat_out = open_sound(*o.beat_out_path);
  TelemetryTap tap(o.telemetry_path ? pend(*o.telemetry_path, "--telemetry: ") : nullptr,
                   o.telemetry_interval_ms, o.pitch_plot_path.has_value());

  open_endpoint(mix_run.engine, "primary", "microphone");
  mix_run.feeds.push_back({0, mix_out.get()});
  if (stem_run) {
    if (voice_out) {
      open_endpoint(stem_run->engine, "primary", "shared-karaoke");
      stem_run->feeds.push_back({0, voice_out.get()});
    }
    if (beat_out) {
      open_endpoint(stem_run->engine, "backing", "microphone");
      stem_run->feeds.push_back({1, beat_out.get()});
    }
  }

  ProgressBar bar("rendering");
  std::atomic<bool> stop{false};
  std::exception_ptr stem_failure;
  std::thread stem_thread;
  if (stem_run) {
    stem_run->done.store(0);
    stem_thread = std::thread([&] {
      try {
        process(*stem_run, mic, keep, o.block_frames, nullptr, nullptr, nullptr, stop);
      } catch (...) {
        stem_failure = std::current_exception();
        stop.store(true);
      }
      stem_run->done.store(mic.size());
    });
  }
  try {
    process(mix_run, mic, keep, o.block_frames, tap.active() ? &tap : nullptr, &bar,
            stem_run ? &stem_run->done : nullptr, stop);
  } catch (...) {
    stop.store(true);
    if (stem_thread.joinable()) stem_thread.join();
    throw;
  }
  if (stem_thread.joinable()) {
    while (stem_run->done.load() < mic.size()) {
      bar.update(static_cast<double>(stem_run->done.load()) / static_cast<double>(mic.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stem_thread.join();
  }
  bar.finish();
  if (stem_failure) std::rethrow_exception(stem_failure);

  mix_out->close();
  if (voice_out) voice_out->close();
  if (beat_out) beat_out->close();
  tap.finish();

  if (o.pitch_plot_path) {
    const json::Value state = mix_run.engine.command(R"({"operation":"audio.getState"})");
    const json::Value* params = state.find("params");
    const json::Value* mode_432 = params ? params->find("pitch_432hz_mode") : nullptr;
    const json::Value* telemetry = state.find("telemetry");
    PitchPlotInfo info;
    info.title = valid_utf8(file_stem(o.vocal_path));
    info.key_name = telemetry ? text_member(*telemetry, "detected_key_name") : std::string();
    info.reference_hz = (mode_432 && json::as_bool(*mode_432).value_or(false)) ? 432.0f : 440.0f;
    info.duration_sec = static_cast<double>(keep) / kRate;
    write_pitch_plot(plot_file->path(), plot_file->target(), tap.pitch, info);
  }
  std::vector<PendingFile*> done;
  for (const auto& p : pending) done.push_back(p.get());
  commit(done);
}

}  // namespace korvex::cli
