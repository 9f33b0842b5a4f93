// FFmpeg plumbing shared by the probe and the exporter (not a public API).
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace korvex::media {

// av_strerror's text for an FFmpeg error code.
std::string av_text(int err);

// The demuxer of a local regular file, reading that file only: playlists
// and references inside it may not open other files or the network.
struct InputCloser {
  void operator()(AVFormatContext* f) const;  // and the file it reads
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens `path` and reads its stream parameters; null with the reason in
// `error`. Only a regular file is opened: a FIFO would wait for a writer
// and a device never ends.
InputPtr open_input(const std::string& path, std::string& error);

// The value of a tag of the container, else of `stream`; FFmpeg's keys are
// case-insensitive ("TITLE" in a FLAC is "title").
std::string tag(const AVFormatContext& fmt, const AVStream* stream, const char* key);

}  // namespace korvex::media
