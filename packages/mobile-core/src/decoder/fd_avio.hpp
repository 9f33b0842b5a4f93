// FFmpeg reads a media file through a descriptor the caller opened and
// checked (a regular file), never by its name: the callbacks of an
// AVIOContext whose opaque is a pointer to that int, and the io_open that
// keeps playlists and references inside a file from opening others.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace korvex::fd_avio {

inline int read(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t got = ::read(fd, buf, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

inline std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    if (!S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
    return st.st_size;
  }
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? AVERROR(errno) : static_cast<std::int64_t>(pos);
}

inline int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace korvex::fd_avio
