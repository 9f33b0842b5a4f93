// The red team against the host's own commands: random envelopes of every
// library, lyrics, take, settings and preset operation, with random paths,
// names and numbers, against a private library in a temporary folder (its
// database, a songs folder with a short WAV, a text file and a name that is
// not UTF-8). Every path the input can name lies inside that folder, so
// nothing else on the machine is read, written or deleted.
//
// Checked: every reply is an object with "ok" true or false, a failure
// carries a text code and message, and every reply can be written as UTF-8
// JSON (the host sends each one to the page or the terminal that way).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "studio_services.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::StudioServices;
using korvex::fuzz::fail;
using nlohmann::json;

const char* const kOperations[] = {
    "library.status", "library.addFolder", "library.removeFolder", "library.folders", "library.scan",
    "library.search", "library.song", "library.setFavourite", "library.markSung", "library.setKeyTempo",
    "library.setLyricsOffset", "lyrics.find", "lyrics.read", "take.add", "takes.list", "take.rename",
    "take.delete", "take.export", "settings.get", "settings.set", "presets.list", "presets.save",
    "presets.delete",
    // near misses
    "library.", "take.exportx", "settings", "presets.save "};

const char* const kArgNames[] = {"path", "source", "output", "format", "query", "name", "value", "id",
                                 "durationMs", "keyShift", "offsetMs", "bpm", "key", "limit", "sort",
                                 "favourite", "recent", "descending", "keepFile", "beatPath", "settings",
                                 "songPath", "preset", "favourites"};

const char* const kWords[] = {"wav", "flac", "mp3", "m4a", "opus", "aiff", "title", "artist", "key", "bpm",
                              "lastSung", "timesSung", "added", "Am", "C#m", "Đêm Đông", "", " ", "route"};

// The private folder and what it holds; made again for every input, as a
// command may delete or replace its files.
struct Place {
  std::string root;
  std::string songs;
};

const Place& place() {
  static const Place p = [] {
    Place made;
    made.root = korvex::fuzz::temp_dir() + "/host";
    made.songs = made.root + "/songs";
    return made;
  }();
  return p;
}

void lay_out_files() {
  const Place& p = place();
  std::error_code ec;
  fs::remove_all(p.root, ec);
  fs::create_directories(p.songs + "/sub", ec);
  std::vector<float> tone(480);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(0.06f * static_cast<float>(i));
  korvex::fuzz::write_wav(p.songs + "/Song - Tone Am.wav", 1, 1, 48000, 16, tone);
  korvex::fuzz::write_wav(p.songs + "/sub/caf\xe9.wav", 1, 1, 48000, 16, tone);
  const std::string lrc = "[00:00.10]line\n[offset:+100]\n";
  korvex::fuzz::write_file(p.songs + "/Song - Tone Am.lrc", reinterpret_cast<const std::uint8_t*>(lrc.data()),
                           lrc.size());
  const std::string text = "not audio";
  korvex::fuzz::write_file(p.songs + "/notes.mp3", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ::mkfifo((p.songs + "/pipe.wav").c_str(), 0600);
}

// Any bytes, but never a name that leaves the private folder: no '/' at all
// (".." then stays inside, one level below the root).
std::string any_name(FuzzedDataProvider& in, std::size_t most) {
  std::string name = in.ConsumeRandomLengthString(most);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// A path inside the private folder, in one of the forms a page might send.
std::string some_path(FuzzedDataProvider& in) {
  const Place& p = place();
  static const char* const kNames[] = {"Song - Tone Am.wav", "Song - Tone Am.lrc", "sub/caf\xe9.wav", "notes.mp3",
                                       "pipe.wav", "gone.wav", "out.mp3", "out.flac", "sub", "", ".", "..",
                                       "sub/../Song - Tone Am.wav", "take.wav"};
  std::string name = in.PickValueInArray(kNames);
  if (name == "take.wav" && in.ConsumeBool()) name.append(std::string_view("\0.txt", 5));  // cut at the NUL?
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return p.songs + "/" + name;
    case 1: return p.root + "/" + name;
    case 2: return p.songs;
    case 3: return name;  // relative
    case 4: return p.songs + "/" + any_name(in, 24);
    default: return p.root + "/data/" + name;
  }
}

json some_number(FuzzedDataProvider& in) {
  static const double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 12.0, -13.0, 1e300, -1e300, 1e-300, 3.4e38, 1e39,
                                  9007199254740993.0, 86400000.0, 600000.0, 20.0, 400.0,
                                  std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.PickValueInArray(kEdges);
    case 1: return in.ConsumeIntegral<std::int64_t>();
    case 2: return in.ConsumeIntegral<std::uint64_t>();
    default: return in.ConsumeFloatingPoint<double>();
  }
}

json some_value(FuzzedDataProvider& in, int depth);

json some_container(FuzzedDataProvider& in, int depth) {
  if (in.ConsumeIntegralInRange(0, 40) == 0) {
    // Deep enough to be refused, built without recursion.
    json deep = json::object();
    const int levels = in.ConsumeIntegralInRange(100, 3000);
    for (int i = 0; i < levels; ++i) {
      json outer = json::array();
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    return deep;
  }
  json c = in.ConsumeBool() ? json::object() : json::array();
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) {
    if (c.is_object()) c[in.PickValueInArray(kArgNames)] = some_value(in, depth + 1);
    else c.push_back(some_value(in, depth + 1));
  }
  return c;
}

json some_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth > 3 ? 5 : 6)) {
    case 0: return some_path(in);
    case 1: return std::string(in.PickValueInArray(kWords));
    case 2: return any_name(in, 40);  // any bytes but '/': not always UTF-8, never a path elsewhere
    case 3: return some_number(in);
    case 4: return in.ConsumeBool();
    case 5: return nullptr;
    default: return some_container(in, depth);
  }
}

void check(const json& reply, const std::string& operation) {
  if (!reply.is_object()) fail("reply is not an object", operation);
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) fail("reply without \"ok\"", operation);
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) fail("failure without an error object", operation);
    const auto code = error->find("code");
    const auto message = error->find("message");
    if (code == error->end() || !code->is_string() || message == error->end() || !message->is_string())
      fail("failure without a code and a message", operation);
  }
  try {
    (void)reply.dump();
  } catch (const json::exception& e) {
    fail("reply cannot be written as JSON", std::string(operation) + ": " + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  lay_out_files();
  StudioServices::Options options;
  options.db_path = place().root + "/data/library.sqlite3";
  options.background_analysis = in.ConsumeBool();
  options.scan_at_start = false;
  options.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  StudioServices services(options);
  // Starts with the songs folder in the library half of the time.
  if (in.ConsumeBool()) check(services.run("library.addFolder", {{"path", place().songs}}), "library.addFolder");
  for (int commands = 0; commands < 12 && in.remaining_bytes() > 0; ++commands) {
    const std::string operation = in.PickValueInArray(kOperations);
    json args = in.ConsumeIntegralInRange(0, 12) == 0 ? some_value(in, 0) : json::object();
    if (args.is_object()) {
      const int n = in.ConsumeIntegralInRange(0, 5);
      for (int i = 0; i < n; ++i) args[in.PickValueInArray(kArgNames)] = some_value(in, 1);
    }
    // Mostly as the studio page sends them, the untrusted side.
    const auto origin = in.ConsumeIntegralInRange(0, 3) == 0 ? StudioServices::Origin::Terminal
                                                              : StudioServices::Origin::Page;
    check(services.run(operation, std::move(args), origin), operation);
  }
  return 0;
}
