#include "studio_services.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

#include "decoder/beat_decoder.hpp"
#include "invoke_request.hpp"
#include "media_probe.hpp"
#include "song_analysis.hpp"
#include "take_export.hpp"
#include "utf8.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A take is a recording of one song.
constexpr double kMaxTakeMs = 24.0 * 60 * 60 * 1000;

// Lyrics files are a few kilobytes; anything much larger is not one.
constexpr std::uintmax_t kMaxLyricsBytes = 1 << 20;

struct CommandError {
  std::string code;
  std::string message;
};

json failure(const std::string& code, const std::string& message) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

std::string text_arg(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must be text"};
  }
  return it->get<std::string>();
}

std::string path_arg(const json& args, const char* name) {
  std::string p = text_arg(args, name);
  if (p.empty() || p.front() != '/') {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must be an absolute path"};
  }
  return p;
}

std::optional<std::string> optional_text(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw CommandError{"invalid_request", std::string("\"") + name + "\" must be text"};
  return it->get<std::string>();
}

double number_arg(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number()) {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must be a number"};
  }
  return it->get<double>();
}

std::optional<double> optional_number(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw CommandError{"invalid_request", std::string("\"") + name + "\" must be a number"};
  return it->get<double>();
}

bool bool_arg(const json& args, const char* name, bool fallback) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw CommandError{"invalid_request", std::string("\"") + name + "\" must be true or false"};
  return it->get<bool>();
}

std::int64_t id_arg(const json& args) {
  const auto it = args.find("id");
  // An unsigned number past the signed range would wrap into another id.
  if (it == args.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw CommandError{"invalid_request", "\"id\" must be a whole number"};
  }
  return it->get<std::int64_t>();
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json song_json(const SongRow& s) {
  return json{{"path", s.path},
              {"title", s.title},
              {"artist", s.artist},
              {"durationMs", s.duration_ms},
              {"key_name", optional_json(s.key_name)},
              {"bpm", optional_json(s.bpm)},
              {"key_source", s.key_source},
              {"bpm_source", s.bpm_source},
              {"analysed", s.analysed},
              {"error", s.error.empty() ? json(nullptr) : json(s.error)},
              {"lastSungMs", s.last_sung_ms ? json(*s.last_sung_ms) : json(nullptr)},
              {"timesSung", s.times_sung},
              {"favourite", s.favourite},
              {"lyricsOffsetMs", s.lyrics_offset_ms}};
}

json take_json(const TakeRow& t) {
  return json{{"id", t.id},
              {"path", t.path},
              {"songPath", t.song_path},
              {"name", t.name},
              {"recordedMs", t.recorded_ms},
              {"durationMs", t.duration_ms},
              {"preset", t.preset},
              {"keyShift", t.key_shift}};
}

SongSort sort_from(const std::string& name) {
  static const std::pair<const char*, SongSort> kSorts[] = {
      {"title", SongSort::Title},       {"artist", SongSort::Artist},       {"key", SongSort::Key},
      {"bpm", SongSort::Bpm},           {"lastSung", SongSort::LastSung},   {"timesSung", SongSort::TimesSung},
      {"added", SongSort::Added}};
  for (const auto& [n, s] : kSorts) {
    if (name == n) return s;
  }
  throw CommandError{"invalid_request",
                     "unknown sort \"" + name + "\" (title, artist, key, bpm, lastSung, timesSung, added)"};
}

json scan_json(const ScanReport& r) {
  return json{{"added", r.added},
              {"changed", r.changed},
              {"removed", r.removed},
              {"unreadable", r.unreadable},
              {"errors", r.errors}};
}

// Reads a lyrics file whole: UTF-8 text of a sane size.
std::string read_lyrics(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw CommandError{"not_found", "Could not read the lyrics file " + path + ": " + ec.message()};
  if (size > kMaxLyricsBytes) throw CommandError{"invalid_request", "The lyrics file " + path + " is too large"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"not_found", "Could not open the lyrics file " + path};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!is_valid_utf8(text)) {
    throw CommandError{"invalid_request", "The lyrics file " + path + " is not UTF-8 text"};
  }
  return text;
}

// The .lrc beside a beat: same name, the extension in either case.
std::optional<std::string> lyrics_beside(const std::string& beat_path) {
  fs::path p(beat_path);
  for (const char* ext : {".lrc", ".LRC", ".Lrc"}) {
    fs::path candidate = p;
    candidate.replace_extension(ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::string offset_setting(const std::string& beat_path) { return "lyricsOffset:" + beat_path; }

}  // namespace

std::string StudioServices::default_db_path() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    base = fs::temp_directory_path().string();
  }
  return base + "/zantaro-studio/library.sqlite3";
}

bool StudioServices::handles(std::string_view operation) {
  for (std::string_view prefix : {"library.", "lyrics.", "take.", "takes.", "settings.", "presets."}) {
    if (operation.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

StudioServices::StudioServices(Options options) : options_(std::move(options)) {
  if (!options_.probe) options_.probe = probe_media;
  if (!options_.analyse) options_.analyse = analyse_song_file;
  if (!options_.exporter) options_.exporter = export_take;
  if (!options_.now_ms) {
    options_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  worker_ = std::thread([this] {
    lane_loop(library_lane_);
    library_.reset();
  });
  exporter_ = std::thread([this] { lane_loop(export_lane_); });
  if (options_.background_analysis) analysis_ = std::thread([this] { analysis_loop(); });
  post([this] {
    SongLibrary::Opened opened = SongLibrary::open(options_.db_path, options_.probe);
    library_ = std::move(opened.library);
    open_notice_ = opened.notice;
    open_error_ = opened.error;
    if (library_ && options_.scan_at_start && !library_->folders().empty()) library_->scan();
    kick_analysis();
  });
}

StudioServices::~StudioServices() {
  cancelled_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  library_lane_.wake.notify_all();
  export_lane_.wake.notify_all();
  {
    std::lock_guard<std::mutex> lock(analysis_mutex_);
    analysis_kicked_ = true;
  }
  analysis_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (exporter_.joinable()) exporter_.join();
  if (analysis_.joinable()) analysis_.join();
}

void StudioServices::post(Lane& lane, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    lane.tasks.push_back(std::move(task));
  }
  lane.wake.notify_one();
}

void StudioServices::lane_loop(Lane& lane) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      lane.wake.wait(lock, [&] { return stopping_ || !lane.tasks.empty(); });
      if (stopping_) break;
      task = std::move(lane.tasks.front());
      lane.tasks.pop_front();
    }
    task();
  }
  // Dropping the queued tasks breaks the promises of anyone waiting on them.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(lane.tasks);
  }
}

void StudioServices::submit(std::string operation, nlohmann::json args, Reply reply) {
  // Copying or writing the arguments recurses once per level: a deep
  // envelope is refused here, before either.
  if (nests_deeper_than(args, kMaxArgsDepth)) {
    reply(failure("invalid_request", "The arguments nest deeper than " + std::to_string(kMaxArgsDepth) + " levels"));
    return;
  }
  post([this, operation = std::move(operation), args = std::move(args), reply = std::move(reply)] {
    if (std::optional<json> now = execute(operation, args, reply)) reply(*now);
  });
}

nlohmann::json StudioServices::run(std::string operation, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<json>>();
  std::future<json> result = promise->get_future();
  submit(std::move(operation), std::move(args), [promise](const json& reply) { promise->set_value(reply); });
  promise.reset();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return failure("unavailable", "The studio is shutting down");
  }
}

void StudioServices::kick_analysis() {
  if (!options_.background_analysis) return;
  {
    std::lock_guard<std::mutex> lock(analysis_mutex_);
    analysis_kicked_ = true;
  }
  analysis_wake_.notify_one();
}

void StudioServices::wait_for_analysis_idle() {
  // A round trip through the worker first, so a scan queued before this
  // call has kicked the analysis.
  run("library.status", json::object());
  std::unique_lock<std::mutex> lock(analysis_mutex_);
  analysis_idle_.wait(lock, [this] { return !analysis_kicked_ && !analysis_busy_; });
}

void StudioServices::analysis_loop() {
  const std::function<bool()> stopped = [this] { return cancelled(); };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(analysis_mutex_);
      analysis_idle_.notify_all();
      analysis_wake_.wait(lock, [this] { return analysis_kicked_; });
      analysis_kicked_ = false;
      analysis_busy_ = true;
    }
    if (stopped()) break;
    for (;;) {
      // The worker owns the database: ask it for the next song.
      auto next = std::make_shared<std::promise<std::vector<SongRow>>>();
      std::future<std::vector<SongRow>> rows = next->get_future();
      post([this, next] {
        next->set_value(library_ ? library_->songs_needing_analysis(1) : std::vector<SongRow>{});
      });
      // Only the task may hold the promise: if the worker drops the task at
      // shutdown, the promise breaks and the wait below ends.
      next.reset();
      std::vector<SongRow> todo;
      try {
        todo = rows.get();
      } catch (const std::future_error&) {
        break;  // the worker has stopped
      }
      if (todo.empty() || stopped()) break;
      const SongRow song = todo.front();
      std::string error;
      std::optional<SongKeyTempo> result = options_.analyse(song.path, song.title, error, stopped);
      if (stopped()) break;
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> stored = done->get_future();
      post([this, song, result, error, done] {
        if (library_) {
          if (result) {
            library_->store_analysis(song.path, song.size, song.mtime_ns, *result);
          } else {
            library_->store_analysis_error(song.path, song.size, song.mtime_ns,
                                           error.empty() ? "analysis failed" : error);
          }
        }
        done->set_value();
      });
      done.reset();
      try {
        stored.get();
      } catch (const std::future_error&) {
        break;
      }
    }
    std::lock_guard<std::mutex> lock(analysis_mutex_);
    analysis_busy_ = false;
    if (stopped()) break;
  }
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  analysis_busy_ = false;
  analysis_kicked_ = false;
  analysis_idle_.notify_all();
}

std::optional<nlohmann::json> StudioServices::execute(const std::string& op, const nlohmann::json& args_in,
                                                      const Reply& reply) {
  const json args = args_in.is_object() ? args_in : json::object();
  try {
    if (op == "library.status") {
      return json{{"ok", true},
                  {"available", library_ != nullptr},
                  {"notice", open_notice_.empty() ? json(nullptr) : json(open_notice_)},
                  {"error", open_error_.empty() ? json(nullptr) : json(open_error_)}};
    }
    if (!library_) {
      return failure("library_unavailable", "The song library could not be opened: " + open_error_);
    }
    SongLibrary& lib = *library_;
    if (op == "library.addFolder") {
      std::string error;
      if (!lib.add_folder(path_arg(args, "path"), error)) return failure("invalid_request", error);
      const ScanReport report = lib.scan();
      kick_analysis();
      return json{{"ok", true}, {"folders", lib.folders()}, {"scan", scan_json(report)}};
    }
    if (op == "library.removeFolder") {
      if (!lib.remove_folder(text_arg(args, "path"))) return failure("not_found", "That folder is not in the library");
      return json{{"ok", true}, {"folders", lib.folders()}};
    }
    if (op == "library.folders") return json{{"ok", true}, {"folders", lib.folders()}};
    if (op == "library.scan") {
      const ScanReport report = lib.scan();
      kick_analysis();
      json reply = scan_json(report);
      reply["ok"] = true;
      return reply;
    }
    if (op == "library.search") {
      SongQuery q;
      q.text = optional_text(args, "query").value_or("");
      q.favourites_only = bool_arg(args, "favourites", false);
      q.recent_only = bool_arg(args, "recent", false);
      if (auto s = optional_text(args, "sort")) q.sort = sort_from(*s);
      else if (q.recent_only) q.sort = SongSort::LastSung, q.descending = true;
      q.descending = bool_arg(args, "descending", q.descending);
      if (auto limit = optional_number(args, "limit")) {
        if (*limit < 1 || *limit > 10000) throw CommandError{"invalid_request", "\"limit\" must be 1 to 10000"};
        q.limit = static_cast<int>(*limit);
      }
      json songs = json::array();
      for (const SongRow& s : lib.search(q)) songs.push_back(song_json(s));
      return json{{"ok", true}, {"songs", std::move(songs)}};
    }
    if (op == "library.song") {
      const auto s = lib.song(text_arg(args, "path"));
      if (!s) return failure("not_found", "That song is not in the library");
      return json{{"ok", true}, {"song", song_json(*s)}};
    }
    if (op == "library.setFavourite") {
      if (!lib.set_favourite(text_arg(args, "path"), bool_arg(args, "favourite", true))) {
        return failure("not_found", "That song is not in the library");
      }
      return json{{"ok", true}};
    }
    if (op == "library.markSung") {
      if (!lib.mark_sung(text_arg(args, "path"), options_.now_ms())) {
        return failure("not_found", "That song is not in the library");
      }
      return json{{"ok", true}};
    }
    if (op == "library.setKeyTempo") {
      const std::string path = text_arg(args, "path");
      const std::optional<std::string> key = optional_text(args, "key");
      const std::optional<double> bpm = optional_number(args, "bpm");
      if (bpm && !(*bpm >= 20.0 && *bpm <= 400.0)) throw CommandError{"invalid_request", "\"bpm\" must be 20 to 400"};
      if (!lib.set_user_key_tempo(path, key, bpm)) return failure("not_found", "That song is not in the library");
      return json{{"ok", true}};
    }
    if (op == "library.setLyricsOffset") {
      const std::string path = text_arg(args, "path");
      const double offset = number_arg(args, "offsetMs");
      if (!(offset >= -600000.0 && offset <= 600000.0)) {
        throw CommandError{"invalid_request", "\"offsetMs\" must be within ten minutes"};
      }
      // A beat outside the library keeps its offset among the settings.
      if (!lib.set_lyrics_offset(path, offset)) lib.set_setting(offset_setting(path), json(offset).dump());
      return json{{"ok", true}};
    }
    if (op == "lyrics.find" || op == "lyrics.read") {
      const std::string beat = op == "lyrics.find" ? text_arg(args, "beatPath")
                                                   : optional_text(args, "beatPath").value_or("");
      double offset = 0.0;
      if (!beat.empty()) {
        if (const auto s = lib.song(beat)) {
          offset = s->lyrics_offset_ms;
        } else if (const auto v = lib.setting(offset_setting(beat))) {
          const json stored = json::parse(*v, nullptr, false);
          if (stored.is_number()) offset = stored.get<double>();
        }
      }
      std::optional<std::string> path;
      if (op == "lyrics.read") path = path_arg(args, "path");
      else path = lyrics_beside(beat);
      if (!path) return json{{"ok", true}, {"path", nullptr}, {"text", ""}, {"offsetMs", offset}};
      return json{{"ok", true}, {"path", *path}, {"text", read_lyrics(*path)}, {"offsetMs", offset}};
    }
    if (op == "takes.list") {
      json takes = json::array();
      for (const TakeRow& t : lib.takes()) takes.push_back(take_json(t));
      return json{{"ok", true}, {"takes", std::move(takes)}};
    }
    if (op == "take.add") {
      TakeRow t;
      t.path = path_arg(args, "path");
      t.song_path = optional_text(args, "songPath").value_or("");
      t.name = optional_text(args, "name").value_or(fs::path(t.path).stem().string());
      t.recorded_ms = options_.now_ms();
      // Checked before the casts: out of range they are undefined.
      const double duration = optional_number(args, "durationMs").value_or(0.0);
      if (!(duration >= 0.0 && duration <= kMaxTakeMs)) {
        throw CommandError{"invalid_request", "\"durationMs\" must be 0 to 86400000 (a day)"};
      }
      t.duration_ms = static_cast<std::int64_t>(duration);
      t.preset = optional_text(args, "preset").value_or("");
      const double key_shift = optional_number(args, "keyShift").value_or(0.0);
      if (!(key_shift >= -12.0 && key_shift <= 12.0) || key_shift != std::trunc(key_shift)) {
        throw CommandError{"invalid_request", "\"keyShift\" must be a whole number of semitones, -12 to 12"};
      }
      t.key_shift = static_cast<int>(key_shift);
      const std::int64_t id = lib.add_take(t);
      return json{{"ok", true}, {"id", id}};
    }
    if (op == "take.rename") {
      const std::string name = text_arg(args, "name");
      if (name.empty()) throw CommandError{"invalid_request", "A take needs a name"};
      if (!lib.rename_take(id_arg(args), name)) return failure("not_found", "No such take");
      return json{{"ok", true}};
    }
    if (op == "take.delete") {
      const std::int64_t id = id_arg(args);
      const auto t = lib.take(id);
      if (!t) return failure("not_found", "No such take");
      std::error_code ec;
      if (!bool_arg(args, "keepFile", false)) {
        fs::remove(t->path, ec);
        if (ec) return failure("io_error", "Could not delete " + t->path + ": " + ec.message());
      }
      lib.delete_take(id);
      return json{{"ok", true}};
    }
    if (op == "take.export") {
      const std::string source = path_arg(args, "source");
      const std::string output = path_arg(args, "output");
      const std::string format_name = text_arg(args, "format");
      const auto format = export_format_from_name(format_name);
      if (!format) {
        throw CommandError{"invalid_request",
                           "unknown format \"" + format_name + "\" (wav, flac, mp3, m4a, opus)"};
      }
      // Minutes of work: on the export thread, so that every other command
      // goes on being answered meanwhile.
      post(export_lane_, [this, source, output, format = *format, format_name, reply] {
        ExportControl control;
        control.max_seconds = kMaxTrackSeconds;
        control.stop_requested = [this] { return cancelled(); };
        std::string error;
        bool exported = false;
        try {
          exported = options_.exporter(source, format, output, error, control);
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (exported) reply(json{{"ok", true}, {"output", output}, {"format", format_name}});
        else reply(failure(cancelled() ? "cancelled" : "export_failed", error));
      });
      return std::nullopt;
    }
    if (op == "settings.get") {
      const std::string name = text_arg(args, "name");
      json value = nullptr;
      if (const auto v = lib.setting(name)) {
        value = json::parse(*v, nullptr, false);
        if (value.is_discarded()) value = nullptr;
      }
      return json{{"ok", true}, {"name", name}, {"value", std::move(value)}};
    }
    if (op == "settings.set") {
      const std::string name = text_arg(args, "name");
      if (name.empty()) throw CommandError{"invalid_request", "A setting needs a name"};
      const auto it = args.find("value");
      if (it == args.end()) throw CommandError{"invalid_request", "\"value\" is missing"};
      lib.set_setting(name, it->dump());
      return json{{"ok", true}};
    }
    if (op == "presets.list") {
      json presets = json::array();
      for (const auto& [name, text] : lib.presets()) {
        json settings = json::parse(text, nullptr, false);
        presets.push_back({{"name", name}, {"settings", settings.is_discarded() ? json(nullptr) : settings}});
      }
      return json{{"ok", true}, {"presets", std::move(presets)}};
    }
    if (op == "presets.save") {
      const std::string name = text_arg(args, "name");
      if (name.empty()) throw CommandError{"invalid_request", "A preset needs a name"};
      const auto it = args.find("settings");
      if (it == args.end() || !it->is_object()) throw CommandError{"invalid_request", "\"settings\" must be an object"};
      lib.save_preset(name, it->dump());
      return json{{"ok", true}};
    }
    if (op == "presets.delete") {
      if (!lib.delete_preset(text_arg(args, "name"))) return failure("not_found", "No such preset");
      return json{{"ok", true}};
    }
    return failure("unknown_operation", "Unknown operation: " + op);
  } catch (const CommandError& e) {
    return failure(e.code, e.message);
  } catch (const std::exception& e) {
    return failure("native_error", e.what());
  }
}

}  // namespace korvex
