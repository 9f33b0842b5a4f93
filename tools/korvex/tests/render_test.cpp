// korvex render against the studio core's C interface driven directly.
#include <cstring>
#include <optional>

#include "cli_test_support.hpp"
#include "core/test_spectrum.hpp"
#include "json/json.hpp"
#include "korvex_mobile.h"

namespace korvex::cli::test {
namespace {

// 230437 = 230400 + 37, so the length is a multiple of neither the 128-frame block nor the
// 960-frame packet.
constexpr std::size_t kVocalFrames = 230437;  // 4.8 s and a ragged end: no whole block or packet
constexpr std::size_t kBeatFrames = 6 * 48000;

// Copies the returned C string (empty when null) and releases it with the library's own free
// function.
std::string send(KorvexMobileEngine* e, const std::string& envelope) {
  char* r = korvex_mobile_invoke_json(e, reinterpret_cast<const std::uint8_t*>(envelope.data()),
                                      envelope.size());
  std::string text = r ? r : "";
  korvex_mobile_free_string(r);
  return text;
}

struct Reference {
  std::vector<float> primary;  // interleaved, vocal length
  std::vector<float> backing;
  std::vector<std::string> telemetry;  // one per block
};

// What a host does: settings, beat loaded and playing, endpoints open, then
// the vocal in blocks with the packets drained as they come. The tail is
// padded to a whole packet and the feeds cut back to the vocal's length.
Reference reference_render(const std::vector<float>& vocal, std::size_t block, const std::string& beat,
                           const std::vector<std::string>& settings, bool with_backing,
                           bool with_telemetry) {
  // The order is settings, beat load and play, then the endpoints, all before any audio is
  // processed.
  KorvexMobileEngine* e = korvex_mobile_create();
  for (const std::string& s : settings) send(e, s);
  send(e, R"({"operation":"player.load","args":{"source":")" + beat + R"("}})");
  send(e, R"({"operation":"player.play"})");
  send(e, R"({"operation":"publishOutput.open","args":{"role":"primary"}})");
  if (with_backing) send(e, R"({"operation":"publishOutput.open","args":{"role":"backing"}})");

  std::vector<float> mic = vocal;
  // The vocal is zero-padded up to a whole number of 960-frame packets. For example, 230437
  // becomes 241 × 960 = 231360.
  mic.resize((vocal.size() + 959) / 960 * 960, 0.0f);
  // A packet holds 1920 floats, which is 960 interleaved stereo frames.
  std::vector<float> l(block), r(block), packet(1920);
  Reference ref;
  for (std::size_t pos = 0; pos < mic.size(); pos += block) {
    // The final block can be shorter. For example, 231360 = 1807 × 128 + 64.
    const std::size_t n = std::min(block, mic.size() - pos);
    EXPECT_EQ(korvex_mobile_process_realtime(e, mic.data() + pos, l.data(), r.data(), n), 0);
    // Packets are drained after every block until the pop stops returning 1. Endpoint 0 fills
    // primary and endpoint 1 fills backing.
    while (korvex_mobile_pop_publish_packet(e, 0, packet.data(), 1920, nullptr, nullptr, nullptr) == 1) {
      ref.primary.insert(ref.primary.end(), packet.begin(), packet.end());
    }
    while (korvex_mobile_pop_publish_packet(e, 1, packet.data(), 1920, nullptr, nullptr, nullptr) == 1) {
      ref.backing.insert(ref.backing.end(), packet.begin(), packet.end());
    }
    if (with_telemetry) {
      const auto state = json::parse(send(e, R"({"operation":"korvex.dsp.telemetry"})"));
      // The telemetry is re-serialized so that it can be compared as exact text with the program's
      // lines.
      ref.telemetry.push_back(json::to_text(*state->find("telemetry")));
    }
  }
  korvex_mobile_destroy(e);
  // Cutting back to 2 × the vocal's frame count drops the padding and anything beyond it.
  ref.primary.resize(2 * vocal.size());
  if (with_backing) ref.backing.resize(2 * vocal.size());
  return ref;
}

class RenderTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    vocal_ = voice_like(kVocalFrames);
    write_wav(path("vocal.wav"), vocal_, 1);
    write_wav(path("beat.wav"), beat_like(kBeatFrames, 100.0), 2);
  }

  // Everything a render must be: 48 kHz stereo float of the vocal's length.
  static void expect_same_audio(const SoundFile& got, const std::vector<float>& want) {
    EXPECT_EQ(got.rate, 48000);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(got.frames(), kVocalFrames);
    ASSERT_EQ(got.samples.size(), want.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differing += got.samples[i] != want[i];
    EXPECT_EQ(differing, 0u);
  }

  // Used where only the samples matter, so the rate, channels and format are not checked.
  static void expect_same_audio_frames(const SoundFile& got, const std::vector<float>& want) {
    ASSERT_EQ(got.samples.size(), want.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differing += got.samples[i] != want[i];
    EXPECT_EQ(differing, 0u);
  }

  std::vector<float> vocal_;
  // The same settings through the command line and as the commands a host sends.
  const std::vector<std::string> args_ = {"--preset", "Bolero", "--reverb-mode", "5-Deep Reverb",
                                          "--set", "bpm=96", "--set", "delay_enabled=true",
                                          "--set", "autotune_style=exact"};
  const std::vector<std::string> commands_ = {
      R"({"operation":"korvex.dsp.preset","args":{"preset":"Bolero"}})",
      R"({"operation":"korvex.dsp.reverb-mode","args":{"mode":"5-Deep Reverb"}})",
      R"({"operation":"korvex.dsp.update","args":{"params":{"bpm":96}}})",
      R"({"operation":"korvex.dsp.update","args":{"params":{"delay_enabled":true}}})",
      R"({"operation":"korvex.dsp.update","args":{"params":{"autotune_style":"exact"}}})"};
};

TEST_F(RenderTest, MixEqualsThePrimaryFeedInDefaultBlocksWithTelemetryPerBlock) {
  std::vector<std::string> args = {"render", "vocal.wav", path("beat.wav"), "-o", "mix.wav",
                                   "--telemetry", "t.jsonl"};
  args.insert(args.end(), args_.begin(), args_.end());
  const RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // no progress bar off a terminal

  // A block size of 128 stands for the program's default block size.
  const Reference ref = reference_render(vocal_, 128, path("beat.wav"), commands_, false, true);
  expect_same_audio(read_sound(path("mix.wav")), ref.primary);

  std::istringstream lines(read_text(path("t.jsonl")));
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    const auto v = json::parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    ASSERT_LT(n, ref.telemetry.size());
    // Line n is for block n and starts at frame n × 128.
    EXPECT_EQ(json::as_u64(*v->find("block")), n);
    EXPECT_EQ(json::as_u64(*v->find("frame")), n * 128);
    EXPECT_EQ(json::to_text(*v->find("telemetry")), ref.telemetry[n]) << "block " << n;
    ++n;
  }
  // There must be exactly one line per processed block.
  EXPECT_EQ(n, ref.telemetry.size());
}

TEST_F(RenderTest, VoiceAndBeatStemsComeWithTheSameMix) {
  // Settings ahead of the file names: each --set takes one value only.
  std::vector<std::string> args = {"render"};
  args.insert(args.end(), args_.begin(), args_.end());
  for (const char* a : {"vocal.wav", "beat.wav", "-o", "mix.wav", "--block", "100", "--voice-out",
                        "voice.wav", "--beat-out", "beat_out.wav"}) {
    args.push_back(a);
  }
  const RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;

  // Opening the backing endpoint changes what primary carries. The mix therefore comes from a run
  // without backing, and the voice stem from a run with it.
  const Reference mix = reference_render(vocal_, 100, path("beat.wav"), commands_, false, false);
  const Reference stems = reference_render(vocal_, 100, path("beat.wav"), commands_, true, false);
  expect_same_audio(read_sound(path("mix.wav")), mix.primary);
  expect_same_audio(read_sound(path("voice.wav")), stems.primary);
  expect_same_audio(read_sound(path("beat_out.wav")), stems.backing);
  // The stems really are other signals than the master.
  EXPECT_NE(stems.primary, mix.primary);
  EXPECT_NE(stems.backing, mix.primary);
}

TEST_F(RenderTest, TelemetryIntervalThinsTheLines) {
  const RunResult r = run({"render", "vocal.wav", "beat.wav", "-o", "mix.wav", "--telemetry", "t.jsonl",
                           "--telemetry-interval", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(read_text(path("t.jsonl")));
  std::string line;
  std::vector<std::uint64_t> frames;
  while (std::getline(lines, line)) frames.push_back(*json::as_u64(*json::parse(line)->find("frame")));
  // The first block at or after every 4800th frame: 0, 4864, 9600, ...
  const std::size_t last_block = ((kVocalFrames + 959) / 960 * 960 - 1) / 128 * 128;
  std::vector<std::uint64_t> want;
  // Each multiple of 4800 is rounded up to a block start. For example, 4800 rounds to 38 × 128 =
  // 4864, while 9600 is already 75 × 128.
  for (std::size_t k = 0; (k * 4800 + 127) / 128 * 128 <= last_block; ++k) {
    want.push_back((k * 4800 + 127) / 128 * 128);
  }
  EXPECT_EQ(frames, want);
}

TEST_F(RenderTest, ResampledStereoVocalAndIntegerOutputs) {
  // A 44.1 kHz stereo take: mixed to mono and brought to 48 kHz like a beat.
  const std::size_t n = 44100 * 3 + 11;
  std::vector<float> stereo(2 * n);
  const std::vector<float> mono = voice_like(n, 44100.0);
  for (std::size_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  write_wav(path("take.wav"), stereo, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  const RunResult r = run({"render", "take.wav", "beat.wav", "-o", "mix.flac", "--voice-out",
                           "voice.wav", "--encoding", "pcm16"});
  ASSERT_EQ(r.status, 0) << r.err;
  const SoundFile mix = read_sound(path("mix.flac"));
  const SoundFile voice = read_sound(path("voice.wav"));
  EXPECT_EQ(mix.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_EQ(voice.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  for (const SoundFile* f : {&mix, &voice}) {
    EXPECT_EQ(f->rate, 48000);
    EXPECT_EQ(f->channels, 2);
    // The frame count is scaled to 48 kHz with truncation: 132311 × 48000 / 44100 = 144011.
    EXPECT_EQ(f->frames(), n * 48000 / 44100);
  }
  float peak = 0.0f;
  for (float s : mix.samples) peak = std::max(peak, std::abs(s));
  // A peak above 0.05 shows that the vocal and beat audio survived the integer encoding.
  EXPECT_GT(peak, 0.05f);
}

TEST_F(RenderTest, PitchPlotAsPngAndSvg) {
  const RunResult r = run({"render", "vocal.wav", "beat.wav", "-o", "mix.wav", "--pitch-plot", "pitch.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = read_text(path("pitch.png"));
  ASSERT_GT(png.size(), 24u);
  // The 8-byte PNG signature. The explicit length keeps every byte of it.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // The IHDR chunk holds the width, read big-endian at byte 16, and the height at byte 20, so the
  // plot is 1280 × 560.
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 560u);

  // The upper-case .SVG is accepted, so the extension check ignores case.
  const RunResult s = run({"render", "vocal.wav", "beat.wav", "-o", "mix.wav", "--pitch-plot", "pitch.SVG"});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string svg = read_text(path("pitch.SVG"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// Share of the left channel's energy within ±15 cents of `hz`, over 65536
// frames from `from`.
double share_near(const SoundFile& f, std::size_t from, double hz) {
  // Returns -1 when fewer than 65536 frames remain after from, which fails the checks that use it.
  if (f.samples.size() < 2 * (from + 65536)) return -1.0;
  return korvex::testing::partial_energy_share(f.samples.data() + 2 * from, 2, {hz});
}

// A tone for a beat under a silent take: the studio shift (the default)
// moves it by two semitones, the same every run; the live shift is the
// host's granular path bit for bit.
TEST_F(RenderTest, BeatKeyShiftOfAToneInStudioAndLiveQuality) {
  constexpr std::size_t frames = 4 * 48000;
  std::vector<float> beat(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // A 220 Hz tone at 0.3, the same in both channels.
    beat[2 * i] = beat[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0));
  }
  write_wav(path("tone.wav"), beat, 2);
  const std::vector<float> silent(3 * 48000, 0.0f);
  write_wav(path("silent.wav"), silent, 1);

  // Rendering twice to different files shows that the studio shift gives the same output on every
  // run.
  for (const char* out : {"a.wav", "b.wav"}) {
    const RunResult r = run({"render", "silent.wav", "tone.wav", "-o", out, "--set", "beat_semitone_shift=2"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const SoundFile a = read_sound(path("a.wav"));
  // Measured from 1 s in: 220·2^(2/12) ≈ 246.9 Hz must hold at least 95% of the energy, and the
  // original pitch almost none.
  EXPECT_GE(share_near(a, 48000, 220.0 * std::exp2(2.0 / 12.0)), 0.95);
  EXPECT_LT(share_near(a, 48000, 220.0), 0.01);
  EXPECT_EQ(read_sound(path("b.wav")).samples, a.samples);

  const RunResult live = run({"render", "silent.wav", "tone.wav", "-o", "live.wav", "--set",
                              "beat_semitone_shift=2", "--beat-shift-quality", "live"});
  ASSERT_EQ(live.status, 0) << live.err;
  // The live path is reproduced as a host would do it: the shift parameter plus player.setPitch
  // with quality live.
  const std::vector<std::string> commands = {
      R"({"operation":"korvex.dsp.update","args":{"params":{"beat_semitone_shift":2}}})",
      R"({"operation":"player.setPitch","args":{"quality":"live"}})"};
  expect_same_audio_frames(read_sound(path("live.wav")),
                           reference_render(silent, 128, path("tone.wav"), commands, false, false).primary);

  // A quality name other than the ones accepted is refused.
  EXPECT_NE(run({"render", "silent.wav", "tone.wav", "-o", "x.wav", "--beat-shift-quality", "best"}).status, 0);
}

}  // namespace
}  // namespace korvex::cli::test
