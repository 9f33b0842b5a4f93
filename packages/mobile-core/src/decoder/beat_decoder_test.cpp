#include "decoder/beat_decoder.hpp"
#include "decoder/test_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvex {
namespace {

namespace fs = std::filesystem;

// ---- fixtures generated on the fly with the ffmpeg command ------------------

using test_files::fixtures;
using test_files::make_fixture;

std::string write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path out = fixtures().path(name);
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.string();
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Interleaved 32-bit floats written by `ffmpeg ... -f f32le`.
std::vector<float> read_f32(const std::string& path) {
    const auto bytes = read_bytes(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels, std::size_t ch) {
    std::vector<float> out;
    for (std::size_t i = ch; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

// lavfi source: a 1000 Hz tone at 0.5 on the left and 1500 Hz at 0.25 on
// the right, so a swapped, dropped or mis-rated channel shows.
std::string stereo_tone(int rate, double seconds) {
    return "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t)|0.25*sin(2*PI*1500*t):s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + "\"";
}
std::string mono_tone(int rate, double seconds) {
    return "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t):s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
           "\"";
}

// Amplitude of the component at `hz` (48 kHz signal) over a window holding
// whole periods of every tone used here.
constexpr std::size_t kWindowStart = 14400;  // 0.3 s: past any codec start-up
constexpr std::size_t kWindow = 9600;        // 0.2 s

double tone_amplitude(const std::vector<float>& x, double hz) {
    std::complex<double> acc{};
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    for (std::size_t n = 0; n < kWindow; ++n)
        acc += static_cast<double>(x[kWindowStart + n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 2.0 * std::abs(acc) / static_cast<double>(kWindow);
}

double rms(const std::vector<float>& x) {
    double acc = 0.0;
    for (std::size_t n = 0; n < kWindow; ++n) acc += static_cast<double>(x[kWindowStart + n]) * x[kWindowStart + n];
    return std::sqrt(acc / kWindow);
}

// The channel holds a sine of `hz` at `amp`, and (almost) nothing else.
void expect_tone(const std::vector<float>& x, double hz, double amp, double rel_tol, const std::string& what) {
    ASSERT_GE(x.size(), kWindowStart + kWindow) << what;
    EXPECT_NEAR(tone_amplitude(x, hz), amp, amp * rel_tol) << what << " at " << hz << " Hz";
    EXPECT_NEAR(rms(x), amp / std::sqrt(2.0), amp * rel_tol) << what << " (rms)";
}

DecodedTrack expect_track(DecodeOutcome out, const std::string& what) {
    EXPECT_TRUE(out.track.has_value()) << what << ": " << out.error;
    if (!out.track) return {};
    EXPECT_TRUE(out.error.empty()) << what;
    EXPECT_EQ(out.track->left.size(), out.track->right.size()) << what;
    return std::move(*out.track);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- resampler ---------------------------------------------------------------

TEST(ResampleTo48k, SmallCasesByHand) {
    struct Case {
        std::vector<float> x;
        std::uint32_t rate;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{1.f, -2.f, 3.f}, 48000, {1.f, -2.f, 3.f}},                        // same rate: identity
        {{0.f, 3.f}, 24000, {0.f, 1.f, 2.f, 3.f}},                          // 2 -> 4 frames, ends pinned
        {{0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f}, 96000, {0.f, 7.f / 3.f, 14.f / 3.f, 7.f}},
        {{0.5f}, 8000, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},              // one frame repeats
        {{0.5f}, 96000, {0.5f}},                                            // never fewer than one frame
        {{0.f, 1.f, 0.f}, 44100, {0.f, 1.f, 0.f}},                          // floor(3*48000/44100) = 3
        {{}, 44100, {}},
    };
    for (const auto& c : cases) {
        const auto y = resample_to_48k(c.x, c.rate);
        ASSERT_EQ(y.size(), c.expected.size()) << "n=" << c.x.size() << " rate=" << c.rate;
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.expected[i], 1e-6f) << "frame " << i;
    }
}

TEST(ResampleTo48k, LengthAndEndpointsExactForManySizes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 88200u, 96000u, 192000u}) {
        // the largest size is a six-minute beat, where position precision counts
        for (std::size_t n : {2ul, 3ul, 17ul, 44101ul, 441007ul, rate == 44100 ? 15'876'007ul : 0ul}) {
            if (n == 0) continue;
            std::vector<float> x(n);
            for (auto& v : x) v = dist(rng);
            const auto y = resample_to_48k(x, rate);
            const std::uint64_t m = std::max<std::uint64_t>(1, n * 48000ull / rate);
            ASSERT_EQ(y.size(), m) << "n=" << n << " rate=" << rate;
            EXPECT_EQ(y.front(), x.front()) << "n=" << n << " rate=" << rate;
            if (m > 1) {
                EXPECT_EQ(y.back(), x.back()) << "n=" << n << " rate=" << rate;
            }
            // every output lies between its two neighbouring source frames
            const double step = double(n - 1) / double(std::max<std::uint64_t>(m - 1, 1));
            for (std::uint64_t j = 0; j < m; j += 997) {
                const auto i0 = std::min<std::uint64_t>(std::uint64_t(step * j), n - 1);
                const auto i1 = std::min<std::uint64_t>(i0 + 1, n - 1);
                EXPECT_GE(y[j], std::min(x[i0], x[i1]) - 1e-6f);
                EXPECT_LE(y[j], std::max(x[i0], x[i1]) + 1e-6f);
            }
        }
    }
}

// ---- containers and codecs -----------------------------------------------------

struct FormatCase {
    const char* name;       // fixture file name; its extension picks the container
    const char* encode;     // ffmpeg output options
    int rate;               // source rate
    bool mono;
    bool exact;             // lossless: exactly one second of frames
    int frame_tolerance;    // lossy: allowed excess/deficit of frames
    double level_tolerance; // relative
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormat, OneSecondOfTheRightTones) {
    const FormatCase& c = GetParam();
    const std::string src = c.mono ? mono_tone(c.rate, 1.0) : stereo_tone(c.rate, 1.0);
    const std::string path = make_fixture(c.name, src + " " + c.encode);
    ASSERT_FALSE(path.empty());
    const auto t = expect_track(decode_beat_file(path), c.name);
    ASSERT_FALSE(t.left.empty());
    if (c.exact) {
        EXPECT_EQ(t.left.size(), 48000u) << c.name;
    } else {
        EXPECT_NEAR(double(t.left.size()), 48000.0, c.frame_tolerance) << c.name;
    }
    if (c.mono) {
        EXPECT_EQ(t.left, t.right) << c.name;
        expect_tone(t.left, 1000, 0.5, c.level_tolerance, std::string(c.name) + " mono");
    } else {
        expect_tone(t.left, 1000, 0.5, c.level_tolerance, std::string(c.name) + " left");
        expect_tone(t.right, 1500, 0.25, c.level_tolerance, std::string(c.name) + " right");
    }
}

// No layer I encoder is available here, so layer I is covered separately
// by a hand-built stream below.
const FormatCase kFormats[] = {
    // WAV: every PCM width, companded and ADPCM
    {"u8.wav", "-c:a pcm_u8", 48000, false, true, 0, 0.02},
    {"s16.wav", "-c:a pcm_s16le", 48000, false, true, 0, 0.001},
    {"s24.wav", "-c:a pcm_s24le", 48000, false, true, 0, 0.001},
    {"s32.wav", "-c:a pcm_s32le", 48000, false, true, 0, 0.001},
    {"f32.wav", "-c:a pcm_f32le", 48000, false, true, 0, 0.001},
    {"f64.wav", "-c:a pcm_f64le", 48000, false, true, 0, 0.001},
    {"alaw.wav", "-c:a pcm_alaw", 48000, false, true, 0, 0.02},
    {"mulaw.wav", "-c:a pcm_mulaw", 48000, false, true, 0, 0.02},
    {"ima.wav", "-c:a adpcm_ima_wav", 48000, false, false, 2048, 0.05},
    {"msadpcm.wav", "-c:a adpcm_ms", 48000, false, false, 2048, 0.05},
    {"mono16.wav", "-c:a pcm_s16le", 48000, true, true, 0, 0.001},
    {"s16_44k.wav", "-c:a pcm_s16le", 44100, false, true, 0, 0.01},
    // AIFF and AIFC
    {"s16.aiff", "-c:a pcm_s16be", 48000, false, true, 0, 0.001},
    {"s24.aiff", "-c:a pcm_s24be", 48000, false, true, 0, 0.001},
    {"f32.aifc", "-f aiff -c:a pcm_f32be", 48000, false, true, 0, 0.001},
    {"alaw.aifc", "-f aiff -c:a pcm_alaw", 48000, false, true, 0, 0.02},
    // MPEG audio layers 3 and 2
    {"l3.mp3", "-c:a libmp3lame -b:a 192k", 48000, false, false, 0, 0.05},
    {"l3_44k.mp3", "-c:a libmp3lame -b:a 192k", 44100, false, false, 0, 0.05},
    {"l3mono.mp3", "-c:a libmp3lame -b:a 192k", 48000, true, false, 0, 0.08},
    {"l2.mp2", "-c:a mp2 -b:a 256k", 48000, false, false, 1152, 0.05},
    {"l2.mp3", "-f mp2 -c:a mp2 -b:a 256k", 48000, false, false, 1152, 0.05},
    // MP4 family
    {"aac.m4a", "-c:a aac -b:a 192k", 48000, false, false, 1024, 0.05},
    {"aac_44k.m4a", "-c:a aac -b:a 192k", 44100, false, false, 1200, 0.05},
    {"alac.m4a", "-c:a alac", 48000, false, true, 0, 0.001},
    {"aac.mp4", "-c:a aac -b:a 192k", 48000, false, false, 1024, 0.05},
    // Ogg
    {"vorbis.ogg", "-c:a libvorbis -q:a 6", 48000, false, false, 0, 0.05},
    {"vorbis_44k.ogg", "-c:a libvorbis -q:a 6", 44100, false, false, 256, 0.05},
    {"flac.oga", "-c:a flac", 48000, false, true, 0, 0.001},
    {"opus.opus", "-c:a libopus -b:a 128k", 48000, false, false, 0, 0.08},
    // FLAC
    {"s16.flac", "-c:a flac", 48000, false, true, 0, 0.001},
    {"s24_44k.flac", "-c:a flac -sample_fmt s32", 44100, false, true, 0, 0.01},
    {"mono.flac", "-c:a flac", 48000, true, true, 0, 0.001},
    // Matroska / WebM
    {"pcm.mkv", "-c:a pcm_s16le", 48000, false, true, 0, 0.001},
    {"flac.mkv", "-c:a flac", 48000, false, true, 0, 0.001},
    {"aac.mkv", "-c:a aac -b:a 192k", 48000, false, false, 2048, 0.05},
    {"mp3.mka", "-c:a libmp3lame -b:a 192k", 48000, false, false, 2400, 0.05},
    {"vorbis.webm", "-c:a libvorbis -q:a 6", 48000, false, false, 0, 0.05},
    {"opus.webm", "-c:a libopus -b:a 128k", 48000, false, false, 0, 0.08},
    // this decoder keeps its last block until drained at the end of the stream
    {"wma.mkv", "-c:a wmav2 -b:a 128k", 48000, false, false, 1024, 0.05},
    // CAF (its muxer takes no AAC and writes FLAC its demuxer rejects)
    {"s16.caf", "-c:a pcm_s16le", 48000, false, true, 0, 0.001},
    {"f32be.caf", "-c:a pcm_f32be", 48000, false, true, 0, 0.001},
    {"alac.caf", "-c:a alac", 48000, false, true, 0, 0.001},
    {"alac_44k.caf", "-c:a alac", 44100, false, true, 0, 0.01},
};

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });


// ---- against FFmpeg's own float conversion ------------------------------------

// Decodes `path` with the ffmpeg command to interleaved floats at the file's
// own rate.
std::vector<float> reference_pcm(const std::string& path) {
    const std::string raw = path + ".f32";
    const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + path + "' -f f32le '" + raw + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return read_f32(raw);
}

struct ReferenceCase {
    const char* name;
    const char* source;  // ffmpeg input options
    const char* encode;
    std::size_t channels;
    std::uint32_t working_rate;  // 48000: no rate conversion expected
    std::size_t expected_source_frames = 0;  // 0: not pinned
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class MatchesReference : public ::testing::TestWithParam<ReferenceCase> {};

// Lossless sources must come out sample for sample as FFmpeg's standard
// conversion, followed by the linear interpolation when the rate is not 48 kHz.
TEST_P(MatchesReference, SampleExact) {
    const ReferenceCase& c = GetParam();
    const std::string path = make_fixture(c.name, std::string(c.source) + " " + c.encode);
    ASSERT_FALSE(path.empty());
    const auto ref = reference_pcm(path);
    ASSERT_FALSE(ref.empty());
    const auto src_left = channel_of(ref, c.channels, 0);
    const auto src_right = channel_of(ref, c.channels, c.channels > 1 ? 1 : 0);
    const auto t = expect_track(decode_beat_file(path), c.name);
    if (c.working_rate == 48000) {
        EXPECT_EQ(t.left, src_left);
        EXPECT_EQ(t.right, src_right);
    } else {
        const std::size_t n = src_left.size();
        if (c.expected_source_frames != 0) {
            ASSERT_EQ(n, c.expected_source_frames);
        }
        ASSERT_EQ(t.left.size(), std::max<std::size_t>(1, n * 48000 / c.working_rate));
        EXPECT_EQ(t.left.front(), src_left.front());
        EXPECT_EQ(t.left.back(), src_left.back());
        EXPECT_EQ(t.right.front(), src_right.front());
        EXPECT_EQ(t.right.back(), src_right.back());
        EXPECT_EQ(t.left, resample_to_48k(src_left, c.working_rate));
        EXPECT_EQ(t.right, resample_to_48k(src_right, c.working_rate));
    }
}

// A loud sine on the left and noise on the right: every bit of every
// sample matters and the two channels cannot be confused.
#define KX_SRC(rate, dur) "-f lavfi -i \"aevalsrc=0.9*sin(2*PI*997*t)|0.8*(2*random(0)-1):s=" rate ":d=" dur "\""
#define KX_SRC6 "-f lavfi -i \"aevalsrc=0.1|0.2|0.3*sin(2*PI*500*t)|0.4|0.5*random(0)|0.6*sin(2*PI*3000*t):c=5.1:s=48000:d=0.5\""

const ReferenceCase kReferenceCases[] = {
    {"ref_u8.wav", KX_SRC("48000", "0.5"), "-c:a pcm_u8", 2, 48000},
    {"ref_s16.wav", KX_SRC("48000", "0.5"), "-c:a pcm_s16le", 2, 48000},
    {"ref_s24.wav", KX_SRC("48000", "0.5"), "-c:a pcm_s24le", 2, 48000},
    {"ref_s32.wav", KX_SRC("48000", "0.5"), "-c:a pcm_s32le", 2, 48000},
    {"ref_f64.wav", KX_SRC("48000", "0.5"), "-c:a pcm_f64le", 2, 48000},
    {"ref_alaw.wav", KX_SRC("48000", "0.5"), "-c:a pcm_alaw", 2, 48000},
    {"ref_mulaw.wav", KX_SRC("48000", "0.5"), "-c:a pcm_mulaw", 2, 48000},
    {"ref_s24.flac", KX_SRC("48000", "0.5"), "-c:a flac -sample_fmt s32", 2, 48000},
    {"ref_s16be.mkv", KX_SRC("48000", "0.5"), "-c:a pcm_s16be", 2, 48000},
    {"ref_s24.aiff", KX_SRC("48000", "0.5"), "-c:a pcm_s24be", 2, 48000},
    // 44101 frames at 44.1 kHz: floor(44101 * 48000 / 44100) = 48001 frames
    {"ref_44k.wav", KX_SRC("44100", "1.00002268"), "-c:a pcm_f32le -af atrim=end_sample=44101", 2, 44100, 44101},
    {"ref_22k.caf", KX_SRC("22050", "0.5"), "-c:a alac", 2, 22050},
    {"ref_96k.flac", KX_SRC("96000", "0.5"), "-c:a flac", 2, 96000},
    // rates below 8 kHz are converted from their own rate too
    {"ref_4k.wav", KX_SRC("4000", "0.5"), "-c:a pcm_s16le", 2, 4000, 2000},
    {"ref_mono_44k.wav", "-f lavfi -i \"aevalsrc=0.8*(2*random(0)-1):s=44100:d=0.3\"", "-c:a pcm_s16le", 1, 44100},
    // six channels: only the first two in the decoder's order are kept
    {"ref_6ch.wav", KX_SRC6, "-c:a pcm_s16le", 6, 48000},
    {"ref_6ch.flac", KX_SRC6, "-c:a flac", 6, 48000},
    {"ref_6ch.caf", KX_SRC6, "-c:a pcm_f32le", 6, 48000},
};

INSTANTIATE_TEST_SUITE_P(Lossless, MatchesReference, ::testing::ValuesIn(kReferenceCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(DecodeBeatFile, SixChannelsKeepTheFrontPair) {
    const std::string path = make_fixture(
        "tones_6ch.m4a",
        "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t)|0.25*sin(2*PI*1500*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*60*t)"
        "|0.3*sin(2*PI*2000*t)|0.3*sin(2*PI*3000*t):c=5.1:s=48000:d=1\" -c:a aac -b:a 384k");
    const auto t = expect_track(decode_beat_file(path), "5.1 AAC");
    expect_tone(t.left, 1000, 0.5, 0.05, "5.1 left");
    expect_tone(t.right, 1500, 0.25, 0.05, "5.1 right");
}

// MPEG layer I cannot be encoded here; build a stream by hand: mono 48 kHz
// 448 kbit/s frames whose only allocated subband (1) holds a constant value,
// which the synthesis filter turns into a steady 1500 Hz sine.
std::vector<std::uint8_t> layer1_stream(int frames) {
    std::vector<std::uint8_t> out;
    for (int f = 0; f < frames; ++f) {
        std::vector<int> bits;
        auto put = [&](unsigned v, int n) {
            for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((v >> i) & 1u));
        };
        put(0xFFFF, 16);                             // sync, MPEG-1, layer I, no CRC
        put(14, 4), put(1, 2), put(0, 1), put(0, 1);  // 448 kbit/s, 48 kHz
        put(3, 2), put(0, 2), put(0, 4);              // single channel
        for (int sb = 0; sb < 32; ++sb) put(sb == 1 ? 3 : 0, 4);  // 4-bit samples in subband 1
        put(6, 6);                                   // scale factor
        for (int s = 0; s < 12; ++s) put(15, 4);
        bits.resize(448 * 8, 0);
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t byte = 0;
            for (int b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>((byte << 1) | bits[i + b]);
            out.push_back(byte);
        }
    }
    return out;
}

TEST(DecodeBeatFile, MpegLayerOne) {
    const std::string path = write_bytes("layer1.mp3", layer1_stream(125));  // 125 x 384 frames
    const auto ref = reference_pcm(path);
    const auto t = expect_track(decode_beat_file(path), "layer I");
    ASSERT_EQ(t.left.size(), 48000u);
    EXPECT_EQ(t.left, ref);
    EXPECT_EQ(t.right, ref);
    EXPECT_NEAR(tone_amplitude(t.left, 1500), rms(t.left) * std::sqrt(2.0), 1e-3);
    EXPECT_GT(rms(t.left), 0.3);
}

// A stop request is honoured at the packet it is seen.
TEST(DecodeBeatFile, StopsWhenAsked) {
    const std::string path = make_fixture("stop.mp3", stereo_tone(48000, 1.0) + " -c:a libmp3lame -b:a 192k");
    int calls = 0;
    DecodeOptions options;
    options.stop_requested = [&] { return ++calls == 3; };
    const DecodeOutcome out = decode_beat_file(path, options);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.track.has_value());
    EXPECT_EQ(calls, 3);
    // Never asked to stop: the whole file, polled once a packet.
    calls = 0;
    options.stop_requested = [&] { return ++calls < 0; };
    const DecodeOutcome whole = decode_beat_file(path, options);
    EXPECT_FALSE(whole.stopped);
    EXPECT_TRUE(whole.track.has_value());
    EXPECT_GT(calls, 30);  // 1152-frame packets
}

// A stated length beyond the limit is refused before the first packet; one
// the header hides is refused once the decoded frames pass the limit.
TEST(DecodeBeatFile, LengthLimitFromTheHeaderOrTheFrames) {
    const std::string stated = make_fixture("limit_stated.flac", stereo_tone(48000, 3.0) + " -c:a flac");
    const std::string hidden = make_fixture("limit_hidden.mp3", stereo_tone(44100, 3.0) + " -c:a libmp3lame -write_xing 0");
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t max_seconds;
        bool before_any_packet;
    };
    const Case cases[] = {
        {"stated", stated, 2, true},
        {"guessed from the bit rate", hidden, 2, false},
    };
    for (const Case& c : cases) {
        int packets = 0;
        DecodeOptions options;
        options.max_seconds = c.max_seconds;
        options.stop_requested = [&] { return ++packets < 0; };
        const DecodeOutcome out = decode_beat_file(c.path, options);
        EXPECT_FALSE(out.track.has_value()) << c.what;
        EXPECT_EQ(out.error, "File nhạc dài quá giới hạn 2 giây") << c.what;
        if (c.before_any_packet) {
            EXPECT_EQ(packets, 0) << c.what;
        } else {
            // 1152 frames a packet at 44.1 kHz: stopped within a packet of 2 s
            EXPECT_LE(packets, 2 * 44100 / 1152 + 1) << c.what;
        }
    }
    EXPECT_EQ(too_long_message(1800), "File nhạc dài quá giới hạn 30 phút");
    EXPECT_EQ(too_long_message(90), "File nhạc dài quá giới hạn 90 giây");
}

// The limit is in seconds of audio, whatever the file's rate: a file just
// under it decodes whole, one just over is refused, whether the header states
// the length or only the decoded frames show it.
TEST(DecodeBeatFile, LengthLimitIsSecondsOfAudio) {
    struct Case {
        const char* name;
        std::string encode;
        double seconds;
        bool accepted;
    };
    const std::string hidden = " -c:a libmp3lame -write_xing 0";
    const Case cases[] = {
        {"under_stated.flac", stereo_tone(44100, 2.9) + " -c:a flac", 2.9, true},
        {"over_stated.flac", stereo_tone(44100, 3.1) + " -c:a flac", 3.1, false},
        {"under_hidden.mp3", stereo_tone(44100, 2.85) + hidden, 2.85, true},
        {"over_hidden.mp3", stereo_tone(44100, 3.15) + hidden, 3.15, false},
    };
    for (const Case& c : cases) {
        const std::string path = make_fixture(std::string("limit3_") + c.name, c.encode);
        ASSERT_FALSE(path.empty()) << c.name;
        DecodeOptions options;
        options.max_seconds = 3;
        const DecodeOutcome out = decode_beat_file(path, options);
        if (c.accepted) {
            ASSERT_TRUE(out.track.has_value()) << c.name << ": " << out.error;
            // whole: at least the stated length (an MP3 adds its encoder delay)
            EXPECT_GE(out.track->left.size(), static_cast<std::size_t>(c.seconds * 48000) - 48) << c.name;
            EXPECT_LE(out.track->left.size(), static_cast<std::size_t>(3 * 48000)) << c.name;
        } else {
            EXPECT_FALSE(out.track.has_value()) << c.name;
            EXPECT_EQ(out.error, too_long_message(3)) << c.name;
        }
    }
}

// ---- sample rates ------------------------------------------------------------------

// Below 8 kHz as everywhere else: a file lasts as long as it did.
TEST(DecodeBeatFile, LowRatesKeepTheirSpeed) {
    struct Case {
        int rate;
        double seconds;
        double hz;
    };
    const Case cases[] = {{4000, 2.0, 250.0}, {6000, 1.0, 250.0}, {2000, 1.0, 125.0}};
    for (const Case& c : cases) {
        const std::string name = "low_" + std::to_string(c.rate) + ".wav";
        const std::string path = make_fixture(
            name, "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*" + std::to_string(c.hz) + "*t):s=" + std::to_string(c.rate) +
                      ":d=" + std::to_string(c.seconds) + "\" -c:a pcm_s16le");
        const auto t = expect_track(decode_beat_file(path), name);
        EXPECT_EQ(t.left.size(), static_cast<std::size_t>(c.seconds * 48000)) << name;
        if (t.left.size() < kWindowStart + kWindow) continue;
        expect_tone(t.left, c.hz, 0.5, 0.05, name);
    }
}

// MPEG audio may change its rate and channel count between frames: two files
// joined end to end, stereo at 44.1 kHz then mono at 22.05 kHz, must each play
// at their own speed.
TEST(DecodeBeatFile, RateChangeMidStreamKeepsEachPartsSpeed) {
    const std::string first = make_fixture("part_44k.mp3", stereo_tone(44100, 1.0) + " -c:a libmp3lame -b:a 192k");
    const std::string second = make_fixture(
        "part_22k.mp3", "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*500*t):s=22050:d=1.5\" -c:a libmp3lame -b:a 64k");
    auto joined = read_bytes(first);
    const auto tail = read_bytes(second);
    joined.insert(joined.end(), tail.begin(), tail.end());
    const std::string path = write_bytes("rate_change.mp3", joined);

    // The ffmpeg command converts each part at its own rate too.
    const std::string raw = path + ".48k.f32";
    const std::string cmd = "ffmpeg -nostdin -v quiet -y -i '" + path + "' -ar 48000 -ac 2 -f f32le '" + raw + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::size_t reference_frames = read_f32(raw).size() / 2;
    ASSERT_NEAR(double(reference_frames), 2.5 * 48000, 0.1 * 48000);  // what the parts hold, give or take padding

    const auto t = expect_track(decode_beat_file(path), "rate change");
    EXPECT_NEAR(double(t.left.size()), double(reference_frames), 0.005 * 48000);
    if (t.left.size() < 2 * 48000) return;
    expect_tone(t.left, 1000, 0.5, 0.05, "first part, left");
    expect_tone(t.right, 1500, 0.25, 0.05, "first part, right");
    const std::vector<float> last_left(t.left.end() - 48000, t.left.end());
    const std::vector<float> last_right(t.right.end() - 48000, t.right.end());
    expect_tone(last_left, 500, 0.5, 0.08, "second part, left");
    expect_tone(last_right, 500, 0.5, 0.08, "second part, right");
}

// The content decides the container, the extension only weighs the probe.
TEST(DecodeBeatFile, MisnamedFilesStillDecode) {
    struct Case {
        const char* name;
        const char* encode;
        bool exact;
    };
    const Case cases[] = {
        {"wav_named.mp3", "-f wav -c:a pcm_s16le", true},
        {"flac_named.m4a", "-f flac -c:a flac", true},
        {"mp3_named.wav", "-f mp3 -c:a libmp3lame -b:a 192k", false},
        {"ogg_named.aac", "-f ogg -c:a libvorbis", false},
        {"no_extension", "-f wav -c:a pcm_s16le", true},
    };
    for (const auto& c : cases) {
        const std::string path = make_fixture(c.name, stereo_tone(48000, 1.0) + " " + c.encode);
        const auto t = expect_track(decode_beat_file(path), c.name);
        if (t.left.empty()) continue;
        if (c.exact) {
            EXPECT_EQ(t.left.size(), 48000u) << c.name;
        }
        expect_tone(t.left, 1000, 0.5, 0.05, c.name);
        expect_tone(t.right, 1500, 0.25, 0.05, c.name);
    }
}

// Packets of other streams still arrive (cover art, video); none of them
// may reach the audio decoder, and the default audio track is the one read.
TEST(DecodeBeatFile, OnlyTheDefaultAudioTrackIsDecoded) {
    const std::string tones = stereo_tone(48000, 1.0);
    const std::string cover = make_fixture("cover.png", "-f lavfi -i testsrc=s=64x64:d=0.04 -frames:v 1");
    struct Case {
        const char* name;
        std::string args;
        bool exact;
    };
    const Case cases[] = {
        {"video_pcm.mkv", "-f lavfi -i testsrc=s=64x48:r=25:d=1 " + tones + " -c:v mjpeg -c:a pcm_s16le", true},
        {"video_pcm.mov", "-f lavfi -i testsrc=s=64x48:r=25:d=1 " + tones + " -c:v mjpeg -c:a pcm_s16le", true},
        {"cover.mp3", tones + " -i '" + cover + "' -map 1 -map 0 -c:a libmp3lame -b:a 192k -c:v png -disposition:v attached_pic", false},
        {"cover.flac", tones + " -i '" + cover + "' -map 1 -map 0 -c:a flac -c:v png -disposition:v attached_pic", true},
        {"second_default.mkv",
         "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*500*t):s=48000:d=2\" " + tones +
             " -map 0 -map 1 -c:a pcm_s16le -disposition:a:0 0 -disposition:a:1 default",
         true},
    };
    for (const auto& c : cases) {
        const std::string path = make_fixture(c.name, c.args);
        const auto t = expect_track(decode_beat_file(path), c.name);
        if (t.left.empty()) continue;
        if (c.exact) {
            EXPECT_EQ(t.left.size(), 48000u) << c.name;
        } else {
            EXPECT_NEAR(double(t.left.size()), 48000.0, 1152.0) << c.name;
        }
        expect_tone(t.left, 1000, 0.5, c.exact ? 0.001 : 0.05, c.name);
        expect_tone(t.right, 1500, 0.25, c.exact ? 0.001 : 0.05, c.name);
    }
}

// ---- damaged input -------------------------------------------------------------

std::vector<std::uint8_t> wav_header(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                     std::uint16_t bits, std::uint32_t data_bytes) {
    std::vector<std::uint8_t> h;
    auto tag4 = [&](const char* s) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(s[i]));
    };
    auto u16 = [&](unsigned v) { h.push_back(v & 0xFF), h.push_back((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const unsigned block = channels * bits / 8u;
    tag4("RIFF"), u32(36 + data_bytes), tag4("WAVE");
    tag4("fmt "), u32(16), u16(tag), u16(channels), u32(rate), u32(rate * block), u16(block), u16(bits);
    tag4("data"), u32(data_bytes);
    return h;
}

TEST(DecodeBeatFile, ErrorMessages) {
    const std::string open_failed = "Không mở được file nhạc: ";
    const std::string unsupported = "Định dạng nhạc không hỗ trợ: ";
    const std::string no_audio = "File nhạc không có luồng âm thanh";
    const std::string no_decoder = "Không khởi tạo được bộ giải mã: ";
    const std::string nothing = "File nhạc rỗng hoặc không giải mã được PCM";

    auto text = write_bytes("notes.mp3", {'h', 'e', 'l', 'l', 'o', ' ', 'b', 'e', 'a', 't', '\n'});
    auto half = [](const std::string& path, const std::string& name) {
        auto bytes = read_bytes(path);
        bytes.resize(bytes.size() / 2);
        return write_bytes(name, bytes);
    };
    // 3 bytes cannot hold one 4-byte stereo frame: the only packet fails
    auto short_pcm = wav_header(1, 2, 48000, 16, 3);
    short_pcm.insert(short_pcm.end(), {1, 2, 3});
    auto unknown = wav_header(0x7777, 2, 48000, 16, 4000);
    unknown.resize(unknown.size() + 4000, 0x11);

    struct Case {
        const char* what;
        std::string path;
        std::string message;  // exact, or a prefix followed by a description
        bool prefix;
    };
    const Case cases[] = {
        {"missing file", fixtures().path("missing.mp3").string(), open_failed + std::strerror(ENOENT), false},
        {"directory", fixtures().path("").string(), open_failed + std::strerror(EISDIR), false},
        {"empty .mp3", write_bytes("empty.mp3", {}), unsupported, true},
        {"empty .wav", write_bytes("empty.wav", {}), unsupported, true},
        {"text", text, unsupported, true},
        {"text named .wav", write_bytes("notes.wav", read_bytes(text)), unsupported, true},
        {"video only .mp4", make_fixture("video.mp4", "-f lavfi -i testsrc=s=64x48:d=0.5 -c:v mpeg4"), no_audio, false},
        {"video only .mkv", make_fixture("video.mkv", "-f lavfi -i testsrc=s=64x48:d=0.5 -c:v mjpeg"), no_audio, false},
        {"truncated ogg headers",
         half(make_fixture("short.ogg", stereo_tone(48000, 1.0) + " -c:a libvorbis"), "short_half.ogg"), unsupported,
         true},
        {"truncated m4a without index",
         half(make_fixture("whole.m4a", stereo_tone(48000, 1.0) + " -c:a aac"), "whole_half.m4a"), unsupported, true},
        {"unknown WAV codec", write_bytes("unknown.wav", unknown), no_decoder + "Decoder not found", false},
        {"WAV with only a header", write_bytes("header_only.wav", wav_header(1, 2, 48000, 16, 0)), nothing, false},
        {"every packet fails", write_bytes("short_frame.wav", short_pcm), nothing, false},
        // the system would read the path only up to the NUL, which names a good file
        {"NUL in the path", make_fixture("before_nul.wav", stereo_tone(48000, 0.1)) + std::string(1, '\0') + "x",
         open_failed + std::strerror(EINVAL), false},
    };
    for (const auto& c : cases) {
        const auto out = decode_beat_file(c.path);
        EXPECT_FALSE(out.track.has_value()) << c.what;
        if (c.prefix) {
            EXPECT_TRUE(starts_with(out.error, c.message)) << c.what << ": " << out.error;
            EXPECT_GT(out.error.size(), c.message.size()) << c.what << ": no description";
        } else {
            EXPECT_EQ(out.error, c.message) << c.what;
        }
    }
}

// A FIFO would hold the open until some writer came, a device or socket
// never ends: anything but a regular file is refused at once.
TEST(DecodeBeatFile, OnlyRegularFilesAreOpened) {
    const std::string fifo = fixtures().path("beat.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string socket_path = fixtures().path("beat.sock").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(sock, 1), 0);

    // In a child, so that a load that hangs fails the test instead of the run.
    EXPECT_EXIT(
        {
            ::alarm(20);
            int failures = 0;
            for (const std::string& path : {fifo, socket_path, std::string("/dev/null"), std::string("/dev/zero")}) {
                const DecodeOutcome out = decode_beat_file(path);
                const std::string prefix = "Không mở được file nhạc: ";
                if (out.track || !starts_with(out.error, prefix) || out.error.size() == prefix.size()) {
                    std::fprintf(stderr, "%s: %s\n", path.c_str(), out.error.c_str());
                    ++failures;
                }
            }
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(sock);
}

// Float files carry whatever bits they hold: samples that are not finite
// or are absurdly large must not reach the beat path as they are.
TEST(DecodeBeatFile, FloatSamplesBeyondAnyRecordingAreTamed) {
    struct Case {
        float in, out;
    };
    const Case cases[] = {{0.5f, 0.5f},          {-1.75f, -1.75f},     {NAN, 0.0f},
                          {INFINITY, 0.0f},      {-INFINITY, 0.0f},    {3e38f, 1000.0f},
                          {-1e30f, -1000.0f},    {999.5f, 999.5f}};
    for (std::uint16_t bits : {32, 64}) {
        const auto n = static_cast<std::uint32_t>(std::size(cases));
        auto bytes = wav_header(3, 1, 48000, bits, n * bits / 8u);
        for (const Case& c : cases) {
            std::uint8_t raw[8];
            if (bits == 32) {
                std::memcpy(raw, &c.in, 4);
            } else {
                const double d = c.in;
                std::memcpy(raw, &d, 8);
            }
            bytes.insert(bytes.end(), raw, raw + bits / 8);
        }
        const auto t = expect_track(decode_beat_file(write_bytes("wild_f" + std::to_string(bits) + ".wav", bytes)),
                                    "float WAV");
        ASSERT_EQ(t.left.size(), std::size(cases)) << bits;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(t.left[i], cases[i].out) << bits << "-bit sample " << i;
            EXPECT_EQ(t.right[i], cases[i].out) << bits << "-bit sample " << i;
        }
    }
}

// 67 bytes of FLAC whose stream header claims a sample rate near 1 MHz and
// hours of audio must not make the loader reserve gigabytes up front.
TEST(DecodeBeatFile, TinyFileWithALyingHeaderReservesLittle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#endif
    const std::string path = write_bytes(
        "lying_header.flac",
        {0x66, 0x4c, 0x61, 0x43, 0x00, 0x00, 0x00, 0x22, 0x02, 0x40, 0x02, 0x40, 0x00, 0x00, 0x99, 0x50, 0x40,
         0x80, 0xbc, 0x00, 0x60, 0x68, 0xbd, 0x00, 0x90, 0xba, 0xbd, 0x00, 0xe0, 0xea, 0xbd, 0x00, 0x70, 0xff,
         0xbd, 0x00, 0xd0, 0xf5, 0xbd, 0x00, 0x10, 0xcf, 0xbd, 0x00, 0xe0, 0x8f, 0xbd, 0x00, 0xc0, 0xfe, 0xbc,
         0x00, 0x80, 0x40, 0x40, 0x4b, 0x3d, 0x00, 0x30, 0xaf, 0x3d, 0x00, 0x10, 0xe4, 0x93, 0x03, 0x7d});
    EXPECT_EXIT(
        {
            // Room for what decoding really needs, far below what the header claims.
            std::size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = room;
            setrlimit(RLIMIT_AS, &limit);
            decode_beat_file(path);
            std::_Exit(0);  // skip static destructors: the fixture folder belongs to the parent
        },
        ::testing::ExitedWithCode(0), "");
}

// Damage in the middle costs only the damaged part.
TEST(DecodeBeatFile, DamagedPacketsAreSkipped) {
    // ADTS AAC, 1024 frames per packet; scramble the payload of ten packets
    const std::string clean = make_fixture("clean.aac", stereo_tone(48000, 1.0) + " -c:a aac -b:a 192k");
    auto bytes = read_bytes(clean);
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos + 7 <= bytes.size();) {
        ASSERT_EQ(bytes[pos], 0xFF);
        starts.push_back(pos);
        pos += ((bytes[pos + 3] & 3u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
    }
    ASSERT_EQ(starts.size(), 48u);
    for (std::size_t k : {10u, 11u, 12u, 20u, 21u, 22u, 23u, 24u, 25u, 26u}) {
        const std::size_t len = ((bytes[starts[k] + 3] & 3u) << 11) | (bytes[starts[k] + 4] << 3) | (bytes[starts[k] + 5] >> 5);
        for (std::size_t i = starts[k] + 7; i < starts[k] + len; ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37));
    }
    const auto a = expect_track(decode_beat_file(clean), "clean AAC");
    const auto b = expect_track(decode_beat_file(write_bytes("damaged.aac", bytes)), "damaged AAC");
    EXPECT_EQ(a.left.size(), 48u * 1024u);  // raw ADTS carries no trimming
    EXPECT_EQ(b.left.size(), 38u * 1024u);
    // the part after the damage still plays the tones
    ASSERT_GT(b.left.size(), 24000u);
    expect_tone({b.left.end() - 24000, b.left.end()}, 1000, 0.5, 0.05, "after the damage, left");
    expect_tone({b.right.end() - 24000, b.right.end()}, 1500, 0.25, 0.05, "after the damage, right");

    // a file cut in half keeps its first half
    const std::string flac = make_fixture("two_seconds.flac", stereo_tone(48000, 2.0) + " -c:a flac");
    auto cut = read_bytes(flac);
    cut.resize(cut.size() / 2);
    const auto h = expect_track(decode_beat_file(write_bytes("cut.flac", cut)), "cut FLAC");
    EXPECT_GT(h.left.size(), 30000u);
    EXPECT_LT(h.left.size(), 66000u);
    expect_tone(h.left, 1000, 0.5, 0.001, "cut FLAC");
}

}  // namespace
}  // namespace korvex
