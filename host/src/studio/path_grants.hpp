// Files and folders the page may reach, by the opaque ids the host hands it:
// what the singer chose in a dialog, the library's songs, and what the
// studio wrote itself. Kept in memory for the session; thread-safe (the
// dialogs answer on the main thread, the services' worker looks ids up).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvex {

class PathGrants {
 public:
  enum class Kind { File, Folder };
  struct Grant {
    std::string path;  // as given: the bytes of the name, not necessarily UTF-8
    Kind kind = Kind::File;
    bool made = false;  // the studio wrote it: it may replace or delete it
  };

  PathGrants();

  // The id for `path` (the same one each time it is granted again; granting
  // a file the studio made marks it so for good).
  std::string grant(const std::string& path, Kind kind, bool made = false);
  std::optional<Grant> find(const std::string& id) const;
  // The grant of a path handed out before, by its real path.
  std::optional<Grant> find_path(const std::string& real_path) const;

  // Whether `text` has the form of an id (and so is never taken for a path).
  static bool looks_like_id(const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::string prefix_;  // differs between sessions, so an id from another run means nothing
  unsigned long long next_ = 1;
  std::unordered_map<std::string, Grant> by_id_;
  std::unordered_map<std::string, std::string> id_by_path_;
  std::unordered_map<std::string, std::string> id_by_real_path_;
};

}  // namespace korvex
