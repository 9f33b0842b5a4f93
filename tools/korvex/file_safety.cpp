/*
 * Keeps the program's outputs from harming its inputs and from being left half written. A
 * process-wide registry, guarded by one mutex, lists the temporary files and folders that
 * currently exist. PendingFile and Utf8Name add entries under that lock when they create something
 * and drop them when they remove or commit it. The interrupt thread started by
 * take_over_interrupts deletes whatever is still listed, then re-raises the signal. commit flushes
 * every pending file first and then renames them all while holding the lock, so an interrupt
 * either removes them as pending or waits until the renames are done.
 */
#include "file_safety.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cli_error.hpp"
#include "utf8_text.hpp"

namespace korvex::cli {

namespace {

namespace fs = std::filesystem;

// Everything an interrupt must remove. Never destroyed: the interrupt
// thread may still reach it while the program exits.
struct Registry {
  // Serialises creation, registration and renaming with the interrupt thread's cleanup.
  std::mutex mutex;
  // A std::list, so the iterators that PendingFile and Utf8Name keep stay valid while other
  // entries are added or erased.
  std::list<std::string> files;    // removed first
  std::list<std::string> folders;  // then these, emptied by the above
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

mode_t new_file_mode() {
  // Reading the mask sets it; this runs first on the main thread, before
  // anything else could create a file meanwhile.
  static const mode_t mask = [] {
    // umask can only be read by setting it: umask(0) returns the old mask, and the next line puts
    // it back.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  // With a mask of 022 this gives 0644.
  return 0666 & ~mask;
}

std::string os_text(int err) { return std::strerror(err); }

// weakly_canonical resolves symbolic links in the existing part of the path. When it fails, the
// lexically normalised absolute path is used instead, and when even absolute fails, the path as
// given.
std::string resolved(const std::string& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  const fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : r.string();
}

struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

Identity identity_of(const std::string& p) {
  Identity id;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  id.path = resolved(p);
  return id;
}

// An output that does not exist yet can match only by resolved path. Existing files also match by
// device and inode.
bool same_file(const Identity& a, const Identity& b) {
  return (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino) || a.path == b.path;
}

}  // namespace

void take_over_interrupts() {
  // Both calls force their statics to be set up here on the main thread, before the signal thread
  // or any other thread exists.
  registry();
  new_file_mode();
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // Only signals that were not ignored at start are blocked and waited for, so a SIGHUP ignored
    // by the parent stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  // Blocked in this thread and inherited by every thread created afterwards, the waiting thread
  // below included.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Taken by sigwait, not by a handler, the signal is handled in ordinary
  // code: it can lock and use the registry like any other thread.
  std::thread([set] {
    int sig = 0;
    // Retries for as long as sigwait returns an error.
    while (sigwait(&set, &sig) != 0) {
    }
    Registry& r = registry();
    r.mutex.lock();  // kept: nothing is created or renamed into place any more
    // Files are removed before folders because rmdir removes only an empty folder, and the links
    // Utf8Name registers sit inside its folders.
    for (const std::string& f : r.files) ::unlink(f.c_str());
    for (const std::string& d : r.folders) ::rmdir(d.c_str());
    // The default disposition is restored so that raise ends the process with this same signal.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Only this one signal is unblocked, and only in this thread, so raise delivers it here.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // only if the signal did not end the program
  }).detach();
}

// Compares every output with every input and every other output; the first clash throws, giving
// for example "--output would overwrite the vocal 'take1.wav'".
void check_outputs_apart(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
  std::vector<Identity> in, out;
  for (const NamedFile& f : inputs) in.push_back(identity_of(f.path));
  for (const NamedFile& f : outputs) out.push_back(identity_of(f.path));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      if (same_file(out[i], in[j])) {
        throw usage_error(outputs[i].role + " would overwrite the " + inputs[j].role + " '" +
                          inputs[j].path + "'");
      }
    }
    // Starting at i + 1 checks each pair of outputs once.
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (same_file(out[i], out[j])) {
        throw usage_error(outputs[i].role + " and " + outputs[j].role + " name the same file '" +
                          outputs[j].path + "'");
      }
    }
  }
}

PendingFile::PendingFile(const std::string& target, std::string error_prefix)
    : shown_(target), target_(resolved(target)), error_prefix_(std::move(error_prefix)) {
  const auto fail = [&](int err) {
    return input_error(error_prefix_ + "cannot write '" + shown_ + "': " + os_text(err));
  };
  // What opening the target for writing would have refused.
  struct stat st {};
  // A missing target passes. An existing folder or an unwritable file fails with the error an open
  // for writing would give.
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw fail(EISDIR);
    if (::access(target_.c_str(), W_OK) != 0) throw fail(errno);
  }
  const fs::path t(target_);
  std::string ext = t.extension().string();
  // An extension longer than 16 bytes is dropped, and the stem is cut to 200 bytes. For
  // "/out/mix.wav" the pattern is "/out/.mix.partial-XXXXXX.wav".
  if (ext.size() > 16) ext.clear();
  std::string stem = t.stem().string().substr(0, 200);
  std::string pattern = (t.parent_path() / ("." + stem + ".partial-XXXXXX" + ext)).string();

  Registry& r = registry();
  // The lock covers both creation and registration, so an interrupt never finds the temporary file
  // on disk but missing from the list.
  std::lock_guard<std::mutex> lock(r.mutex);
  // The suffix length tells mkostemps to keep the extension after the six replaced characters.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  ::close(fd);
  temp_ = pattern;
  entry_ = r.files.insert(r.files.end(), temp_);
}

// After commit the entry has already been erased and the file renamed, so neither is touched here.
PendingFile::~PendingFile() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!committed_) {
    ::unlink(temp_.c_str());
    r.files.erase(entry_);
  }
}

void commit(const std::vector<PendingFile*>& files) {
  for (PendingFile* f : files) {
    const auto fail = [&](int err) {
      return input_error(f->error_prefix_ + "cannot write '" + f->shown_ + "': " + os_text(err));
    };
    struct stat st {};
    // The replaced file's permission bits are kept; a new target gets 0666 minus the umask, as a
    // freshly created file would.
    const mode_t mode = (::stat(f->target_.c_str(), &st) == 0) ? (st.st_mode & 07777) : new_file_mode();
    const int fd = ::open(f->temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    // On disk before the name points at it, so a crash cannot leave an
    // empty file where the old one was.
    const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    if (!ok) throw fail(err);
  }
  // The lock is taken only after every file is flushed, so an interrupt waits for the renames
  // alone.
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (PendingFile* f : files) {
    // The temporary file sits in the target's own folder, and target_ is already resolved, so the
    // rename replaces the file a symbolic link points to rather than the link itself.
    if (::rename(f->temp_.c_str(), f->target_.c_str()) != 0) {
      throw input_error(f->error_prefix_ + "cannot write '" + f->shown_ + "': " + os_text(errno));
    }
    f->committed_ = true;
    r.files.erase(f->entry_);
  }
}

// A valid UTF-8 path is kept as it is: nothing is created, and the destructor does nothing.
Utf8Name::Utf8Name(const std::string& path) : path_(path) {
  if (is_valid_utf8(path)) return;
  std::error_code ec;
  std::string base = fs::temp_directory_path(ec).string();
  // /tmp is the fallback when the temporary folder is unknown or not UTF-8, because the link's own
  // path must be UTF-8.
  if (ec || !is_valid_utf8(base)) base = "/tmp";
  std::string folder = (fs::path(base) / "korvex-XXXXXX").string();
  const fs::path target = fs::absolute(path, ec);
  if (ec) throw input_error("'" + path + "': " + ec.message());
  const std::string ext = fs::path(path).extension().string();
  // The extension is kept only when it has at least a dot and one more byte and is valid UTF-8
  // ("source.mp3"); otherwise the link is named "source".
  const std::string name = "source" + ((ext.size() >= 2 && is_valid_utf8(ext)) ? ext : std::string());

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!::mkdtemp(folder.data())) {
    throw input_error("cannot make a temporary folder in '" + base + "': " + os_text(errno));
  }
  folder_entry_ = r.folders.insert(r.folders.end(), folder);
  const std::string link = folder + "/" + name;
  // The link points at the absolute path, so it resolves from inside the temporary folder.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::rmdir(folder.c_str());
    r.folders.erase(folder_entry_);
    throw input_error("cannot link to '" + path + "' from '" + folder + "': " + os_text(err));
  }
  link_entry_ = r.files.insert(r.files.end(), link);
  path_ = link;
  linked_ = true;
}

// The link goes before the folder, because rmdir needs the folder empty.
Utf8Name::~Utf8Name() {
  if (!linked_) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  ::unlink(link_entry_->c_str());
  ::rmdir(folder_entry_->c_str());
  r.files.erase(link_entry_);
  r.folders.erase(folder_entry_);
}

}  // namespace korvex::cli
