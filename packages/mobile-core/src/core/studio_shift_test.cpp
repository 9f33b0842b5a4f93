// The studio key shift of the beat, through the whole engine: the shifted
// partials, timing against the unshifted beat at the same reported
// positions, a key change without a jump, and the unshifted and live paths
// left exactly as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/test_onsets.hpp"
#include "core/test_spectrum.hpp"
#include "core/test_support.hpp"
#include "master/master_processor.hpp"

namespace korvex {
namespace {

using testing::Engine;
using testing::member;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000.0;

// A stereo float WAV of `frames` frames from f(i) (left) and 0.8·f(i) (right).
std::string write_wav(const std::string& name, std::size_t frames, const std::function<float(std::size_t)>& f) {
  return testing::write_stereo_wav("shift_" + name, frames, [&](std::size_t i) {
    return std::pair<float, float>{f(i), 0.8f * f(i)};
  });
}

float tone(std::size_t i) { return 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kRate)); }

// A click every 250 ms: a short decaying 1 kHz burst.
float clicks(std::size_t i) {
  const std::size_t k = i % 12000;
  if (k >= 400) return 0.0f;
  return 0.6f * std::exp(-static_cast<float>(k) / 60.0f) *
         static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / kRate));
}

struct Studio {
  Engine e;
  std::string path;
  std::vector<float> out;  // the beat program, left, of every block played

  explicit Studio(const std::string& wav, bool playing = true) : path(wav) {
    testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + path + "\"}"));
    if (playing) e.cmd("player.play");
  }
  MobileStudioEngine& engine() { return *reinterpret_cast<MobileStudioEngine*>(e.h); }
  void play(std::size_t blocks) {
    std::vector<float> mic(kBlock, 0.0f), l(kBlock), r(kBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
      korvex_mobile_process_realtime(e.h, mic.data(), l.data(), r.data(), kBlock);
      const std::vector<float>& p = engine().processor().beat_program_left;
      out.insert(out.end(), p.begin(), p.begin() + kBlock);
    }
  }
  // Plays until the ring has carried `blocks` blocks since now, so a test
  // on a busy machine waits for the worker instead of failing.
  void play_until_ring(std::size_t blocks) {
    const std::uint64_t from = engine().lookahead_blocks();
    for (int guard = 0; guard < 20000 && engine().lookahead_blocks() < from + blocks; ++guard) {
      play(1);
      usleep(1000);  // a few times real time at most, so the worker keeps ahead
    }
  }
};

// Share of the energy within ±15 cents of the partials, over 65536 samples
// from `from`.
double partial_share(const std::vector<float>& x, std::size_t from, const std::vector<double>& partials) {
  if (x.size() < from + 65536) return -1.0;
  return testing::partial_energy_share(x.data() + from, 1, partials);
}

// The largest sample-to-sample step of the 220 Hz tone in [from, to), as a
// share of the largest step a tone at `highest` semitones above it can take
// at the level around each sample; a cut between two phases reads well
// above 1.
float worst_step(const std::vector<float>& out, std::size_t from, std::size_t to, double highest) {
  const float w = static_cast<float>(2.0 * std::sin(M_PI * 220.0 * std::exp2(highest / 12.0) / kRate));
  float worst = 0.0f;
  for (std::size_t i = from; i < to; ++i) {
    float peak = 0.0f;
    for (std::size_t k = i - 240; k < i + 240; ++k) peak = std::max(peak, std::fabs(out[k]));
    if (peak == 0.0f) return INFINITY;  // a dropout is the worst step of all
    worst = std::max(worst, std::fabs(out[i] - out[i - 1]) / (peak * w));
  }
  return worst;
}

class StudioShift : public ::testing::Test {
 protected:
  std::vector<std::string> files;
  ~StudioShift() override {
    for (const auto& f : files) std::remove(f.c_str());
  }
  std::string wav(const std::string& name, std::size_t frames, const std::function<float(std::size_t)>& f) {
    files.push_back(write_wav(name, frames, f));
    return files.back();
  }
};

TEST_F(StudioShift, ShiftedToneCarriesTheShiftedPartial) {
  Studio s(wav("tone", 48000 * 6, tone));
  s.e.cmd("player.setPitch", R"({"semitones":2})");
  s.play(4);
  s.play_until_ring(400);  // past the handover, then 65536 samples and more
  ASSERT_GE(s.out.size(), 65536u + 2 * kBlock * 20);
  const std::size_t from = s.out.size() - 65536;
  EXPECT_GE(partial_share(s.out, from, {220.0 * std::exp2(2.0 / 12.0)}), 0.95);
  EXPECT_LT(partial_share(s.out, from, {220.0}), 0.01);
}

// With the shift's mix at one half, the dry half is the unshifted beat in
// either quality, not the shifted one again.
TEST_F(StudioShift, AHalfMixKeepsTheUnshiftedBeatAsTheDryHalf) {
  const std::string path = wav("half_mix", 48000 * 6, tone);
  for (const char* quality : {"studio", "live"}) {
    Studio s(path);
    s.e.cmd("korvex.dsp.update", R"({"autopitch_mix":0.5})");
    s.e.cmd("player.setPitch", std::string(R"({"semitones":2,"quality":")") + quality + "\"}");
    s.play(4);
    if (std::string(quality) == "studio") {
      s.play_until_ring(400);
    } else {
      s.play(400);
    }
    ASSERT_GE(s.out.size(), 65536u + 2 * kBlock * 20) << quality;
    const std::size_t from = s.out.size() - 65536;
    const double dry = partial_share(s.out, from, {220.0});
    const double wet = partial_share(s.out, from, {220.0 * std::exp2(2.0 / 12.0)});
    EXPECT_GT(dry, 0.3) << quality;
    // The granular live shift smears a steady tone into sidebands, so only
    // the studio one is held to the shifted pitch.
    if (std::string(quality) == "studio") {
      EXPECT_GT(wet, 0.3);
      EXPECT_GT(dry + wet, 0.95);
    }
  }
}

// The click track shifted and unshifted, played through the same commands:
// the onsets agree within 1 ms after a shift, a seek and key changes, an
// octave down and up among them.
TEST_F(StudioShift, OnsetsStayWithTheReportedPosition) {
  const std::string path = wav("clicks", 48000 * 20, clicks);
  Studio plain(path), shifted(path);
  shifted.e.cmd("player.setPitch", R"({"semitones":2})");
  struct Step {
    const char* what;
    const char* op;
    const char* args;
  };
  const Step steps[] = {{"shift", nullptr, nullptr},
                        {"seek", "player.seek", R"({"positionMs":7300})"},
                        {"key change down", "player.setPitch", R"({"semitones":-5})"},
                        {"octave down", "player.setPitch", R"({"semitones":-12})"},
                        {"octave up", "player.setPitch", R"({"semitones":12})"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.op) {
      if (std::string(st.op) == "player.seek") plain.e.cmd(st.op, st.args);
      shifted.e.cmd(st.op, st.args);
    }
    const std::size_t start = shifted.out.size();
    shifted.play_until_ring(160);
    plain.play((shifted.out.size() - plain.out.size()) / kBlock);
    ASSERT_EQ(plain.e.cmd("player.status"), shifted.e.cmd("player.status"));
    // The last three clicks, well after the handover.
    const std::size_t to = shifted.out.size() - 600;
    const std::size_t from = std::max(start + 600, to - 36000);
    EXPECT_LE(std::labs(testing::onset_lag(plain.out, shifted.out, from, to, 480)), 48);
    // And each of them on its own: an early and a late click can cancel out
    // in the lag of all three.
    std::size_t found = 0;
    for (std::size_t c = from + 2000; c + 2500 < to; ++c) {
      if (std::fabs(plain.out[c]) < 0.02f) continue;
      found += 1;
      EXPECT_LE(std::labs(testing::onset_lag(plain.out, shifted.out, c - 1000, c + 2000, 480)), 48) << "click at " << c;
      c += 6000;
    }
    EXPECT_GE(found, 2u);
  }
}

// A tone's step from one sample to the next is at most its local peak times
// 2·sin(ω/2); a jump in the output shows as a step far beyond that. A key
// change fades between two rings, a change to no shift from the ring into
// the unshifted beat.
TEST_F(StudioShift, KeyChangeWhilePlayingHasNoJump) {
  struct Case {
    const char* pitch;
    double highest;  // semitones of the higher tone either side
    float limit;
    const char* then = nullptr;  // sent `gap` blocks later
    std::size_t gap = 0;
  };
  // Into no shift the beat path's band gains for a shift end at once, a
  // 0.1 dB step on this tone (a cut-over reads 3.5). Back to studio, the
  // beat path's granular shift of the tone fades into the studio side's own
  // granular cover: two shifts of one tone with grain phases of their own
  // beat against each other while both sound, up to 3.3 here, where cutting
  // from one to the other read 17 to 57.
  const Case cases[] = {{R"({"semitones":5})", 5.0, 1.25f},
                        {R"({"semitones":0})", 2.0, 1.5f},
                        {R"({"quality":"live"})", 2.0, 1.5f},
                        {R"({"quality":"live"})", 2.0, 4.0f, R"({"quality":"studio"})", 0},
                        {R"({"quality":"live"})", 2.0, 4.0f, R"({"quality":"studio"})", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pitch) + (c.then ? std::string(" then ") + c.then : "") + " after " +
                 std::to_string(c.gap));
    Studio s(wav("tone_long", 48000 * 8, tone));
    s.e.cmd("player.setPitch", R"({"semitones":2})");
    s.play_until_ring(100);
    const std::size_t change = s.out.size();
    s.e.cmd("player.setPitch", c.pitch);
    s.play(1);
    if (c.then) {
      s.play(c.gap);
      s.e.cmd("player.setPitch", c.then);
      s.play(1);
    }
    if (c.highest == 5.0 || c.then) {
      s.play_until_ring(100);
    } else {
      s.play(100);
    }
    EXPECT_LE(worst_step(s.out, change - 4800, s.out.size() - 480, c.highest), c.limit);
  }
}

// Every return to no shift fades, not only the first: shift, no shift,
// shift, no shift while the beat plays.
TEST_F(StudioShift, EveryReturnToNoShiftFadesAlike) {
  Studio s(wav("tone_returns", 48000 * 12, tone));
  s.engine().set_offline();  // the ring computed in the block: the same at every run
  float worst[2] = {};
  for (float& w : worst) {
    s.e.cmd("player.setPitch", R"({"semitones":2})");
    s.play_until_ring(100);
    const std::size_t change = s.out.size();
    s.e.cmd("player.setPitch", R"({"semitones":0})");
    s.play(60);
    w = worst_step(s.out, change - 4800, s.out.size() - 480, 2.0);
  }
  EXPECT_LE(worst[0], 1.5f);
  EXPECT_LE(worst[1], 1.5f) << "the second return to no shift cut over (the first read " << worst[0] << ")";
}

// Against a bare processor fed the same beat: the record's shift 0 in studio
// quality, and live quality at any shift, are today's beat path bit for bit.
TEST_F(StudioShift, UnshiftedAndLiveAreTheBarePathBitForBit) {
  const std::string path = wav("clicks_tone", 48000 * 3, [](std::size_t i) { return clicks(i) + tone(i); });
  struct Case {
    const char* pitch;
    int semitones;
  };
  const Case cases[] = {{R"({"semitones":0})", 0},
                        {R"({"semitones":0,"quality":"live"})", 0},
                        {R"({"semitones":2,"quality":"live"})", 2},
                        {R"({"semitones":-5,"quality":"live"})", -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    Studio s(path, false);
    ASSERT_EQ(s.e.cmd("player.setPitch", c.pitch).find("error"), std::string::npos);
    std::vector<float> mic(kBlock, 0.0f), l(kBlock), r(kBlock), bl(kBlock), br(kBlock);
    // One block takes the record in; the bare processor starts as a copy.
    korvex_mobile_process_realtime(s.e.h, mic.data(), l.data(), r.data(), kBlock);
    KorvexMasterProcessor bare = s.engine().processor();
    ASSERT_EQ(bare.params.beat_semitone_shift, c.semitones);
    s.e.cmd("player.play");
    std::size_t mismatches = 0;
    for (std::size_t b = 0; b < 300; ++b) {
      korvex_mobile_process_realtime(s.e.h, mic.data(), l.data(), r.data(), kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const std::size_t q = b * kBlock + i;
        const float x = clicks(q) + tone(q);
        bl[i] = 0.85f * x;
        br[i] = 0.85f * (0.8f * x);
      }
      bare.process_block(mic, bl, br, l, r);
      const KorvexMasterProcessor& in = s.engine().processor();
      for (std::size_t i = 0; i < kBlock; ++i) {
        mismatches += in.beat_bus_left[i] != bare.beat_bus_left[i] || in.beat_bus_right[i] != bare.beat_bus_right[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The reply to setPitch and the status say which shift carries the beat; a
// setPitch without a quality keeps the one in force.
TEST_F(StudioShift, RepliesNameTheActiveQuality) {
  Engine e;
  const char* const steps[][2] = {{R"({"semitones":2,"quality":"live"})", "live"},
                                  {R"({"semitones":3})", "live"},
                                  {R"({"quality":"studio"})", "studio"},
                                  {R"({"semitones":-4})", "studio"}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st[0]);
    const std::string want = std::string(R"("shiftQuality":")") + st[1] + "\"";
    EXPECT_NE(e.cmd("player.setPitch", st[0]).find(want), std::string::npos);
    EXPECT_NE(e.cmd("player.status").find(want), std::string::npos);
  }
}

TEST_F(StudioShift, UnknownQualityIsRefused) {
  Engine e;
  const std::string reply = e.cmd("player.setPitch", R"({"semitones":3,"quality":"best"})");
  EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << reply;
  EXPECT_EQ(member(e.params(), "beat_semitone_shift").u, 0u);
}

}  // namespace
}  // namespace korvex
