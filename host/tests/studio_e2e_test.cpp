// The studio end to end: the zantaro-studio program in a window (under
// Xvfb) with the real core and the shipped page, on a private dummy-driver
// JACK server, with a feeder client singing into its microphone port and a
// beat file written here. The page is driven through its own controls:
// clicks and input events dispatched in the page through the program's
// test-only automation channel, which also resizes the window and takes
// the screenshots.

#include <jack/jack.h>

#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/beat_decoder.hpp"
#include "driven_process.hpp"
#include "jack_test_server.hpp"
#include "wav_writer.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using korvex::testing::DrivenProcess;
using korvex::testing::JackTestServer;
using nlohmann::json;

constexpr int kRate = 48000;
constexpr int kBeatSeconds = 10;
constexpr int kFramesPerPacket = 960;

// ---- signals ------------------------------------------------------------------------

// A little song: a kick on every beat at 120 BPM, off-beat hats and an
// A minor pad, as 16-bit stereo.
void write_beat_wav(const std::string& path) {
  const uint32_t frames = kRate * kBeatSeconds;
  std::vector<int16_t> samples(2 * frames);
  uint32_t noise = 12345;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double in_beat = std::fmod(t, 0.5);
    const double in_half = std::fmod(t + 0.25, 0.5);
    const double kick = 0.7 * std::sin(2.0 * M_PI * (50.0 + 60.0 * std::exp(-in_beat * 30.0)) * in_beat) *
                        std::exp(-in_beat * 9.0);
    noise = noise * 1664525u + 1013904223u;
    const double hat = 0.15 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0) * std::exp(-in_half * 60.0);
    double pad = 0.0;
    for (double hz : {110.0, 130.81, 164.81, 220.0}) pad += 0.06 * std::sin(2.0 * M_PI * hz * t);
    const double left = kick + hat + pad;
    const double right = kick + 0.6 * hat + pad;
    samples[2 * i] = static_cast<int16_t>(std::lround(std::clamp(left, -1.0, 1.0) * 32767.0));
    samples[2 * i + 1] = static_cast<int16_t>(std::lround(std::clamp(right, -1.0, 1.0) * 32767.0));
  }
  korvex::testing::write_wav16(path, kRate, 2, samples);
}

// Sings a vowel into the studio's microphone once `singing` is set: a
// harmonic tone around 220 Hz with a 5.5 Hz vibrato of ±6 Hz.
struct VoiceFeeder {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  std::atomic<bool> singing{false};
  double phase = 0.0;
  double time = 0.0;

  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<VoiceFeeder*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(self->port, n));
    const bool on = self->singing.load();
    for (jack_nframes_t i = 0; i < n; ++i) {
      if (!on) {
        out[i] = 0.0f;
        continue;
      }
      self->time += 1.0 / kRate;
      self->phase += 2.0 * M_PI * (220.0 + 6.0 * std::sin(2.0 * M_PI * 5.5 * self->time)) / kRate;
      if (self->phase > 2.0 * M_PI * 64.0) self->phase -= 2.0 * M_PI * 64.0;
      double s = 0.0;
      for (int h = 1; h <= 12; ++h) s += std::sin(h * self->phase) / (h * (1.0 + std::abs(h - 3)));
      out[i] = static_cast<float>(0.3 * s);
    }
    return 0;
  }
};

// ---- the page ---------------------------------------------------------------------------

// Small helpers the test installs in the page: dispatch the events a user's
// hand would cause, and read what the page shows.
constexpr const char* kPageHelpers = R"JS(
window.e2e = {
  snap: () => window.zantaroStudio.snapshot(),
  text: (id) => document.getElementById(id).textContent.trim(),
  meterDb: (id) => parseFloat(document.querySelector(`#${id} .v`).textContent),
  click(id) {
    const e = document.getElementById(id);
    if (!e || e.disabled || e.offsetParent === null) return false;
    e.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window }));
    return true;
  },
  input(id, value) {
    const e = document.getElementById(id);
    if (!e || e.disabled) return false;
    e.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    e.value = String(value);
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  },
  choose(id, value) {
    const e = document.getElementById(id);
    if (!e || e.disabled || ![...e.options].some((o) => o.value === value)) return false;
    e.value = value;
    e.dispatchEvent(new Event('change', { bubbles: true }));
    return true;
  },
  errors: () => [...document.querySelectorAll('#toasts .toast.error')].map((t) => t.textContent.trim()),
};
true
)JS";

// What is wrong with the layout: cards that overlap, elements that stick out
// of their card or the window, cut text, columns or panels that need
// scrolling, and controls that something else covers.
constexpr const char* kLayoutProblems = R"JS((() => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  if (document.documentElement.scrollWidth > vw) out.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${vw})`);
  const name = (e) => e.id || `${e.tagName.toLowerCase()}.${e.className}`;
  const cards = [...document.querySelectorAll('.card')];
  const rects = cards.map((c) => c.getBoundingClientRect());
  for (let i = 0; i < rects.length; i++) {
    for (let j = i + 1; j < rects.length; j++) {
      const a = rects[i], b = rects[j];
      if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) {
        out.push(`${cards[i].id} overlaps ${cards[j].id}`);
      }
    }
  }
  for (const [ci, card] of cards.entries()) {
    const r = rects[ci];
    if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) out.push(`${card.id} leaves the window`);
    for (const e of card.querySelectorAll('button, input, select, output, label, canvas, .v, .note, .k, .error, h2')) {
      if (e.closest('[hidden]') || e.offsetParent === null) continue;
      const er = e.getBoundingClientRect();
      if (er.width === 0) continue;
      if (er.left < r.left - 0.5 || er.right > r.right + 0.5) out.push(`${card.id}: ${name(e)} sticks out sideways`);
      if (er.top < r.top - 0.5 || er.bottom > r.bottom + 0.5) out.push(`${card.id}: ${name(e)} sticks out vertically`);
      if (e.matches('.v, .note, .k, button, label') && !e.classList.contains('ellipsis') && e.scrollWidth > e.clientWidth + 1) {
        out.push(`${card.id}: text of ${name(e)} is cut (${e.textContent.trim()})`);
      }
    }
  }
  for (const col of document.querySelectorAll('.col')) {
    if (col.scrollHeight > col.clientHeight + 1) {
      out.push(`a column needs scrolling (${col.scrollHeight} > ${col.clientHeight}): ${[...col.children].map((c) => c.id).join(',')}`);
    }
  }
  const panels = document.getElementById('groupPanels');
  if (panels.scrollHeight > panels.clientHeight + 1) out.push(`#groupPanels needs scrolling (${panels.scrollHeight} > ${panels.clientHeight})`);
  // Each visible control is what a tap at its centre reaches.
  for (const e of document.querySelectorAll('button, input, select, canvas')) {
    if (e.closest('[hidden]') || e.offsetParent === null) continue;
    const er = e.getBoundingClientRect();
    if (er.width < 2 || er.height < 2) continue;
    const x = er.left + er.width / 2, y = er.top + er.height / 2;
    const hit = document.elementFromPoint(x, y);
    const label = e.closest('label');
    const reached = hit && (hit === e || e.contains(hit) || hit.contains(e) || (label && label.contains(hit)));
    if (!reached) out.push(`${name(e)} is covered by ${hit ? name(hit) : 'nothing (outside the window)'}`);
  }
  return out;
})())JS";

class StudioE2ETest : public ::testing::Test {
 protected:
  static std::string out_dir() { return ZANTARO_E2E_OUT_DIR; }

  void SetUp() override {
    g_mkdir_with_parents(out_dir().c_str(), 0755);
    server_ = std::make_unique<JackTestServer>();
    ASSERT_TRUE(server_->ready()) << "jackd with the dummy driver did not start";

    gchar* dir = g_dir_make_tmp("zantaro-e2e-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    beat_dir_ = dir;
    g_free(dir);
    // A name that has to survive the trip through the page's query.
    beat_path_ = beat_dir_ + "/Beat #1 & Sân khấu+x.wav";
    write_beat_wav(beat_path_);
  }

  void TearDown() override {
    if (studio_) {
      const int status = studio_->stop(10s);
      EXPECT_EQ(status, 0) << "the studio did not exit cleanly; log: " << studio_->log_path();
      studio_.reset();
    }
    if (feeder_.client != nullptr) jack_client_close(feeder_.client);
    feeder_.client = nullptr;
    server_.reset();
    if (!beat_path_.empty()) g_remove(beat_path_.c_str());
    if (!beat_dir_.empty()) g_rmdir(beat_dir_.c_str());
  }

  std::string log_tail() const {
    gchar* text = nullptr;
    gsize length = 0;
    if (!studio_) return "";
    if (!g_file_get_contents(studio_->log_path().c_str(), &text, &length, nullptr)) text = g_strdup("");
    std::string all(text, length);
    g_free(text);
    if (all.size() > 4000) all.erase(0, all.size() - 4000);
    return "stderr:\n" + all + "\nother output:\n" + studio_->chatter();
  }

  // The value of a script evaluated in the page (null on failure, noted).
  json eval(const std::string& script) {
    const json reply = studio_->call({{"eval", script}}, 20s);
    if (reply.is_null()) {
      ADD_FAILURE() << "no answer from the studio to: " << script.substr(0, 200) << "\n" << log_tail();
      return nullptr;
    }
    if (reply.value("ok", false) != true) {
      ADD_FAILURE() << "script failed: " << reply.dump() << " in " << script.substr(0, 200);
      return nullptr;
    }
    return reply["value"];
  }

  // Polls `condition` (a script) until it is true or the time is up.
  bool wait_for(const std::string& condition, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const json value = eval("!!(" + condition + ")");
      if (value.is_null()) return false;
      if (value == true) return true;
      g_usleep(100000);
    }
    return false;
  }

  std::string text(const std::string& id) {
    const json v = eval("e2e.text(" + json(id).dump() + ")");
    return v.is_string() ? v.get<std::string>() : "";
  }
  json snapshot() { return eval("e2e.snap()"); }
  bool click(const std::string& id) { return eval("e2e.click(" + json(id).dump() + ")") == true; }
  // Answers the file dialog the page opened, as the singer would: once the
  // dialog is on screen and has read its folder.
  bool answer_dialog(const std::string& path, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json reply;
    while (std::chrono::steady_clock::now() < until) {
      reply = studio_->call({{"dialog", path}}, 20s);
      if (reply.value("ok", false) == true) return true;
      g_usleep(100000);
    }
    ADD_FAILURE() << "the file dialog was not answered: " << reply.dump();
    return false;
  }

  std::unique_ptr<JackTestServer> server_;
  std::unique_ptr<DrivenProcess> studio_;
  VoiceFeeder feeder_;
  std::string beat_dir_;
  std::string beat_path_;
};

// The RIFF chunks of a WAV file: format tag, channels, rate, bits, data size.
struct WavInfo {
  bool valid = false;
  int format = 0, channels = 0, rate = 0, bits = 0;
  uint32_t riff_size = 0;
  std::string data;
};

WavInfo parse_wav(const std::string& bytes) {
  WavInfo info;
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return info;
  info.riff_size = u32(4);
  bool have_fmt = false, have_data = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (at + 8 + size > bytes.size()) return info;
    if (id == "fmt " && size >= 16) {
      info.format = u16(at + 8);
      info.channels = u16(at + 10);
      info.rate = static_cast<int>(u32(at + 12));
      info.bits = u16(at + 22);
      have_fmt = true;
    } else if (id == "data") {
      info.data = bytes.substr(at + 8, size);
      have_data = true;
    }
    at += 8 + size + (size & 1);
  }
  info.valid = have_fmt && have_data;
  return info;
}

TEST_F(StudioE2ETest, PageDrivesTheStudioOnJack) {
  const auto started = std::chrono::steady_clock::now();
  const std::string client = korvex::testing::unique_name("studio-e2e");
  // A fresh library each run: settings kept by an earlier run (its preset,
  // say) would change where this one starts.
  const std::string library = out_dir() + "/" + client + ".sqlite3";
  struct Unlink {
    std::string path;
    ~Unlink() { std::remove(path.c_str()); }
  } unlink_library{library};
  studio_ = std::make_unique<DrivenProcess>(
      std::vector<std::string>{ZANTARO_STUDIO_PROGRAM, "--windowed", "--automation", "--console",
                               "--web-root", ZANTARO_SHIPPED_WEB_ROOT, "--jack-server", server_->name(),
                               "--client-name", client, "--no-auto-connect", "--route", "headphones",
                               "--beat", beat_path_, "--library", library},
      out_dir() + "/studio-e2e.log");
  ASSERT_TRUE(studio_->started());

  // The feeder sings into the studio's microphone port once it exists.
  jack_status_t status{};
  feeder_.client = jack_client_open("e2e-voice", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                    &status, server_->name().c_str());
  ASSERT_NE(feeder_.client, nullptr);
  feeder_.port = jack_port_register(feeder_.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ASSERT_NE(feeder_.port, nullptr);
  jack_set_process_callback(feeder_.client, &VoiceFeeder::process, &feeder_);
  ASSERT_EQ(jack_activate(feeder_.client), 0);
  // The port can exist before its client is active, and JACK refuses
  // connections to inactive clients: try until it takes.
  const std::string mic = client + ":mic_in";
  const gint64 port_deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  bool connected = false;
  while (!connected && g_get_monotonic_time() < port_deadline) {
    connected = jack_port_by_name(feeder_.client, mic.c_str()) != nullptr &&
                jack_connect(feeder_.client, jack_port_name(feeder_.port), mic.c_str()) == 0;
    if (!connected) g_usleep(50000);
  }
  ASSERT_TRUE(connected) << "no " << mic << " to sing into\n" << log_tail();

  // ---- the page comes up, connected, with the beat from the command line ----
  ASSERT_TRUE(wait_for("window.zantaroStudio && window.zantaroStudio.snapshot().connection === 'ok'", 40s))
      << log_tail();
  ASSERT_EQ(eval(kPageHelpers), true);
  EXPECT_EQ(eval("document.getElementById('beatPath').value"), beat_path_);
  ASSERT_TRUE(wait_for("e2e.snap().player && e2e.snap().player.state === 'stopped'", 30s))
      << snapshot().dump() << "\n" << text("beatError");
  json player = snapshot()["player"];
  EXPECT_EQ(player["source"], beat_path_);
  EXPECT_EQ(player["durationMs"], kBeatSeconds * 1000);
  EXPECT_EQ(text("beatDur"), "0:10");
  EXPECT_EQ(text("routeOutput"), "Wired headset");

  // Nothing sung yet: the voice meter rests and there is no pitch.
  ASSERT_TRUE(wait_for("e2e.snap().state && e2e.snap().state.telemetry"));
  json telemetry = snapshot()["state"]["telemetry"];
  EXPECT_LT(telemetry["vocal_rms_db"].get<double>(), -55.0) << telemetry.dump();
  EXPECT_EQ(telemetry["detected_vocal_hz"], 0.0) << telemetry.dump();
  EXPECT_EQ(text("pitchDetHz"), "– Hz");

  // ---- play: the position advances ----
  ASSERT_TRUE(click("beatPlay"));
  ASSERT_TRUE(wait_for("e2e.snap().player.state === 'playing'", 10s)) << snapshot()["player"].dump();
  const double first = snapshot()["player"]["positionMs"].get<double>();
  EXPECT_TRUE(wait_for("e2e.snap().player.positionMs >= " + std::to_string(first + 1000), 10s))
      << "from " << first << " to " << snapshot()["player"].dump();
  EXPECT_TRUE(wait_for("e2e.text('beatPos') !== '0:00' && Number(document.getElementById('beatSeek').value) >= 1000"))
      << text("beatPos");
  EXPECT_TRUE(wait_for("e2e.snap().state.telemetry.beat_rms_db > -40", 10s))
      << snapshot()["state"]["telemetry"].dump();
  EXPECT_TRUE(wait_for("e2e.meterDb('meterBeat') > -40"))
      << text("meterBeat");

  // ---- key shift through the stepper buttons, then the slider ----
  ASSERT_TRUE(click("beatKeyUp"));
  ASSERT_TRUE(click("beatKeyUp"));
  EXPECT_TRUE(wait_for("e2e.snap().state.params.beat_semitone_shift === 2", 10s))
      << snapshot()["state"]["params"]["beat_semitone_shift"];
  EXPECT_EQ(text("beatKeyOut"), "+2 st");
  ASSERT_EQ(eval("e2e.input('beatKey', -3)"), true);
  EXPECT_TRUE(wait_for("e2e.snap().state.params.beat_semitone_shift === -3", 10s))
      << snapshot()["state"]["params"]["beat_semitone_shift"];
  EXPECT_EQ(text("beatKeyOut"), "-3 st");

  // ---- a preset chosen in the list ----
  const std::string preset = "Bolero";
  ASSERT_NE(snapshot()["state"]["preset"], preset);
  ASSERT_EQ(eval("e2e.choose('presetSelect', " + json(preset).dump() + ")"), true);
  EXPECT_TRUE(wait_for("e2e.snap().state.preset === " + json(preset).dump(), 10s))
      << snapshot()["state"]["preset"];
  // The header names it as the menu does, in the page's language.
  const json shown = eval("(() => { const s = document.getElementById('presetSelect'); "
                          "return s.options[s.selectedIndex].textContent.trim(); })()");
  ASSERT_TRUE(shown.is_string());
  EXPECT_FALSE(shown.get<std::string>().empty());
  EXPECT_EQ(text("hdrPreset"), shown.get<std::string>());

  // ---- the voice: meters and pitch read-outs follow it ----
  feeder_.singing = true;
  EXPECT_TRUE(wait_for("e2e.snap().state.telemetry.vocal_rms_db > -40 && "
                       "Math.abs(e2e.snap().state.telemetry.detected_vocal_hz - 220) < 15",
                       15s))
      << snapshot()["state"]["telemetry"].dump();
  // All read-outs in one condition: a telemetry frame may arrive between two
  // separate reads.
  EXPECT_TRUE(wait_for("Math.abs(parseFloat(e2e.text('pitchDetHz')) - 220) < 15 && "
                       "e2e.text('pitchDetNote').startsWith('A3') && "
                       "e2e.text('pitchCorHz') !== '– Hz' && "
                       "e2e.meterDb('meterVoice') > -40 && "
                       "parseFloat(document.querySelector('#meterVoice i').style.width) > 10"))
      << text("pitchDetNote") << " / " << text("pitchDetHz") << " / " << text("pitchCorHz")
      << " / " << text("meterVoice");

  // ---- a short recording, read back as WAV files ----
  ASSERT_TRUE(click("recStart"));
  ASSERT_TRUE(wait_for("e2e.snap().recorders.primary.state === 'recording' && "
                       "e2e.snap().recorders.primary.packets >= 75",
                       15s))
      << snapshot()["recorders"].dump();
  ASSERT_TRUE(click("recStop"));
  ASSERT_TRUE(wait_for("e2e.snap().recorders.primary.state === 'closed'", 10s)) << snapshot()["recorders"].dump();
  const json primary = snapshot()["recorders"]["primary"];
  const int64_t packets = primary["packets"].get<int64_t>();
  EXPECT_EQ(primary["frames"].get<int64_t>(), packets * kFramesPerPacket);
  EXPECT_TRUE(wait_for("e2e.text('recPackets') === '" + std::to_string(packets) + "'", 5s))
      << text("recPackets") << " shown, " << packets << " received";
  struct Format {
    const char* name;
    int tag;
    int bits;
  };
  for (const Format& f : {Format{"pcm16", 1, 16}, Format{"float32", 3, 32}}) {
    SCOPED_TRACE(f.name);
    const json encoded = eval(std::string("zantaroStudio.wavBase64('primary', '") + f.name + "')");
    ASSERT_TRUE(encoded.is_string());
    gsize length = 0;
    guchar* raw = g_base64_decode(encoded.get<std::string>().c_str(), &length);
    const std::string bytes(reinterpret_cast<const char*>(raw), length);
    g_free(raw);
    const WavInfo wav = parse_wav(bytes);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.riff_size, bytes.size() - 8);
    EXPECT_EQ(wav.format, f.tag);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, kRate);
    EXPECT_EQ(wav.bits, f.bits);
    EXPECT_EQ(static_cast<int64_t>(wav.data.size()), packets * kFramesPerPacket * 2 * (f.bits / 8));
    // The take carries the song, not silence.
    double peak = 0.0;
    for (size_t at = 0; at + f.bits / 8 <= wav.data.size(); at += f.bits / 8) {
      double x = 0.0;
      if (f.bits == 16) {
        int16_t s = 0;
        std::memcpy(&s, wav.data.data() + at, 2);
        x = s / 32768.0;
      } else {
        float s = 0.0f;
        std::memcpy(&s, wav.data.data() + at, 4);
        x = s;
      }
      peak = std::max(peak, std::abs(x));
    }
    EXPECT_GT(peak, 0.05);
  }

  // ---- the layout at two screen sizes, with screenshots ----
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{1920, 1080}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_EQ(studio_->call({{"resize", {width, height}}}, 10s).value("ok", false), true);
    ASSERT_TRUE(wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " +
                         std::to_string(height)))
        << eval("[innerWidth, innerHeight]");
    g_usleep(1500000);  // a few polls and frames at the new size
    const json problems = eval(kLayoutProblems);
    EXPECT_EQ(problems, json::array()) << problems.dump(2);
    const std::string png = out_dir() + "/studio-e2e-" + size + ".png";
    g_remove(png.c_str());
    const json shot = studio_->call({{"snapshot", png}}, 30s);
    ASSERT_EQ(shot.value("ok", false), true) << shot.dump();
    EXPECT_EQ(shot["width"], width);
    EXPECT_EQ(shot["height"], height);
    // The picture shows the page, not an empty view.
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << png;
    std::set<uint32_t> colours;
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* pixels = cairo_image_surface_get_data(image);
    for (int y = 0; y < cairo_image_surface_get_height(image); y += 4) {
      for (int x = 0; x < cairo_image_surface_get_width(image); x += 4) {
        uint32_t p = 0;
        std::memcpy(&p, pixels + y * stride + x * 4, 4);
        colours.insert(p);
      }
    }
    cairo_surface_destroy(image);
    EXPECT_GT(colours.size(), 100u) << png;
  }

  // Nothing failed on the way without the page saying so.
  EXPECT_EQ(eval("e2e.errors()"), json::array());
  EXPECT_EQ(eval("document.getElementById('beatError').hidden"), true) << text("beatError");
  EXPECT_EQ(snapshot()["lateReplies"], 0);

  feeder_.singing = false;
  const int status_code = studio_->stop(10s);
  const std::string log = log_tail();
  studio_.reset();
  EXPECT_EQ(status_code, 0) << log;
  EXPECT_EQ(log.find("private JACK server"), std::string::npos) << log;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("end-to-end run: %.1f s\n", seconds);
}

// A singer's day in the real host: a folder of songs joins the library, the
// song is found by typing, sung with its lyrics showing, recorded, the take
// played back through the studio and exported as MP3, which decodes to the
// take's length.
TEST_F(StudioE2ETest, LibraryToLyricsToTakeAndExport) {
  namespace fs = std::filesystem;
  const std::string client = korvex::testing::unique_name("studio-e2e-lib");
  gchar* made = g_dir_make_tmp("zantaro-e2e-lib-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const fs::path dir = made;
  g_free(made);
  struct RemoveAll {
    fs::path path;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{dir};
  const fs::path songs = dir / "songs";
  fs::create_directories(songs);
  const std::string song = (songs / "Evening Walk - Tone Am - 120bpm.wav").string();
  write_beat_wav(song);
  std::ofstream(songs / "Evening Walk - Tone Am - 120bpm.lrc")
      << "[ti:Evening Walk]\n[00:00.20]First line of the evening\n[00:30.00]A line much later\n";
  write_beat_wav((songs / "Other Tune.wav").string());
  // A name that is not UTF-8 (Latin-1 "é"): listed, shown with U+FFFD.
  write_beat_wav((songs / "Caf\xe9 Song.wav").string());

  studio_ = std::make_unique<DrivenProcess>(
      std::vector<std::string>{ZANTARO_STUDIO_PROGRAM, "--windowed", "--automation", "--console",
                               "--web-root", ZANTARO_SHIPPED_WEB_ROOT, "--jack-server", server_->name(),
                               "--client-name", client, "--no-auto-connect", "--route", "headphones",
                               "--library", (dir / "library.sqlite3").string()},
      out_dir() + "/studio-e2e-library.log");
  ASSERT_TRUE(studio_->started());
  ASSERT_TRUE(wait_for("window.zantaroStudio && window.zantaroStudio.snapshot().connection === 'ok'", 40s))
      << log_tail();
  ASSERT_EQ(eval(kPageHelpers), true);

  // The folder chosen in the folder dialog.
  ASSERT_TRUE(click("libraryToggle"));
  ASSERT_TRUE(click("libraryAddFolder"));
  ASSERT_TRUE(answer_dialog(songs.string()));
  const std::string row = "document.querySelector('#libraryList li[data-path=' + " + json(json(song).dump()).dump() +
                          " + ']')";
  ASSERT_TRUE(wait_for("document.querySelectorAll('#libraryList li[data-path]').length === 3", 20s))
      << eval("document.getElementById('libraryList').textContent");
  EXPECT_EQ(eval("document.getElementById('libraryList').textContent.includes('Caf\\uFFFD Song')"), true)
      << eval("document.getElementById('libraryList').textContent");
  ASSERT_EQ(eval("e2e.input('librarySearch', 'evening walk')"), true);
  ASSERT_TRUE(wait_for("document.querySelectorAll('#libraryList li[data-path]').length === 1 && " + row, 10s))
      << eval("document.getElementById('libraryList').textContent");

  // Sing it: the beat loads with its lyrics.
  ASSERT_EQ(eval("(" + row + ").querySelector('button.sing').click(), true"), true);
  ASSERT_TRUE(wait_for("e2e.snap().player && e2e.snap().player.source === " + json(song).dump(), 30s))
      << snapshot()["player"].dump();
  ASSERT_TRUE(click("beatPlay"));
  ASSERT_TRUE(wait_for("e2e.snap().player.state === 'playing'", 10s)) << snapshot()["player"].dump();
  EXPECT_TRUE(wait_for("e2e.text('lyricsCurrent') === 'First line of the evening'", 10s))
      << text("lyricsCurrent") << " / " << text("lyricsNext");

  // A take, kept as a file and listed, as a save through the dialog would.
  ASSERT_TRUE(click("recStart"));
  ASSERT_TRUE(wait_for("e2e.snap().recorders.primary.state === 'recording' && "
                       "e2e.snap().recorders.primary.packets >= 100", 15s))
      << snapshot()["recorders"].dump();
  ASSERT_TRUE(click("recStop"));
  ASSERT_TRUE(wait_for("e2e.snap().recorders.primary.state === 'closed'", 10s));
  const int64_t frames = snapshot()["recorders"]["primary"]["frames"].get<int64_t>();
  // Saved through the save dialog: the host writes it and lists the take.
  const fs::path take = dir / "take-1.wav";
  ASSERT_TRUE(click("recSave"));
  ASSERT_TRUE(answer_dialog(take.string()));
  ASSERT_TRUE(wait_for("e2e.text('recSaved').startsWith('Saved ')", 20s)) << text("recSaved");
  ASSERT_TRUE(fs::is_regular_file(take));
  // Reopening the drawer lists the takes afresh.
  ASSERT_TRUE(click("libraryClose"));
  ASSERT_TRUE(click("libraryToggle"));
  ASSERT_TRUE(wait_for("document.querySelector('#takesList li.take .take-play')", 10s))
      << eval("document.getElementById('takesList').textContent");

  // Played back through the studio.
  ASSERT_EQ(eval("document.querySelector('#takesList li.take .take-play').click(), true"), true);
  ASSERT_TRUE(wait_for("e2e.snap().player.source === " + json(take.string()).dump(), 20s))
      << snapshot()["player"].dump();
  ASSERT_TRUE(click("beatPlay"));
  ASSERT_TRUE(wait_for("e2e.snap().player.state === 'playing'", 10s)) << snapshot()["player"].dump();

  // Exported as MP3 beside the take, and decoded back.
  ASSERT_EQ(eval("(() => { const s = document.querySelector('#takesList li.take .take-format'); s.value = 'mp3'; "
                 "s.dispatchEvent(new Event('change', {bubbles: true})); "
                 "document.querySelector('#takesList li.take .take-export').click(); return true; })()"),
            true);
  ASSERT_TRUE(wait_for("e2e.text('takesStatus').startsWith('Exported ')", 60s)) << text("takesStatus");
  const std::string shown = text("takesStatus");
  const std::string exported = shown.substr(std::string("Exported ").size());
  ASSERT_EQ(fs::path(exported).extension(), ".mp3") << shown;
  const DecodeOutcome decoded = decode_beat_file(exported);
  ASSERT_TRUE(decoded.track) << decoded.error;
  EXPECT_NEAR(static_cast<double>(decoded.track->left.size()), static_cast<double>(frames), 0.03 * kRate)
      << "take " << frames << " frames, MP3 " << decoded.track->left.size();
  double peak = 0.0;
  for (float x : decoded.track->left) peak = std::max(peak, static_cast<double>(std::abs(x)));
  EXPECT_GT(peak, 0.05);

  EXPECT_EQ(eval("e2e.errors()"), json::array());
  const int status_code = studio_->stop(10s);
  studio_.reset();
  EXPECT_EQ(status_code, 0);
}

}  // namespace
}  // namespace korvex
