/*
 * Reads a song's title, artist and duration from its container without decoding the audio.
 * open_input checks and opens the file, the best audio stream is picked, and tags are taken from
 * the container first and then from that stream.
 */
#include "media_probe.hpp"

#include "media_ffmpeg.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace korvex {

std::optional<MediaInfo> probe_media(const std::string& path, std::string& error) {
  const media::InputPtr fmt = media::open_input(path, error);
  if (!fmt) return std::nullopt;
  // A negative result is an FFmpeg error; a file that opens but has no audio stream, such as a
  // picture, is reported as not an audio file.
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) {
    error = index == AVERROR_STREAM_NOT_FOUND ? path + " is not an audio file"
                                               : "cannot read " + path + ": " + media::av_text(index);
    return std::nullopt;
  }
  const AVStream* stream = fmt->streams[index];
  MediaInfo info;
  info.title = media::tag(*fmt, stream, "title");
  info.artist = media::tag(*fmt, stream, "artist");
  // The container's duration, in AV_TIME_BASE units, is preferred; otherwise the stream's own
  // duration in its time base is used, so 66150 ticks at 1/44100 give 1500 ms. Without either,
  // duration_ms stays 0.
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    info.duration_ms = av_rescale(fmt->duration, 1000, AV_TIME_BASE);
  } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    info.duration_ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
  }
  return info;
}

}  // namespace korvex
