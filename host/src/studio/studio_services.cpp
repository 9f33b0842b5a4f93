/*
 * Answers the studio's JSON commands about the song library, lyrics, takes, settings and presets,
 * each as a reply object with "ok" and either data or an error code and message. submit refuses
 * deeply nested arguments, wraps the reply so every text in it is valid UTF-8, and queues the
 * command on the library lane, where one worker thread runs execute in order and alone touches
 * library_; run blocks on a promise over the same path. Exports are handed to a second lane so
 * long encodes do not hold up other commands. An optional analysis thread asks the worker for one
 * unanalysed song at a time, analyses it on its own thread and sends the result back to be stored.
 * Page commands reach files only through ids from grants_ or real paths inside library folders,
 * while terminal commands may name any absolute path.
 */
#include "studio_services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <ctime>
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

// Thrown by the argument helpers and the command branches and caught at the end of execute, where
// code and message become the reply's error object.
struct CommandError {
  std::string code;
  std::string message;
};

// Builds the shape every refused command replies with: {"ok": false, "error": {"code",
// "message"}}.
json failure(const std::string& code, const std::string& message) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// A missing member and a member of any other JSON type are refused alike; null is refused here
// too, whereas optional_text treats null as absent.
std::string text_arg(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must be text"};
  }
  return it->get<std::string>();
}

// A NUL ends a name where the system reads it: "/etc/passwd\0.lrc" would
// be /etc/passwd.
void refuse_nul(const std::string& text, const char* name) {
  if (text.find('\0') != std::string::npos) {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must not contain a NUL"};
  }
}

// Only the leading slash is checked: the path is neither resolved nor required to exist, so
// "/a/../b" passes as written.
std::string path_arg(const json& args, const char* name) {
  std::string p = text_arg(args, name);
  refuse_nul(p, name);
  if (p.empty() || p.front() != '/') {
    throw CommandError{"invalid_request", std::string("\"") + name + "\" must be an absolute path"};
  }
  return p;
}

// Resolves links, "." and ".." against the file system; a path that does not exist or cannot be
// resolved gives nullopt, which callers report as not found.
std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// A strict prefix ending on a component boundary: with folder "/music", "/music/a.mp3" is inside,
// while "/music" itself and "/musicbox/a.mp3" are not. Root is special-cased because the general
// test would demand a second '/' after it.
bool is_inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Lowercases the extension byte by byte, so "Song.LRC" gives ".lrc"; a name without a dot gives an
// empty string.
std::string lower_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The reply may hold only valid UTF-8: names are bytes, shown with U+FFFD.
void make_text_valid(json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_valid_utf8(text)) value = valid_utf8(text);
  } else if (value.is_array()) {
    for (json& item : value) make_text_valid(item);
  } else if (value.is_object()) {
    for (auto& item : value.items()) make_text_valid(item.value());
  }
}

// Absent and null both mean "not given", so a caller may send null to fall back to the default.
std::optional<std::string> optional_text(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw CommandError{"invalid_request", std::string("\"") + name + "\" must be text"};
  return it->get<std::string>();
}

// Integers and floats are both accepted and read as double.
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

// Absent or null gives the fallback; a string such as "true" is refused, not converted.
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

// Absent optionals become JSON null rather than being left out, so every reply carries the same
// members.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// The id the page uses to name the song again is added separately by execute, which needs grants_
// for it.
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

// Take ids are the library's row ids, not path grants; the owned flag is not sent.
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

// Exact, case-sensitive comparison with each listed name; anything else is refused with the list
// of accepted names.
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

// Decodes through ICU, then composes to NFC, so a base letter followed by a combining mark becomes
// one precomposed character. A charset ICU cannot open leaves the string bogus and gives nullopt;
// if normalising fails, the decoded but uncomposed text is kept.
std::optional<std::string> convert_to_utf8(const std::string& bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), charset);
  if (text.isBogus()) return std::nullopt;
  // Windows-1258 writes Vietnamese tones as combining marks: composed, the
  // page's text matches what other files hold.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Vietnamese in Windows-1258: a vowel followed by one of its tone marks
// (grave, hook, tilde, acute, dot below) — in Latin-1 these bytes are Ì Ò Þ
// ì ò, which Western text does not put after a vowel.
bool looks_vietnamese_1258(const std::string& bytes) {
  // The vowel set holds the ASCII vowels plus the listed high bytes; the loop counts positions
  // where one of the five mark bytes follows such a byte.
  const auto vowel = [](unsigned char c) {
    return std::strchr("aeiouyAEIOUY", c) != nullptr || c == 0xE2 || c == 0xEA || c == 0xF4 || c == 0xE3 ||
           c == 0xF5 || c == 0xFD || c == 0xC2 || c == 0xCA || c == 0xD4 || c == 0xC3 || c == 0xD5 || c == 0xDD;
  };
  int marks = 0;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c == 0xCC || c == 0xD2 || c == 0xDE || c == 0xEC || c == 0xF2) &&
        vowel(static_cast<unsigned char>(bytes[i - 1]))) {
      ++marks;
    }
  }
  // Two pairs are needed, so a single stray byte after a vowel in Western text does not switch the
  // code page.
  return marks >= 2;
}

// Lyrics files in the wild are UTF-8, UTF-16 with a byte-order mark, or a
// legacy 8-bit page (Latin-1, Windows-1252, Windows-1258): text in UTF-8 out.
std::optional<std::string> lyrics_text(const std::string& bytes) {
  // Tried in order: a UTF-8 mark is stripped and the rest must itself be valid, with no fallback
  // to guessing; a UTF-16 mark picks the byte order and is dropped before conversion.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    std::string rest = bytes.substr(3);
    if (is_valid_utf8(rest)) return rest;
    return std::nullopt;
  }
  if (bytes.rfind("\xFF\xFE", 0) == 0) return convert_to_utf8(bytes.substr(2), "UTF-16LE");
  if (bytes.rfind("\xFE\xFF", 0) == 0) return convert_to_utf8(bytes.substr(2), "UTF-16BE");
  // Plain UTF-8, pure ASCII included, is returned untouched before any detection is tried.
  if (is_valid_utf8(bytes)) return bytes;
  UErrorCode status = U_ZERO_ERROR;
  // The detected name is copied into a std::string before ucsdet_close, since the match belongs to
  // the detector; any failure or an empty name gives nullopt.
  UCharsetDetector* detector = ucsdet_open(&status);
  if (U_FAILURE(status)) return std::nullopt;
  ucsdet_setText(detector, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(detector, &status);
  std::string name = U_SUCCESS(status) && match != nullptr ? ucsdet_getName(match, &status) : "";
  ucsdet_close(detector);
  if (U_FAILURE(status) || name.empty()) return std::nullopt;
  // The detector knows no Windows-1258; it takes such text for Latin-1.
  if ((name == "ISO-8859-1" || name == "windows-1252") && looks_vietnamese_1258(bytes)) name = "windows-1258";
  if (name.rfind("UTF-8", 0) == 0) return std::nullopt;  // claimed, but not valid above
  return convert_to_utf8(bytes, name.c_str());
}

// Reads a lyrics file whole: a regular file of a sane size, in UTF-8 after
// reading its encoding.
std::string read_lyrics(const std::string& path) {
  // The extension is checked before anything is opened, so this command opens no other kind of
  // file.
  const std::string ext = lower_extension(path);
  if (ext != ".lrc" && ext != ".txt") {
    throw CommandError{"invalid_request", "Lyrics are read from .lrc or .txt files, not " + path};
  }
  // O_NONBLOCK: a FIFO named like a lyrics file must not hold the worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw CommandError{"not_found", "Could not read the lyrics file " + path + ": " + std::strerror(errno)};
  // Closes the descriptor on every way out of this function, each throw below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, whatever the name points
  // to afterwards.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw CommandError{"invalid_request", "The lyrics file " + path + " is not a regular file"};
  }
  // Checked both before and while reading, since the file can outgrow its fstat size if written
  // meanwhile. With the limit of 1048576 bytes, a 2 MiB file is refused here at once.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxLyricsBytes) {
    throw CommandError{"invalid_request", "The lyrics file " + path + " is too large"};
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried; any other error ends the command with io_error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError{"io_error", "Could not read the lyrics file " + path + ": " + std::strerror(errno)};
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxLyricsBytes) {
      throw CommandError{"invalid_request", "The lyrics file " + path + " is too large"};
    }
  }
  // Bytes that no decoding step accepts are refused rather than shown half-garbled.
  std::optional<std::string> text = lyrics_text(bytes);
  if (!text) throw CommandError{"invalid_request", "The lyrics file " + path + " is not text in a known encoding"};
  return *text;
}

// The .lrc beside a beat: same name, the extension in either case.
std::optional<std::string> lyrics_beside(const std::string& beat_path) {
  fs::path p(beat_path);
  // Tried in the listed order: for "/beats/song.mp3" the candidates are song.lrc, song.LRC and
  // song.Lrc; another mix such as song.lRc is not found. An error from the check counts as
  // absence.
  for (const char* ext : {".lrc", ".LRC", ".Lrc"}) {
    fs::path candidate = p;
    candidate.replace_extension(ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

// The settings key under which an offset is kept for a beat outside the library; callers pass the
// key from song_key, so an id is resolved to its path first.
std::string offset_setting(const std::string& beat_path) { return "lyricsOffset:" + beat_path; }

}  // namespace

// XDG_DATA_HOME is taken only when absolute, then HOME plus .local/share, then the temporary
// directory; the file name below is the same under each.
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

// A plain prefix test; "take." and "takes." are both listed because single-take commands and the
// take list use different prefixes.
bool StudioServices::handles(std::string_view operation) {
  for (std::string_view prefix : {"library.", "lyrics.", "take.", "takes.", "settings.", "presets."}) {
    if (operation.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Functions left empty in the options fall back to the built-in probe, analysis, exporter and
// system clock, so any one can be replaced alone.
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
  // The library is reset on this thread once its lane stops, so it is opened, used and destroyed
  // on the worker thread alone.
  worker_ = std::thread([this] {
    lane_loop(library_lane_);
    library_.reset();
  });
  exporter_ = std::thread([this] { lane_loop(export_lane_); });
  // Without background_analysis no thread is started and kick_analysis returns at once.
  if (options_.background_analysis) analysis_ = std::thread([this] { analysis_loop(); });
  // Queued before any command can be, so the first command already finds the open attempt done;
  // this attempt is given 2000 as its wait, where retries from execute give 200.
  post([this] { open_library(2000); });
}

void StudioServices::open_library(int wait_ms) {
  // Whether the previous attempt was also busy; it drives both the doubling of the backoff and the
  // "available again" notice.
  const bool again = open_busy_;
  SongLibrary::Opened opened = SongLibrary::open(options_.db_path, options_.probe, wait_ms);
  library_ = std::move(opened.library);
  open_notice_ = opened.notice;
  open_error_ = opened.error;
  open_busy_ = !library_ && opened.busy;
  if (open_busy_) {
    // Tried again when a command comes after the wait, so no command waits
    // more than a short lock timeout for it.
    open_backoff_ms_ = again ? std::min<std::int64_t>(open_backoff_ms_ * 2, 30000) : 1000;
    // From the first busy attempt the waits run 1000, 2000, 4000 ms and so on, doubling until
    // capped at 30000 ms; a retry happens only when a command arrives after next_open_ms_.
    next_open_ms_ = options_.now_ms() + open_backoff_ms_;
    return;
  }
  // after_open_sql runs only after a successful open, before the first scan.
  if (library_ && !options_.after_open_sql.empty()) library_->run_fixed_sql(options_.after_open_sql.c_str());
  if (library_ && again && open_notice_.empty()) open_notice_ = "The song library is available again.";
  // The scan at start runs only when some folder is already listed.
  if (library_ && options_.scan_at_start && !library_->folders().empty()) library_->scan();
  // Reached also when the open failed without being busy; the analysis thread then finds no
  // library and goes idle.
  kick_analysis();
}

StudioServices::~StudioServices() {
  // Set first so a running export or analysis, which polls cancelled(), stops early instead of
  // holding up the joins below.
  cancelled_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Under mutex_, so no lane loop can miss the flag between its check and its wait, and post
    // refuses new tasks from here on.
    stopping_ = true;
  }
  library_lane_.wake.notify_all();
  export_lane_.wake.notify_all();
  {
    std::lock_guard<std::mutex> lock(analysis_mutex_);
    // analysis_kicked_ is the only condition the analysis thread waits on, so it must be raised
    // for the thread to wake and see the cancel flag.
    analysis_kicked_ = true;
  }
  analysis_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (exporter_.joinable()) exporter_.join();
  if (analysis_.joinable()) analysis_.join();
}

// Once stopping_ is set the task is discarded at once; any promise it captured breaks, which is
// how run and the analysis thread learn of the shutdown.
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
      // Stopping wins over pending work: tasks still queued are never run.
      lane.wake.wait(lock, [&] { return stopping_ || !lane.tasks.empty(); });
      if (stopping_) break;
      task = std::move(lane.tasks.front());
      lane.tasks.pop_front();
    }
    // Run outside the lock, so a task may post further tasks, as take.export does, without
    // deadlocking on mutex_.
    task();
  }
  // Dropping the queued tasks breaks the promises of anyone waiting on them.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock; the tasks are destroyed when the function returns, after the
    // lock is released.
    dropped.swap(lane.tasks);
  }
}

void StudioServices::submit(std::string operation, nlohmann::json args, Reply reply, Origin origin) {
  // Copying or writing the arguments recurses once per level: a deep
  // envelope is refused here, before either.
  if (nests_deeper_than(args, kMaxArgsDepth)) {
    reply(failure("invalid_request", "The arguments nest deeper than " + std::to_string(kMaxArgsDepth) + " levels"));
    return;
  }
  // Names are bytes: every text in a reply is made valid UTF-8, whether it
  // is answered at once or later from the export thread.
  Reply valid = [reply = std::move(reply)](const json& answer) {
    json copy = answer;
    make_text_valid(copy);
    reply(copy);
  };
  // Commands run in submission order; execute returns nullopt when it will answer later itself, as
  // take.export does from the export lane, which is why valid is passed in.
  post([this, operation = std::move(operation), args = std::move(args), valid = std::move(valid), origin] {
    if (std::optional<json> now = execute(operation, args, origin, valid)) valid(*now);
  });
}

// A blocking wrapper over submit for callers that can wait, such as wait_for_analysis_idle.
nlohmann::json StudioServices::run(std::string operation, nlohmann::json args, Origin origin) {
  auto promise = std::make_shared<std::promise<json>>();
  std::future<json> result = promise->get_future();
  submit(std::move(operation), std::move(args), [promise](const json& reply) { promise->set_value(reply); }, origin);
  // After this reset only the reply closure holds the promise; if the task is dropped at shutdown,
  // get throws and the caller receives "unavailable" instead of hanging.
  promise.reset();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return failure("unavailable", "The studio is shutting down");
  }
}

// A kick that comes while a pass is running is not lost: the thread clears the flag only when it
// next goes to sleep, then runs another pass at once.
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
  // Idle means no kick is pending and no pass is running; the analysis thread notifies
  // analysis_idle_ each time it returns to waiting.
  analysis_idle_.wait(lock, [this] { return !analysis_kicked_ && !analysis_busy_; });
}

// Each pass handles one song per round trip: ask the worker for it, analyse it on this thread,
// then hand the result back to the worker to store.
void StudioServices::analysis_loop() {
  // Passed to the analyser so a long analysis can stop at shutdown.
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
      // An empty list ends the pass: nothing is left to analyse, or no library is open.
      if (todo.empty() || stopped()) break;
      const SongRow song = todo.front();
      std::string error;
      // Runs off the worker thread, so commands keep being answered while a song is analysed.
      std::optional<SongKeyTempo> result = options_.analyse(song.path, song.title, error, stopped);
      if (stopped()) break;
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> stored = done->get_future();
      post([this, song, result, error, done] {
        if (library_) {
          if (result) {
            // Passed with the size and mtime_ns the row carried when it was read.
            library_->store_analysis(song.path, song.size, song.mtime_ns, *result);
          } else {
            // A failure is stored too, with a default text when the analyser gave none.
            library_->store_analysis_error(song.path, song.size, song.mtime_ns,
                                           error.empty() ? "analysis failed" : error);
          }
        }
        done->set_value();
      });
      done.reset();
      try {
        // Waiting for the store before asking again means the next query already sees this song's
        // result.
        stored.get();
      } catch (const std::future_error&) {
        break;
      }
    }
    // The pass is over; the outer loop notifies analysis_idle_ before sleeping again, unless
    // shutdown breaks out first.
    std::lock_guard<std::mutex> lock(analysis_mutex_);
    analysis_busy_ = false;
    if (stopped()) break;
  }
  // On the way out both flags are cleared and waiters woken, so wait_for_analysis_idle cannot
  // block forever after shutdown.
  std::lock_guard<std::mutex> lock(analysis_mutex_);
  analysis_busy_ = false;
  analysis_kicked_ = false;
  analysis_idle_.notify_all();
}

// Each folder is resolved afresh on every call and compared as a real path, so a link inside a
// folder that resolves elsewhere does not count; a folder that no longer resolves is skipped.
bool StudioServices::inside_library(const std::string& real) {
  if (!library_) return false;
  for (const std::string& folder : library_->folders()) {
    const std::optional<std::string> root = real_path(folder);
    if (root && is_inside(real, *root)) return true;
  }
  return false;
}

// A file or folder a command names: for the page, an id handed out this
// session or a path that resolves inside a library folder; for the terminal,
// an id or any absolute path.
StudioServices::Reached StudioServices::reach(const json& args, const char* name, Origin origin,
                                              PathGrants::Kind kind) {
  const std::string text = text_arg(args, name);
  refuse_nul(text, name);
  // Ids and paths share one argument: text that looks like an id is only ever looked up as an id,
  // never as a path.
  if (PathGrants::looks_like_id(text)) {
    const auto grant = grants_.find(text);
    // A grant of the other kind is refused, so a folder id cannot stand for a file or the reverse.
    if (!grant || grant->kind != kind) {
      throw CommandError{"not_found", std::string("\"") + name + "\" is no file or folder handed out in this session"};
    }
    return Reached{grant->path, grant->made};
  }
  const std::string path = path_arg(args, name);
  // The terminal's path is returned unresolved and need not exist.
  if (origin == Origin::Terminal) return Reached{path, false};
  const std::optional<std::string> real = real_path(path);
  if (!real) throw CommandError{"not_found", "No such file: " + path};
  // The grant is found by real path, while the path as given is what is returned.
  if (const auto grant = grants_.find_path(*real); grant && grant->kind == kind) return Reached{path, grant->made};
  if (inside_library(*real)) return Reached{path, false};
  throw CommandError{"forbidden", "The studio page may name only what the singer chose or a file inside a library "
                                  "folder, not " + path};
}

// A song's key in the library: its path, or the id handed out with it.
std::string StudioServices::song_key(const json& args, const char* name) {
  const std::string text = text_arg(args, name);
  refuse_nul(text, name);
  // Text that is not an id is used as the library key as it stands, neither resolved nor required
  // to be absolute.
  if (!PathGrants::looks_like_id(text)) return text;
  const auto grant = grants_.find(text);
  if (!grant) throw CommandError{"not_found", std::string("\"") + name + "\" is no file handed out in this session"};
  return grant->path;
}

// Runs one command on the library lane and returns its reply, or nullopt when the reply will come
// later through reply.
std::optional<nlohmann::json> StudioServices::execute(const std::string& op, const nlohmann::json& args_in,
                                                      Origin origin, const Reply& reply) {
  // Anything other than an object counts as no arguments, so each helper reports its member as
  // missing.
  const json args = args_in.is_object() ? args_in : json::object();
  // Prefers the failure the library recorded for its last write, so a database error is not
  // reported as not_found or invalid_request.
  const auto write_failed = [](SongLibrary& lib, const std::string& code, const std::string& message) {
    if (const auto& f = lib.write_failure()) return failure(f->code, f->message);
    return failure(code, message);
  };
  // Every song sent out carries an id, so the page can name it again even when its path is not
  // valid UTF-8.
  const auto song_json_with_id = [this](const SongRow& s) {
    json j = song_json(s);
    j["id"] = grants_.grant(s.path, PathGrants::Kind::File);
    return j;
  };
  try {
    // A busy database is retried here, with 200 as the wait, only once the backoff set in
    // open_library has run out.
    if (!library_ && open_busy_ && options_.now_ms() >= next_open_ms_) open_library(200);
    // Answered even with no library, so the page can show why the other commands fail.
    if (op == "library.status") {
      return json{{"ok", true},
                  {"available", library_ != nullptr},
                  {"retrying", open_busy_},
                  {"notice", open_notice_.empty() ? json(nullptr) : json(open_notice_)},
                  {"error", open_error_.empty() ? json(nullptr) : json(open_error_)}};
    }
    if (!library_) {
      return failure("library_unavailable", "The song library could not be opened: " + open_error_ +
                                                (open_busy_ ? " (trying again)" : ""));
    }
    SongLibrary& lib = *library_;
    if (op == "library.addFolder") {
      const Reached folder = reach(args, "path", origin, PathGrants::Kind::Folder);
      std::string error;
      // A refused folder skips both the scan and the analysis kick.
      if (!lib.add_folder(folder.path, error)) return write_failed(lib, "invalid_request", error);
      const ScanReport report = lib.scan();
      kick_analysis();
      return json{{"ok", true}, {"folders", lib.folders()}, {"scan", scan_json(report)}};
    }
    if (op == "library.removeFolder") {
      // Takes the text or an id as a key and applies no path rules, since only a listed folder can
      // be removed.
      if (!lib.remove_folder(song_key(args, "path"))) {
        return write_failed(lib, "not_found", "That folder is not in the library");
      }
      return json{{"ok", true}, {"folders", lib.folders()}};
    }
    if (op == "library.folders") return json{{"ok", true}, {"folders", lib.folders()}};
    if (op == "library.scan") {
      const ScanReport report = lib.scan();
      // A scan can fail while writing; that failure is reported instead of the counts.
      if (const auto& f = lib.write_failure()) return failure(f->code, f->message);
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
      // An explicit sort wins; otherwise recent means most recently sung first, and descending,
      // when given, overrides either.
      if (auto s = optional_text(args, "sort")) q.sort = sort_from(*s);
      else if (q.recent_only) q.sort = SongSort::LastSung, q.descending = true;
      q.descending = bool_arg(args, "descending", q.descending);
      if (auto limit = optional_number(args, "limit")) {
        // A fractional limit is truncated by the cast: 2.7 gives 2, while 0.5 is refused by the
        // range check first.
        if (*limit < 1 || *limit > 10000) throw CommandError{"invalid_request", "\"limit\" must be 1 to 10000"};
        q.limit = static_cast<int>(*limit);
      }
      json songs = json::array();
      for (const SongRow& s : lib.search(q)) songs.push_back(song_json_with_id(s));
      return json{{"ok", true}, {"songs", std::move(songs)}};
    }
    if (op == "library.song") {
      const auto s = lib.song(song_key(args, "path"));
      if (!s) return failure("not_found", "That song is not in the library");
      return json{{"ok", true}, {"song", song_json_with_id(*s)}};
    }
    if (op == "library.setFavourite") {
      if (!lib.set_favourite(song_key(args, "path"), bool_arg(args, "favourite", true))) {
        return write_failed(lib, "not_found", "That song is not in the library");
      }
      return json{{"ok", true}};
    }
    if (op == "library.markSung") {
      if (!lib.mark_sung(song_key(args, "path"), options_.now_ms())) {
        return write_failed(lib, "not_found", "That song is not in the library");
      }
      return json{{"ok", true}};
    }
    if (op == "library.setKeyTempo") {
      const std::string path = song_key(args, "path");
      const std::optional<std::string> key = optional_text(args, "key");
      const std::optional<double> bpm = optional_number(args, "bpm");
      // Written as a negated range test, so any value not within 20 to 400 is refused; a missing
      // bpm passes and goes on as nullopt.
      if (bpm && !(*bpm >= 20.0 && *bpm <= 400.0)) throw CommandError{"invalid_request", "\"bpm\" must be 20 to 400"};
      if (!lib.set_user_key_tempo(path, key, bpm)) {
        return write_failed(lib, "not_found", "That song is not in the library");
      }
      return json{{"ok", true}};
    }
    if (op == "library.setLyricsOffset") {
      const std::string path = song_key(args, "path");
      const double offset = number_arg(args, "offsetMs");
      // Ten minutes is 600000 ms either way; negative offsets are allowed.
      if (!(offset >= -600000.0 && offset <= 600000.0)) {
        throw CommandError{"invalid_request", "\"offsetMs\" must be within ten minutes"};
      }
      // A beat outside the library keeps its offset among the settings.
      if (!lib.set_lyrics_offset(path, offset)) {
        // The setting is tried only when the library refused without a write failure, the case of
        // a beat outside the library; after a write failure that failure is reported instead.
        if (lib.write_failure() || !lib.set_setting(offset_setting(path), json(offset).dump())) {
          return write_failed(lib, "io_error", "The offset could not be kept");
        }
      }
      return json{{"ok", true}};
    }
    if (op == "lyrics.find" || op == "lyrics.read") {
      const bool find = op == "lyrics.find";
      std::string beat;
      // lyrics.find needs beatPath; lyrics.read takes it only to report that beat's offset.
      if (find || args.contains("beatPath")) beat = song_key(args, "beatPath");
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
      if (!find) {
        path = reach(args, "path", origin, PathGrants::Kind::File).path;
      } else {
        // Beside a beat the page may reach; for any other, nothing is looked for.
        std::optional<Reached> beat_file;
        try {
          // A beat the page may not reach gives a reply with a null path and empty text, not an
          // error.
          beat_file = reach(args, "beatPath", origin, PathGrants::Kind::File);
        } catch (const CommandError&) {
        }
        if (beat_file) path = lyrics_beside(beat_file->path);
      }
      // offsetMs is always sent, 0 when no offset is kept.
      if (!path) return json{{"ok", true}, {"path", nullptr}, {"text", ""}, {"offsetMs", offset}};
      json reply{{"ok", true}, {"path", *path}, {"text", read_lyrics(*path)}, {"offsetMs", offset}};
      // What the page reached, it reaches again by id (a name that is not UTF-8 included).
      if (origin == Origin::Page) reply["id"] = grants_.grant(*path, PathGrants::Kind::File);
      return reply;
    }
    if (op == "takes.list") {
      json takes = json::array();
      for (const TakeRow& t : lib.takes()) takes.push_back(take_json(t));
      return json{{"ok", true}, {"takes", std::move(takes)}};
    }
    if (op == "take.add") {
      const Reached file = reach(args, "path", origin, PathGrants::Kind::File);
      TakeRow t;
      t.path = file.path;
      // owned follows whether the grant was made by the studio, so only such files are later
      // deleted along with their take.
      t.owned = file.made;
      t.song_path = optional_text(args, "songPath").value_or("");
      // The default name is the file name without its extension: "/takes/verse.wav" becomes
      // "verse".
      t.name = optional_text(args, "name").value_or(fs::path(t.path).stem().string());
      t.recorded_ms = options_.now_ms();
      // Checked before the casts: out of range they are undefined.
      const double duration = optional_number(args, "durationMs").value_or(0.0);
      if (!(duration >= 0.0 && duration <= kMaxTakeMs)) {
        throw CommandError{"invalid_request", "\"durationMs\" must be 0 to 86400000 (a day)"};
      }
      // After the range check the cast cannot overflow; fractions of a millisecond are dropped.
      t.duration_ms = static_cast<std::int64_t>(duration);
      t.preset = optional_text(args, "preset").value_or("");
      const double key_shift = optional_number(args, "keyShift").value_or(0.0);
      // The trunc test refuses fractions: 1.5 fails, while 3 and -12 pass.
      if (!(key_shift >= -12.0 && key_shift <= 12.0) || key_shift != std::trunc(key_shift)) {
        throw CommandError{"invalid_request", "\"keyShift\" must be a whole number of semitones, -12 to 12"};
      }
      t.key_shift = static_cast<int>(key_shift);
      const std::int64_t id = lib.add_take(t);
      // The library signals a failed insert with id 0.
      if (id == 0) return write_failed(lib, "io_error", "The take could not be listed");
      return json{{"ok", true}, {"id", id}};
    }
    if (op == "take.rename") {
      const std::string name = text_arg(args, "name");
      // Only emptiness is checked; the name is otherwise stored as given.
      if (name.empty()) throw CommandError{"invalid_request", "A take needs a name"};
      if (!lib.rename_take(id_arg(args), name)) return write_failed(lib, "not_found", "No such take");
      return json{{"ok", true}};
    }
    if (op == "take.delete") {
      const std::int64_t id = id_arg(args);
      const auto t = lib.take(id);
      if (!t) return failure("not_found", "No such take");
      // Only a file the studio wrote goes with its take; one that was merely
      // listed stays where it is.
      const bool remove_file = t->owned && !bool_arg(args, "keepFile", false);
      if (remove_file) {
        std::error_code ec;
        // symlink_status does not follow links: a link at the take's path is neither followed nor
        // removed, and a missing file is skipped without error.
        const auto st = fs::symlink_status(t->path, ec);
        if (fs::is_regular_file(st)) {
          fs::remove(t->path, ec);
          // When the file cannot be removed the take stays listed, so the command can be repeated.
          if (ec) return failure("io_error", "Could not delete " + t->path + ": " + ec.message());
        }
      }
      if (!lib.delete_take(id)) return write_failed(lib, "not_found", "No such take");
      return json{{"ok", true}, {"fileKept", !remove_file}};
    }
    if (op == "take.export") {
      std::string source;
      // A take id takes its source from the library without reach; otherwise the source goes
      // through reach like any file.
      if (args.contains("id")) {
        const auto t = lib.take(id_arg(args));
        if (!t) return failure("not_found", "No such take");
        source = t->path;
      } else {
        source = reach(args, "source", origin, PathGrants::Kind::File).path;
      }
      const std::string format_name = text_arg(args, "format");
      const auto format = export_format_from_name(format_name);
      if (!format) {
        throw CommandError{"invalid_request",
                           "unknown format \"" + format_name + "\" (wav, flac, mp3, m4a, opus)"};
      }
      {
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted as a source.
        if (::stat(source.c_str(), &st) != 0) return failure("export_failed", "No such file: " + source);
        if (!S_ISREG(st.st_mode)) throw CommandError{"invalid_request", source + " is not a regular file"};
      }
      // The page names only a file name, written beside the take; the
      // terminal may name any path.
      std::string output;
      if (origin == Origin::Page) {
        std::string name = optional_text(args, "output").value_or("");
        refuse_nul(name, "output");
        if (name.empty()) {
          // The default name is the source's stem, a local-time stamp in %Y%m%d-%H%M%S form and
          // the format name as extension: source "/takes/verse.wav" with format "flac" gives
          // verse-<stamp>.flac.
          const std::time_t seconds = static_cast<std::time_t>(options_.now_ms() / 1000);
          std::tm local{};
          localtime_r(&seconds, &local);
          char stamp[32];
          std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
          name = fs::path(source).stem().string() + "-" + stamp + "." + format_name;
        }
        // A name with no slash that is neither "." nor ".." stays in the take's folder once joined
        // below.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
          throw CommandError{"invalid_request", "\"output\" must be a file name, written beside the take"};
        }
        output = (fs::path(source).parent_path() / name).string();
      } else {
        output = path_arg(args, "output");
      }
      const bool overwrite = bool_arg(args, "overwrite", false);
      struct stat st {};
      // lstat does not follow links, so an existing link, folder or device at the output is
      // refused before anything is written.
      if (::lstat(output.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
          throw CommandError{"forbidden", output + " is a link, folder or device: an export never writes there"};
        }
        if (!overwrite) throw CommandError{"exists", output + " already exists"};
        const auto real = real_path(output);
        const auto grant = real ? grants_.find_path(*real) : std::nullopt;
        // The page may replace only a file granted with made set, as the export branch below
        // grants each file it writes; the terminal may replace any regular file when overwrite is
        // true.
        if (origin == Origin::Page && !(grant && grant->made)) {
          throw CommandError{"forbidden", "Only a file the studio made may be replaced, not " + output};
        }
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
          // An exception from the exporter becomes an export_failed reply, so the export thread
          // keeps running.
          exported = options_.exporter(source, format, output, error, control);
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (exported) {
          reply(json{{"ok", true},
                     {"output", output},
                     {"id", grants_.grant(output, PathGrants::Kind::File, true)},
                     {"format", format_name}});
        } else {
          // Once shutdown has begun, a failed export reports cancelled rather than export_failed.
          reply(failure(cancelled() ? "cancelled" : "export_failed", error));
        }
      });
      // No reply now: the export task answers through reply when it ends.
      return std::nullopt;
    }
    if (op == "settings.get") {
      const std::string name = text_arg(args, "name");
      json value = nullptr;
      if (const auto v = lib.setting(name)) {
        // Values are kept as JSON text; text that does not parse is answered as null rather than
        // as an error.
        value = json::parse(*v, nullptr, false);
        if (value.is_discarded()) value = nullptr;
      }
      return json{{"ok", true}, {"name", name}, {"value", std::move(value)}};
    }
    if (op == "settings.set") {
      const std::string name = text_arg(args, "name");
      if (name.empty()) throw CommandError{"invalid_request", "A setting needs a name"};
      const auto it = args.find("value");
      // Only presence is checked, so null is a value that can be stored, kept as its JSON text.
      if (it == args.end()) throw CommandError{"invalid_request", "\"value\" is missing"};
      if (!lib.set_setting(name, it->dump())) return write_failed(lib, "io_error", "The setting could not be kept");
      return json{{"ok", true}};
    }
    if (op == "presets.list") {
      json presets = json::array();
      for (const auto& [name, text] : lib.presets()) {
        // A preset whose stored text does not parse is still listed, with null settings.
        json settings = json::parse(text, nullptr, false);
        presets.push_back({{"name", name}, {"settings", settings.is_discarded() ? json(nullptr) : settings}});
      }
      return json{{"ok", true}, {"presets", std::move(presets)}};
    }
    if (op == "presets.save") {
      const std::string name = text_arg(args, "name");
      if (name.empty()) throw CommandError{"invalid_request", "A preset needs a name"};
      const auto it = args.find("settings");
      // Only an object is accepted as preset settings, while settings.set keeps any JSON value.
      if (it == args.end() || !it->is_object()) throw CommandError{"invalid_request", "\"settings\" must be an object"};
      if (!lib.save_preset(name, it->dump())) return write_failed(lib, "io_error", "The preset could not be kept");
      return json{{"ok", true}};
    }
    if (op == "presets.delete") {
      if (!lib.delete_preset(text_arg(args, "name"))) return write_failed(lib, "not_found", "No such preset");
      return json{{"ok", true}};
    }
    // Operations that pass handles() but match no branch end here.
    return failure("unknown_operation", "Unknown operation: " + op);
  } catch (const CommandError& e) {
    return failure(e.code, e.message);
  } catch (const std::exception& e) {
    return failure("native_error", e.what());
  }
}

}  // namespace korvex
