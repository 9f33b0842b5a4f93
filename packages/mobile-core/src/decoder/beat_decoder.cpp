#include "decoder/beat_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decoder/fd_avio.hpp"
#include "primitives/sample_rate.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace korvex {
namespace {

constexpr const char* kOpenFailed = "Không mở được file nhạc: ";
constexpr const char* kUnsupported = "Định dạng nhạc không hỗ trợ: ";
constexpr const char* kNoAudio = "File nhạc không có luồng âm thanh";
constexpr const char* kDecoderFailed = "Không khởi tạo được bộ giải mã: ";
constexpr const char* kNothingDecoded = "File nhạc rỗng hoặc không giải mã được PCM";
constexpr const char* kTooLong = "File nhạc dài quá giới hạn ";

constexpr int kIoBufferSize = 64 * 1024;
constexpr std::uint32_t kOutputRate = kSampleRateHz;
// Reservation is only a speed hint; a lying header must not make us reserve
// gigabytes up front.
constexpr double kMaxReserveSeconds = 20.0 * 60.0;
// Nor may a tiny file with an absurd sample rate in its header: the hint
// never exceeds what a 32 kbit/s stream of this size would hold at 48 kHz.
constexpr std::uint64_t kMaxReserveFramesPerByte = 12;

// ---- owners ---------------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct IoContextFree {
    void operator()(AVIOContext* io) const {
        // FFmpeg may have replaced the buffer we handed it; free the current one.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatContextClose {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
    void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextClose>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

template <typename T>
T* require(T* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// ---- texts ------------------------------------------------------------------

std::string os_text(int errnum) { return std::system_category().message(errnum); }

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

DecodeOutcome failure(std::string message) { return DecodeOutcome{std::nullopt, std::move(message)}; }

bool is_valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The name FFmpeg sees: only the extension matters, and it merely weighs the
// probe; the content still decides, so a WAV named .mp3 plays.
std::string probe_hint_name(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext.size() < 2 || !is_valid_utf8(ext)) return {};
    return "beat" + ext;
}

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// ---- sample collection -----------------------------------------------------

// Full-scale conversions identical to libswresample's, so every integer
// width maps its full range onto -1..1.
inline float to_float(std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 0x80) * (1.0f / (1 << 7)); }
inline float to_float(std::int16_t v) { return static_cast<float>(v) * (1.0f / (1 << 15)); }
inline float to_float(std::int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); }
inline float to_float(std::int64_t v) { return static_cast<float>(v) * (1.0f / 9223372036854775808.0f); }
// A float file may hold NaN, infinities or magnitudes no recording reaches;
// a single such sample would poison every filter state of the beat path for
// good (and a double beyond the float range does not even convert). Those
// become silence, the rest is capped far above full scale.
constexpr double kFloatSampleLimit = 1000.0;  // +60 dBFS
inline float to_float(double v) {
    return std::isfinite(v) ? static_cast<float>(std::clamp(v, -kFloatSampleLimit, kFloatSampleLimit)) : 0.0f;
}
inline float to_float(float v) { return to_float(static_cast<double>(v)); }

// A whole track is hundreds of megabytes touched for the first time; with
// 4 KiB pages the page faults cost more than the decoding. Large pages for
// the reserved capacity make the first touch cheap. Only a hint.
void advise_huge_pages(std::vector<float>& v) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.capacity() * sizeof(float);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

class StereoCollector {
public:
    void reserve(std::size_t frames) {
        left.reserve(frames);
        right.reserve(frames);
        advise_huge_pages(left);
        advise_huge_pages(right);
    }

    void append(const AVFrame& frame) {
        const int frames = frame.nb_samples;
        if (frames <= 0 || frame.extended_data == nullptr) return;
        // A buffer whose channel set is empty is taken as mono.
        const int channels = std::max(frame.ch_layout.nb_channels, 1);
        switch (static_cast<AVSampleFormat>(frame.format)) {
            case AV_SAMPLE_FMT_U8: return append_as<std::uint8_t>(frame, channels, false);
            case AV_SAMPLE_FMT_U8P: return append_as<std::uint8_t>(frame, channels, true);
            case AV_SAMPLE_FMT_S16: return append_as<std::int16_t>(frame, channels, false);
            case AV_SAMPLE_FMT_S16P: return append_as<std::int16_t>(frame, channels, true);
            case AV_SAMPLE_FMT_S32: return append_as<std::int32_t>(frame, channels, false);
            case AV_SAMPLE_FMT_S32P: return append_as<std::int32_t>(frame, channels, true);
            case AV_SAMPLE_FMT_S64: return append_as<std::int64_t>(frame, channels, false);
            case AV_SAMPLE_FMT_S64P: return append_as<std::int64_t>(frame, channels, true);
            case AV_SAMPLE_FMT_FLT: return append_as<float>(frame, channels, false);
            case AV_SAMPLE_FMT_FLTP: return append_as<float>(frame, channels, true);
            case AV_SAMPLE_FMT_DBL: return append_as<double>(frame, channels, false);
            case AV_SAMPLE_FMT_DBLP: return append_as<double>(frame, channels, true);
            default: return;  // not a sample format a decoder produces
        }
    }

    std::vector<float> left;
    std::vector<float> right;

private:
    template <typename T>
    void append_as(const AVFrame& frame, int channels, bool planar) {
        const auto n = static_cast<std::size_t>(frame.nb_samples);
        const std::size_t start = left.size();
        left.resize(start + n);
        right.resize(start + n);
        float* l = left.data() + start;
        float* r = right.data() + start;
        if (planar) {
            const T* a = reinterpret_cast<const T*>(frame.extended_data[0]);
            const T* b = channels >= 2 ? reinterpret_cast<const T*>(frame.extended_data[1]) : a;
            for (std::size_t k = 0; k < n; ++k) {
                l[k] = to_float(a[k]);
                r[k] = to_float(b[k]);
            }
        } else {
            const T* s = reinterpret_cast<const T*>(frame.extended_data[0]);
            if (channels == 1) {
                for (std::size_t k = 0; k < n; ++k) l[k] = r[k] = to_float(s[k]);
            } else {
                const auto c = static_cast<std::size_t>(channels);
                for (std::size_t k = 0; k < n; ++k) {
                    l[k] = to_float(s[k * c]);
                    r[k] = to_float(s[k * c + 1]);
                }
            }
        }
    }
};

// Collects the decoded frames at their own rate and turns every stretch of
// one rate into 48 kHz as a whole: when the rate changes mid-stream (MPEG
// audio may) the finished stretch is converted first, so each part plays at
// its own speed and nothing is lost at the change. The channel set needs no
// such care: every buffer is read with its own.
class TrackBuilder {
public:
    explicit TrackBuilder(std::uint64_t max_frames) : max_frames_(max_frames) {}

    void reserve(std::size_t frames) { pending_.reserve(frames); }

    // False once the track is longer than the limit.
    bool append(const AVFrame& frame, std::uint32_t rate) {
        if (rate != rate_ && !pending_.left.empty()) flush();
        rate_ = rate;
        pending_.append(frame);
        return max_frames_ == 0 || frames() <= max_frames_;
    }

    // Length at 48 kHz of what was collected so far.
    std::uint64_t frames() const {
        const std::uint64_t n = pending_.left.size();
        return out_.left.size() + (n == 0 ? 0 : std::max<std::uint64_t>(1, n * kOutputRate / rate_));
    }

    DecodedTrack finish() {
        flush();
        const std::size_t n = std::min(out_.left.size(), out_.right.size());
        out_.left.resize(n);
        out_.right.resize(n);
        return std::move(out_);
    }

private:
    static void release(std::vector<float>& v) { std::vector<float>().swap(v); }

    static void append_to(std::vector<float>& out, std::vector<float>&& part) {
        if (out.empty()) {
            out = std::move(part);
        } else {
            out.insert(out.end(), part.begin(), part.end());
            release(part);
        }
    }

    // Each source channel is let go before the next is converted, so a
    // track never needs both source channels and both converted ones at once.
    void flush() {
        if (pending_.left.empty()) return;
        if (rate_ == kOutputRate) {
            append_to(out_.left, std::move(pending_.left));
            append_to(out_.right, std::move(pending_.right));
        } else {
            std::vector<float> left = resample_to_48k(pending_.left, rate_);
            release(pending_.left);
            append_to(out_.left, std::move(left));
            std::vector<float> right = resample_to_48k(pending_.right, rate_);
            release(pending_.right);
            append_to(out_.right, std::move(right));
        }
        release(pending_.left);
        release(pending_.right);
    }

    std::uint64_t max_frames_;
    std::uint32_t rate_ = kOutputRate;
    StereoCollector pending_;
    DecodedTrack out_;
};

// The rate of one decoded buffer: its own, else the decoder's, else the
// stream's.
std::uint32_t frame_rate(const AVFrame& frame, const AVCodecContext& codec, std::uint32_t stream_rate) {
    if (frame.sample_rate > 0) return static_cast<std::uint32_t>(frame.sample_rate);
    if (codec.sample_rate > 0) return static_cast<std::uint32_t>(codec.sample_rate);
    return stream_rate;
}

// Sends one packet (nullptr drains) and collects every frame it yields. A
// packet the decoder rejects, or whose decoding fails, is simply dropped; the
// decoder stays usable for the next one. False once the track is too long.
bool decode_packet(AVCodecContext* codec, const AVPacket* pkt, AVFrame* frame, std::uint32_t stream_rate,
                   TrackBuilder& out) {
    int err = avcodec_send_packet(codec, pkt);
    bool within = true;
    auto receive_all = [&] {
        while (within && avcodec_receive_frame(codec, frame) >= 0) {
            within = out.append(*frame, frame_rate(*frame, *codec, stream_rate));
            av_frame_unref(frame);
        }
    };
    receive_all();
    if (within && err == AVERROR(EAGAIN)) {
        avcodec_send_packet(codec, pkt);
        receive_all();
    }
    return within;
}

// The duration the container states, when it is read from the file rather
// than guessed from the bit rate; 0 when unknown.
double stated_seconds(const AVFormatContext& fmt, const AVStream& stream) {
    if (fmt.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0.0;
    double seconds = 0.0;
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (fmt.duration > 0)
        seconds = static_cast<double>(fmt.duration) / AV_TIME_BASE;
    return std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
}

// 0 for a regular file, else the reason it is not opened.
int not_a_regular_file(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

std::size_t estimate_frames(const AVFormatContext& fmt, const AVStream& stream, std::uint32_t rate,
                            std::uint64_t file_bytes, std::uint64_t max_seconds) {
    double seconds = 0.0;
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (fmt.duration > 0)
        seconds = static_cast<double>(fmt.duration) / AV_TIME_BASE;
    if (!(seconds > 0.0)) seconds = 0.0;
    seconds = std::min(seconds, kMaxReserveSeconds);
    if (max_seconds != 0) seconds = std::min(seconds, static_cast<double>(max_seconds));
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    return static_cast<std::size_t>(std::min(frames, file_bytes * kMaxReserveFramesPerByte)) + 8192;
}

}  // namespace

// Exact float arithmetic matters here (first and last frames must reproduce
// the source); keep the compiler from fusing the interpolation.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
std::vector<float> resample_to_48k(const std::vector<float>& x, std::uint32_t rate) {
    if (x.empty() || rate == 0) return {};
    const std::uint64_t n = x.size();
    const std::uint64_t m = std::max<std::uint64_t>(1, n * kOutputRate / rate);
    const double step = static_cast<double>(n - 1) / static_cast<double>(std::max<std::uint64_t>(m - 1, 1));
    std::vector<float> y;
    y.reserve(m);
    advise_huge_pages(y);
    y.resize(m);
    for (std::uint64_t j = 0; j < m; ++j) {
        const double p = step * static_cast<double>(j);
        const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(std::floor(p)), n - 1);
        const std::uint64_t i1 = std::min(i0 + 1, n - 1);
        const float t = static_cast<float>(p - static_cast<double>(i0));
        const float a = (1.0f - t) * x[i0];
        const float b = t * x[i1];
        y[j] = a + b;
    }
    return y;
}

std::string too_long_message(std::uint64_t max_seconds) {
    std::string text = kTooLong;
    if (max_seconds % 60 == 0) return text.append(std::to_string(max_seconds / 60)).append(" phút");
    return text.append(std::to_string(max_seconds)).append(" giây");
}

DecodeOutcome decode_beat_file(const std::string& path, const DecodeOptions& options) {
    silence_ffmpeg_log();

    // The system would read the path only up to a NUL: that is another file.
    if (path.find('\0') != std::string::npos) return failure(kOpenFailed + os_text(EINVAL));
    // Only a regular file is read: opening a FIFO waits for a writer, and a
    // device or socket never ends. Look before opening so nothing else is
    // opened at all; open without blocking and look again at what was opened,
    // so a FIFO put in its place meanwhile cannot hold us either.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure(kOpenFailed + os_text(errno));
    if (const int why = not_a_regular_file(st)) return failure(kOpenFailed + os_text(why));
    // Opened ourselves so that "cannot open" is told apart from "not audio".
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return failure(kOpenFailed + os_text(errno));
    if (::fstat(file.get(), &st) != 0) return failure(kOpenFailed + os_text(errno));
    if (const int why = not_a_regular_file(st)) return failure(kOpenFailed + os_text(why));
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

    int fd = file.get();
    auto* io_buffer = static_cast<unsigned char*>(require(av_malloc(kIoBufferSize)));
    AVIOContext* io_raw = avio_alloc_context(io_buffer, kIoBufferSize, 0, &fd, fd_avio::read, nullptr, fd_avio::seek);
    if (io_raw == nullptr) {
        av_free(io_buffer);
        throw std::bad_alloc();
    }
    IoContextPtr io(io_raw);

    AVFormatContext* fmt_raw = require(avformat_alloc_context());
    fmt_raw->pb = io.get();
    fmt_raw->io_open = fd_avio::refuse_nested_open;
    // On failure FFmpeg frees the context (never our I/O context).
    int err = avformat_open_input(&fmt_raw, probe_hint_name(path).c_str(), nullptr, nullptr);
    if (err < 0) return failure(kUnsupported + av_text(err));
    FormatContextPtr fmt(fmt_raw);
    err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0 && fmt->nb_streams == 0) return failure(kUnsupported + av_text(err));

    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return failure(kNoAudio);
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = fmt->streams[index];
    const AVCodecParameters* par = stream->codecpar;

    // A stated duration beyond the limit is refused before any decoding; the
    // frames are counted all the same, as a header may lie.
    const std::uint64_t max_seconds = options.max_seconds;
    if (max_seconds != 0 && stated_seconds(*fmt, *stream) > static_cast<double>(max_seconds))
        return failure(too_long_message(max_seconds));
    const std::uint64_t max_frames =
        max_seconds == 0 ? 0
                         : (max_seconds > UINT64_MAX / kOutputRate ? UINT64_MAX : max_seconds * kOutputRate);

    const std::uint32_t source_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : kOutputRate;

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) return failure(kDecoderFailed + av_text(AVERROR_DECODER_NOT_FOUND));
    CodecContextPtr codec_ctx(require(avcodec_alloc_context3(codec)));
    err = avcodec_parameters_to_context(codec_ctx.get(), par);
    if (err < 0) return failure(kDecoderFailed + av_text(err));
    // With the packet time base the decoder honours the skip-samples side
    // data, trimming encoder priming and padding.
    codec_ctx->pkt_timebase = stream->time_base;
    err = avcodec_open2(codec_ctx.get(), codec, nullptr);
    if (err < 0) return failure(kDecoderFailed + av_text(err));

    const auto stop_requested = [&] { return options.stop_requested && options.stop_requested(); };
    const auto stopped = [] { return DecodeOutcome{std::nullopt, {}, true}; };

    TrackBuilder pcm(max_frames);
    pcm.reserve(estimate_frames(*fmt, *stream, source_rate, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                                max_seconds));
    PacketPtr pkt(require(av_packet_alloc()));
    FramePtr frame(require(av_frame_alloc()));
    // Other streams are discarded but some (cover art) still deliver packets.
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        bool within = true;
        if (pkt->stream_index == index)
            within = decode_packet(codec_ctx.get(), pkt.get(), frame.get(), source_rate, pcm);
        av_packet_unref(pkt.get());
        if (!within) return failure(too_long_message(max_seconds));
        if (stop_requested()) return stopped();
    }
    if (!decode_packet(codec_ctx.get(), nullptr, frame.get(), source_rate, pcm))
        return failure(too_long_message(max_seconds));

    if (pcm.frames() == 0) return failure(kNothingDecoded);
    if (stop_requested()) return stopped();
    return DecodeOutcome{pcm.finish(), {}};
}

}  // namespace korvex
