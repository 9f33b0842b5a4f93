/*
 * Drives ZantaroAudioEngine through recording fakes for the core, web view, audio session, audio
 * engine, timers, main queue, log and Base64 encoder. The fakes built with `events` append to one
 * shared list, so a test can check the order of calls across all of them. The fixture builds the
 * bridge with make() from its own members, which lets a test set fake state first: failures,
 * canned replies, held operations or queued packets. The test then triggers script messages, route
 * observers, timer ticks or renders by hand. Replies and packets reach the page only when the test
 * runs the fake main queue, so tests can tell what the core ran synchronously from what the page
 * saw later.
 */
#include "zantaro_audio_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "test_fakes.hpp"

namespace korvex {
namespace {

using nlohmann::json;
using namespace korvex::testing;

// The route report expected both with the session's default outputs at construction and after the
// output list becomes empty.
constexpr const char* kSpeakerCommand =
    R"({"operation":"audio.setRoute","args":{"outputRoute":"speaker-safe","inputRoute":"builtin-bottom-mic-48k"}})";
// The route report expected once the session's only output is a USB audio port.
constexpr const char* kUsbCommand =
    R"({"operation":"audio.setRoute","args":{"outputRoute":"usb-dac","inputRoute":"headset-mic"}})";

class BridgeTest : public ::testing::Test {
 protected:
  Events events;
  // Owned here as well as through HostServices, so the test can still read the core's counters and
  // events after the bridge is gone.
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(events);
  // The bridge does not keep the view alive: resetting this pointer destroys it, which tests use
  // to model a page that has gone away.
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  FakeSession session{events};
  FakeAudio audio{events};
  FakeTimers timers{events};
  FakeMainQueue queue;
  FakeLog log;
  FakeBase64 base64;

  // Each call builds a new bridge over the same fakes, so events and core commands from an earlier
  // bridge in the same test keep accumulating unless cleared.
  std::shared_ptr<ZantaroAudioEngine> make() {
    HostServices services;
    services.core = core;
    services.session = &session;
    services.audio = &audio;
    services.timers = &timers;
    services.main_queue = &queue;
    services.log = &log;
    services.base64 = &base64;
    return ZantaroAudioEngine::create(services, view);
  }

  // Args default to an empty object, which is why the core receives text such as
  // {"args":{},"operation":"audio.getState"}; nlohmann's default object orders keys alphabetically
  // when dumped.
  static json invoke(const std::string& id, const std::string& operation,
                     json args = json::object()) {
    return {{"type", "invoke"}, {"requestId", id}, {"operation", operation}, {"args", args}};
  }

  // The guard makes the script do nothing when the page defines no handler; both arguments sit
  // inside single quotes, so callers pass them already escaped.
  static std::string callback(const std::string& escaped_id, const std::string& escaped_reply) {
    return "window.__zantaroMobileOnResponse && window.__zantaroMobileOnResponse('" + escaped_id +
           "', '" + escaped_reply + "');";
  }

  // 1920 samples, which the packet text reports as 2 channels of 960 frames and which
  // Base64-encode from 1920 × 4 = 7680 bytes.
  static FakePacket packet(uint64_t sequence, float fill = 0.0f) {
    return FakePacket{sequence, 7, std::vector<float>(1920, fill)};
  }
};

TEST_F(BridgeTest, ConstructionOrder) {
  auto bridge = make();
  // The session is fully set up (category, 48 kHz, 128-frame buffer, activation) before the first
  // route report, and the route report comes before the audio graph; the 15 ms timer and the route
  // observer follow only after audio starts.
  const Events expected = {"core.create",     "session.category",    "session.rate 48000",
                           "session.buffer 128", "session.activate", std::string("core.invoke ") + kSpeakerCommand,
                           "audio.format",    "audio.remove_tap",    "audio.install_tap",
                           "audio.attach_source", "audio.start",     "timer.schedule",
                           "session.observe"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(audio.tap_frames, 128u);
  EXPECT_EQ(timers.interval, std::chrono::milliseconds(15));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(BridgeTest, TeardownStopsAudioBeforeDestroyingCore) {
  auto bridge = make();
  events.clear();
  bridge.reset();
  // Teardown runs in reverse: observer and timer first, then audio, and only then the core.
  EXPECT_EQ(events, (Events{"session.unobserve", "timer.invalidate", "audio.stop", "core.destroy"}));

  // A render call the platform still had in flight reaches no core.
  std::vector<float> left(8, 42.0f), right(8, 42.0f);
  float* outs[2] = {left.data(), right.data()};
  // A render arriving after teardown returns 0 and leaves the output buffers at their prior 42.0
  // values.
  EXPECT_EQ(audio.render(8, {outs, 2}), 0);
  EXPECT_EQ(core->process_calls_after_destroy, 0);
  EXPECT_EQ(left, std::vector<float>(8, 42.0f));
}

TEST_F(BridgeTest, RenderAndTapRunThroughRingAndCore) {
  auto bridge = make();
  const float mic[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  const float* ch[1] = {mic};
  // Four mic samples enter through the tap and leave the first output channel doubled (0.1 → 0.2),
  // the effect expected of FakeCore's processing. This matches only if render reads what the tap
  // stored.
  audio.tap({ch, 1, 4});
  std::vector<float> left(4), right(4);
  float* outs[2] = {left.data(), right.data()};
  audio.render(4, {outs, 2});
  EXPECT_EQ(left, (std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f}));
}

TEST_F(BridgeTest, RepliesGoBackInOrderWithEscapedArguments) {
  auto bridge = make();
  // The reply holds an apostrophe, an escaped backslash and non-ASCII text, so the page script
  // shows each escaping rule.
  core->replies[R"({"args":{},"operation":"audio.getState"})"] = R"({"preset":"It's \\ Sân","ok":true})";
  bridge->did_receive_script_message(invoke("first'id", "audio.getState"));
  bridge->did_receive_script_message(invoke("second", "player.status"));

  // The core ran both commands synchronously; the page hears back later.
  EXPECT_EQ(core->commands.size(), 3u);  // route report + two requests
  EXPECT_TRUE(view->scripts.empty());
  queue.run_all();
  ASSERT_EQ(view->scripts.size(), 2u);
  EXPECT_EQ(view->scripts[0], callback(R"(first\'id)", R"({"preset":"It\'s \\\\ Sân","ok":true})"));
  // A command with no canned reply answers {"ok":true}.
  EXPECT_EQ(view->scripts[1], callback("second", R"({"ok":true})"));
  // Every reply was released exactly once, after copying.
  EXPECT_EQ(core->freed, core->handed_out);
}

TEST_F(BridgeTest, DroppedMessagesReachNeitherCoreNorPage) {
  auto bridge = make();
  const size_t before = core->commands.size();
  // The type is matched case-sensitively, and a numeric requestId leaves nobody to answer, so
  // neither message produces a reply.
  bridge->did_receive_script_message(json{{"type", "INVOKE"}, {"requestId", "a"}, {"operation", "x"}});
  bridge->did_receive_script_message(json{{"type", "invoke"}, {"requestId", 5}, {"operation", "x"}});
  queue.run_all();
  EXPECT_EQ(core->commands.size(), before);
  EXPECT_TRUE(view->scripts.empty());
}

TEST_F(BridgeTest, HostErrorReplies) {
  auto bridge = make();
  const std::string null_command = R"({"args":{},"operation":"nothing"})";
  core->replies[null_command] = std::nullopt;
  // Called directly rather than through a page message; a null core reply becomes a native_error
  // reply instead of an empty string.
  EXPECT_EQ(bridge->invoke_json_string(bridge->engine_ptr(), null_command),
            R"({"error":{"code":"native_error","message":"Null response"},"ok":false})");

  const size_t before = core->commands.size();
  // The lone byte 0xC3 starts a two-byte UTF-8 sequence that never finishes, so the text is
  // refused before the core sees it.
  EXPECT_EQ(bridge->invoke_json_string(bridge->engine_ptr(), "{\"operation\":\"\xC3\"}"),
            R"({"error":{"code":"invalid_request","message":"UTF8 error"},"ok":false})");
  EXPECT_EQ(core->commands.size(), before);

  // The null reply goes to the page like any other.
  bridge->did_receive_script_message(invoke("n", "nothing"));
  queue.run_all();
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0],
            callback("n", R"({"error":{"code":"native_error","message":"Null response"},"ok":false})"));
}

// Arguments nested past what the core reads never reach it, nor the
// recursive copy and serialiser on the way there; the page still gets a reply.
TEST_F(BridgeTest, ArgumentsNestedTooDeepAreRefusedWithAReply) {
  auto bridge = make();
  // Parsed from text: copying a value this deep would itself recurse.
  const auto message = [](const std::string& id, int levels) {
    const auto n = static_cast<std::size_t>(levels);
    // Builds "params": followed by n opening and then n closing brackets, e.g. n = 2 gives [[]];
    // counting the args object, the total depth is n + 1.
    return json::parse(R"({"type":"invoke","requestId":")" + id +
                       R"(","operation":"korvex.dsp.update","args":{"params":)" + std::string(n, '[') +
                       std::string(n, ']') + "}}");
  };
  const size_t before = core->commands.size();
  bridge->did_receive_script_message(message("deep", 126));
  bridge->did_receive_script_message(message("deeper", 200000));
  queue.run_all();
  ASSERT_EQ(view->scripts.size(), 2u);
  // Only the 126-bracket message reaches the core, which is 127 levels counting the args object;
  // the 200000-level one is answered with an error instead.
  EXPECT_EQ(core->commands.size(), before + 1);  // the 127-level one only
  EXPECT_EQ(view->scripts[1],
            callback("deeper",
                     R"({"error":{"code":"invalid_request","message":"Arguments nested too deep"},"ok":false})"));
}

TEST_F(BridgeTest, UndecodableMessageGetsTheUtf8ErrorReply) {
  auto bridge = make();
  const size_t before = core->commands.size();
  // The id is still echoed back, with its apostrophe escaped, and the reply waits for the main
  // queue like any other.
  bridge->did_receive_undecodable_message("bad'1");
  EXPECT_TRUE(view->scripts.empty());
  queue.run_all();
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0],
            callback(R"(bad\'1)", R"({"error":{"code":"invalid_request","message":"UTF8 error"},"ok":false})"));
  EXPECT_EQ(core->commands.size(), before);
}

// A load stands still in the core (a long decode); the bridge must not.
TEST_F(BridgeTest, LoadsRunOffTheMainThreadAndReplyThroughTheMainQueue) {
  for (const char* operation : {"player.load", "player.loadTrack"}) {
    SCOPED_TRACE(operation);
    // These locals shadow the fixture's members, so each iteration starts with empty events and a
    // fresh queue and core; only the log and Base64 fakes are shared.
    Events events;
    auto core = std::make_shared<FakeCore>(events);
    auto view = std::make_shared<FakeWebView>();
    FakeSession session{events};
    FakeAudio audio{events};
    FakeTimers timers{events};
    FakeMainQueue queue;
    HostServices services{core, &session, &audio, &timers, &queue, &log, &base64};
    // FakeCore blocks any command containing this text until release() is called, standing in for
    // a long decode.
    core->hold_text = operation;
    // Keys come out ordered alphabetically, matching the text the bridge hands the core, so the
    // canned reply is found.
    const std::string load_command = json{{"operation", operation}, {"args", {{"path", "/s/long.mp3"}}}}.dump();
    core->replies[load_command] = R"({"ok":true,"state":"ready"})";
    auto bridge = ZantaroAudioEngine::create(services, view);

    bridge->did_receive_script_message(invoke("load", operation, {{"path", "/s/long.mp3"}}));
    ASSERT_TRUE(core->wait_until_held());
    // The held load runs on a thread other than the test's, which plays the main thread.
    EXPECT_NE(core->holding_thread, std::this_thread::get_id());

    // Meanwhile other commands and route reports run and are answered.
    bridge->did_receive_script_message(invoke("status", "player.status"));
    // The route report and the status request run and are answered while the load is still held.
    bridge->sync_hardware_route();
    queue.run_all();
    ASSERT_EQ(view->scripts.size(), 1u);
    EXPECT_EQ(view->scripts[0], callback("status", R"({"ok":true})"));

    const int posted = queue.posted;
    core->release();
    // The finished load posts its reply from the worker thread; it is evaluated only when the main
    // queue runs.
    ASSERT_TRUE(queue.wait_until_posted(posted + 1));
    EXPECT_NE(queue.last_poster, std::this_thread::get_id());
    EXPECT_EQ(view->scripts.size(), 1u);  // only the main queue delivers it
    queue.run_all();
    ASSERT_EQ(view->scripts.size(), 2u);
    EXPECT_EQ(view->scripts[1], callback("load", R"({"ok":true,"state":"ready"})"));
    EXPECT_FALSE(core->hold_timed_out);
    bridge.reset();
    // The bridge is reset before waiting, so the core's destruction may complete on another
    // thread; the wait covers that.
    ASSERT_TRUE(core->wait_until_destroyed());
    EXPECT_EQ(core->freed.size(), core->handed_out.size());
  }
}

TEST_F(BridgeTest, DestroyingTheBridgeDuringALoadDropsItsReply) {
  core->hold_text = "player.load";
  auto bridge = make();
  // The second load is queued behind the first, which the core holds.
  bridge->did_receive_script_message(invoke("first", "player.load", {{"path", "/a.mp3"}}));
  bridge->did_receive_script_message(invoke("second", "player.loadTrack", {{"path", "/b.mp3"}}));
  ASSERT_TRUE(core->wait_until_held());

  std::weak_ptr<ZantaroAudioEngine> weak = bridge;
  // Resetting the bridge does not wait for the held load.
  bridge.reset();  // returns while the load is held
  EXPECT_TRUE(weak.expired());
  const auto destroys = [&] {
    const Events e = core->events_copy();
    return std::count(e.begin(), e.end(), "core.destroy");
  };
  EXPECT_EQ(destroys(), 0);  // the running load still uses the core

  core->release();
  ZantaroAudioEngine::wait_for_load_workers();
  // A zero timeout: by the time the load workers have been joined, the core must already be
  // destroyed.
  EXPECT_TRUE(core->wait_until_destroyed(std::chrono::seconds(0)));
  EXPECT_EQ(core->destroyed_during_call, 0);
  EXPECT_EQ(destroys(), 1);
  const Events e = core->events_copy();
  const auto returned = std::find(e.begin(), e.end(),
                                  R"(core.returned {"args":{"path":"/a.mp3"},"operation":"player.load"})");
  // The core is destroyed only after the running load has returned.
  EXPECT_LT(returned - e.begin(), std::find(e.begin(), e.end(), "core.destroy") - e.begin());
  // The queued load never ran, and no reply reaches the page.
  for (const std::string& c : core->commands_copy()) EXPECT_EQ(c.find("player.loadTrack"), std::string::npos);
  queue.run_all();
  EXPECT_TRUE(view->scripts.empty());
  EXPECT_FALSE(core->hold_timed_out);
}

TEST_F(BridgeTest, PendingReplyIsDiscardedWhenViewOrBridgeIsGone) {
  auto bridge = make();
  bridge->did_receive_script_message(invoke("a", "x"));
  std::weak_ptr<FakeWebView> weak_view = view;
  view.reset();
  // The queued reply finds no view and is dropped.
  queue.run_all();  // no view: nothing to evaluate, and nothing crashes
  EXPECT_TRUE(weak_view.expired());

  view = std::make_shared<FakeWebView>();
  auto bridge2 = make();
  bridge2->did_receive_script_message(invoke("b", "x"));
  std::weak_ptr<ZantaroAudioEngine> weak_bridge = bridge2;
  bridge2.reset();
  // The queued reply task holds the bridge only weakly.
  EXPECT_TRUE(weak_bridge.expired());  // the pending task did not keep it alive
  queue.run_all();
  EXPECT_TRUE(view->scripts.empty());
}

TEST_F(BridgeTest, NullCoreHandle) {
  // With no core handle, no command, pop, script, log line or destroy call may happen.
  core->handle = nullptr;
  auto bridge = make();
  bridge->did_receive_script_message(invoke("a", "x"));
  bridge->sync_hardware_route();
  core->packets[0].push_back(packet(1));
  timers.last->tick();
  queue.run_all();
  EXPECT_TRUE(core->commands.empty());
  EXPECT_EQ(core->pop_calls, 0);
  EXPECT_TRUE(view->scripts.empty());
  EXPECT_TRUE(log.lines.empty());
  events.clear();
  bridge.reset();
  EXPECT_EQ(std::count(events.begin(), events.end(), "core.destroy"), 0);
}

// Step is the index of the session call that fails; last_event is the last session event recorded
// before audio set-up begins.
struct SessionFailure {
  int step;
  const char* last_event;
};

// Names each parameter in test output by its step number.
void PrintTo(const SessionFailure& c, std::ostream* os) { *os << "step " << c.step; }

class SessionFailureTest : public BridgeTest, public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(SessionFailureTest, LaterStepsAndRouteReportAreSkippedAndAudioStillStarts) {
  session.failing_step = GetParam().step;
  session.failure = "JACK server runs at 44100 Hz";
  auto bridge = make();
  // One log line, carrying the failure's text.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[ZantaroAudioEngine] AVAudioSession setup error: JACK server runs at 44100 Hz");
  const auto last = std::find(events.begin(), events.end(), GetParam().last_event);
  ASSERT_NE(last, events.end());
  // Audio set-up follows straight after the failing step, and the initial route report is skipped.
  EXPECT_EQ(*(last + 1), "audio.format");
  EXPECT_TRUE(core->commands.empty());

  // A later route change still reports the route.
  session.outputs = {OutputPortType::UsbAudio};
  session.observer();
  EXPECT_EQ(core->commands, (std::vector<std::string>{kUsbCommand}));
}

INSTANTIATE_TEST_SUITE_P(Steps, SessionFailureTest,
                         ::testing::Values(SessionFailure{0, "session.category"},
                                           SessionFailure{1, "session.rate 48000"},
                                           SessionFailure{2, "session.buffer 128"},
                                           SessionFailure{3, "session.activate"}));

TEST_F(BridgeTest, RouteChangesSendTheClassifiedCommandEachTime) {
  // Headphones map to wired-headset with headset-mic.
  session.outputs = {OutputPortType::Headphones};
  auto bridge = make();
  session.outputs = {};
  session.observer();
  // Calling the observer twice sends the same command twice; unchanged routes are not suppressed.
  session.observer();
  const std::vector<std::string> expected = {
      R"({"operation":"audio.setRoute","args":{"outputRoute":"wired-headset","inputRoute":"headset-mic"}})",
      kSpeakerCommand, kSpeakerCommand};
  EXPECT_EQ(core->commands, expected);
  EXPECT_TRUE(view->scripts.empty());  // route replies are not passed to the page
}

TEST_F(BridgeTest, AudioFailures) {
  audio.start_error = "cannot connect to JACK";
  {
    auto bridge = make();
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"[ZantaroAudioEngine] Failed to start AVAudioEngine: cannot connect to JACK"}));
  }
  events.clear();
  log.lines.clear();
  // When the format is unusable, the tap and start are skipped without a log line, but the packet
  // timer is still scheduled.
  audio.format_ok = false;
  auto bridge = make();
  EXPECT_EQ(std::count(events.begin(), events.end(), "audio.install_tap"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "audio.start"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "timer.schedule"), 1);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(BridgeTest, TickPushesAtMostFourPacketsPerRoleInOrder) {
  auto bridge = make();
  // Role 0 is pushed as "primary" and role 1 as "backing", as the expected scripts below show.
  for (uint64_t s = 1; s <= 5; ++s) core->packets[0].push_back(packet(s));
  for (uint64_t s = 1; s <= 6; ++s) core->packets[1].push_back(packet(s));
  timers.last->tick();
  // Four from each role, primary first, each role in sequence order.
  ASSERT_EQ(view->scripts.size(), 8u);
  const auto role_seq = [](const std::string& script) {
    // 12 is the length of "PushPacket('". The slice runs up to the second comma, e.g.
    // "primary',1".
    const auto open = script.find("PushPacket('") + 12;
    const auto comma = script.find(',', script.find(',', open) + 1);
    return script.substr(open, comma - open);
  };
  const std::vector<std::string> first = {"primary',1", "primary',2", "primary',3", "primary',4",
                                          "backing',1", "backing',2", "backing',3", "backing',4"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(role_seq(view->scripts[i]), first[i]);

  view->scripts.clear();
  timers.last->tick();
  // The next tick drains the leftovers: primary 5, then backing 5 and 6.
  ASSERT_EQ(view->scripts.size(), 3u);
  EXPECT_EQ(role_seq(view->scripts[0]), "primary',5");
  EXPECT_EQ(role_seq(view->scripts[1]), "backing',5");
  EXPECT_EQ(role_seq(view->scripts[2]), "backing',6");
}

TEST_F(BridgeTest, PacketTextAndEncodedBytes) {
  auto bridge = make();
  FakePacket p = packet(1);
  p.revision = 1;
  for (size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = static_cast<float>(i) * 0.5f - 3.0f;
  core->packets[0].push_back(p);
  timers.last->tick();
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0],
            "window.__zantaroMobilePushPacket && window.__zantaroMobilePushPacket("
            "'primary',1,1,48000,2,960,'B64[7680]');");
  ASSERT_EQ(base64.inputs.size(), 1u);
  ASSERT_EQ(base64.inputs[0].size(), 7680u);
  // The encoder receives the samples' raw in-memory float bytes.
  EXPECT_EQ(std::memcmp(base64.inputs[0].data(), p.samples.data(), 7680), 0);
}

TEST_F(BridgeTest, TickAfterBridgeIsGoneDoesNothing) {
  auto bridge = make();
  // The tick closure is copied out so it can run after the bridge is gone.
  auto tick = timers.tick_copy();
  core->packets[0].push_back(packet(1));
  bridge.reset();
  const int pops = core->pop_calls;
  tick();
  // The stale tick pops nothing from the core.
  EXPECT_EQ(core->pop_calls, pops);
  EXPECT_TRUE(view->scripts.empty());
}

TEST_F(BridgeTest, PacketsAreDrainedAndDiscardedWithoutView) {
  auto bridge = make();
  view.reset();
  core->packets[1].push_back(packet(1));
  timers.last->tick();
  // Packets are still popped from the core even though there is no view to push them to.
  EXPECT_TRUE(core->packets[1].empty());
}

}  // namespace
}  // namespace korvex
