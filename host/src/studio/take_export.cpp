/*
 * Converts an audio file into one of five export formats with FFmpeg, writing into a temporary
 * file beside the output that replaces the output only once it is complete. export_take refuses an
 * output that is the source itself, then hands the chosen Target to an Exporter, whose run goes
 * open_source, make_temporary, open_output, transcode, trailer, close and rename, in that order.
 * Inside transcode, packets are decoded, each frame passes the resampler into a FIFO, and whole
 * frames leave the FIFO for the encoder and the muxer. The stop callback and the length limit are
 * checked along the way, and any failure leaves the old output untouched while OutputFile's
 * destructor deletes the partial file.
 */
#include "take_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "media_ffmpeg.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace korvex {

namespace {

namespace fs = std::filesystem;
using media::av_text;

// One export format's container, encoder and settings, as target_of hands them out.
struct Target {
  const char* label;    // for messages
  const char* muxer;    // libavformat's short name
  const char* encoder;  // libavcodec's encoder name
  std::int64_t bit_rate;
  // Only Opus sets it (48000), so its encoder gets that rate whatever the source's rate is.
  int fixed_rate;  // 0: the source's rate (or the nearest the encoder takes)
};

Target target_of(ExportFormat format) {
  switch (format) {
    case ExportFormat::Wav: return {"WAV", "wav", "pcm_s16le", 0, 0};
    case ExportFormat::Flac: return {"FLAC", "flac", "flac", 0, 0};
    case ExportFormat::Mp3: return {"MP3", "mp3", "libmp3lame", 192000, 0};
    case ExportFormat::M4a: return {"M4A", "ipod", "aac", 192000, 0};
    case ExportFormat::Opus: return {"Opus", "ogg", "libopus", 128000, 48000};
  }
  // Reached only for a value outside the enumerators; the empty muxer is what export_take checks
  // to refuse it.
  return {"?", "", "", 0, 0};
}

// Deleters for the unique_ptr aliases below; the FFmpeg free functions take the pointer's address
// and are given a local copy.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;

// The muxer with its file; a failed export removes the file.
class OutputFile {
public:
  // avio_closep nulls pb, so a file already closed through close() is not closed twice; removing
  // path_ deletes the partial export unless run cleared it after the rename.
  ~OutputFile() {
    if (fmt_) {
      if (fmt_->pb) avio_closep(&fmt_->pb);
      avformat_free_context(fmt_);
    }
    if (!path_.empty()) std::remove(path_.c_str());
  }
  AVFormatContext* fmt_ = nullptr;
  // Holds the temporary path, not the final output.
  std::string path_;  // cleared once renamed into place

  // Closes the file, reporting a failed final write (a full disk).
  int close() { return avio_closep(&fmt_->pb); }
};

// A temporary file beside `output`, created empty so its name is ours.
// Created like any new file (0666 under the umask), not mkstemp's 0600, as
// it becomes the export itself.
bool make_temporary(const std::string& output, std::string& path, std::string& error) {
  // Shared by every call and thread, so two exports started at once still draw different suffixes.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    // The suffix is ".part-" plus 8 random hex digits and the low 4 hex digits of the counter,
    // e.g. "song.flac.part-0000a1b20003" for an output "song.flac".
    std::snprintf(suffix, sizeof suffix, ".part-%08x%04x", random(), counter.fetch_add(1) & 0xffffu);
    const std::string name = output + suffix;
    // O_EXCL makes creation fail if the name exists, so a file that is opened was made by this
    // call and no other file is reused.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      path = name;
      return true;
    }
    // Only a name collision is retried; any other error (no permission, missing folder) ends the
    // loop at once, and 16 collisions end it with EEXIST.
    if (errno != EEXIST) break;
  }
  // errno is saved before building strings, which may change it.
  const int err = errno;
  const std::string folder = fs::path(output).parent_path().string();
  error = "cannot write in " + (folder.empty() ? std::string(".") : folder) + ": " +
          std::generic_category().message(err);
  return false;
}

// fs::equivalent needs both files to exist; weakly_canonical also matches an output not yet made,
// such as a path through ".." that names the source. Any error counts as different files.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// Picks the supported rate nearest above `wanted`, else the highest below. With {22050, 44100,
// 48000} and 32000: 22050 is taken first, 44100 replaces it as the first above, and 48000 is not
// nearer. With 96000 it returns 48000. A null list means any rate.
int nearest_rate(const AVCodec& codec, int wanted) {
  if (!codec.supported_samplerates) return wanted;
  int best = 0;
  for (const int* r = codec.supported_samplerates; *r; ++r) {
    if (*r == wanted) return wanted;
    // Prefer the nearest rate above, so nothing of the source's band is lost.
    const bool better = best == 0 || (*r >= wanted && (best < wanted || *r < best)) ||
                        (*r < wanted && best < wanted && *r > best);
    if (better) best = *r;
  }
  return best;
}

// A codec that lists no formats is taken to accept any.
bool supports_format(const AVCodec& codec, AVSampleFormat f) {
  if (!codec.sample_fmts) return true;
  for (const AVSampleFormat* p = codec.sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == f) return true;
  return false;
}

class Exporter {
public:
  // error and control are held by reference, so both must outlive the Exporter.
  Exporter(const Target& target, const ExportControl& control, std::string& error)
      : target_(target), control_(control), error_(error) {}

  bool run(const std::string& source, const std::string& output) {
    source_ = source;
    output_ = output;
    if (!open_source(source)) return false;
    if (!make_temporary(output, out_.path_, error_)) return false;
    if (!open_output()) return false;
    if (!transcode()) return false;
    // The last chance to leave the old target as it was.
    if (stopped()) return false;
    if (const int r = av_write_trailer(out_.fmt_); r < 0) return fail("cannot finish " + output_, r);
    if (const int r = out_.close(); r < 0) return fail("cannot write " + output_, r);
    std::error_code ec;
    // The temporary file sits in the output's folder, so this rename replaces the output in one
    // step rather than copying.
    fs::rename(out_.path_, output, ec);
    if (ec) {
      error_ = "cannot write " + output + ": " + ec.message();
      return false;
    }
    // Clearing the path keeps OutputFile's destructor from deleting the file just moved into
    // place.
    out_.path_.clear();
    return true;
  }

private:
  bool fail(const std::string& what, int err) {
    error_ = what + ": " + av_text(err);
    return false;
  }

  bool open_source(const std::string& source) {
    in_ = media::open_input(source, error_);
    if (!in_) return false;
    const AVCodec* codec = nullptr;
    stream_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0) {
      error_ = stream_ == AVERROR_STREAM_NOT_FOUND ? source + " is not an audio file"
                                                    : "cannot read " + source + ": " + av_text(stream_);
      return false;
    }
    if (!codec) {
      error_ = "no decoder for the audio of " + source;
      return false;
    }
    dec_.reset(avcodec_alloc_context3(codec));
    if (!dec_) return fail("cannot set up the decoder", AVERROR(ENOMEM));
    if (const int r = avcodec_parameters_to_context(dec_.get(), in_->streams[stream_]->codecpar); r < 0)
      return fail("cannot set up the decoder", r);
    if (const int r = avcodec_open2(dec_.get(), codec, nullptr); r < 0)
      return fail("cannot open the decoder of " + source, r);
    // A zero channel count or rate would leave the encoder and resampler without a valid setup.
    if (dec_->ch_layout.nb_channels <= 0 || dec_->sample_rate <= 0) {
      error_ = source + " tells neither its channels nor its rate";
      return false;
    }
    // A stated length beyond the limit is refused before anything is written.
    if (control_.max_seconds != 0 && stated_seconds() > static_cast<double>(control_.max_seconds)) return too_long();
    return true;
  }

  double stated_seconds() const {
    const AVStream* st = in_->streams[stream_];
    // The stream's own duration is in its time base: 441000 at 1/44100 is 10 seconds. The
    // container's duration, used next, is in AV_TIME_BASE units.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (in_->duration != AV_NOPTS_VALUE && in_->duration > 0)
      return static_cast<double>(in_->duration) / AV_TIME_BASE;
    return 0.0;
  }

  // A limit of 1800 reads "30 minutes"; 90 reads "90 seconds".
  bool too_long() {
    const std::uint64_t s = control_.max_seconds;
    error_ = source_ + " is longer than " +
             (s % 60 == 0 ? std::to_string(s / 60) + " minutes" : std::to_string(s) + " seconds") +
             ", the longest the studio takes";
    return false;
  }

  bool stopped() {
    // An empty callback means the export cannot be stopped.
    if (!control_.stop_requested || !control_.stop_requested()) return false;
    error_ = "the export of " + source_ + " was cancelled";
    return true;
  }

  bool open_output() {
    const AVCodec* codec = avcodec_find_encoder_by_name(target_.encoder);
    if (!codec) {
      error_ = std::string("this FFmpeg has no ") + target_.encoder + " encoder for " + target_.label;
      return false;
    }
    if (const int r = avformat_alloc_output_context2(&out_.fmt_, nullptr, target_.muxer, out_.path_.c_str());
        r < 0 || !out_.fmt_)
      return fail(std::string("cannot set up the ") + target_.label + " container", r < 0 ? r : AVERROR(ENOMEM));

    enc_.reset(avcodec_alloc_context3(codec));
    if (!enc_) return fail("cannot set up the encoder", AVERROR(ENOMEM));
    const int channels = dec_->ch_layout.nb_channels;
    av_channel_layout_default(&enc_->ch_layout, channels);
    enc_->sample_rate = target_.fixed_rate ? target_.fixed_rate : nearest_rate(*codec, dec_->sample_rate);
    // The encoder's first listed format is used, or 16-bit when it lists none.
    enc_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    // A float or 24/32-bit take keeps 24 bits in FLAC; 16-bit stays 16.
    if (std::string_view(target_.encoder) == "flac" && av_get_bytes_per_sample(dec_->sample_fmt) > 2 &&
        supports_format(*codec, AV_SAMPLE_FMT_S32)) {
      enc_->sample_fmt = AV_SAMPLE_FMT_S32;
      enc_->bits_per_raw_sample = 24;
    }
    if (target_.bit_rate) enc_->bit_rate = target_.bit_rate;
    // A time base of one sample lets each frame's pts be a plain running sample count.
    enc_->time_base = AVRational{1, enc_->sample_rate};
    // Containers that keep codec headers apart, such as MP4 and Ogg, need the encoder to put them
    // in extradata.
    if (out_.fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(enc_.get(), codec, nullptr); r < 0)
      return fail(std::string("cannot encode ") + std::to_string(channels) + " channels at " +
                      std::to_string(enc_->sample_rate) + " Hz as " + target_.label,
                  r);

    AVStream* st = avformat_new_stream(out_.fmt_, nullptr);
    if (!st) return fail("cannot set up the container", AVERROR(ENOMEM));
    if (const int r = avcodec_parameters_from_context(st->codecpar, enc_.get()); r < 0)
      return fail("cannot set up the container", r);
    st->time_base = enc_->time_base;
    stream_out_ = st;
    // The source's title and artist travel with the take.
    for (const char* key : {"title", "artist"}) {
      const std::string value = media::tag(*in_, in_->streams[stream_], key);
      if (!value.empty()) av_dict_set(&out_.fmt_->metadata, key, value.c_str(), 0);
    }

    // The I/O opens the temporary file; output_ appears only in messages.
    if (const int r = avio_open(&out_.fmt_->pb, out_.path_.c_str(), AVIO_FLAG_WRITE); r < 0)
      return fail("cannot write " + output_, r);
    if (const int r = avformat_write_header(out_.fmt_, nullptr); r < 0)
      return fail(std::string("cannot start the ") + target_.label + " file", r);
    // Encoders without a fixed frame size take any; a few thousand frames
    // keeps the per-call overhead small.
    frame_size_ = (enc_->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                      ? enc_->frame_size
                      : 4096;
    // Starts at two frames; av_audio_fifo_write enlarges it when more arrives.
    fifo_.reset(av_audio_fifo_alloc(enc_->sample_fmt, channels, frame_size_ * 2));
    if (!fifo_) return fail("cannot set up the encoder", AVERROR(ENOMEM));
    return true;
  }

  // The resampler for the decoded frames' own format; set up again when the
  // source changes it midway (after draining what the old one holds).
  bool configure_resampler(const AVFrame& in) {
    // Same format, rate and layout: the current resampler is kept and its buffered samples stay in
    // place.
    if (swr_ && in.format == swr_format_ && in.sample_rate == swr_rate_ &&
        av_channel_layout_compare(&in.ch_layout, &swr_layout_) == 0)
      return true;
    // The old resampler is flushed before replacement so the samples it holds reach the FIFO; its
    // swr_in_ and swr_out_ are used for that flush and only then reset.
    if (swr_ && !convert(nullptr)) return false;
    av_channel_layout_uninit(&swr_layout_);
    // A layout with no order is replaced by the default one of its count, or of the decoder's
    // count if the frame gives none.
    if (in.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || in.ch_layout.nb_channels <= 0)
      av_channel_layout_default(&swr_layout_, in.ch_layout.nb_channels > 0 ? in.ch_layout.nb_channels
                                                                             : dec_->ch_layout.nb_channels);
    else if (const int r = av_channel_layout_copy(&swr_layout_, &in.ch_layout); r < 0)
      return fail("cannot set up the resampler", r);
    // The encoder was opened for a fixed count, so a new count cannot be carried on.
    if (swr_layout_.nb_channels != enc_->ch_layout.nb_channels) {
      error_ = "the source changes its number of channels midway";
      return false;
    }
    swr_format_ = in.format;
    swr_in_ = 0;
    swr_out_ = 0;
    swr_rate_ = in.sample_rate;
    SwrContext* raw = nullptr;
    // Channels pass one to one: the encoder's layout is the default one of
    // the same count, and a source's own order must not be remixed.
    if (const int r = swr_alloc_set_opts2(&raw, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate,
                                          &enc_->ch_layout, static_cast<AVSampleFormat>(in.format),
                                          in.sample_rate, 0, nullptr);
        r < 0)
      return fail("cannot set up the resampler", r);
    swr_.reset(raw);
    if (const int r = swr_init(swr_.get()); r < 0) return fail("cannot set up the resampler", r);
    return true;
  }

  // Resamples `in` (null: what the resampler still holds) into the FIFO
  // and encodes every whole frame there.
  bool convert(const AVFrame* in) {
    const int in_samples = in ? in->nb_samples : 0;
    // An upper bound on what this call can output, used to size conv_.
    const int room = swr_get_out_samples(swr_.get(), in_samples);
    if (room < 0) return fail("cannot resample", room);
    if (room > 0) {
      // conv_ only grows; capacity is zeroed while it is freed so a failed allocation leaves no
      // stale size.
      if (room > conv_capacity_) {
        if (conv_) av_freep(&conv_[0]);
        av_freep(&conv_);
        conv_capacity_ = 0;
        if (const int r = av_samples_alloc_array_and_samples(&conv_, nullptr, enc_->ch_layout.nb_channels, room,
                                                              enc_->sample_fmt, 0);
            r < 0)
          return fail("cannot resample", r);
        conv_capacity_ = room;
      }
      int got = swr_convert(swr_.get(), conv_, room, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                            in_samples);
      if (got < 0) return fail("cannot resample", got);
      swr_in_ += in_samples;
      if (!in) {
        // The flush hands out the filter's ring-out too; the take ends where
        // the source ended.
        const std::int64_t due =
            av_rescale_rnd(swr_in_, enc_->sample_rate, swr_rate_, AV_ROUND_NEAR_INF) - swr_out_;
        got = static_cast<int>(std::clamp<std::int64_t>(due, 0, got));
      }
      swr_out_ += got;
      // The FIFO write grows its buffer; a short write means it could not.
      if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(conv_), got) < got)
        return fail("cannot buffer the audio", AVERROR(ENOMEM));
    }
    return encode_fifo(false);
  }

  bool encode_fifo(bool last) {
    // Normally only whole frames go out; with `last` the remainder becomes one shorter final
    // frame.
    while (av_audio_fifo_size(fifo_.get()) >= frame_size_ || (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int n = std::min(frame_size_, av_audio_fifo_size(fifo_.get()));
      FramePtr frame(av_frame_alloc());
      if (!frame) return fail("cannot encode", AVERROR(ENOMEM));
      frame->nb_samples = n;
      frame->format = enc_->sample_fmt;
      frame->sample_rate = enc_->sample_rate;
      if (const int r = av_channel_layout_copy(&frame->ch_layout, &enc_->ch_layout); r < 0)
        return fail("cannot encode", r);
      if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) return fail("cannot encode", r);
      if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n) < n)
        return fail("cannot encode", AVERROR_BUG);
      // pts counts samples from 0, matching the 1/rate time base.
      frame->pts = next_pts_;
      next_pts_ += n;
      if (!encode(frame.get())) return false;
    }
    return true;
  }

  // Sends one frame (null: end of stream) and writes what comes out.
  bool encode(const AVFrame* frame) {
    // A null frame puts the encoder into flushing; EAGAIN or EOF from receive means nothing more
    // is ready now.
    if (const int r = avcodec_send_frame(enc_.get(), frame); r < 0)
      return fail(std::string("the ") + target_.label + " encoder failed", r);
    for (;;) {
      const int r = avcodec_receive_packet(enc_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail(std::string("the ") + target_.label + " encoder failed", r);
      // avformat_write_header may have chosen a different stream time base, so timestamps are
      // moved from the encoder's.
      av_packet_rescale_ts(packet_.get(), enc_->time_base, stream_out_->time_base);
      packet_->stream_index = stream_out_->index;
      if (const int w = av_interleaved_write_frame(out_.fmt_, packet_.get()); w < 0)
        return fail("cannot write " + output_, w);
    }
  }

  bool drain_decoder() {
    for (;;) {
      // Takes every frame the decoder has ready, stopping at EAGAIN or, after the flush, EOF.
      const int r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return fail("cannot decode " + source_, r);
      // A header may understate the length: the decoded audio is counted too.
      if (frame_->sample_rate > 0) decoded_seconds_ += static_cast<double>(frame_->nb_samples) / frame_->sample_rate;
      if (control_.max_seconds != 0 && decoded_seconds_ > static_cast<double>(control_.max_seconds)) {
        // The frame is released on every path so frame_ is empty for the next receive.
        av_frame_unref(frame_.get());
        return too_long();
      }
      const bool ok = configure_resampler(*frame_) && convert(frame_.get());
      av_frame_unref(frame_.get());
      if (!ok) return false;
    }
  }

  // Reads until end of input, then flushes each stage in order: decoder, resampler, FIFO
  // remainder, encoder.
  bool transcode() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    PacketPtr in_packet(av_packet_alloc());
    if (!packet_ || !frame_ || !in_packet) return fail("cannot decode " + source_, AVERROR(ENOMEM));
    for (;;) {
      if (stopped()) return false;
      const int r = av_read_frame(in_.get(), in_packet.get());
      if (r == AVERROR_EOF) break;
      if (r < 0) return fail("cannot read " + source_, r);
      // Packets of other streams are skipped but still released.
      if (in_packet->stream_index == stream_) {
        const int s = avcodec_send_packet(dec_.get(), in_packet.get());
        // A damaged packet costs its few milliseconds, not the take.
        if (s < 0 && s != AVERROR_INVALIDDATA) {
          av_packet_unref(in_packet.get());
          return fail("cannot decode " + source_, s);
        }
      }
      av_packet_unref(in_packet.get());
      if (!drain_decoder()) return false;
    }
    if (stopped()) return false;
    // A null packet starts the decoder's flush so drain_decoder gets its last frames.
    if (const int r = avcodec_send_packet(dec_.get(), nullptr); r < 0) return fail("cannot decode " + source_, r);
    if (!drain_decoder()) return false;
    // With no decoded frame no resampler exists and nothing is held.
    if (swr_ && !convert(nullptr)) return false;
    if (!encode_fifo(true)) return false;
    return encode(nullptr);
  }

  const Target target_;
  const ExportControl& control_;
  // Sum of decoded frame lengths, checked against max_seconds per frame.
  double decoded_seconds_ = 0.0;
  std::string source_;
  std::string output_;
  std::string& error_;
  media::InputPtr in_;
  int stream_ = -1;
  CodecPtr dec_;
  // Declared before enc_ and swr_, so it is destroyed after them and removes the file last.
  OutputFile out_;
  CodecPtr enc_;
  AVStream* stream_out_ = nullptr;
  SwrPtr swr_;
  // Owned copy of the layout the resampler was set up for; released in configure_resampler and the
  // destructor.
  AVChannelLayout swr_layout_{};
  int swr_format_ = -1;
  int swr_rate_ = 0;
  // Both counters restart with each resampler and feed the flush length in convert.
  std::int64_t swr_in_ = 0;   // frames into the current resampler
  std::int64_t swr_out_ = 0;  // frames out of it
  // Per-channel pointers from av_samples_alloc_array_and_samples; conv_[0] owns the one sample
  // buffer.
  std::uint8_t** conv_ = nullptr;
  int conv_capacity_ = 0;
  FifoPtr fifo_;
  int frame_size_ = 0;
  std::int64_t next_pts_ = 0;
  PacketPtr packet_;
  FramePtr frame_;

public:
  // Frees the sample buffer through conv_[0] before the pointer array that holds it.
  ~Exporter() {
    if (conv_) av_freep(&conv_[0]);
    av_freep(&conv_);
    av_channel_layout_uninit(&swr_layout_);
  }
};

}  // namespace

// Matches exact lowercase names only; anything else, "WAV" included, gives nullopt.
std::optional<ExportFormat> export_format_from_name(std::string_view name) {
  if (name == "wav") return ExportFormat::Wav;
  if (name == "flac") return ExportFormat::Flac;
  if (name == "mp3") return ExportFormat::Mp3;
  if (name == "m4a") return ExportFormat::M4a;
  if (name == "opus") return ExportFormat::Opus;
  return std::nullopt;
}

bool export_take(const std::string& source, ExportFormat format, const std::string& output, std::string& error,
                 const ExportControl& control) {
  // Checked before any file is touched, as writing the temporary file and renaming it would
  // replace the source while it is still being read.
  if (same_file(source, output)) {
    error = "the export would overwrite its own source " + source;
    return false;
  }
  const Target target = target_of(format);
  if (!*target.muxer) {
    error = "unknown export format";
    return false;
  }
  Exporter exporter(target, control, error);
  return exporter.run(source, output);
}

}  // namespace korvex
