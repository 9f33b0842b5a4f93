// What the program writes never harms a file it was given, nor one it is
// about to replace: an output that is an input is refused, and an output
// appears whole or not at all, whatever stops the program.
#pragma once

#include <list>
#include <string>
#include <vector>

namespace korvex::cli {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// thread of their own, which removes the temporary files still pending and
// then lets the program die of that same signal (a shell reports 128 + the
// signal). A signal the program was started with ignored stays ignored.
// Call first thing in main, before any other thread starts, so every thread
// inherits the blocked signals.
void take_over_interrupts();

struct NamedFile {
  std::string role;  // "--output", "vocal"
  std::string path;
};

// Throws a usage error when an output is one of the inputs or another
// output: the same path once symbolic links and relative parts are resolved,
// or, for files that exist, the same device and inode (hard links).
void check_outputs_apart(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// A file written under a temporary name in its target's folder, keeping the
// target's extension, and renamed onto the target by commit(). Until then
// the target, if there is one, is untouched. A symbolic link as target is
// written through, as opening it for writing would.
class PendingFile {
 public:
  // Creates the empty temporary file. A failure throws an input error that
  // starts with `error_prefix` ("--telemetry: ") and names `target`.
  PendingFile(const std::string& target, std::string error_prefix);
  // Removes the temporary file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Where to write.
  const std::string& path() const { return temp_; }
  // The target as the user gave it, for messages.
  const std::string& target() const { return shown_; }

 private:
  friend void commit(const std::vector<PendingFile*>& files);
  std::string shown_;
  std::string target_;
  std::string error_prefix_;
  std::string temp_;
  std::list<std::string>::iterator entry_;
  bool committed_ = false;
};

// Gives each file the permissions a new file or the one it replaces would
// have, flushes it to disk and renames it onto its target. An interrupt
// waits until every rename is done. Throws an input error on failure.
void commit(const std::vector<PendingFile*>& files);

// A UTF-8 name for a file, for interfaces that take names as JSON text: the
// path itself when it is valid UTF-8, else a symbolic link to it in a
// private temporary folder, removed with this object. The link keeps the
// file's extension when that is valid UTF-8.
class Utf8Name {
 public:
  explicit Utf8Name(const std::string& path);
  ~Utf8Name();
  Utf8Name(const Utf8Name&) = delete;
  Utf8Name& operator=(const Utf8Name&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool linked_ = false;
  std::list<std::string>::iterator link_entry_;
  std::list<std::string>::iterator folder_entry_;
};

}  // namespace korvex::cli
