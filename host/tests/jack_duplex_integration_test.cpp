// The host's audio on a real JACK server: a private dummy-driver server per
// test, a feeder client playing a voice into the studio's capture port and
// a recorder client capturing its playback ports, in freewheel mode so every
// cycle runs and the comparison can be sample-exact.

#include <jack/jack.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "glib_platform.hpp"
#include "jack_audio.hpp"
#include "jack_test_server.hpp"
#include "korvex_studio_core.hpp"
#include "process_runner.hpp"
#include "wav_writer.hpp"
#include "test_fakes.hpp"
#include "zantaro_audio_engine.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using korvex::testing::run_process;
using nlohmann::json;

// Frames per JACK cycle that the tests expect. CountingCore flags any block of another size, and
// the offline replay processes blocks of this size so they line up with the live ones.
constexpr uint32_t kPeriod = 128;

// Pumps the default GLib main context until `done` holds, and returns false once `seconds` elapse.
// Templated so any callable works; it sleeps 1 ms when no event was ready.
template <typename Done>
bool spin_until(Done done, gint64 seconds = 20) {
  const gint64 until = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

using korvex::testing::JackTestServer;
using korvex::testing::spawn_jackd;
using korvex::testing::unique_name;

bool server_running(const std::string& name) { return korvex::testing::jack_wait_running(name); }

// JackNoStartServer plus JackServerName connect only to the named server and never launch one. A
// missing server therefore yields null; the status is not inspected.
jack_client_t* open_client(const std::string& server, const std::string& name) {
  jack_status_t status{};
  return jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                          &status, server.c_str());
}

// Counts the real-time calls that reach the core, and notes their sizes.
class CountingCore : public StudioCore {
 public:
  // Wraps any StudioCore and forwards each call unchanged, adding only counting and command
  // recording on the way.
  explicit CountingCore(std::shared_ptr<StudioCore> inner) : inner_(std::move(inner)) {}
  // Completed process_realtime calls. It is read from the test thread and from the feeder's
  // real-time callback, hence atomic.
  std::atomic<int64_t> calls{0};
  // Set by any block whose frame count is not kPeriod, and never cleared afterwards.
  std::atomic<bool> odd_block{false};
  // The block count when the last route command reached the core, and the
  // commands themselves, so an offline run can apply the same ones.
  std::atomic<int64_t> last_route_call{-1};

  // Returns a copy taken under the lock, since invoke_json may append from another thread.
  std::vector<std::string> route_commands() {
    std::lock_guard<std::mutex> lock(routes_mutex_);
    return routes_;
  }

  KorvexMobileEngine* create() override { return inner_->create(); }
  void destroy(KorvexMobileEngine* e) override { inner_->destroy(e); }
  // The inner core answers first. The raw envelope is then searched for the quoted operation name,
  // a plain substring match. The current block count is stored so play_through can wait until
  // enough blocks have run past the last route change.
  char* invoke_json(KorvexMobileEngine* e, const uint8_t* j, size_t n) override {
    char* reply = inner_->invoke_json(e, j, n);
    const std::string text(reinterpret_cast<const char*>(j), n);
    if (text.find("\"audio.setRoute\"") != std::string::npos) {
      std::lock_guard<std::mutex> lock(routes_mutex_);
      routes_.push_back(text);
      last_route_call = calls.load();
    }
    return reply;
  }
  void free_string(char* r) override { inner_->free_string(r); }
  // The call is counted only after the inner core returns, so `calls` reflects finished blocks.
  int32_t process_realtime(KorvexMobileEngine* e, const float* mic, float* l, float* r,
                           size_t frames) override {
    if (frames != kPeriod) odd_block = true;
    const int32_t result = inner_->process_realtime(e, mic, l, r, frames);
    calls.fetch_add(1);
    return result;
  }
  int32_t pop_publish_packet(KorvexMobileEngine* e, int32_t role, float* dst, size_t cap,
                             uint64_t* s, uint64_t* v, uint32_t* f) override {
    return inner_->pop_publish_packet(e, role, dst, cap, s, v, f);
  }

 private:
  std::shared_ptr<StudioCore> inner_;
  std::mutex routes_mutex_;
  std::vector<std::string> routes_;
};

// Plays `voice` from the first cycle after arming, noting how many blocks
// the studio had processed before that cycle.
struct Feeder {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  const std::vector<float>* voice = nullptr;
  // Borrowed from the CountingCore; play_through sets it along with `voice` before activation.
  const std::atomic<int64_t>* studio_calls = nullptr;
  // The test thread sets `armed` to start playback. The callback sets `feeding` on the first armed
  // cycle and never resets it.
  std::atomic<bool> armed{false};
  std::atomic<bool> feeding{false};
  std::atomic<int64_t> preroll_blocks{-1};
  // Index of the next voice sample; only the real-time callback touches it.
  size_t position = 0;

  // Runs every JACK cycle. The buffer is zeroed first, so unarmed cycles and the tail after the
  // voice are silence. On the first armed cycle it stores the studio's completed block count as
  // the preroll before writing any voice. For example, with 300 blocks done when armed, the
  // offline replay runs 300 silent blocks and then the voice.
  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<Feeder*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(self->port, n));
    std::memset(out, 0, n * sizeof(float));
    if (!self->armed.load()) return 0;
    if (!self->feeding.load()) {
      self->preroll_blocks.store(self->studio_calls->load());
      self->feeding.store(true);
    }
    // Stops at the end of the cycle or of the voice. A 48077-frame voice ends 77 frames into a
    // cycle, and the rest of that cycle stays zero.
    for (jack_nframes_t i = 0; i < n && self->position < self->voice->size(); ++i) {
      out[i] = (*self->voice)[self->position++];
    }
    return 0;
  }
};

// Records both playback channels from the cycle the feeder starts in.
struct Recorder {
  jack_client_t* client = nullptr;
  jack_port_t* ports[2] = {nullptr, nullptr};
  const Feeder* feeder = nullptr;
  std::vector<float> left, right;  // sized before activation
  // Frames written so far; the test thread polls it against the rounded-up target length.
  std::atomic<size_t> recorded{0};

  // Does nothing until the feeder has begun feeding, so the recording starts with the voice.
  // `take` is bounded by the space left, so the buffers never overrun, and once they are full the
  // remaining cycles are ignored.
  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    if (!self->feeder->feeding.load()) return 0;
    const size_t done = self->recorded.load();
    const size_t take = std::min<size_t>(n, self->left.size() - done);
    if (take == 0) return 0;
    const auto* l = static_cast<const float*>(jack_port_get_buffer(self->ports[0], n));
    const auto* r = static_cast<const float*>(jack_port_get_buffer(self->ports[1], n));
    std::memcpy(self->left.data() + done, l, take * sizeof(float));
    std::memcpy(self->right.data() + done, r, take * sizeof(float));
    self->recorded.store(done + take);
    return 0;
  }
};

// A spoken phrase from ffmpeg's speech synthesiser, as 48 kHz mono floats;
// a sung vowel with vibrato when that is unavailable.
std::vector<float> voice_recording() {
  // Renders the phrase with the flite source of ffmpeg's lavfi input, as raw 32-bit little-endian
  // floats on stdout. Fewer than 48000 floats (one second) or a failed run falls through to the
  // synthetic voice.
  const auto r = run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                              "flite=text='La la la, sing with me tonight':voice=slt", "-ar",
                              "48000", "-ac", "1", "-f", "f32le", "-"},
                             {}, "", 30s);
  std::vector<float> voice;
  if (r.exit_code == 0 && r.out.size() >= 48000 * sizeof(float)) {
    voice.resize(r.out.size() / sizeof(float));
    std::memcpy(voice.data(), r.out.data(), voice.size() * sizeof(float));
    return voice;
  }
  // Fallback of 2 s at 48 kHz. The phase advances at 220 Hz, wobbling ±6 Hz at 5.5 Hz. Harmonic h
  // gets weight 1/(h·(1+|h−3|)): the first and third get 1/3 each, the second 1/4 and the fourth
  // 1/8. The sin(πt/2) envelope rises from 0 at 0 s to 1 at 1 s and falls back to 0 at 2 s.
  voice.resize(96000);
  double phase = 0.0;
  for (size_t i = 0; i < voice.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    phase += 2.0 * M_PI * (220.0 + 6.0 * std::sin(2.0 * M_PI * 5.5 * t)) / 48000.0;
    double s = 0.0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / (h * (1.0 + std::abs(h - 3)));
    voice[i] = static_cast<float>(0.3 * s * std::sin(M_PI * t / 2.0));
  }
  return voice;
}

// A studio bridge on JACK with everything it needs, for one test.
struct JackStudio {
  GlibMainQueue queue;
  GlibTimerScheduler timers;
  korvex::testing::FakeLog log;
  GlibBase64 base64;
  // Declared after the services it is given, so it is destroyed before them; the destructor also
  // resets the bridge and audio explicitly, in that order.
  std::unique_ptr<JackAudio> audio;
  std::shared_ptr<ZantaroAudioEngine> bridge;

  // The options pass server and client names, auto_connect and the route override straight to
  // JackAudio. The same JackAudio object serves as both the session and the audio service. The
  // bridge gets an empty WebView pointer.
  JackStudio(const std::string& server, const std::string& client,
             std::shared_ptr<StudioCore> core, bool auto_connect,
             std::optional<std::vector<OutputPortType>> route) {
    JackAudio::Options options;
    options.client_name = client;
    options.server_name = server;
    options.auto_connect = auto_connect;
    options.route_override = std::move(route);
    audio = std::make_unique<JackAudio>(options, queue);
    HostServices services;
    services.core = std::move(core);
    services.session = audio.get();
    services.audio = audio.get();
    services.timers = &timers;
    services.main_queue = &queue;
    services.log = &log;
    services.base64 = &base64;
    bridge = ZantaroAudioEngine::create(services, std::weak_ptr<WebView>());
  }
  // The bridge is released before the JackAudio it was handed a raw pointer to.
  ~JackStudio() {
    bridge.reset();
    audio.reset();
  }
};

class JackDuplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh server, so clients and connections never carry over between tests.
    server_ = std::make_unique<JackTestServer>();
    ASSERT_TRUE(server_->ready()) << "jackd with the dummy driver did not start";
  }
  void TearDown() override {
    // Closes any client still registered while its server is alive; the server goes afterwards.
    for (jack_client_t* c : clients_) jack_client_close(c);
    clients_.clear();
    server_.reset();
  }

  // Records each opened client so TearDown can close it; a null result is not recorded.
  jack_client_t* client(const std::string& name) {
    jack_client_t* c = open_client(server_->name(), name);
    if (c != nullptr) clients_.push_back(c);
    return c;
  }

  // Feeds `voice` through the studio and records its output in freewheel.
  void play_through(JackStudio& studio, CountingCore& counter, const std::vector<float>& voice) {
    Feeder& feeder = feeder_;
    Recorder& recorder = recorder_;
    feeder.client = client("feeder");
    recorder.client = client("recorder");
    ASSERT_TRUE(feeder.client && recorder.client);
    feeder.port = jack_port_register(feeder.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    recorder.ports[0] = jack_port_register(recorder.client, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    recorder.ports[1] = jack_port_register(recorder.client, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    feeder.voice = &voice;
    feeder.studio_calls = &counter.calls;
    recorder.feeder = &feeder;
    // Rounds the recording up to whole periods: 48077 frames becomes 376·128 = 48128.
    const size_t frames = (voice.size() + kPeriod - 1) / kPeriod * kPeriod;
    recorder.left.assign(frames, 0.0f);
    recorder.right.assign(frames, 0.0f);
    // The process callbacks are set before the clients are activated, as JACK requires.
    jack_set_process_callback(feeder.client, &Feeder::process, &feeder);
    jack_set_process_callback(recorder.client, &Recorder::process, &recorder);
    ASSERT_EQ(jack_activate(feeder.client), 0);
    ASSERT_EQ(jack_activate(recorder.client), 0);
    const std::string studio_name = jack_get_client_name(studio.audio->client());
    // Wires the feeder into the studio's mic port and both studio outputs into the recorder, by
    // full port names.
    ASSERT_EQ(jack_connect(feeder.client, jack_port_name(feeder.port), (studio_name + ":mic_in").c_str()), 0);
    ASSERT_EQ(jack_connect(recorder.client, (studio_name + ":out_left").c_str(), jack_port_name(recorder.ports[0])), 0);
    ASSERT_EQ(jack_connect(recorder.client, (studio_name + ":out_right").c_str(), jack_port_name(recorder.ports[1])), 0);

    // Let the new graph order settle and the route reports arrive: the
    // voice starts 8 blocks after the last of them, so none can land in the take.
    const int64_t connected_at = counter.calls.load();
    // Waits until more than 8 blocks have run past both the connection point and the latest route
    // command. last_route_call is reloaded on every check, so a late route report pushes the wait
    // further. With the connection at 500 and the last route at 503, it waits for a count above
    // 511.
    ASSERT_TRUE(spin_until(
        [&] { return counter.calls.load() > std::max(connected_at, counter.last_route_call.load()) + 8; }));
    // Freewheel runs cycles back to back with no real-time deadline, so no cycle is skipped and
    // the output is deterministic.
    ASSERT_EQ(jack_set_freewheel(feeder.client, 1), 0);
    feeder.armed = true;
    // Allows up to 60 s for the recording to fill. The result is asserted only after freewheel is
    // turned off and both clients are closed, so a failure still leaves the server back in normal
    // mode.
    const bool finished = spin_until([&] { return recorder.recorded.load() == frames; }, 60);
    jack_set_freewheel(feeder.client, 0);
    // Closing here stops the callbacks before the caller's JackStudio goes out of scope.
    close_client(feeder.client);
    close_client(recorder.client);
    ASSERT_TRUE(finished) << "recorded " << recorder.recorded.load() << " of " << frames;
  }

  // Only clients opened through client() are closed here. They are removed from the list, so
  // TearDown does not close them a second time.
  void close_client(jack_client_t* c) {
    const auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it == clients_.end()) return;
    jack_client_close(c);
    clients_.erase(it);
  }

  std::unique_ptr<JackTestServer> server_;
  std::vector<jack_client_t*> clients_;
  // Members, so they outlive every client whose callbacks use them.
  Feeder feeder_;
  Recorder recorder_;
};

TEST_F(JackDuplexTest, PlaybackEqualsOfflineProcessingSampleForSample) {
  const std::vector<float> voice = voice_recording();
  ASSERT_GT(voice.size(), 48000u);
  // The real core sits behind the counter, so the live route commands and block count can be
  // replayed offline.
  auto counter = std::make_shared<CountingCore>(std::make_shared<KorvexStudioCore>());
  // Headphones: monitoring stays on, so the voice is in the output.
  const std::vector<OutputPortType> headphones = {OutputPortType::Headphones};
  {
    // auto_connect is off, so only the test's own connections reach the studio ports; the
    // headphones override fixes the route.
    JackStudio studio(server_->name(), "studio", counter, false, headphones);
    ASSERT_TRUE(studio.log.lines.empty()) << studio.log.lines[0];
    play_through(studio, *counter, voice);
  }
  // A fatal failure inside play_through only returns from that helper; this check ends the test
  // here.
  if (HasFatalFailure()) return;
  const Recorder& recorder = recorder_;
  EXPECT_FALSE(counter->odd_block.load());
  const int64_t preroll = feeder_.preroll_blocks.load();
  ASSERT_GE(preroll, 0);

  // The same input offline: a fresh core, the same route reports, the
  // silent blocks the studio saw before the voice, then the voice.
  KorvexMobileEngine* engine = korvex_mobile_create();
  const std::vector<std::string> routes = counter->route_commands();
  ASSERT_FALSE(routes.empty());
  for (const std::string& route : routes) {
    korvex_mobile_free_string(korvex_mobile_invoke_json(
        engine, reinterpret_cast<const uint8_t*>(route.data()), route.size()));
  }
  std::vector<float> mic(kPeriod), left(kPeriod), right(kPeriod);
  // Replays the silent blocks the live core processed before the voice arrived, so the offline
  // engine reaches the first voice block in the same state.
  for (int64_t b = 0; b < preroll; ++b) {
    std::fill(mic.begin(), mic.end(), 0.0f);
    korvex_mobile_process_realtime(engine, mic.data(), left.data(), right.data(), kPeriod);
  }
  double energy = 0.0;
  size_t mismatches = 0;
  size_t first_mismatch = 0;
  // Feeds the voice in kPeriod blocks, zero-padding past its end, and compares every sample
  // exactly. Only the position of the first mismatch is kept for the message. `energy` sums the
  // left channel's squares, so a match of two silent outputs cannot pass.
  for (size_t start = 0; start < recorder.left.size(); start += kPeriod) {
    for (size_t i = 0; i < kPeriod; ++i) {
      mic[i] = start + i < voice.size() ? voice[start + i] : 0.0f;
    }
    korvex_mobile_process_realtime(engine, mic.data(), left.data(), right.data(), kPeriod);
    for (size_t i = 0; i < kPeriod; ++i) {
      energy += static_cast<double>(left[i]) * left[i];
      if (left[i] != recorder.left[start + i] || right[i] != recorder.right[start + i]) {
        if (mismatches++ == 0) first_mismatch = start + i;
      }
    }
  }
  korvex_mobile_destroy(engine);
  EXPECT_EQ(mismatches, 0u) << "first at frame " << first_mismatch << " after " << preroll
                            << " silent blocks";
  EXPECT_GT(energy, 1e-3) << "the studio output is silent: the comparison proves nothing";
}

TEST_F(JackDuplexTest, DuplexPathCarriesEachCycleThroughTheRing) {
  // A fake core (left = 2 x mic, right = -mic) shows the platform path alone:
  // capture, ring and render within one cycle, no latency, no loss.
  korvex::testing::Events events;
  auto fake = std::make_shared<korvex::testing::FakeCore>(events);
  auto counter = std::make_shared<CountingCore>(fake);
  // 48000 + 77 frames, so the voice ends mid-period and the zeros after it are checked as well.
  std::vector<float> voice(48000 + 77);
  // A ramp from −0.5 to 0.499 that repeats every 1000 samples, so a shifted or dropped sample
  // changes the comparison.
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  {
    JackStudio studio(server_->name(), "studio", counter, false, std::nullopt);
    play_through(studio, *counter, voice);
  }
  if (HasFatalFailure()) return;
  const Recorder& recorder = recorder_;
  for (size_t i = 0; i < recorder.left.size(); ++i) {
    const float in = i < voice.size() ? voice[i] : 0.0f;
    // Exact equality is expected here because multiplying by 2 and negating are exact in floating
    // point.
    ASSERT_EQ(recorder.left[i], 2.0f * in) << i;
    ASSERT_EQ(recorder.right[i], -in) << i;
  }
}

TEST_F(JackDuplexTest, RouteFollowsPlaybackConnections) {
  korvex::testing::Events events;
  auto fake = std::make_shared<korvex::testing::FakeCore>(events);
  // auto_connect is on, so the studio connects its own outputs. The route is read from the text of
  // the last command that reached the fake core.
  JackStudio studio(server_->name(), "studio", fake, true, std::nullopt);
  // Connected to the dummy system ports: no kind of headphones, so the speaker.
  ASSERT_FALSE(fake->commands.empty());
  EXPECT_NE(fake->commands.back().find("\"speaker-safe\""), std::string::npos) << fake->commands.back();

  // A device whose name says USB joins the outputs: a route change.
  jack_client_t* usb = client("USB Audio Device");
  ASSERT_NE(usb, nullptr);
  // An input port on the USB-named client, which receives the studio's left output once connected.
  jack_port_t* in = jack_port_register(usb, "playback_FL", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  ASSERT_EQ(jack_activate(usb), 0);
  const std::string studio_name = jack_get_client_name(studio.audio->client());
  ASSERT_EQ(jack_connect(usb, (studio_name + ":out_left").c_str(), jack_port_name(in)), 0);
  // Route reports arrive through the GLib main queue, so the wait pumps the main context until the
  // last command names the USB route.
  ASSERT_TRUE(spin_until([&] { return fake->commands.back().find("\"usb-dac\"") != std::string::npos; }))
      << fake->commands.back();

  // The device goes away: back to the speaker.
  jack_client_close(usb);
  // The client was closed directly above, so it is dropped from the list to keep TearDown from
  // closing it again.
  clients_.erase(std::find(clients_.begin(), clients_.end(), usb));  // closed above
  ASSERT_TRUE(spin_until([&] { return fake->commands.back().find("\"speaker-safe\"") != std::string::npos; }))
      << fake->commands.back();
}

TEST_F(JackDuplexTest, ServerAtAnotherRateIsReportedAndNotRun) {
  // A second server at 44100 Hz.
  const std::string name = unique_name("zantaro-test-44k");
  const pid_t pid = spawn_jackd(name, "44100");
  // Polls for up to 10 s. `up` is asserted only after the process is killed and reaped, so a
  // failed start does not leave jackd running.
  const bool up = spin_until([&] { return server_running(name); }, 10);
  {
    korvex::testing::Events events;
    auto fake = std::make_shared<korvex::testing::FakeCore>(events);
    if (up) {
      JackStudio studio(name, "studio", fake, false, std::nullopt);
      // At the wrong rate the studio logs exactly two lines: the setup error and a failed start. A
      // 50 ms pause then shows that no mic block reached the core.
      ASSERT_EQ(studio.log.lines.size(), 2u);
      EXPECT_EQ(studio.log.lines[0],
                "[ZantaroAudioEngine] AVAudioSession setup error: the JACK server runs at 44100 Hz; "
                "the studio needs 48000 Hz (restart the server with -r 48000)");
      EXPECT_EQ(studio.log.lines[1].rfind("[ZantaroAudioEngine] Failed to start AVAudioEngine: ", 0), 0u);
      g_usleep(50000);
      EXPECT_TRUE(fake->mic_blocks.empty());
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "jackd at 44100 Hz did not start";
}

// ---- the program ------------------------------------------------------------------

std::vector<json> reply_lines(const std::string& out) {
  // Splits stdout on LF, one JSON value per line. A line that fails to parse becomes a discarded
  // value, which fails any comparison. A trailing LF adds no extra entry.
  std::vector<json> replies;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    replies.push_back(json::parse(out.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return replies;
}

TEST(HeadlessProgram, RepliesToEachLineInOrder) {
  const std::string input = std::string("{\"operation\":\"audio.setMonitor\",\"args\":{\"gain\":3}}\n") +
                            "\n" +                              // blank: skipped
                            "{\"operation\":\"\xC3\x28\"}\r\n" +  // not UTF-8
                            "{\"operation\":\"no.such\"}\n" +
                            "{\"operation\":\"player.status\"}";  // no final line break
  // --no-audio lets the program run without an audio server.
  const auto r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio"}, {}, input, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto replies = reply_lines(r.out);
  // Five input lines give four replies, because the blank line gets none.
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_EQ(replies[0]["monitorGain"], 2.0);
  EXPECT_EQ(replies[1], json::parse(R"({"ok":false,"error":{"code":"invalid_request","message":"UTF8 error"}})"));
  EXPECT_EQ(replies[2]["error"], "Unknown mobile IPC channel: no.such");
  EXPECT_EQ(replies[3]["state"], "idle");
}

// Only LF ends an envelope: CR is JSON whitespace, U+2028/U+2029 are legal
// inside strings, and a NUL makes its own line one invalid envelope instead of
// ending it early. Every line but a blank one gets exactly one reply.
TEST(HeadlessProgram, OneEnvelopePerLineFeed) {
  using namespace std::string_literals;
  struct Line {
    std::string text;  // without the final LF
    std::function<bool(const json&)> reply_ok;  // null: no reply expected
    const char* what;
  };
  // Builds a checker for the unknown-channel error text carrying the given operation name.
  const auto error_named = [](const std::string& operation) {
    return [operation](const json& r) { return r["error"] == "Unknown mobile IPC channel: " + operation; };
  };
  // Accepts any object reply with ok false, whatever its error code.
  const auto refused = [](const json& r) { return r.is_object() && r["ok"] == false; };
  const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  // The NUL lines use the s suffix so the embedded NUL stays in the std::string instead of cutting
  // the literal short.
  const std::vector<Line> lines = {
      {"{\"operation\":\"no.such" + ps + "x\"}", error_named("no.such" + ps + "x"), "raw U+2029 in a string"},
      {"{\"operation\":\"no.such" + ls + "y\"}", error_named("no.such" + ls + "y"), "raw U+2028 in a string"},
      {"{\"operation\":\r\"player.status\"\r}\r", [](const json& r) { return r["state"] == "idle"; },
       "CR as whitespace"},
      {"{\"operation\":\"player.status\"}\0{\"operation\":\"audio.setMonitor\",\"args\":{\"gain\":0.5}}"s,
       refused, "NUL smuggling a second command"},
      {"{\"operation\":\"player\0status\"}"s, refused, "NUL inside a string"},
      {" \t\r", nullptr, "blank"},
      {"{\"operation\":\"audio.getState\"}",
       [](const json& r) { return r["ok"] == true && r["monitor_gain"].get<float>() != 0.5f; },
       "the smuggled command never ran"},
  };
  std::string input;
  size_t expected_replies = 0;
  // Lines whose checker is null, here only the blank one, add no expected reply.
  for (const Line& l : lines) {
    input += l.text + "\n";
    if (l.reply_ok) ++expected_replies;
  }
  const auto r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio"}, {}, input, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), expected_replies) << r.out;
  size_t next = 0;
  for (const Line& l : lines) {
    if (!l.reply_ok) continue;
    // Replies are matched to lines in order, skipping lines that expect none.
    EXPECT_TRUE(l.reply_ok(replies[next])) << l.what << ": " << replies[next].dump();
    ++next;
  }
}

// 16-bit stereo 48 kHz: a 440 Hz tone of `seconds`.
void write_tone_wav(const std::filesystem::path& path, double seconds) {
  // The same sample goes to both channels, at amplitude 8000 out of 32767.
  const auto frames = static_cast<size_t>(seconds * 48000.0);
  std::vector<int16_t> samples(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
  }
  korvex::testing::write_wav16(path.string(), 48000, 2, samples);
}

// The host's own commands in the headless program: a library kept in the
// database named on the command line, and a take exported to MP3. A file
// in that place that is no database is kept aside and the studio starts.
TEST(HeadlessProgram, KeepsASongLibraryAndExportsTakes) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "headless-library-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path songs = dir / "songs";
  fs::create_directories(songs);
  // A 3.5 s tone whose file name contains "Chill", which the search below must find.
  write_tone_wav(songs / "Chill - Tone Am - 100bpm.wav", 3.5);
  // A text file with an audio extension; the scan reports one unreadable file.
  std::ofstream(songs / "broken.mp3") << "not audio";
  const fs::path db = dir / "data" / "library.sqlite3";
  const std::string input =
      json{{"operation", "library.addFolder"}, {"args", {{"path", songs.string()}}}}.dump() + "\n" +
      json{{"operation", "library.search"}, {"args", {{"query", "chill"}}}}.dump() + "\n" +
      json{{"operation", "take.export"},
           {"args", {{"source", (songs / "Chill - Tone Am - 100bpm.wav").string()}, {"format", "mp3"},
                     {"output", (dir / "take.mp3").string()}}}}.dump() + "\n" +
      "{\"operation\":\"player.status\"}\n";
  auto r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio", "--library", db.string()}, {}, input,
                       60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_EQ(replies[0]["ok"], true) << replies[0].dump();
  EXPECT_EQ(replies[0]["scan"]["added"], 2);
  EXPECT_EQ(replies[0]["scan"]["unreadable"], 1);
  ASSERT_EQ(replies[1]["songs"].size(), 1u) << replies[1].dump();
  EXPECT_EQ(replies[1]["songs"][0]["title"], "Chill - Tone Am - 100bpm");
  // 3.5 s is 3500 ms, with 30 ms of tolerance.
  EXPECT_NEAR(replies[1]["songs"][0]["durationMs"].get<double>(), 3500.0, 30.0);
  EXPECT_EQ(replies[2]["ok"], true) << replies[2].dump();
  EXPECT_GT(fs::file_size(dir / "take.mp3"), 10000u);
  EXPECT_EQ(replies[3]["state"], "idle");  // the core still answers its own

  // The next launch finds the library as it was left, and a route chosen on
  // the command line stays until "auto" gives it back.
  const auto route_after = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio", "--library", db.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = run_process(args, {}, "{\"operation\":\"audio.getState\"}\n{\"operation\":\"library.folders\"}\n", 60s);
    const auto lines = reply_lines(run.out);
    EXPECT_EQ(lines.size(), 2u) << run.out;
    if (lines.size() != 2) return std::string();
    EXPECT_EQ(lines[1]["folders"], json::array({songs.string()}));
    return lines[0]["routing"]["output_route"].get<std::string>();
  };
  // No flag gives speaker; headphones is kept on a later launch without a flag; auto returns it to
  // speaker, which then stays.
  EXPECT_EQ(route_after({}), "speaker");
  EXPECT_EQ(route_after({"--route", "headphones"}), "wired_headset");
  EXPECT_EQ(route_after({}), "wired_headset");
  EXPECT_EQ(route_after({"--route", "auto"}), "speaker");
  EXPECT_EQ(route_after({}), "speaker");

  const fs::path garbage = dir / "other" / "library.sqlite3";
  fs::create_directories(garbage.parent_path());
  std::ofstream(garbage) << "this is not a database, just words that go on for a while";
  r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio", "--library", garbage.string()}, {},
                  "{\"operation\":\"library.status\"}\n{\"operation\":\"library.folders\"}\n", 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_TRUE(replies[0]["notice"].is_string()) << replies[0].dump();
  EXPECT_EQ(replies[1]["folders"], json::array());
  int kept = 0;
  for (const auto& e : fs::directory_iterator(garbage.parent_path())) {
    // Counts names starting with the corrupt-copy prefix; exactly one means the bad file was moved
    // aside once.
    kept += e.path().filename().string().rfind("library.sqlite3.corrupt-", 0) == 0;
  }
  EXPECT_EQ(kept, 1);
  fs::remove_all(dir);
}

// A line over 1 MiB is refused without being read whole (a host command
// in it is not run), and arguments nested 450,000 deep are refused instead
// of overflowing the stack; the program answers on.
TEST(HeadlessProgram, RefusesOverlongLinesAndDeepArguments) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "headless-limits-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  // 2u << 20 is 2,097,152 bytes, twice the 1 MiB line limit.
  const std::string big(2u << 20, 'x');
  std::string input = json{{"operation", "settings.set"}, {"args", {{"name", "big"}, {"value", big}}}}.dump() + "\n";
  // 450,000 opening and then as many closing brackets nest arrays that deep inside args.
  input += "{\"operation\":\"library.status\",\"args\":" + std::string(450000, '[') + std::string(450000, ']') + "}\n";
  input += "{\"operation\":\"settings.get\",\"args\":{\"name\":\"big\"}}\n";
  input += "{\"operation\":\"player.status\"}\n";
  const auto r = run_process(
      {ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio", "--library", (dir / "library.sqlite3").string()}, {},
      input, 60s);
  fs::remove_all(dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.out.substr(0, 2000);
  EXPECT_EQ(replies[0], json::parse(R"({"error":"Invalid JSON-RPC envelope","ok":false})"));
  EXPECT_EQ(replies[1]["error"]["code"], "invalid_request") << replies[1].dump();
  // A null value shows that the oversized settings.set never stored anything.
  EXPECT_TRUE(replies[2]["value"].is_null()) << replies[2].dump().substr(0, 200);
  EXPECT_EQ(replies[3]["state"], "idle");
}

// SIGTERM mid-export: the program ends at once, the export is cancelled,
// the old target stays and no partial file is left.
TEST(HeadlessProgram, SigtermCancelsARunningExport) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "headless-cancel-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  // 25 minutes of a quiet tone at 8 kHz: many seconds to encode.
  const std::size_t frames = 25u * 60u * 8000u;
  // 25 · 60 · 8000 = 12,000,000 mono samples.
  std::vector<int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(2000.0 * std::sin(0.3 * static_cast<double>(i)));
  korvex::testing::write_wav16((dir / "long.wav").string(), 8000, 1, samples);
  const fs::path target = dir / "out.flac";
  std::ofstream(target) << "the older export";

  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Child: stdin comes from the pipe, stdout goes to /dev/null and stderr is inherited; if exec
  // fails it exits with 127.
  if (pid == 0) {
    dup2(to_child[0], STDIN_FILENO);
    close(to_child[0]);
    close(to_child[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const std::string db = (dir / "library.sqlite3").string();
    execl(ZANTARO_STUDIO_PROGRAM, ZANTARO_STUDIO_PROGRAM, "--headless", "--no-audio", "--library", db.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent keeps only the write end. It stays open until the child is reaped, so the program
  // never sees end of input during the test.
  close(to_child[0]);
  const std::string line = json{{"operation", "take.export"},
                                {"args", {{"source", (dir / "long.wav").string()}, {"format", "flac"},
                                          {"output", target.string()}, {"overwrite", true}}}}.dump() + "\n";
  ASSERT_EQ(write(to_child[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const auto partial_files = [&] {
    int n = 0;
    // Any name containing ".part" counts as an export's temporary file.
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".part") != std::string::npos;
    return n;
  };
  // The export has begun once its temporary file is there.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (partial_files() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Exactly one temporary file shows that the export is under way when the signal is sent.
  ASSERT_EQ(partial_files(), 1);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(to_child[1]);
  // After SIGTERM the program must exit normally, with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the older export");
  EXPECT_EQ(partial_files(), 0);
  fs::remove_all(dir);
}

TEST_F(JackDuplexTest, HeadlessProgramJoinsTheRunningServer) {
  // JACK_DEFAULT_SERVER in the child's environment points the program at this test's server.
  const auto r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--client-name", "studio-prog"},
                             {{"JACK_DEFAULT_SERVER", server_->name()}},
                             "{\"operation\":\"audio.getState\"}\n", 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No mention of "private" on stderr shows that it joined the server instead of starting its own.
  EXPECT_EQ(r.err.find("private"), std::string::npos) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 1u) << r.out;
  // Its playback went to the dummy system ports: the speaker route.
  EXPECT_EQ(replies[0]["routing"]["output_route"], "speaker");
  EXPECT_EQ(replies[0]["monitor_enabled"], false);
}

TEST(HeadlessProgramAlone, StartsAndStopsItsOwnServer) {
  // A name that no running server has, so the program has to start its own.
  const std::string absent = unique_name("zantaro-absent");
  const auto r = run_process({ZANTARO_STUDIO_PROGRAM, "--headless", "--route", "headphones"},
                             {{"JACK_DEFAULT_SERVER", absent}}, "{\"operation\":\"audio.getState\"}\n",
                             60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.err.find("started a private JACK server \"");
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t name_start = at + std::strlen("started a private JACK server \"");
  // The server name is the text between the quote that ends the message prefix and the next quote.
  const std::string name = r.err.substr(name_start, r.err.find('"', name_start) - name_start);
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 1u) << r.out;
  EXPECT_EQ(replies[0]["routing"]["output_route"], "wired_headset");
  // The server the program started must be gone once it has exited.
  EXPECT_FALSE(server_running(name)) << name << " still runs";
}

}  // namespace
}  // namespace korvex
