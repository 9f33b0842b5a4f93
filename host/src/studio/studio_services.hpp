// The host's own commands beside the core's: the song library, lyrics,
// takes and their export, settings and the singer's presets. One worker
// thread owns the library database and runs the commands in the order they
// came; exports, which take minutes, run one after another on a thread of
// their own so that no command waits behind one; a third thread works
// through the songs whose key and tempo are not known yet. None is the audio
// thread nor the core's command path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "path_grants.hpp"
#include "song_library.hpp"
#include "take_export.hpp"

namespace korvex {

class StudioServices {
 public:
  using Analyse = std::function<std::optional<SongKeyTempo>(const std::string& path, const std::string& title,
                                                            std::string& error, const std::function<bool()>& stop)>;
  using Clock = std::function<std::int64_t()>;  // Unix time in milliseconds
  using Export = std::function<bool(const std::string& source, ExportFormat format, const std::string& output,
                                    std::string& error, const ExportControl& control)>;

  struct Options {
    std::string db_path;
    SongLibrary::Probe probe;  // probe_media when empty
    Analyse analyse;           // analyse_song_file when empty
    Export exporter;           // export_take when empty
    Clock now_ms;              // the system clock when empty
    bool background_analysis = true;
    bool scan_at_start = true;  // rescan the watched folders once the database is open
    std::string after_open_sql;  // tests: fixed SQL run once the database is open (a full or read-only disk)
  };

  // The default database: $XDG_DATA_HOME/zantaro-studio/library.sqlite3,
  // else ~/.local/share/zantaro-studio/library.sqlite3.
  static std::string default_db_path();

  // True for the operations these services answer: "library.*", "lyrics.*",
  // "take.*", "takes.*", "settings.*" and "presets.*".
  static bool handles(std::string_view operation);

  explicit StudioServices(Options options);
  // Lets a running library command finish, drops the queued ones
  // unanswered, cancels a running export (its old target stays, no partial
  // file) and stops the analysis mid-song.
  ~StudioServices();

  StudioServices(const StudioServices&) = delete;
  StudioServices& operator=(const StudioServices&) = delete;

  // Who sent a command. The studio page is untrusted: it reaches files only
  // by the ids handed to it (PathGrants) or by paths inside a library folder.
  // The terminal's user (headless mode, the host itself) may name any path.
  enum class Origin { Terminal, Page };

  using Reply = std::function<void(const nlohmann::json& reply)>;
  // Queues one command; `reply` runs on a services thread with
  // {"ok": true, ...} or {"ok": false, "error": {"code", "message"}}. Every
  // text in a reply is valid UTF-8 (names that are not show U+FFFD).
  // Arguments nested deeper than kMaxArgsDepth are refused before any copy.
  void submit(std::string operation, nlohmann::json args, Reply reply, Origin origin);
  // Runs one command and waits for its reply (headless mode and tests).
  nlohmann::json run(std::string operation, nlohmann::json args, Origin origin = Origin::Terminal);

  // The ids of what the page may reach; the host's dialogs add to it.
  PathGrants& grants() { return grants_; }

  // Waits until the background analysis has nothing left to do (tests).
  void wait_for_analysis_idle();

 private:
  // Nullopt when the reply comes later from another thread (an export).
  std::optional<nlohmann::json> execute(const std::string& operation, const nlohmann::json& args, Origin origin,
                                        const Reply& reply);
  struct Reached {
    std::string path;
    bool made = false;  // the studio wrote it
  };
  Reached reach(const nlohmann::json& args, const char* name, Origin origin, PathGrants::Kind kind);
  std::string song_key(const nlohmann::json& args, const char* name);
  bool inside_library(const std::string& real_path);
  void open_library(int wait_ms);
  struct Lane {
    std::deque<std::function<void()>> tasks;
    std::condition_variable wake;
  };
  void lane_loop(Lane& lane);
  void analysis_loop();
  void post(Lane& lane, std::function<void()> task);
  void post(std::function<void()> task) { post(library_lane_, std::move(task)); }
  void kick_analysis();
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  Options options_;
  std::unique_ptr<SongLibrary> library_;  // worker thread only
  std::string open_notice_;
  std::string open_error_;
  // A library locked by another program is tried again, each wait longer.
  bool open_busy_ = false;
  std::int64_t next_open_ms_ = 0;
  std::int64_t open_backoff_ms_ = 0;
  PathGrants grants_;

  std::mutex mutex_;  // guards both lanes and stopping_
  Lane library_lane_;  // owns the database
  Lane export_lane_;
  bool stopping_ = false;
  // Polled between packets by the export and the analysis.
  std::atomic<bool> cancelled_{false};

  std::mutex analysis_mutex_;
  std::condition_variable analysis_wake_;
  bool analysis_kicked_ = false;
  bool analysis_busy_ = false;
  std::condition_variable analysis_idle_;

  std::thread worker_;
  std::thread exporter_;
  std::thread analysis_;
};

}  // namespace korvex
