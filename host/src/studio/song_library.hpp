// The singer's songs, takes, settings and own presets, kept in one SQLite
// database file. Not thread-safe: one owner thread uses it (the host's
// studio-services worker); the background analysis hands its results to
// that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_probe.hpp"
#include "song_analysis.hpp"

struct sqlite3;

namespace korvex {

struct SongRow {
  std::string path;
  std::string title;   // tags, else the file name without its extension
  std::string artist;
  std::int64_t duration_ms = 0;
  std::optional<std::string> key_name;
  std::optional<double> bpm;
  std::string key_source;  // "title", "audio" or "user"; empty when unknown
  std::string bpm_source;
  bool analysed = false;       // key and tempo are current for this size and mtime
  std::string error;           // why the file could not be read; empty when readable
  std::optional<std::int64_t> last_sung_ms;  // Unix time in milliseconds
  std::int64_t times_sung = 0;
  bool favourite = false;
  double lyrics_offset_ms = 0.0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct TakeRow {
  std::int64_t id = 0;
  std::string path;
  std::string song_path;  // may be empty: a take with no beat
  std::string name;
  std::int64_t recorded_ms = 0;  // Unix time in milliseconds
  std::int64_t duration_ms = 0;
  std::string preset;
  int key_shift = 0;
  bool owned = false;  // the studio wrote the file itself: deleting the take may delete it
};

// Why a write to the library failed: "disk_full", "read_only" or "io_error",
// and a sentence for the singer.
struct WriteFailure {
  std::string code;
  std::string message;
};

struct ScanReport {
  int added = 0;
  int changed = 0;
  int removed = 0;
  int unreadable = 0;  // of the added and changed, those the probe could not read (kept with their error)
  std::vector<std::string> errors;  // folders that could not be read, "path: reason"
};

enum class SongSort { Title, Artist, Key, Bpm, LastSung, TimesSung, Added };

struct SongQuery {
  std::string text;  // matched case-insensitively against title, artist and key name; empty: all
  bool favourites_only = false;
  bool recent_only = false;  // sung at least once; with the default sort (Title, ascending) last sung newest first
  SongSort sort = SongSort::Title;
  bool descending = false;
  int limit = 200;  // 0 or less: no limit
};

class SongLibrary {
 public:
  // The audio files a scan picks up, by extension (lower case, with dot).
  static const std::vector<std::string>& audio_extensions();

  using Probe = std::function<std::optional<MediaInfo>(const std::string& path, std::string& error)>;

  struct Opened {
    std::unique_ptr<SongLibrary> library;  // null only when even a fresh file cannot be made
    std::string notice;  // set when an unreadable database was moved aside and rebuilt, or migrated
    std::string error;   // set when library is null
    bool busy = false;   // null only because the file is locked or unreachable now: worth trying again
  };

  // Opens or creates the database at `db_path` (its folder is created).
  // A database from an older version of the schema is migrated in place and
  // keeps its rows; a file that is not a readable database of ours is renamed
  // to "<db_path>.corrupt-<unix seconds>" and a fresh one made in its place,
  // with a notice saying so. `probe` reads tags and durations (probe_media
  // in the studio, a fake in tests).
  // `wait_ms`: how long a lock held by another program is waited out.
  static Opened open(const std::string& db_path, Probe probe, int wait_ms = 2000);

  ~SongLibrary();
  SongLibrary(const SongLibrary&) = delete;
  SongLibrary& operator=(const SongLibrary&) = delete;

  // Watched folders. Adding one that does not exist or is not a folder is
  // refused with the reason; adding one twice is no change.
  bool add_folder(const std::string& path, std::string& error);
  bool remove_folder(const std::string& path);  // its songs go too; takes stay
  std::vector<std::string> folders() const;

  // Walks every watched folder (recursively, following no symlinked
  // folders): new audio files are added, files whose size or mtime changed
  // are probed again and lose their analysis, files gone are removed, and a
  // file the probe cannot read is kept with its error.
  ScanReport scan();

  std::vector<SongRow> search(const SongQuery& query) const;
  std::optional<SongRow> song(const std::string& path) const;

  // Songs whose key and tempo are not current, oldest first.
  std::vector<SongRow> songs_needing_analysis(int limit) const;
  // Stored only if the file still has this size and mtime (a file changed
  // while it was analysed is analysed again). A key or tempo the singer set
  // ("user" source) is kept.
  bool store_analysis(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                      const SongKeyTempo& result);
  // A failed analysis is remembered so the file is not tried again until it changes.
  bool store_analysis_error(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                            const std::string& error);

  // The singer's own edits; false when no such song.
  bool mark_sung(const std::string& path, std::int64_t now_ms);
  bool set_favourite(const std::string& path, bool favourite);
  bool set_lyrics_offset(const std::string& path, double offset_ms);
  // A value given becomes the singer's (source "user"); one left out stays as it is.
  bool set_user_key_tempo(const std::string& path, const std::optional<std::string>& key_name,
                          const std::optional<double>& bpm);

  // Takes.
  std::int64_t add_take(const TakeRow& take);  // returns the new id; 0 when it could not be stored
  std::vector<TakeRow> takes() const;          // newest first
  std::optional<TakeRow> take(std::int64_t id) const;
  bool rename_take(std::int64_t id, const std::string& name);
  bool move_take(std::int64_t id, const std::string& new_path);
  bool delete_take(std::int64_t id);  // the row only; the caller removes the file

  // Settings that stay between launches: JSON texts by name.
  std::optional<std::string> setting(const std::string& name) const;
  bool set_setting(const std::string& name, const std::string& json_text);

  // The singer's own presets: a name and the JSON of the voice settings.
  bool save_preset(const std::string& name, const std::string& json_text);  // replaces one of that name
  std::vector<std::pair<std::string, std::string>> presets() const;        // by name
  bool delete_preset(const std::string& name);

  // Runs fixed SQL on the open file: tests use it for a full disk
  // (PRAGMA max_page_count) or a read-only one (PRAGMA query_only).
  bool run_fixed_sql(const char* sql);

  // Why the last write failed, kept until the next one starts; nullopt when
  // it ran. A write answering false with no failure found no such row.
  const std::optional<WriteFailure>& write_failure() const { return failure_; }

  // 1: songs, folders and takes; 2 added favourites, lyrics offsets, settings
  // and presets; 3 which takes' files the studio wrote.
  static constexpr int kSchemaVersion = 3;

 private:
  SongLibrary(sqlite3* db, Probe probe);
  sqlite3* db_;
  Probe probe_;
  std::optional<WriteFailure> failure_;
};

}  // namespace korvex
