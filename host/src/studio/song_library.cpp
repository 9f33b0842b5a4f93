/*
 * Keeps a studio's song library in one SQLite file: watched folders, the songs found under them
 * with probed tags and key/tempo analysis, recorded takes, settings and presets. open() first
 * inspects the file without writing to it. It then creates, upgrades, or moves the file aside and
 * rebuilds it, and hands the single connection to a SongLibrary. scan() walks the watched folders,
 * probes new or changed files through the injected Probe callback, and reconciles the songs table
 * in one transaction. Write methods clear failure_ first and fill it through run_write, begun and
 * committed. Reads go through the Stmt wrapper and the fixed column orders read by read_song and
 * read_take.
 */
#include "song_library.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "search_fold.hpp"

namespace korvex {
namespace {

// search_fold(text) in SQL: the singer's query and the song's words meet
// with case and accents set aside.
void sql_search_fold(sqlite3_context* context, int, sqlite3_value** argv) {
  // A SQL NULL argument gives nullptr, and the function then returns NULL instead of folding
  // anything.
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  const std::string folded = fold_for_search(reinterpret_cast<const char*>(text));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because folded is destroyed when
  // this function returns.
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

namespace fs = std::filesystem;

// A prepared statement. Every value goes in through a bind: paths, names and
// search text come from outside.
class Stmt {
 public:
  // If prepare fails, stmt_ is left null. Every bind and step checks for that, so a bad statement
  // shows up as step() returning false with rc SQLITE_ERROR.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      // Finalizing a null handle is a no-op, so this is harmless when prepare wrote nothing.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  int rc() const { return rc_; }

  // Ready to run again with new values.
  Stmt& reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    return *this;
  }

  Stmt& bind_int(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Stmt& bind_real(int index, double value) {
    if (stmt_) sqlite3_bind_double(stmt_, index, value);
    return *this;
  }
  Stmt& bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT copies the text, so temporaries such as std::string(t.table) can be passed.
    // The explicit length keeps any embedded NUL bytes.
    if (stmt_) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // nullopt becomes SQL NULL, which the nullable key_name and bpm columns use to mean "unknown".
  Stmt& bind_text(int index, const std::optional<std::string>& value) {
    if (value) return bind_text(index, *value);
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
  }
  Stmt& bind_real(int index, const std::optional<double>& value) {
    if (value) return bind_real(index, *value);
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    // A statement that never prepared reports SQLITE_ERROR, so callers reading rc() see a failure
    // rather than the initial SQLITE_OK.
    rc_ = stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR;
    return rc_ == SQLITE_ROW;
  }
  // For statements that return no rows: true when it ran to the end.
  bool run() {
    // A statement that yields a row stops at SQLITE_ROW, and that counts as not run to the end.
    step();
    return rc_ == SQLITE_DONE;
  }

  // The column readers assume step() has just returned true. Columns are numbered from 0, while
  // binds are numbered from 1.
  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // SQLite gives a null pointer for a NULL value, so NULL reads as an empty string. Callers that
    // must tell the two apart check is_null first.
    if (!p) return {};
    // Calling sqlite3_column_bytes after sqlite3_column_text gives the UTF-8 byte length, so the
    // whole value is kept even if it contains NUL.
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Fixed SQL only (no values in it).
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Rolls back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy
  // timeout, and not partway through the writes. rc_ keeps that result for failure_for.
  explicit Transaction(sqlite3* db)
      : db_(db), rc_(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)), open_(rc_ == SQLITE_OK) {}
  ~Transaction() {
    // Because of this rollback, any early return between begin and commit in the callers discards
    // all of their partial writes.
    if (open_) exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool ok() const { return open_; }
  // The result of BEGIN, or of COMMIT once tried.
  int rc() const { return rc_; }
  // After one successful commit, open_ is false, so the destructor does nothing and a second
  // commit returns false.
  bool commit() {
    if (!open_) return false;
    rc_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc_ == SQLITE_OK) {
      open_ = false;
      return true;
    }
    return false;  // the destructor rolls back
  }

 private:
  sqlite3* db_;
  int rc_;
  bool open_;
};

// The layout the first release wrote. A fresh database is made by writing it
// and then taking the same upgrade steps an old one takes, so both end alike.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE folders (
  path TEXT PRIMARY KEY NOT NULL,
  added_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE songs (
  path TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  key_name TEXT,
  bpm REAL,
  key_source TEXT NOT NULL DEFAULT '',
  bpm_source TEXT NOT NULL DEFAULT '',
  analysed INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  analysis_error TEXT,
  last_sung_ms INTEGER,
  times_sung INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  mtime_ns INTEGER NOT NULL DEFAULT 0,
  added_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE takes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  song_path TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  recorded_ms INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  preset TEXT NOT NULL DEFAULT '',
  key_shift INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version = 1;
)sql";

// Each upgrade script ends by setting user_version. Once committed, inspect() sees the new
// version, and a rollback undoes the version change together with the tables.
constexpr const char* kUpgrade1To2 = R"sql(
ALTER TABLE songs ADD COLUMN favourite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE songs ADD COLUMN lyrics_offset_ms REAL NOT NULL DEFAULT 0;
CREATE TABLE settings (
  name TEXT PRIMARY KEY NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE presets (
  name TEXT PRIMARY KEY NOT NULL,
  json TEXT NOT NULL
);
PRAGMA user_version = 2;
)sql";

// Whether the studio wrote a take's file itself: only those may be deleted.
constexpr const char* kUpgrade2To3 = R"sql(
ALTER TABLE takes ADD COLUMN owned INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 3;
)sql";

// The upgrade from each version to the next, by the version it starts from.
const char* upgrade_from(int version) {
  // A version with no next step gives nullptr, and upgrade() treats nullptr as a failure.
  switch (version) {
    case 1:
      return kUpgrade1To2;
    case 2:
      return kUpgrade2To3;
    default:
      return nullptr;
  }
}

// Names a table and the columns inspect() requires in it. Extra columns in the file are allowed.
struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// Each list is built once. v2 copies v1 and appends to it, and v3 copies v2 and appends to it. Any
// version from 3 up gets v3, version 2 gets v2, and anything lower gets v1.
const std::vector<TableColumns>& expected_tables(int version) {
  static const std::vector<TableColumns> v1 = {
      {"folders", {"path", "added_ms"}},
      {"songs",
       {"path", "title", "artist", "duration_ms", "key_name", "bpm", "key_source", "bpm_source", "analysed",
        "error", "analysis_error", "last_sung_ms", "times_sung", "size", "mtime_ns", "added_ms"}},
      {"takes", {"id", "path", "song_path", "name", "recorded_ms", "duration_ms", "preset", "key_shift"}},
  };
  static const std::vector<TableColumns> v2 = [] {
    auto t = v1;
    // Index 1 is songs and index 2 is takes, matching the order of v1 above. Reordering v1 would
    // attach these columns to the wrong table.
    t[1].columns.push_back("favourite");
    t[1].columns.push_back("lyrics_offset_ms");
    t.push_back({"settings", {"name", "json"}});
    t.push_back({"presets", {"name", "json"}});
    return t;
  }();
  static const std::vector<TableColumns> v3 = [] {
    auto t = v2;
    t[2].columns.push_back("owned");
    return t;
  }();
  return version >= 3 ? v3 : version == 2 ? v2 : v1;
}

enum class DbState {
  Empty,        // a new file: make the schema
  Current,      // ours, this version
  Old,          // ours, an older version: upgrade
  Unusable,     // not SQLite, damaged, or someone else's tables: move aside
  Newer,        // a later build's schema: move aside untouched
  Unavailable,  // locked, no permission, I/O: leave it alone and report
};

// version is only meaningful once user_version has been read. detail explains an Unusable or
// Unavailable state.
struct Inspection {
  DbState state = DbState::Unusable;
  int version = 0;
  std::string detail;
};

// Whether a failure means the file itself is bad (move it aside) or only that
// it cannot be reached now (never throw away a library that is merely locked).
DbState classify_failure(sqlite3* db) {
  // The mask reduces an extended code to its primary code. For example, SQLITE_IOERR_READ (266) &
  // 0xff is SQLITE_IOERR (10), which falls to default and counts as Unavailable, as a busy or
  // locked file does.
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // e.g. a damaged schema text
      return DbState::Unusable;
    default:
      return DbState::Unavailable;
  }
}

bool has_columns(sqlite3* db, const TableColumns& t) {
  Stmt s(db, "SELECT name FROM pragma_table_info(?1)");
  if (!s.ok()) return false;
  s.bind_text(1, std::string(t.table));
  std::unordered_set<std::string> present;
  while (s.step()) present.insert(s.text(0));
  return std::all_of(t.columns.begin(), t.columns.end(),
                     [&](const char* c) { return present.count(c) != 0; });
}

// Reads only: nothing is written before we know the file is ours.
Inspection inspect(sqlite3* db) {
  // The checks run in a fixed order: integrity, version, then table count. The first read that
  // fails decides the state from the connection's error code.
  Inspection out;
  {
    // On a file that is not a database, prepare or step fails with SQLITE_NOTADB, which
    // classify_failure turns into Unusable.
    Stmt check(db, "PRAGMA quick_check");
    if (!check.ok()) {
      out.state = classify_failure(db);
      out.detail = sqlite3_errmsg(db);
      return out;
    }
    std::vector<std::string> lines;
    while (check.step()) lines.push_back(check.text(0));
    // No rows at all means stepping failed, for example on a lock, so the error code decides
    // between Unusable and Unavailable.
    if (lines.empty()) {
      out.state = classify_failure(db);
      out.detail = sqlite3_errmsg(db);
      return out;
    }
    // A healthy file gives exactly one row reading "ok". Anything else lists problems, and the
    // first one is kept as the detail.
    if (lines.size() != 1 || lines[0] != "ok") {
      out.state = DbState::Unusable;
      out.detail = lines[0];
      return out;
    }
  }
  Stmt version(db, "PRAGMA user_version");
  if (!version.step()) {
    out.state = classify_failure(db);
    out.detail = sqlite3_errmsg(db);
    return out;
  }
  out.version = static_cast<int>(version.i64(0));
  // This counts user tables only. The backslash escape makes the underscore literal, so internal
  // tables such as sqlite_sequence, created by AUTOINCREMENT, are skipped.
  Stmt tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!tables.step()) {
    out.state = classify_failure(db);
    out.detail = sqlite3_errmsg(db);
    return out;
  }
  const std::int64_t table_count = tables.i64(0);

  // Empty needs both version 0 and no tables. A version-0 file that has tables falls to Unusable.
  // Newer is decided before any column check, so a later schema is never judged by these lists.
  if (out.version == 0 && table_count == 0) {
    out.state = DbState::Empty;
  } else if (out.version > SongLibrary::kSchemaVersion) {
    out.state = DbState::Newer;
  } else if (out.version < 1) {
    out.state = DbState::Unusable;
    out.detail = "not a song library";
  } else {
    const auto& expected = expected_tables(out.version);
    const bool ours = std::all_of(expected.begin(), expected.end(),
                                  [&](const TableColumns& t) { return has_columns(db, t); });
    if (!ours) {
      out.state = DbState::Unusable;
      out.detail = "tables missing";
    } else {
      out.state = out.version == SongLibrary::kSchemaVersion ? DbState::Current : DbState::Old;
    }
  }
  return out;
}

// The upgrade runs as one transaction: an old library is either fully
// upgraded or left as it was.
bool create_schema(sqlite3* db) {
  // Writes the version-1 layout and then every upgrade inside one transaction, so a failure leaves
  // the file with no tables. A new schema version needs its script added here as well as in
  // upgrade_from.
  Transaction tx(db);
  // && stops at the first failed step, and the Transaction destructor then rolls back whatever ran
  // before it.
  return tx.ok() && exec(db, kSchemaV1) && exec(db, kUpgrade1To2) && exec(db, kUpgrade2To3) && tx.commit();
}

// Every step from `version` to the current one, as one transaction.
bool upgrade(sqlite3* db, int version) {
  Transaction tx(db);
  if (!tx.ok()) return false;
  // From version 1, with a current version of 3, this runs the 1→2 script and then the 2→3 script.
  // Each script sets user_version itself, inside this same transaction.
  for (int v = version; v < SongLibrary::kSchemaVersion; ++v) {
    const char* step = upgrade_from(v);
    if (step == nullptr || !exec(db, step)) return false;
  }
  return tx.commit();
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// file_clock has its own epoch. Converting through to_sys stores mtimes as Unix nanoseconds, so
// they compare equal across runs and builds.
std::int64_t to_unix_ns(fs::file_time_type t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// Renames the database (and any journal of it, which must not be replayed
// into the new file) out of the way. Returns the new name, or empty on failure.
std::string move_aside(const std::string& db_path, std::string& error) {
  // The new name is the database path plus ".corrupt-" and the Unix seconds. If that name is
  // taken, "-2", "-3" and so on are appended.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = db_path + ".corrupt-" + std::to_string(seconds);
  std::string target = base;
  std::error_code ec;
  // symlink_status makes even a dangling link count as taken, so rename never replaces an existing
  // entry.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  fs::rename(db_path, target, ec);
  if (ec) {
    error = "could not move the unreadable song library " + db_path + " aside: " + ec.message();
    return {};
  }
  // SQLite's side files are named by appending these suffixes to the database name. Each is moved
  // next to the kept copy, and if the move fails it is deleted, so it cannot be applied to the new
  // file at the same path.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = db_path + suffix;
    if (!fs::exists(fs::symlink_status(side, ec))) continue;
    fs::rename(side, target + suffix, ec);
    if (ec) fs::remove(side, ec);
  }
  return target;
}

// Makes the path absolute and lexically normal, then strips trailing slashes, so "/media/songs/"
// and "/media/songs/./" both become "/media/songs". A lone "/" is kept because of the size check.
std::string folder_key(const std::string& path) {
  std::error_code ec;
  std::string s = fs::absolute(fs::path(path), ec).lexically_normal().string();
  if (ec) s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A strict descendant test on strings: "/m/a.mp3" is under "/m", but "/ma/a.mp3" is not, and "/m"
// is not under itself. A folder ending in '/' matches any longer path with that prefix.
bool is_under(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const bool ends_with_slash = folder.back() == '/';
  const std::size_t n = folder.size();
  if (path.size() <= n || path.compare(0, n, folder) != 0) return false;
  return ends_with_slash || path[n] == '/';
}

// The extension keeps its dot and is lowercased, so "Song.MP3" matches ".mp3". A file with no
// extension gives "" and never matches.
bool is_audio_file(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& known = SongLibrary::audio_extensions();
  return std::find(known.begin(), known.end(), ext) != known.end();
}

// The column order here must match the indices read_song uses, and the computed error column sits
// at index 9.
constexpr const char* kSongColumns =
    "path, title, artist, duration_ms, key_name, bpm, key_source, bpm_source, analysed, "
    // A song the analysis refused (longer than the player takes, say) shows
    // why, as an unreadable one does.
    "CASE WHEN error <> '' THEN error ELSE coalesce(analysis_error, '') END, last_sung_ms, "
    "times_sung, favourite, lyrics_offset_ms, size, mtime_ns";

// key_name, bpm and last_sung_ms stay nullopt when NULL. Index 9 holds either the read error or
// the analysis error, never both.
SongRow read_song(const Stmt& s) {
  SongRow r;
  r.path = s.text(0);
  r.title = s.text(1);
  r.artist = s.text(2);
  r.duration_ms = s.i64(3);
  if (!s.is_null(4)) r.key_name = s.text(4);
  if (!s.is_null(5)) r.bpm = s.real(5);
  r.key_source = s.text(6);
  r.bpm_source = s.text(7);
  r.analysed = s.i64(8) != 0;
  r.error = s.text(9);
  if (!s.is_null(10)) r.last_sung_ms = s.i64(10);
  r.times_sung = s.i64(11);
  r.favourite = s.i64(12) != 0;
  r.lyrics_offset_ms = s.real(13);
  r.size = s.i64(14);
  r.mtime_ns = s.i64(15);
  return r;
}

// This order must match the indices in read_take.
constexpr const char* kTakeColumns = "id, path, song_path, name, recorded_ms, duration_ms, preset, key_shift, owned";

TakeRow read_take(const Stmt& s) {
  TakeRow t;
  t.id = s.i64(0);
  t.path = s.text(1);
  t.song_path = s.text(2);
  t.name = s.text(3);
  t.recorded_ms = s.i64(4);
  t.duration_ms = s.i64(5);
  t.preset = s.text(6);
  t.key_shift = static_cast<int>(s.i64(7));
  t.owned = s.i64(8) != 0;
  return t;
}

// The ORDER BY of each sort: fixed text chosen by the enum, never a value.
// Songs without a key, tempo or last-sung time go last either way; ties fall
// back to title and then path so the list does not shuffle between calls.
std::string order_by(SongSort sort, bool descending) {
  const std::string dir = descending ? " DESC" : "";
  const std::string tie = "title COLLATE NOCASE, path";
  switch (sort) {
    case SongSort::Title:
      return "title COLLATE NOCASE" + dir + ", path" + dir;
    case SongSort::Artist:
      return "artist COLLATE NOCASE" + dir + ", " + tie;
    case SongSort::Key:
      // "x IS NULL" sorts 0 before 1 and carries no direction. For bpm values 120, NULL and 90,
      // ascending gives 90, 120, NULL and descending gives 120, 90, NULL.
      return "key_name IS NULL, key_name" + dir + ", " + tie;
    case SongSort::Bpm:
      return "bpm IS NULL, bpm" + dir + ", " + tie;
    case SongSort::LastSung:
      return "last_sung_ms IS NULL, last_sung_ms" + dir + ", " + tie;
    case SongSort::TimesSung:
      return "times_sung" + dir + ", " + tie;
    case SongSort::Added:
      return "added_ms" + dir + ", " + tie;
  }
  // Only reached for a value outside the listed enum cases.
  return tie;
}

struct Probed {
  std::string title;
  std::string artist;
  std::int64_t duration_ms = 0;
  std::string error;
};

// The probe may write an error and return nullopt, or it may throw, and both end as an error text.
// A returned MediaInfo clears any error the probe wrote.
Probed probe_file(const SongLibrary::Probe& probe, const fs::path& file) {
  Probed out;
  std::optional<MediaInfo> info;
  if (!probe) {
    out.error = "no media reader";
  } else {
    try {
      info = probe(file.string(), out.error);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
  }
  if (info) {
    out.error.clear();
    out.title = info->title;
    out.artist = info->artist;
    out.duration_ms = info->duration_ms;
  } else if (out.error.empty()) {
    out.error = "not a readable audio file";
  }
  // A file with no title tag, or one that could not be read, is titled by its name without the
  // extension: "/m/Blue Moon.mp3" becomes "Blue Moon".
  if (out.title.empty()) out.title = file.stem().string();
  return out;
}

// What a failed write tells the singer; nullopt for a result that is no failure.
std::optional<WriteFailure> failure_for(int rc) {
  // Only the three non-error codes give nullopt. Other codes are masked to their primary code; for
  // example, SQLITE_IOERR_WRITE reaches default and quotes sqlite3_errstr's text.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return std::nullopt;
  WriteFailure f;
  switch (rc & 0xff) {
    case SQLITE_FULL:
      f.code = "disk_full";
      f.message = "The disk holding the song library is full; nothing was saved.";
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      f.code = "read_only";
      f.message = "The song library cannot be written (read-only); nothing was saved.";
      break;
    default:
      f.code = "io_error";
      f.message = std::string("The song library could not be written (") + sqlite3_errstr(rc) + "); nothing was saved.";
      break;
  }
  return f;
}

// Runs a statement that returns no rows, remembering why it failed.
bool run_write(Stmt& s, std::optional<WriteFailure>& failure) {
  if (s.run()) return true;
  failure = failure_for(s.ok() ? s.rc() : SQLITE_ERROR);
  // A statement that stopped at SQLITE_ROW maps to no failure, so a generic error is forced to
  // keep that rule.
  if (!failure) failure = failure_for(SQLITE_ERROR);
  return false;
}

// When BEGIN failed, its code, such as SQLITE_BUSY, is what the singer is told.
bool begun(const Transaction& tx, std::optional<WriteFailure>& failure) {
  if (tx.ok()) return true;
  failure = failure_for(tx.rc());
  return false;
}

bool committed(Transaction& tx, std::optional<WriteFailure>& failure) {
  if (tx.commit()) return true;
  failure = failure_for(tx.rc());
  // A commit refused without a new code, for instance on a transaction that was already committed,
  // still leaves a failure set.
  if (!failure) failure = failure_for(SQLITE_ERROR);
  return false;
}

}  // namespace

// Entries are lowercase with a leading dot, the same form is_audio_file produces before comparing.
const std::vector<std::string>& SongLibrary::audio_extensions() {
  static const std::vector<std::string> extensions = {".mp3", ".m4a", ".aac",  ".wav", ".flac", ".ogg",
                                                      ".opus", ".wma", ".aiff", ".aif", ".mp4"};
  return extensions;
}

// wait_ms bounds lock waits while the file is inspected, created or upgraded. After success the
// timeout becomes 2000 ms for normal use.
SongLibrary::Opened SongLibrary::open(const std::string& db_path, Probe probe, int wait_ms) {
  Opened out;
  if (db_path.empty()) {
    out.error = "no song library file given";
    return out;
  }
  // A bare file name has no parent and opens in the current directory.
  const fs::path parent = fs::path(db_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      out.error = "could not create " + parent.string() + ": " + ec.message();
      return out;
    }
  }

  // At most one move aside: the second round works on a file we just made.
  for (int round = 0; round < 2; ++round) {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can hand back a connection even when it fails, so it is closed here. A null
    // handle means SQLite could not allocate one.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      out.error = "could not open the song library " + db_path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close(db);
      return out;
    }
    // Calls on a locked file retry for up to wait_ms before returning SQLITE_BUSY, which
    // classify_failure treats as Unavailable.
    sqlite3_busy_timeout(db, wait_ms);

    const Inspection found = inspect(db);
    bool usable = false;
    switch (found.state) {
      case DbState::Empty:
        // An empty file that cannot take the schema is reported, not moved aside, since there is
        // nothing in it to keep.
        usable = create_schema(db);
        if (!usable) {
          out.error = std::string("could not create the song library: ") + sqlite3_errmsg(db);
          sqlite3_close(db);
          return out;
        }
        break;
      case DbState::Current:
        usable = true;
        break;
      case DbState::Old:
        // A failed upgrade has been rolled back and falls through to the move-aside path below,
        // like an unusable file.
        usable = upgrade(db, found.version);
        if (usable) {
          out.notice = "The song library was upgraded from version " + std::to_string(found.version) + ".";
        }
        break;
      case DbState::Unavailable:
        out.error = "could not read the song library " + db_path + ": " + found.detail;
        // busy tells the caller the file was left untouched and may be readable later.
        out.busy = true;
        sqlite3_close(db);
        return out;
      case DbState::Unusable:
      case DbState::Newer:
        break;
    }
    if (usable) {
      sqlite3_busy_timeout(db, 2000);
      // The SongLibrary takes ownership of db and closes it in its destructor.
      out.library.reset(new SongLibrary(db, std::move(probe)));
      return out;
    }

    // The connection is closed before the rename, so no handle is held on the file being moved.
    sqlite3_close(db);
    if (round > 0) {
      out.error = "could not make a new song library at " + db_path;
      return out;
    }
    const std::string kept = move_aside(db_path, out.error);
    // move_aside has already written its reason into out.error.
    if (kept.empty()) return out;
    if (found.state == DbState::Newer) {
      out.notice = "The song library was written by a newer version of the studio (version " +
                   std::to_string(found.version) + "); it was kept as " + kept +
                   " and a new, empty library was made.";
    } else {
      out.notice = "The song library could not be read; the old file was kept as " + kept +
                   " and the library was rebuilt empty. Add your song folders again.";
    }
  }
  return out;
}

// Registers search_fold only on this connection, as deterministic UTF-8, so the SQL in search()
// can call it.
SongLibrary::SongLibrary(sqlite3* db, Probe probe) : db_(db), probe_(std::move(probe)) {
  sqlite3_create_function(db_, "search_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_search_fold,
                          nullptr, nullptr);
}

SongLibrary::~SongLibrary() { sqlite3_close(db_); }

// For SQL with no values to bind.
bool SongLibrary::run_fixed_sql(const char* sql) { return exec(db_, sql); }

// The folder key is normalized before storing. INSERT OR IGNORE makes adding the same folder twice
// succeed while keeping the first added_ms. No songs are read here; they appear after scan().
bool SongLibrary::add_folder(const std::string& path, std::string& error) {
  failure_.reset();
  if (path.empty()) {
    error = "no folder given";
    return false;
  }
  const std::string folder = folder_key(path);
  std::error_code ec;
  const auto st = fs::status(folder, ec);
  if (!fs::exists(st)) {
    // A missing folder reads "no such folder"; other status errors, such as a permission error,
    // give the system message.
    error = folder + ": " + (ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "no such folder");
    return false;
  }
  if (!fs::is_directory(st)) {
    error = folder + ": not a folder";
    return false;
  }
  Stmt s(db_, "INSERT OR IGNORE INTO folders (path, added_ms) VALUES (?1, ?2)");
  s.bind_text(1, folder).bind_int(2, unix_now_ms());
  if (!run_write(s, failure_)) {
    error = failure_->message;
    return false;
  }
  return true;
}

// Returns false with failure_ left empty when the folder was not being watched. Songs still under
// another watched folder stay: removing "/m" while "/m/rock" is watched keeps "/m/rock/a.mp3".
bool SongLibrary::remove_folder(const std::string& path) {
  failure_.reset();
  const std::string folder = folder_key(path);
  Transaction tx(db_);
  if (!begun(tx, failure_)) return false;
  {
    Stmt del(db_, "DELETE FROM folders WHERE path = ?1");
    del.bind_text(1, folder);
    if (!run_write(del, failure_) || sqlite3_changes(db_) == 0) return false;
  }
  // This read runs inside the transaction, so it already excludes the folder just deleted.
  const auto remaining = folders();
  std::vector<std::string> gone;
  {
    // Matching paths are collected first and deleted afterwards, so no row is deleted while this
    // SELECT is still stepping over the table.
    Stmt s(db_, "SELECT path FROM songs");
    while (s.step()) {
      std::string p = s.text(0);
      if (!is_under(p, folder)) continue;
      // A song also inside another watched folder stays.
      if (std::any_of(remaining.begin(), remaining.end(), [&](const std::string& f) { return is_under(p, f); }))
        continue;
      gone.push_back(std::move(p));
    }
  }
  Stmt del(db_, "DELETE FROM songs WHERE path = ?1");
  for (const auto& p : gone) {
    if (!run_write(del.reset().bind_text(1, p), failure_)) return false;
  }
  return committed(tx, failure_);
}

std::vector<std::string> SongLibrary::folders() const {
  std::vector<std::string> out;
  Stmt s(db_, "SELECT path FROM folders ORDER BY path");
  while (s.step()) out.push_back(s.text(0));
  return out;
}

namespace {

// One audio file seen on disk, with the size and mtime used to decide whether to probe it again.
struct Found {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Walks one folder by hand rather than with recursive_directory_iterator so
// a subfolder that cannot be read is reported and remembered (its songs must
// not be taken for deleted) instead of ending or silently shortening the walk.
void walk(const fs::path& dir, std::vector<Found>& files, std::vector<std::string>& unreadable_dirs,
          ScanReport& report) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const auto fail = [&](const std::string& where, const std::error_code& why) {
    report.errors.push_back(where + ": " + why.message());
    unreadable_dirs.push_back(where);
  };
  if (ec) {
    fail(dir.string(), ec);
    return;
  }
  std::vector<fs::path> subdirs;
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // Both tests share entry_ec. A failed test reads as false, so an entry whose type cannot be
    // read is passed over.
    const bool link = entry.is_symlink(entry_ec);
    const bool directory = entry.is_directory(entry_ec);
    if (directory) {
      if (!link) subdirs.push_back(entry.path());  // a linked folder could loop or leave the tree
    } else if (entry.is_regular_file(entry_ec) && is_audio_file(entry.path())) {
      std::error_code stat_ec;
      Found f;
      f.path = entry.path().string();
      // Both calls follow links. A failure in either sends the path to fail(), which keeps its
      // existing library row.
      f.size = static_cast<std::int64_t>(entry.file_size(stat_ec));
      if (!stat_ec) f.mtime_ns = to_unix_ns(entry.last_write_time(stat_ec));
      if (stat_ec) {
        // Known but not readable now: keep whatever the library has for it.
        fail(f.path, stat_ec);
      } else {
        files.push_back(std::move(f));
      }
    }
    // increment with an error code is used where ++ would throw. An error leaves the rest of this
    // folder unread, so the folder is added to the kept list.
    it.increment(ec);
    if (ec) {
      fail(dir.string(), ec);
      break;
    }
  }
  // Subfolders are visited in sorted order, so the file list has a stable order from one scan to
  // the next.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) walk(sub, files, unreadable_dirs, report);
}

// lstat means a dangling link still counts as present. ENOTDIR covers a parent that has been
// replaced by a file. Other errors, such as EACCES, do not count as vanished.
bool vanished(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// Reads the known rows, walks the disk, then inserts, updates and deletes in one transaction. The
// walk happens before the write lock is taken, while probing happens with it held.
ScanReport SongLibrary::scan() {
  failure_.reset();
  ScanReport report;
  const auto watched = folders();

  struct Known {
    std::int64_t size;
    std::int64_t mtime_ns;
  };
  std::unordered_map<std::string, Known> known;
  {
    // This snapshot of size and mtime lets unchanged files skip probing.
    Stmt s(db_, "SELECT path, size, mtime_ns FROM songs");
    while (s.step()) known.emplace(s.text(0), Known{s.i64(1), s.i64(2)});
  }

  // Everything under these stays as it is: a folder that has vanished (an
  // unplugged drive) or could not be read says nothing about its songs.
  std::vector<std::string> keep;
  std::vector<Found> files;
  for (const auto& folder : watched) {
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    // A status error leaves st unknown, and is_directory then returns false, so that folder is
    // reported and kept.
    if (!fs::is_directory(st)) {
      const std::string why = !fs::exists(st) ? (ec && ec != std::errc::no_such_file_or_directory
                                                     ? ec.message()
                                                     : std::string("folder not found"))
                                              : std::string("not a folder");
      report.errors.push_back(folder + ": " + why);
      keep.push_back(folder);
      continue;
    }
    walk(folder, files, keep, report);
  }

  Transaction tx(db_);
  if (!begun(tx, failure_)) {
    report.errors.push_back("song library: " + failure_->message);
    return report;
  }

  Stmt insert(db_,
              "INSERT OR IGNORE INTO songs (path, title, artist, duration_ms, error, size, mtime_ns, added_ms) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // Keys and tempi the singer set survive a changed file; the rest is stale.
  Stmt update(db_,
              "UPDATE songs SET title = ?2, artist = ?3, duration_ms = ?4, error = ?5, size = ?6, mtime_ns = ?7, "
              "analysed = 0, analysis_error = NULL, "
              "key_name = CASE WHEN key_source = 'user' THEN key_name ELSE NULL END, "
              "key_source = CASE WHEN key_source = 'user' THEN key_source ELSE '' END, "
              "bpm = CASE WHEN bpm_source = 'user' THEN bpm ELSE NULL END, "
              "bpm_source = CASE WHEN bpm_source = 'user' THEN bpm_source ELSE '' END "
              "WHERE path = ?1");
  const std::int64_t now = unix_now_ms();
  std::unordered_set<std::string> seen;
  bool failed = false;
  for (const auto& f : files) {
    if (!seen.insert(f.path).second) continue;  // watched twice through nested folders
    const auto old = known.find(f.path);
    const bool is_new = old == known.end();
    // A file with the same size and the same mtime as its row is neither probed nor counted.
    if (!is_new && old->second.size == f.size && old->second.mtime_ns == f.mtime_ns) continue;
    const Probed p = probe_file(probe_, fs::path(f.path));
    // The path is dropped from seen, so the delete phase below removes any row it had.
    if (!p.error.empty() && vanished(f.path)) {
      // Deleted since the walk: gone, not unreadable.
      seen.erase(f.path);
      continue;
    }
    // The update leaves added_ms, favourite, times_sung, last_sung_ms and lyrics_offset_ms as they
    // were. Only the insert has a ?8.
    Stmt& s = is_new ? insert : update;
    s.reset()
        .bind_text(1, f.path)
        .bind_text(2, p.title)
        .bind_text(3, p.artist)
        .bind_int(4, p.duration_ms)
        .bind_text(5, p.error)
        .bind_int(6, f.size)
        .bind_int(7, f.mtime_ns);
    if (is_new) s.bind_int(8, now);
    if (!run_write(s, failure_)) {
      failed = true;
      break;
    }
    // An unreadable file is still stored with its error, and it is counted both as added or
    // changed and as unreadable.
    ++(is_new ? report.added : report.changed);
    if (!p.error.empty()) ++report.unreadable;
  }

  // A known path that was not seen is deleted unless it is a kept path or lies under one. Kept
  // paths include single files whose stat failed, which is what the path == d test catches.
  if (!failed) {
    Stmt del(db_, "DELETE FROM songs WHERE path = ?1");
    for (const auto& entry : known) {
      const std::string& path = entry.first;  // a name the lambda below can take (clang 14)
      if (seen.count(path)) continue;
      if (std::any_of(keep.begin(), keep.end(), [&](const std::string& d) { return path == d || is_under(path, d); }))
        continue;
      if (!run_write(del.reset().bind_text(1, path), failure_)) {
        failed = true;
        break;
      }
      ++report.removed;
    }
  }

  // Any failure rolls the whole scan back, so the counts are zeroed to match the unchanged table.
  if (failed || !committed(tx, failure_)) {
    report.errors.push_back("song library: " + failure_->message);
    report.added = report.changed = report.removed = report.unreadable = 0;
  }
  return report;
}

// With recent_only set and the default Title ascending sort, the list switches to most recently
// sung first. Any other chosen sort is kept as it is.
std::vector<SongRow> SongLibrary::search(const SongQuery& query) const {
  SongSort sort = query.sort;
  bool descending = query.descending;
  if (query.recent_only && sort == SongSort::Title && !descending) {
    sort = SongSort::LastSung;
    descending = true;
  }
  // instr rather than LIKE: no wildcard in the singer's text to escape.
  const std::string sql = std::string("SELECT ") + kSongColumns +
                          " FROM songs WHERE (?1 = '' OR instr(search_fold(title), search_fold(?1)) > 0"
                          " OR instr(search_fold(artist), search_fold(?1)) > 0"
                          " OR instr(search_fold(coalesce(key_name, '')), search_fold(?1)) > 0)"
                          " AND (?2 = 0 OR favourite <> 0) AND (?3 = 0 OR times_sung > 0)"
                          " ORDER BY " +
                          order_by(sort, descending) + " LIMIT ?4";
  Stmt s(db_, sql.c_str());
  s.bind_text(1, query.text)
      .bind_int(2, query.favourites_only ? 1 : 0)
      .bind_int(3, query.recent_only ? 1 : 0)
      .bind_int(4, query.limit > 0 ? query.limit : -1);
  std::vector<SongRow> out;
  while (s.step()) out.push_back(read_song(s));
  return out;
}

// Matches the stored path exactly; the path is not normalized first.
std::optional<SongRow> SongLibrary::song(const std::string& path) const {
  const std::string sql = std::string("SELECT ") + kSongColumns + " FROM songs WHERE path = ?1";
  Stmt s(db_, sql.c_str());
  s.bind_text(1, path);
  if (!s.step()) return std::nullopt;
  return read_song(s);
}

// The queue runs oldest added first. A song leaves it once store_analysis sets analysed or
// store_analysis_error sets an error, and a song with a read error never enters it.
std::vector<SongRow> SongLibrary::songs_needing_analysis(int limit) const {
  // Nothing to find when the singer has set both.
  const std::string sql = std::string("SELECT ") + kSongColumns +
                          " FROM songs WHERE error = '' AND analysed = 0 AND analysis_error IS NULL"
                          " AND NOT (key_source = 'user' AND bpm_source = 'user')"
                          " ORDER BY added_ms, path LIMIT ?1";
  Stmt s(db_, sql.c_str());
  s.bind_int(1, limit > 0 ? limit : -1);
  std::vector<SongRow> out;
  while (s.step()) out.push_back(read_song(s));
  return out;
}

// The size and mtime guard drops a result for a file that changed since it was queued: nothing
// matches and true is still returned. Values the singer set stay, and a source is cleared to ''
// when its value is absent.
bool SongLibrary::store_analysis(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                                 const SongKeyTempo& result) {
  failure_.reset();
  Stmt s(db_,
         "UPDATE songs SET "
         "key_name = CASE WHEN key_source = 'user' THEN key_name ELSE ?4 END, "
         "key_source = CASE WHEN key_source = 'user' THEN key_source ELSE ?5 END, "
         "bpm = CASE WHEN bpm_source = 'user' THEN bpm ELSE ?6 END, "
         "bpm_source = CASE WHEN bpm_source = 'user' THEN bpm_source ELSE ?7 END, "
         "analysed = 1, analysis_error = NULL "
         "WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3");
  s.bind_text(1, path)
      .bind_int(2, size)
      .bind_int(3, mtime_ns)
      .bind_text(4, result.key_name)
      .bind_text(5, result.key_name ? result.key_source : std::string())
      .bind_real(6, result.bpm)
      .bind_text(7, result.bpm ? result.bpm_source : std::string());
  return run_write(s, failure_);
}

// Guarded by size and mtime like store_analysis. Once the error is set, the song drops out of
// songs_needing_analysis.
bool SongLibrary::store_analysis_error(const std::string& path, std::int64_t size, std::int64_t mtime_ns,
                                       const std::string& error) {
  failure_.reset();
  Stmt s(db_, "UPDATE songs SET analysis_error = ?4 WHERE path = ?1 AND size = ?2 AND mtime_ns = ?3");
  s.bind_text(1, path).bind_int(2, size).bind_int(3, mtime_ns).bind_text(4, error);
  return run_write(s, failure_);
}

// Returns false with failure_ empty when no song has that path.
bool SongLibrary::mark_sung(const std::string& path, std::int64_t now_ms) {
  failure_.reset();
  Stmt s(db_, "UPDATE songs SET times_sung = times_sung + 1, last_sung_ms = ?2 WHERE path = ?1");
  s.bind_text(1, path).bind_int(2, now_ms);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

bool SongLibrary::set_favourite(const std::string& path, bool favourite) {
  failure_.reset();
  Stmt s(db_, "UPDATE songs SET favourite = ?2 WHERE path = ?1");
  s.bind_text(1, path).bind_int(2, favourite ? 1 : 0);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

bool SongLibrary::set_lyrics_offset(const std::string& path, double offset_ms) {
  failure_.reset();
  Stmt s(db_, "UPDATE songs SET lyrics_offset_ms = ?2 WHERE path = ?1");
  s.bind_text(1, path).bind_real(2, offset_ms);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

// A nullopt argument leaves that field as it was instead of clearing it. Passing key "Am" with no
// bpm sets key_name to Am and key_source to user, and leaves bpm alone.
bool SongLibrary::set_user_key_tempo(const std::string& path, const std::optional<std::string>& key_name,
                                     const std::optional<double>& bpm) {
  failure_.reset();
  Stmt s(db_,
         "UPDATE songs SET "
         "key_name = CASE WHEN ?2 THEN ?3 ELSE key_name END, "
         "key_source = CASE WHEN ?2 THEN 'user' ELSE key_source END, "
         "bpm = CASE WHEN ?4 THEN ?5 ELSE bpm END, "
         "bpm_source = CASE WHEN ?4 THEN 'user' ELSE bpm_source END "
         "WHERE path = ?1");
  s.bind_text(1, path)
      .bind_int(2, key_name ? 1 : 0)
      .bind_text(3, key_name)
      .bind_int(4, bpm ? 1 : 0)
      .bind_real(5, bpm);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

// Returns 0 on failure. AUTOINCREMENT ids start at 1, so 0 never names a real take.
std::int64_t SongLibrary::add_take(const TakeRow& take) {
  failure_.reset();
  Stmt s(db_,
         "INSERT INTO takes (path, song_path, name, recorded_ms, duration_ms, preset, key_shift, owned) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind_text(1, take.path)
      .bind_text(2, take.song_path)
      .bind_text(3, take.name)
      .bind_int(4, take.recorded_ms)
      .bind_int(5, take.duration_ms)
      .bind_text(6, take.preset)
      .bind_int(7, take.key_shift)
      .bind_int(8, take.owned ? 1 : 0);
  if (!run_write(s, failure_)) return 0;
  return sqlite3_last_insert_rowid(db_);
}

std::vector<TakeRow> SongLibrary::takes() const {
  // Newest first; takes recorded in the same millisecond are ordered by the newer id first.
  const std::string sql = std::string("SELECT ") + kTakeColumns + " FROM takes ORDER BY recorded_ms DESC, id DESC";
  Stmt s(db_, sql.c_str());
  std::vector<TakeRow> out;
  while (s.step()) out.push_back(read_take(s));
  return out;
}

std::optional<TakeRow> SongLibrary::take(std::int64_t id) const {
  const std::string sql = std::string("SELECT ") + kTakeColumns + " FROM takes WHERE id = ?1";
  Stmt s(db_, sql.c_str());
  s.bind_int(1, id);
  if (!s.step()) return std::nullopt;
  return read_take(s);
}

bool SongLibrary::rename_take(std::int64_t id, const std::string& name) {
  failure_.reset();
  Stmt s(db_, "UPDATE takes SET name = ?2 WHERE id = ?1");
  s.bind_int(1, id).bind_text(2, name);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

// Only the stored path changes; no file is moved here.
bool SongLibrary::move_take(std::int64_t id, const std::string& new_path) {
  failure_.reset();
  Stmt s(db_, "UPDATE takes SET path = ?2 WHERE id = ?1");
  s.bind_int(1, id).bind_text(2, new_path);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

// Removes the row only; no file is touched here.
bool SongLibrary::delete_take(std::int64_t id) {
  failure_.reset();
  Stmt s(db_, "DELETE FROM takes WHERE id = ?1");
  s.bind_int(1, id);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

// Returns the stored JSON text unchanged, or nullopt when no setting has that name.
std::optional<std::string> SongLibrary::setting(const std::string& name) const {
  Stmt s(db_, "SELECT json FROM settings WHERE name = ?1");
  s.bind_text(1, name);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

bool SongLibrary::set_setting(const std::string& name, const std::string& json_text) {
  failure_.reset();
  // An upsert: a new name is inserted, and an existing name has only its json replaced.
  Stmt s(db_, "INSERT INTO settings (name, json) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET json = excluded.json");
  s.bind_text(1, name).bind_text(2, json_text);
  return run_write(s, failure_);
}

bool SongLibrary::save_preset(const std::string& name, const std::string& json_text) {
  failure_.reset();
  Stmt s(db_, "INSERT INTO presets (name, json) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET json = excluded.json");
  s.bind_text(1, name).bind_text(2, json_text);
  return run_write(s, failure_);
}

std::vector<std::pair<std::string, std::string>> SongLibrary::presets() const {
  // Sorts case-insensitively, then by exact name, so "Warm" and "warm" keep a fixed order.
  Stmt s(db_, "SELECT name, json FROM presets ORDER BY name COLLATE NOCASE, name");
  std::vector<std::pair<std::string, std::string>> out;
  while (s.step()) out.emplace_back(s.text(0), s.text(1));
  return out;
}

bool SongLibrary::delete_preset(const std::string& name) {
  failure_.reset();
  Stmt s(db_, "DELETE FROM presets WHERE name = ?1");
  s.bind_text(1, name);
  return run_write(s, failure_) && sqlite3_changes(db_) > 0;
}

}  // namespace korvex
