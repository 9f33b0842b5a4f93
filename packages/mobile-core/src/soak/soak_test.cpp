// Soak of the studio core: the real-time entry runs back to back with
// random block sizes while other threads send random parameter records,
// presets, reverb modes, routes, track loads, seeks and player commands,
// open and close the publish endpoints, and drain the packets. Now and then
// a microphone block carries a NaN, an infinity or a block of values at the
// float limit, as a failing sound card might deliver.
//
// Checked throughout:
//  - every device sample is finite and within +-0.99;
//  - every master sample (the processor's stereo output) is finite and
//    within the limiter's ceiling;
//  - in particular from 100 ms after each bad microphone block on, and the
//    chain clears itself at most once per bad block;
//  - no packet is lost while the drain keeps up (sequences run 1, 2, 3...
//    from each open);
//  - memory in use stays flat after warm-up;
//  - the real-time thread neither allocates nor frees after warm-up.
//
// KORVEX_SOAK_SECONDS sets the duration (default 150), KORVEX_SOAK_SEED the
// seed of the random traffic (printed with every run; the threads still
// interleave differently from run to run).
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine.hpp"
#include "core/test_support.hpp"
#include "params/dsp_params.hpp"
#include "params/param_kinds.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_SOAK_SANITIZED 1
#endif
#endif
#ifdef KX_SOAK_SANITIZED
// From the sanitizer runtime (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// ---- allocation counting on the real-time thread ---------------------------

#include "core/alloc_counter.hpp"

using korvex::testing::t_counting;

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBlock = 4096;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return (end && *end == '\0' && d > 0.0) ? d : fallback;
}

// Bytes the allocator has handed out and not taken back.
std::size_t bytes_in_use() {
#ifdef KX_SOAK_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// ---- fixtures ---------------------------------------------------------------

void put_le(std::string& b, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFFu));
}

// A small PCM or float WAV file of a loud chord with noise.
void write_wav(const std::string& path, bool float_format, int channels, int rate, int frames,
               float amp, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::string data;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float t = static_cast<float>(i) / static_cast<float>(rate);
      float s = amp * (0.5f * std::sin(6.2831853f * (110.0f + 55.0f * c) * t) +
                       0.3f * std::sin(6.2831853f * 330.0f * t) + 0.2f * noise(rng));
      s = std::clamp(s, -1.0f, 1.0f);
      if (float_format) {
        std::uint32_t u;
        std::memcpy(&u, &s, 4);
        put_le(data, u, 4);
      } else {
        put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))), 2);
      }
    }
  }
  const int bits = float_format ? 32 : 16;
  const int align = channels * bits / 8;
  std::string b = "RIFF";
  put_le(b, static_cast<std::uint32_t>(36 + data.size()), 4);
  b += "WAVEfmt ";
  put_le(b, 16, 4);
  put_le(b, float_format ? 3 : 1, 2);
  put_le(b, static_cast<std::uint32_t>(channels), 2);
  put_le(b, static_cast<std::uint32_t>(rate), 4);
  put_le(b, static_cast<std::uint32_t>(rate * align), 4);
  put_le(b, static_cast<std::uint32_t>(align), 2);
  put_le(b, static_cast<std::uint32_t>(bits), 2);
  b += "data";
  put_le(b, static_cast<std::uint32_t>(data.size()), 4);
  b += data;
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

struct Fixtures {
  std::string dir;
  std::vector<std::string> tracks;

  explicit Fixtures(std::mt19937_64& rng) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_soak_XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    struct Format {
      bool is_float;
      int channels, rate, frames;
      float amp;
    };
    const Format formats[] = {{false, 2, 48000, 48000, 1.0f},  {false, 1, 44100, 30000, 0.8f},
                          {true, 2, 48000, 96000, 1.0f},   {false, 2, 22050, 20000, 1.0f},
                          {true, 1, 8000, 4000, 0.5f},     {false, 2, 48000, 700, 1.0f}};
    for (const Format& s : formats) {
      const std::string p = dir + "/beat_" + std::to_string(tracks.size()) + ".wav";
      write_wav(p, s.is_float, s.channels, s.rate, s.frames, s.amp, rng);
      tracks.push_back(p);
    }
  }
  ~Fixtures() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// ---- random parameter records ------------------------------------------------

using Kind = korvex::ParamKind;
using korvex::kind_of;

struct Field {
  const char* name;
  Kind kind;
  double fallback;  // default of a number field, 0 for the others
};

template <typename T>
double number_default(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(v);
  } else {
    return 0.0;
  }
}

const std::vector<Field>& fields() {
  static const std::vector<Field> all = [] {
    const DspParams d;
    return std::vector<Field>{
#define KX_FIELD(name, type, ...) {#name, kind_of(static_cast<const type*>(nullptr)), number_default(d.name)},
        KORVEX_DSP_PARAMS(KX_FIELD)
#undef KX_FIELD
    };
  }();
  return all;
}

const char* const kNoteDivisions[] = {"1/2", "1/2T", "1/4", "1/4D", "1/4T", "1/8", "1/8D",
                                      "1/8T", "1/16", "3/7", "", "fast"};
const char* const kDjModes[] = {"Megaphone", "BeatGate", "Chop", "Chipmunk", "Monster", "Riser",
                                "Shimmer", "Chorus", "Melodic", "Reverse", "Slapback",
                                "Ping-Pong", "Up-Down", "Ramp", "Accel", "Filter"};
const char* const kPresets[] = {"Sân khấu 3D", "Sân khấu 3D (Nổi Giọng, Vang Nhung)", "Phòng thu cổ",
                                "8-Studio Legacy", "7-Studio MK2", "PK Battle", "Nói chuyện",
                                "Bolero Trữ Tình", "Acoustic", ""};
const char* const kReverbModes[] = {"1-Tắt Vang", "off", "dry", "6-Stage 3D", "7-Studio MK2",
                                    "4-Smooth Reverb", "8-Studio Legacy", "5-Deep Reverb", "Hall", ""};
const char* const kRoutes[] = {"usb_dac", "usb-dac", "speaker", "speaker-safe", "bluetooth_a2dp",
                               "bluetooth-a2dp", "wired_headset", "headset"};

// JSON text of a number: shortest round trip of a double.
std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

class Traffic {
 public:
  explicit Traffic(std::uint64_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  std::mt19937_64& rng() { return rng_; }

  // A value of the field's own type that the record accepts.
  std::string value(const Field& f) {
    switch (f.kind) {
      case Kind::Bool: return chance(0.5) ? "true" : "false";
      case Kind::F32: return number_text(f32(f.name, f.fallback));
      case Kind::U8: return std::to_string(chance(0.7) ? below(5) : below(256));
      case Kind::I32: return std::to_string(below(97) - 48);
      case Kind::U64: return std::to_string(chance(0.8) ? static_cast<std::uint64_t>(below(24)) : rng_());
      case Kind::Text: {
        std::string s;
        if (std::string_view(f.name) == "delay_note_div") {
          s = kNoteDivisions[below(static_cast<int>(std::size(kNoteDivisions)))];
        } else {
          s = (below(10) < 9 ? "0" + std::to_string(below(10)) + " - " : std::string());
          s += kDjModes[below(static_cast<int>(std::size(kDjModes)))];
          if (chance(0.2)) s += std::string(" ") + kDjModes[below(static_cast<int>(std::size(kDjModes)))];
        }
        return "\"" + s + "\"";
      }
      case Kind::Choice: return "\"" + std::string(korvex::kAutotuneStyleNames[below(3)]) + "\"";
      case Kind::F32x4: return array(4, [&] { return number_text(uniform(-1.0, 2.0)); });
      case Kind::F32x6: return array(6, [&] { return number_text(uniform(-24.0, 24.0)); });
      case Kind::I32x4: return array(4, [&] { return std::to_string(below(49) - 24); });
      case Kind::U8x16: return array(16, [&] { return std::to_string(chance(0.9) ? below(2) : below(256)); });
    }
    return "null";
  }

  // An overlay of a few fields, now and then of many.
  std::string overlay() {
    const std::vector<Field>& all = fields();
    const int n = chance(0.05) ? static_cast<int>(all.size()) : 1 + below(8);
    std::string s = "{";
    for (int k = 0; k < n; ++k) {
      const Field& f = n == static_cast<int>(all.size()) ? all[static_cast<std::size_t>(k)]
                                                         : all[static_cast<std::size_t>(below(static_cast<int>(all.size())))];
      if (s.size() > 1) s += ",";
      s += "\"" + std::string(f.name) + "\":" + value(f);
    }
    return s + "}";
  }

  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[below(static_cast<int>(N))];
  }

 private:
  // Values a page could plausibly send, by the unit the name carries:
  // mostly near the default, often anywhere in the unit's range. (Far
  // larger values overflow gains to infinity; that is a separate matter.)
  double f32(std::string_view name, double fallback) {
    auto ends = [&](std::string_view suffix) {
      return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (below(4) == 0) return fallback * uniform(0.0, 2.0);
    if (ends("_db")) return uniform(-60.0, 24.0);
    if (ends("_hz") || ends("_cutoff_hz")) return uniform(0.0, 24000.0);
    if (ends("_pct")) return uniform(0.0, 200.0);
    if (ends("_ms")) return uniform(0.0, 500.0);
    if (ends("_cents")) return uniform(-200.0, 200.0);
    if (ends("_st")) return uniform(-24.0, 24.0);
    if (name == "bpm") return uniform(20.0, 300.0);
    if (name == "comp_ratio" || name == "pre_comp_ratio") return uniform(0.0, 40.0);
    switch (below(4)) {
      case 0: return uniform(0.0, 1.0);
      case 1: return uniform(-1.0, 2.0);
      case 2: return uniform(0.0, 10.0);
      default: return fallback;
    }
  }
  template <typename F>
  std::string array(int n, F element) {
    std::string s = "[";
    for (int k = 0; k < n; ++k) s += (k ? "," : "") + element();
    return s + "]";
  }

  std::mt19937_64 rng_;
};

// ---- shared state between the soak threads ------------------------------------

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> warm{false};
  // Frames the real-time thread has processed, and the count up to which
  // the drain has emptied both queues.
  std::atomic<std::uint64_t> rt_frames{0};
  std::atomic<std::uint64_t> drained_frames{0};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> loads{0};

  std::mutex failure_mutex;
  std::vector<std::string> failures;  // first few only

  void fail(std::string what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failures.size() < 10) failures.push_back(std::move(what));
  }
};

// The page: parameter records, presets, reverb modes and the player.
void page_thread(testing::Engine& e, const Fixtures& fx, Shared& sh, std::uint64_t seed) {
  Traffic r(seed);
  while (!sh.stop.load()) {
    const int what = r.below(100);
    std::string reply;
    if (what < 35) {
      const std::string patch = r.overlay();
      reply = e.cmd(r.chance(0.5) ? "korvex.dsp.update" : "audio.korvex.setParams",
                    r.chance(0.8) ? "{\"params\":" + patch + "}" : patch);
    } else if (what < 42) {
      reply = e.cmd("korvex.dsp.preset", "{\"preset\":\"" + std::string(r.pick(kPresets)) + "\"}");
    } else if (what < 49) {
      reply = e.cmd("korvex.dsp.reverb-mode", "{\"mode\":\"" + std::string(r.pick(kReverbModes)) + "\"}");
    } else if (what < 53 && !fx.tracks.empty()) {
      const std::string& path = fx.tracks[static_cast<std::size_t>(r.below(static_cast<int>(fx.tracks.size())))];
      reply = e.cmd("player.load", "{\"source\":\"" + path + "\"}");
      if (reply.find("\"ok\":false") != std::string::npos) sh.fail("load failed: " + reply);
      sh.loads.fetch_add(1);
    } else if (what < 63) {
      reply = e.cmd("player.play");
    } else if (what < 66) {
      reply = e.cmd(r.chance(0.5) ? "player.pause" : "player.stop");
    } else if (what < 74) {
      reply = e.cmd("player.seek", "{\"positionMs\":" + std::to_string(r.below(2500)) + "}");
    } else if (what < 78) {
      reply = e.cmd("player.setGain", "{\"gain\":" + number_text(r.uniform(-0.5, 2.5)) + "}");
    } else if (what < 82) {
      reply = e.cmd("player.setPitch", "{\"semitones\":" + std::to_string(r.below(31) - 15) + "}");
    } else if (what < 88) {
      reply = e.cmd("audio.setMonitor", "{\"enabled\":" + std::string(r.chance(0.8) ? "true" : "false") +
                                            ",\"gain\":" + number_text(r.uniform(0.0, 2.5)) + "}");
    } else if (what < 92) {
      reply = e.cmd("audio.setMuted", r.chance(0.7) ? "{\"muted\":false}" : "{\"muted\":true}");
    } else if (what < 95) {
      reply = e.cmd("audio.setInputMuted", r.chance(0.7) ? "{\"muted\":false}" : "{\"muted\":true}");
    } else {
      reply = e.cmd("audio.getState");
    }
    if (reply.empty() || reply.front() != '{') sh.fail("malformed reply: " + reply);
    sh.commands.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(r.below(300)));
  }
}

// The host side: route changes and publish opens and closes.
void host_thread(testing::Engine& e, Shared& sh, std::uint64_t seed) {
  Traffic r(seed);
  std::uint64_t generation[2] = {0, 0};
  while (!sh.stop.load()) {
    const int what = r.below(100);
    const int role = r.below(2);
    const std::string role_arg = role ? "\"role\":\"backing\"" : "\"role\":\"primary\"";
    std::string reply;
    if (what < 15) {
      reply = e.cmd("audio.setRoute", "{\"outputRoute\":\"" + std::string(r.pick(kRoutes)) + "\"}");
    } else if (what < 40) {
      const char* mode = r.chance(0.3) ? "shared-karaoke" : "microphone";
      reply = e.cmd("publishOutput.open", "{" + role_arg + ",\"sourceMode\":\"" + mode + "\"}");
      const json::Value v = testing::parsed(reply);
      if (const json::Value* g = v.find("generation")) generation[role] = g->u;
    } else if (what < 55) {
      // Now and then a close that names an older open, which must not close.
      const std::uint64_t g = r.chance(0.3) ? generation[role] + 7 : generation[role];
      reply = e.cmd("publishOutput.close", "{" + role_arg + ",\"generation\":" + std::to_string(g) + "}");
    } else {
      reply = e.cmd("publishOutput.status", "{" + role_arg + "}");
    }
    if (reply.empty() || reply.front() != '{') sh.fail("malformed reply: " + reply);
    sh.commands.fetch_add(1);
    // Opens and closes are rarer than the page's commands.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + r.below(20000)));
  }
}

// Drains both endpoints, checks sequence continuity and sample values, and
// samples memory use.
void drain_thread(testing::Engine& e, Shared& sh, std::vector<std::size_t>& memory) {
  std::vector<float> buf(1920);
  std::uint64_t last[2] = {0, 0};
  Clock::time_point next_sample = Clock::now();
  auto drain = [&](int role) {
    std::uint64_t seq = 0;
    std::uint32_t frames = 0;
    while (korvex_mobile_pop_publish_packet(e.h, role, buf.data(), buf.size(), &seq, nullptr, &frames) == 1) {
      if (seq != last[role] + 1 && seq != 1) {
        sh.fail("packet lost on role " + std::to_string(role) + ": sequence " + std::to_string(seq) +
                " after " + std::to_string(last[role]));
      }
      last[role] = seq;
      if (frames != 960) sh.fail("packet of " + std::to_string(frames) + " frames");
      for (float s : buf) {
        if (!std::isfinite(s)) {
          sh.fail("packet sample not finite on role " + std::to_string(role));
          break;
        }
      }
      sh.packets.fetch_add(1);
    }
  };
  while (!sh.stop.load()) {
    const std::uint64_t produced = sh.rt_frames.load(std::memory_order_acquire);
    drain(0);
    drain(1);
    sh.drained_frames.store(produced, std::memory_order_release);
    const Clock::time_point now = Clock::now();
    if (sh.warm.load() && now >= next_sample && memory.size() < memory.capacity()) {
      memory.push_back(bytes_in_use());
      next_sample = now + std::chrono::milliseconds(50);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// The microphone: a long stretch of varied material read at random places.
std::vector<float> make_microphone(std::mt19937_64& rng) {
  std::vector<float> m(48000 * 8 + kMaxBlock);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (std::size_t i = 0; i < m.size(); ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    const int part = static_cast<int>(t);  // one second each
    float s = 0.0f;
    switch (part % 8) {
      case 0: s = 0.0f; break;                                                  // silence
      case 1: s = 0.3f * std::sin(6.2831853f * 220.0f * t); break;              // sung note
      case 2: s = 0.9f * std::sin(6.2831853f * (180.0f + 60.0f * t) * t); break;  // loud glide
      case 3: s = 0.05f * noise(rng); break;                                    // room noise
      case 4: s = 1.0f * noise(rng); break;                                     // full-scale noise
      case 5: s = (i % 4800 < 200) ? 1.0f : 0.0f; break;                        // clicks
      case 6: s = 0.6f * std::sin(6.2831853f * 440.0f * t) + 0.2f * noise(rng); break;
      default: s = 1e-30f * noise(rng); break;                                  // denormal range
    }
    m[i] = s;
  }
  return m;
}

// The ways a microphone block goes bad.
enum class BadKind { Nan, PlusInf, MinusInf, HugeAlternating, AllNan };
constexpr std::size_t kBadKinds = 5;
const char* const kBadNames[kBadKinds] = {"NaN sample", "+Inf sample", "-Inf sample",
                                          "block of alternating ±3.4e38", "block of NaN"};

void spoil(std::vector<float>& block, std::size_t frames, BadKind kind, std::size_t at) {
  const float inf = std::numeric_limits<float>::infinity();
  switch (kind) {
    case BadKind::Nan: block[at] = std::numeric_limits<float>::quiet_NaN(); break;
    case BadKind::PlusInf: block[at] = inf; break;
    case BadKind::MinusInf: block[at] = -inf; break;
    case BadKind::HugeAlternating:
      for (std::size_t i = 0; i < frames; ++i) block[i] = i % 2 ? -3.4e38f : 3.4e38f;
      break;
    case BadKind::AllNan:
      std::fill_n(block.begin(), frames, std::numeric_limits<float>::quiet_NaN());
      break;
  }
}

float ceiling_of(const DspParams& p) {
  return std::pow(10.0f, std::max(std::min(p.master_limiter_ceiling_db, -0.3f), -6.0f) / 20.0f);
}

TEST(Soak, RealtimeEntryKeepsItsInvariantsUnderRandomTraffic) {
  const double seconds = env_number("KORVEX_SOAK_SECONDS", 150.0);
  const std::uint64_t seed = static_cast<std::uint64_t>(env_number("KORVEX_SOAK_SEED", static_cast<double>(std::random_device{}() | 1u)));
  std::printf("soak: %.0f s, KORVEX_SOAK_SEED=%llu\n", seconds, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const Fixtures fx(rng);
  ASSERT_FALSE(fx.tracks.empty());
  const std::vector<float> mic = make_microphone(rng);
  std::vector<float> left(kMaxBlock), right(kMaxBlock);
  std::vector<float> bad_mic(kMaxBlock);

  testing::Engine e;
  auto& engine = *reinterpret_cast<MobileStudioEngine*>(e.h);
  e.cmd("player.load", "{\"source\":\"" + fx.tracks[0] + "\"}");
  e.cmd("player.play");
  e.cmd("publishOutput.open");
  e.cmd("publishOutput.open", R"({"role":"backing"})");

  Shared sh;
  const Clock::time_point start = Clock::now();
  std::vector<std::size_t> memory;  // bytes in use, every 50 ms after warm-up
  memory.reserve(static_cast<std::size_t>(seconds * 20.0) + 64);
  std::thread page(page_thread, std::ref(e), std::cref(fx), std::ref(sh), seed + 1);
  std::thread host(host_thread, std::ref(e), std::ref(sh), seed + 2);
  std::thread drain(drain_thread, std::ref(e), std::ref(sh), std::ref(memory));

  // Warm-up: the largest block first (buffers grow to it once), then random
  // traffic until every path has run.
  const double warmup = std::min(5.0, 0.1 * seconds + 1.0);
  const Clock::time_point warm_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uniform_int_distribution<std::size_t> any_size(1, kMaxBlock);
  std::uniform_int_distribution<std::size_t> host_size(0, 5);
  std::uniform_int_distribution<std::size_t> mic_at(0, mic.size() - kMaxBlock);
  std::uint64_t blocks = 0, frames_total = 0, device_bad = 0, master_bad = 0, waits = 0;
  std::string first_bad;
  // Bad microphone blocks: one in about forty blocks once the first blocks
  // are through, at least 200 ms apart so each has its 100 ms to recover.
  // Frames are counted from the end of the last one.
  std::uniform_int_distribution<int> bad_roll(0, 39);
  std::uniform_int_distribution<int> bad_kind(0, static_cast<int>(kBadKinds) - 1);
  std::uint64_t bad_blocks[kBadKinds] = {};
  std::uint64_t since_bad = UINT64_MAX / 2, unrecovered = 0, extra_recoveries = 0;
  std::uint64_t recoveries_at_bad = 0;
  int last_bad = -1;
  std::string first_unrecovered;
  std::size_t frames = kMaxBlock;
  bool counting = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (!counting && now >= warm_at) {
      counting = true;
      sh.warm = true;
      korvex::testing::g_allocations = 0;
      korvex::testing::g_frees = 0;
    }
    // Stay within the drain's reach: at most 28 packets' worth of frames
    // since the drain last found both queues empty (the queue holds 32).
    while (frames_total + frames - sh.drained_frames.load(std::memory_order_acquire) > 28 * 960) {
      ++waits;
      std::this_thread::yield();
    }
    const float* m = mic.data() + mic_at(rng);
    bool bad_now = false;
    if (blocks >= 8 && since_bad >= 9600 && bad_roll(rng) == 0) {
      last_bad = bad_kind(rng);
      std::copy_n(m, frames, bad_mic.begin());
      spoil(bad_mic, frames, static_cast<BadKind>(last_bad),
            std::uniform_int_distribution<std::size_t>(0, frames - 1)(rng));
      m = bad_mic.data();
      ++bad_blocks[last_bad];
      bad_now = true;
      recoveries_at_bad = engine.processor().chain_recoveries;
    }
    t_counting = counting;
    const std::int32_t rc = korvex_mobile_process_realtime(e.h, m, left.data(), right.data(), frames);
    t_counting = false;
    if (rc != 0) sh.fail("real-time call returned " + std::to_string(rc));

    const float c = ceiling_of(engine.processor().params) * 1.00001f;
    const std::vector<float>& ml = engine.mix_left();
    const std::vector<float>& mr = engine.mix_right();
    const std::uint64_t bad_before = device_bad + master_bad;
    for (std::size_t i = 0; i < frames; ++i) {
      const bool bad_sample = !(std::fabs(left[i]) <= 0.99f) || !(std::fabs(right[i]) <= 0.99f) ||
                              !(std::fabs(ml[i]) <= c) || !(std::fabs(mr[i]) <= c);
      if (bad_sample && last_bad >= 0 && !bad_now && since_bad + i >= 4800) {
        if (unrecovered++ == 0) {
          first_unrecovered = "device " + std::to_string(left[i]) + "/" + std::to_string(right[i]) +
                              ", master " + std::to_string(ml[i]) + "/" + std::to_string(mr[i]) + " " +
                              std::to_string(since_bad + i) + " frames after a " + kBadNames[last_bad];
        }
      }
      if (!(std::fabs(left[i]) <= 0.99f) || !(std::fabs(right[i]) <= 0.99f)) {
        if (device_bad++ == 0) first_bad += "device " + std::to_string(left[i]) + "/" + std::to_string(right[i]) +
                                            " in block " + std::to_string(blocks) + "; ";
      }
      if (!(std::fabs(ml[i]) <= c) || !(std::fabs(mr[i]) <= c)) {
        if (master_bad++ == 0) first_bad += "master " + std::to_string(ml[i]) + "/" + std::to_string(mr[i]) +
                                            " over ceiling " + std::to_string(c) + " in block " +
                                            std::to_string(blocks) + "; ";
      }
    }
    if (bad_before == 0 && device_bad + master_bad > 0) {
      // The record in force when it first went wrong, for a reproducer.
      first_bad += "block of " + std::to_string(frames) + " frames with the record " +
                   engine.processor().params.to_json() + "; ";
    }
    // A bad block is cleared in the block it arrives in, or not at all: the
    // chain must not keep clearing itself on the clean blocks after it.
    if (last_bad >= 0 && !bad_now && since_bad < 4800 &&
        engine.processor().chain_recoveries > recoveries_at_bad + 1) {
      ++extra_recoveries;
    }
    since_bad = bad_now ? 0 : since_bad + frames;
    ++blocks;
    frames_total += frames;
    sh.rt_frames.store(frames_total, std::memory_order_release);
    // Mostly host-like sizes (powers of two up to 4096), often any size.
    const std::size_t choice = host_size(rng);
    frames = blocks < 8 ? kMaxBlock : choice < 3 ? (std::size_t{64} << (choice * 2)) : any_size(rng);
  }
  sh.stop = true;
  page.join();
  host.join();
  drain.join();

  std::printf("soak: %llu blocks, %.1f s of audio, %llu commands (%llu loads), %llu packets, "
              "%llu waits for the drain, resident %.1f MiB\n",
              static_cast<unsigned long long>(blocks), static_cast<double>(frames_total) / 48000.0,
              static_cast<unsigned long long>(sh.commands.load()), static_cast<unsigned long long>(sh.loads.load()),
              static_cast<unsigned long long>(sh.packets.load()), static_cast<unsigned long long>(waits),
              static_cast<double>(resident_bytes()) / (1 << 20));

  std::printf("soak: bad microphone blocks:");
  std::uint64_t all_bad = 0;
  for (std::size_t k = 0; k < kBadKinds; ++k) {
    std::printf(" %llu %s%s", static_cast<unsigned long long>(bad_blocks[k]), kBadNames[k],
                k + 1 < kBadKinds ? "," : "\n");
    all_bad += bad_blocks[k];
  }
  std::printf("soak: %llu chain recoveries in all\n",
              static_cast<unsigned long long>(engine.processor().chain_recoveries));
  EXPECT_GT(all_bad, 0u) << "no bad microphone block was fed";
  EXPECT_EQ(unrecovered, 0u) << first_unrecovered;
  EXPECT_EQ(extra_recoveries, 0u) << "the chain kept clearing itself after a bad block";
  EXPECT_EQ(device_bad, 0u) << first_bad;
  EXPECT_EQ(master_bad, 0u) << first_bad;
  for (const std::string& f : sh.failures) ADD_FAILURE() << f;
  EXPECT_EQ(korvex::testing::g_allocations.load(), 0u) << "allocations on the real-time thread after warm-up";
  EXPECT_EQ(korvex::testing::g_frees.load(), 0u) << "frees on the real-time thread after warm-up";
  EXPECT_GT(sh.packets.load(), 0u);

  // Memory: the least in use in the last quarter against the least in the
  // first quarter after warm-up (transient peaks of loads and replies are
  // ignored; a leak lifts the floor).
  ASSERT_GE(memory.size(), 8u) << "too few memory samples";
  const std::size_t q = memory.size() / 4;
  std::size_t first_floor = SIZE_MAX, last_floor = SIZE_MAX;
  for (std::size_t i = 0; i < q; ++i) first_floor = std::min(first_floor, memory[i]);
  for (std::size_t i = memory.size() - q; i < memory.size(); ++i) last_floor = std::min(last_floor, memory[i]);
  std::printf("soak: memory in use after warm-up %.2f MiB, at the end %.2f MiB\n",
              static_cast<double>(first_floor) / (1 << 20), static_cast<double>(last_floor) / (1 << 20));
  EXPECT_LT(static_cast<double>(last_floor), static_cast<double>(first_floor) + 4.0 * (1 << 20))
      << "memory in use grew";
}

}  // namespace
}  // namespace korvex
