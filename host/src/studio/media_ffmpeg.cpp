#include "media_ffmpeg.hpp"

#include <mutex>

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

}  // namespace

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

InputPtr open_input(const std::string& path, std::string& error) {
  silence_ffmpeg_log();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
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
