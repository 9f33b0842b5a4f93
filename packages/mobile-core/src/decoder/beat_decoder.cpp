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

constexpr int kIoBufferSize = 64 * 1024;
constexpr std::uint32_t kOutputRate = 48000;
constexpr std::uint32_t kMinWorkingRate = 8000;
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

// ---- I/O over our own descriptor -------------------------------------------

int read_file(void* opaque, std::uint8_t* buf, int size) {
    const int fd = *static_cast<const int*>(opaque);
    for (;;) {
        const ssize_t got = ::read(fd, buf, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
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

// A beat is one file: playlists and external references must not make the
// demuxer open other files or the network.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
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

// Sends one packet (nullptr drains) and collects every frame it yields. A
// packet the decoder rejects, or whose decoding fails, is simply dropped; the
// decoder stays usable for the next one.
void decode_packet(AVCodecContext* codec, const AVPacket* pkt, AVFrame* frame, StereoCollector& out) {
    int err = avcodec_send_packet(codec, pkt);
    auto receive_all = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            out.append(*frame);
            av_frame_unref(frame);
        }
    };
    receive_all();
    if (err == AVERROR(EAGAIN)) {
        avcodec_send_packet(codec, pkt);
        receive_all();
    }
}

std::size_t estimate_frames(const AVFormatContext& fmt, const AVStream& stream, std::uint32_t rate,
                            std::uint64_t file_bytes) {
    double seconds = 0.0;
    if (stream.duration > 0 && stream.time_base.num > 0 && stream.time_base.den > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (fmt.duration > 0)
        seconds = static_cast<double>(fmt.duration) / AV_TIME_BASE;
    if (!(seconds > 0.0)) seconds = 0.0;
    seconds = std::min(seconds, kMaxReserveSeconds);
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    return static_cast<std::size_t>(std::min(frames, file_bytes * kMaxReserveFramesPerByte)) + 8192;
}

void release(std::vector<float>& v) { std::vector<float>().swap(v); }

}  // namespace

// Exact float arithmetic matters here (first and last frames must reproduce
// the source); keep the compiler from fusing the interpolation.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
std::vector<float> resample_to_48k(const std::vector<float>& x, std::uint32_t working_rate) {
    if (x.empty() || working_rate == 0) return {};
    const std::uint64_t n = x.size();
    const std::uint64_t m = std::max<std::uint64_t>(1, n * kOutputRate / working_rate);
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

DecodeOutcome decode_beat_file(const std::string& path) {
    silence_ffmpeg_log();

    // Open it ourselves so that "cannot open" is told apart from "not audio".
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return failure(kOpenFailed + os_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failure(kOpenFailed + os_text(errno));
    if (S_ISDIR(st.st_mode)) return failure(kOpenFailed + os_text(EISDIR));

    int fd = file.get();
    auto* io_buffer = static_cast<unsigned char*>(require(av_malloc(kIoBufferSize)));
    AVIOContext* io_raw = avio_alloc_context(io_buffer, kIoBufferSize, 0, &fd, read_file, nullptr, seek_file);
    if (io_raw == nullptr) {
        av_free(io_buffer);
        throw std::bad_alloc();
    }
    IoContextPtr io(io_raw);

    AVFormatContext* fmt_raw = require(avformat_alloc_context());
    fmt_raw->pb = io.get();
    fmt_raw->io_open = refuse_nested_open;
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

    const std::uint32_t source_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : kOutputRate;
    const std::uint32_t working_rate = std::max(source_rate, kMinWorkingRate);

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

    StereoCollector pcm;
    pcm.reserve(estimate_frames(*fmt, *stream, source_rate, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))));
    PacketPtr pkt(require(av_packet_alloc()));
    FramePtr frame(require(av_frame_alloc()));
    // Other streams are discarded but some (cover art) still deliver packets.
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) decode_packet(codec_ctx.get(), pkt.get(), frame.get(), pcm);
        av_packet_unref(pkt.get());
    }
    decode_packet(codec_ctx.get(), nullptr, frame.get(), pcm);

    if (pcm.left.empty()) return failure(kNothingDecoded);

    DecodedTrack track;
    if (source_rate != kOutputRate) {
        track.left = resample_to_48k(pcm.left, working_rate);
        release(pcm.left);
        track.right = resample_to_48k(pcm.right, working_rate);
        release(pcm.right);
    } else {
        track.left = std::move(pcm.left);
        track.right = std::move(pcm.right);
    }
    const std::size_t frames = std::min(track.left.size(), track.right.size());
    track.left.resize(frames);
    track.right.resize(frames);
    return DecodeOutcome{std::move(track), {}};
}

}  // namespace korvex
