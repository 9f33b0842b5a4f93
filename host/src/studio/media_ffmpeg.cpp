#include "media_ffmpeg.hpp"

#include "decoder/fd_avio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace korvex::media {

namespace {

// The beat decoder already silences FFmpeg's log process-wide; a library
// scan must not fill stderr with a warning per odd file either.
void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

constexpr int kIoBufferSize = 64 * 1024;

// Frees an I/O context of open_input's and closes its file.
void free_io(AVIOContext* io) {
  if (io == nullptr) return;
  auto* fd = static_cast<int*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
  ::close(*fd);
  delete fd;
}

std::string os_text(int err) { return std::generic_category().message(err); }

// The name the demuxer sees: its extension weighs the probe, the content
// decides.
std::string probe_hint_name(const std::string& path) {
  return "input" + std::filesystem::path(path).extension().string();
}

}  // namespace

void InputCloser::operator()(AVFormatContext* f) const {
  AVIOContext* io = f->pb;  // ours: closing the input leaves it
  avformat_close_input(&f);
  free_io(io);
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

InputPtr open_input(const std::string& path, std::string& error) {
  silence_ffmpeg_log();
  // The system would read the path only up to a NUL: that is another file.
  if (path.find('\0') != std::string::npos) {
    error = "cannot open " + path + ": " + os_text(EINVAL);
    return nullptr;
  }
  // Looked at before opening so nothing else is opened at all, and again
  // once opened (without blocking) so a FIFO put in its place meanwhile
  // cannot hold the reader either.
  const auto not_regular = [&](const struct stat& st) {
    if (S_ISREG(st.st_mode)) return false;
    error = "cannot open " + path + ": " + (S_ISDIR(st.st_mode) ? os_text(EISDIR) : std::string("not a regular file"));
    return true;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + os_text(errno);
    return nullptr;
  }
  if (not_regular(st)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + path + ": " + os_text(errno);
    return nullptr;
  }
  if (::fstat(fd, &st) != 0 || not_regular(st)) {
    if (error.empty()) error = "cannot open " + path + ": " + os_text(errno);
    ::close(fd);
    return nullptr;
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  auto owned_fd = std::make_unique<int>(fd);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  AVIOContext* io =
      buffer ? avio_alloc_context(buffer, kIoBufferSize, 0, owned_fd.get(), fd_avio::read, nullptr, fd_avio::seek) : nullptr;
  if (io == nullptr) {
    av_free(buffer);
    ::close(fd);
    error = "cannot open " + path + ": " + av_text(AVERROR(ENOMEM));
    return nullptr;
  }
  owned_fd.release();  // the I/O context owns it now
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) {
    free_io(io);
    error = "cannot open " + path + ": " + av_text(AVERROR(ENOMEM));
    return nullptr;
  }
  raw->pb = io;
  raw->io_open = fd_avio::refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // On failure FFmpeg frees the format context, never our I/O context.
  const int opened = avformat_open_input(&raw, probe_hint_name(path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    free_io(io);
    error = opened == AVERROR_INVALIDDATA ? path + " is not an audio file"
                                          : "cannot open " + path + ": " + av_text(opened);
    return nullptr;
  }
  InputPtr fmt(raw);
  if (const int r = avformat_find_stream_info(fmt.get(), nullptr); r < 0) {
    error = "cannot read the streams of " + path + ": " + av_text(r);
    return nullptr;
  }
  return fmt;
}

std::string tag(const AVFormatContext& fmt, const AVStream* stream, const char* key) {
  if (const AVDictionaryEntry* e = av_dict_get(fmt.metadata, key, nullptr, 0); e && e->value && *e->value)
    return e->value;
  if (stream) {
    if (const AVDictionaryEntry* e = av_dict_get(stream->metadata, key, nullptr, 0); e && e->value && *e->value)
      return e->value;
  }
  return {};
}

}  // namespace korvex::media
