// The bridge on a real WebKitGTK web view: a test page posts requests and
// records every callback; the test reads the page's records back.
// Run under a display (xvfb-run -a).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glib_platform.hpp"
#include "process_runner.hpp"
#include "studio_http_server.hpp"
#include "test_fakes.hpp"
#include "webkit_studio_view.hpp"
#include "zantaro_audio_engine.hpp"

namespace korvex {
namespace {

using nlohmann::json;
using namespace korvex::testing;

// Upper bound for every wait in these tests, in seconds; spin_until uses it unless a caller passes
// less, as the host-channel test does for messages that must not arrive.
constexpr gint64 kWaitSeconds = 30;

// Runs the main loop until `done` holds; false when the time is up.
template <typename Done>
bool spin_until(Done done, gint64 seconds = kWaitSeconds) {
  // Deadline in microseconds on the monotonic clock, for example now plus 30 × 1,000,000 µs, so
  // changes to the wall clock can neither cut a wait short nor stretch it.
  const gint64 until = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  // The condition is tested before the deadline, so a condition that already holds returns true
  // even when seconds is zero.
  while (!done()) {
    if (g_get_monotonic_time() > until) return false;
    // A non-blocking iteration dispatches whatever is ready, such as WebKit replies, timers and
    // bridge callbacks; when nothing was ready it sleeps 1 ms instead of busy-spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Each test gets two servers over the same page folder, a web view that treats the first server's
// origin as the studio, and a bridge whose core, session and audio are fakes recording into
// events_.
class WebKitBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the server choose a free port; the second server serves the same pages under
    // another origin, because origins differ by port.
    studio_server_ = StudioHttpServer::start(KORVEX_HOST_TEST_PAGES, 0, error);
    ASSERT_TRUE(studio_server_) << error;
    other_server_ = StudioHttpServer::start(KORVEX_HOST_TEST_PAGES, 0, error);
    ASSERT_TRUE(other_server_) << error;
    // Every test that loads the studio page uses this exact URL, with desktop=1 in its query.
    studio_url_ = studio_server_->origin() + "/bridge_test.html?desktop=1";

    WebKitStudioView::Options options;
    options.mock_capture_devices = true;
    view_ = std::make_shared<WebKitStudioView>(options);
    view_->set_studio_url(studio_url_);
    // Every prompt that reaches the user is recorded and denied, so the tests can check which
    // origins were asked and the page sees a refusal.
    view_->set_permission_prompt([this](WebKitPermissionRequest* request, const std::string& origin) {
      prompted_origins_.push_back(origin);
      webkit_permission_request_deny(request);
    });
    // The view is put in a shown toplevel window so it is realized before any page loads.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);

    HostServices services;
    services.core = core_;
    services.session = &session_;
    services.audio = &audio_;
    services.timers = &timers_;
    services.main_queue = &queue_;
    services.log = &log_;
    services.base64 = &base64_;
    // bridge_ owns the engine; the local copy is captured by value so each handler holds its own
    // reference.
    bridge_ = ZantaroAudioEngine::create(services, view_);
    std::shared_ptr<ZantaroAudioEngine> bridge = bridge_;
    // The first callback gets messages decoded into JSON, the second only a request id for a
    // message that could not be decoded; the undecodable-message test depends on the second.
    view_->register_message_handler(
        [bridge](const json& body) { bridge->did_receive_script_message(body); },
        [bridge](const std::string& request_id) { bridge->did_receive_undecodable_message(request_id); });
  }

  // The bridge is released first, then the window, which destroys the view's widget with it, then
  // the view; window_ stays null when SetUp stopped before creating it.
  void TearDown() override {
    bridge_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    view_.reset();
  }

  void load(const std::string& url) {
    bool finished = false;
    // The handler is connected before load() so a finish during the first iteration is not missed;
    // the flag lives on this stack frame, so the handler is disconnected before returning.
    const gulong id = g_signal_connect(view_->view(), "load-changed",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                       }),
                                       &finished);
    view_->load(url);
    const bool loaded = spin_until([&] { return finished; });
    g_signal_handler_disconnect(view_->view(), id);
    // The assertion comes after the disconnect, so a timeout still leaves no handler pointing at
    // the flag.
    ASSERT_TRUE(loaded) << "page did not load: " << url;
  }

  // Evaluates an expression in the page and returns its JSON form.
  json eval(const std::string& expression) {
    // Filled by the completion callback and read once the loop below sees done.
    struct Result {
      bool done = false;
      std::string json_text;
      std::string error;
    } result;
    // JSON.stringify makes the page return JSON text, which jsc_value_to_string hands back as a
    // string that json::parse can read.
    const std::string script = "JSON.stringify(" + expression + ")";
    webkit_web_view_evaluate_javascript(
        view_->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          // A null value means the script threw or evaluation failed; error may itself be null,
          // hence the fallback message.
          if (value == nullptr) {
            r->error = error != nullptr ? error->message : "no value";
            if (error != nullptr) g_error_free(error);
          } else {
            gchar* text = jsc_value_to_string(value);
            r->json_text = text;
            g_free(text);
            g_object_unref(value);
          }
          r->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    EXPECT_TRUE(result.error.empty()) << result.error << " in " << expression;
    // JSON.stringify of undefined yields undefined, which comes back as the text "undefined"; that
    // and empty text give a null json instead of a parse failure.
    if (result.json_text.empty() || result.json_text == "undefined") return json();
    return json::parse(result.json_text);
  }

  // The wrapper returns 0 so a bare statement still gives eval a value to stringify; the result is
  // discarded.
  void run(const std::string& statement) { eval("(function(){" + statement + "; return 0;})()"); }

  // Declared before the fakes because they take it in their initializers and members are built in
  // declaration order.
  Events events_;
  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>(events_);
  FakeSession session_{events_};
  FakeAudio audio_{events_};
  GlibTimerScheduler timers_;
  GlibMainQueue queue_;
  FakeLog log_;
  GlibBase64 base64_;
  std::unique_ptr<StudioHttpServer> studio_server_;
  std::unique_ptr<StudioHttpServer> other_server_;
  std::string studio_url_;
  std::shared_ptr<WebKitStudioView> view_;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<ZantaroAudioEngine> bridge_;
  std::vector<std::string> prompted_origins_;
};

TEST_F(WebKitBridgeTest, RepliesArriveInOrderWithExactArguments) {
  struct Exchange {
    std::string request_id;
    std::string operation;
    std::string reply;
  };
  // Identifiers and replies built to break a naively quoted script literal.
  const std::vector<Exchange> exchanges = {
      {"plain-1", "op.plain", R"({"ok":true})"},
      {"it's", "op.quote", R"({"error":"It's","ok":false})"},
      {"back\\slash", "op.backslash", R"({"path":"C:\\temp\\x","ok":true})"},
      {"line\nbreak\r", "op.lines", "{\"text\":\"a\nb\r\",\"ok\":true}"},
      {"sep\u2028\u2029", "op.separators", "{\"text\":\"x\u2028y\u2029z\",\"ok\":true}"},
      {"Sân khấu 🎤", "op.unicode", R"x({"preset":"Sân khấu 3D (Nổi Giọng, Vang Nhung)","ok":true})x"},
      {"');alert(1);('", "op.inject", R"({"text":"');window.injected=1;('","ok":true})"},
  };
  for (const Exchange& e : exchanges) {
    // Replies are keyed by the dumped command text; nlohmann's default object keeps keys sorted,
    // so the key reads {"args":{},"operation":"op.plain"}, the same text the last check compares
    // against.
    core_->replies[json{{"operation", e.operation}, {"args", json::object()}}.dump()] = e.reply;
  }
  load(studio_url_);

  for (const Exchange& e : exchanges) {
    // Building the posted object with json::dump yields a valid JavaScript literal whatever the
    // identifier contains.
    run("post(" + json{{"type", "invoke"}, {"requestId", e.request_id}, {"operation", e.operation}}.dump() + ")");
  }
  // Dropped: wrong letter case, numeric identifier, not an object.
  run(R"(post({type: 'INVOKE', requestId: 'dropped', operation: 'op.plain'}))");
  run(R"(post({type: 'invoke', requestId: 5, operation: 'op.plain'}))");
  run(R"(post('invoke'))");
  run(R"(post({type: 'invoke', requestId: 'last', operation: 'op.plain', args: [1, 2]}))");

  // 9 is the page's early request, the seven exchanges and "last"; the size check then confirms
  // that the three malformed posts got no reply.
  ASSERT_TRUE(spin_until([&] { return eval("window.received.length").get<int>() >= 9; }));
  const json received = eval("window.received");
  ASSERT_EQ(received.size(), 9u) << received.dump();
  // The page's own request, posted while it was loading, came first.
  EXPECT_EQ(received[0][0], "early");
  EXPECT_EQ(received[0][1], R"({"ok":true})");
  // Offset by one because received[0] is the page's early request.
  for (size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(received[i + 1][0].get<std::string>(), exchanges[i].request_id) << i;
    EXPECT_EQ(received[i + 1][1].get<std::string>(), exchanges[i].reply) << i;
  }
  EXPECT_EQ(received[8][0], "last");
  // Had any reply text been run as script, the inject exchange would have set window.injected.
  EXPECT_TRUE(eval("window.injected === undefined").get<bool>());
  // The list-valued args went to the core as an empty object.
  EXPECT_EQ(core_->commands.back(), R"({"args":{},"operation":"op.plain"})");
}

// A message WebKit cannot turn into JSON text (a lone surrogate) still gets
// an answer when its request id can be read; one whose id cannot is dropped.
TEST_F(WebKitBridgeTest, UndecodableMessagesAreAnsweredWithTheUtf8Error) {
  load(studio_url_);
  ASSERT_TRUE(spin_until([&] { return eval("window.received.length").get<int>() >= 1; }));
  // Taken after the early request has been answered, so only this test's posts are counted.
  const size_t commands_before = core_->commands.size();
  run(R"(post({type: 'invoke', requestId: 'lone-arg', operation: 'op.plain', args: {text: 'a\uD800b'}}))");
  run(R"(post({type: 'invoke', requestId: 'lone-op', operation: 'op\uDC00'}))");
  // Neither this post, whose id is unreadable, nor the next, whose type is wrong, may appear in
  // received.
  run(R"(post({type: 'invoke', requestId: 'id\uD800', operation: 'op.plain'}))");
  run(R"(post({type: 'INVOKE', requestId: 'wrong-type', operation: 'op\uD800'}))");
  run(R"(post({type: 'invoke', requestId: 'after', operation: 'op.plain'}))");
  // 4 is early, lone-arg, lone-op and after.
  ASSERT_TRUE(spin_until([&] { return eval("window.received.length").get<int>() >= 4; }));
  const std::string utf8_error = R"({"error":{"code":"invalid_request","message":"UTF8 error"},"ok":false})";
  const json expected = json::array({json::array({"early", R"({"ok":true})"}),
                                      json::array({"lone-arg", utf8_error}),
                                      json::array({"lone-op", utf8_error}),
                                      json::array({"after", R"({"ok":true})"})});
  // Comparing the whole array also proves that the two dropped posts left no entry.
  EXPECT_EQ(eval("window.received"), expected);
  // Only the last one reached the core.
  EXPECT_EQ(core_->commands.size(), commands_before + 1);
}

TEST_F(WebKitBridgeTest, PublishPacketsReachThePage) {
  load(studio_url_);
  // 1920 interleaved samples are 960 frames of 2 channels, the frames and channels checked below.
  std::vector<float> primary(1920), backing(1920);
  for (size_t i = 0; i < 1920; ++i) {
    primary[i] = static_cast<float>(i) / 1920.0f - 0.5f;
    backing[i] = (i % 2 == 0 ? 1.0f : -1.0f) * 1e-3f * static_cast<float>(i);
  }
  // Queue 0 shows up on the page with role primary and queue 1 with role backing; the middle
  // packet is all zeros.
  core_->packets[0].push_back({1, 3, primary});
  core_->packets[0].push_back({2, 3, std::vector<float>(1920, 0.0f)});
  core_->packets[1].push_back({9, 4, backing});

  ASSERT_TRUE(spin_until([&] { return eval("window.packets.length").get<int>() >= 3; }));
  const json packets = eval("window.packets");
  ASSERT_EQ(packets.size(), 3u);
  const struct {
    const char* role;
    uint64_t sequence, revision;
    const std::vector<float>* samples;
  } expected[] = {{"primary", 1, 3, &primary}, {"primary", 2, 3, nullptr}, {"backing", 9, 4, &backing}};
  for (size_t p = 0; p < 3; ++p) {
    const json& got = packets[p];
    EXPECT_EQ(got["role"], expected[p].role);
    EXPECT_EQ(got["sequence"], expected[p].sequence);
    EXPECT_EQ(got["revision"], expected[p].revision);
    EXPECT_EQ(got["rate"], 48000);
    EXPECT_EQ(got["channels"], 2);
    EXPECT_EQ(got["frames"], 960);
    ASSERT_EQ(got["samples"].size(), 1920u);
    for (size_t i = 0; i < 1920; ++i) {
      const float want = expected[p].samples ? (*expected[p].samples)[i] : 0.0f;
      // A float widened to double and printed in JavaScript's shortest round-trip form parses back
      // to the same double, so narrowing must give the original float exactly; for example i = 960
      // gives 0.0 in primary.
      ASSERT_EQ(static_cast<float>(got["samples"][i].get<double>()), want) << p << ":" << i;
    }
  }
}

TEST_F(WebKitBridgeTest, CaptureIsGrantedOnlyToTheStudioOrigin) {
  load(studio_url_);
  // Microphone capture needs a secure context, which the served studio page must be.
  EXPECT_TRUE(eval("window.isSecureContext").get<bool>());
  run("askMicrophone()");
  // window.capture reads "pending" until the request settles as "granted" or "refused:" followed
  // by the error name.
  ASSERT_TRUE(spin_until([&] { return eval("window.capture") != "pending"; }));
  EXPECT_EQ(eval("window.capture"), "granted");
  // The studio origin is granted without asking the user.
  EXPECT_TRUE(prompted_origins_.empty());

  // Same page, another origin (another port): the user is asked.
  load(other_server_->origin() + "/bridge_test.html");
  run("askMicrophone()");
  ASSERT_TRUE(spin_until([&] { return eval("window.capture") != "pending"; }));
  EXPECT_EQ(eval("window.capture"), "refused:NotAllowedError");
  ASSERT_EQ(prompted_origins_.size(), 1u);
  // The prompt carries the asking page's origin, which differs from the studio's only in port.
  EXPECT_EQ(prompted_origins_[0], other_server_->origin());
}

// WebKitGTK does not say which frame asks: a studio page that took in a
// frame of another origin is refused capture (the frame with it), without
// asking the user; a frame of the studio's own origin keeps it, and a fresh
// studio page afterwards has it again.
TEST_F(WebKitBridgeTest, AFrameOfAnotherOriginInsideTheStudioPageGetsNoMicrophone) {
  struct Case {
    std::string frame_url;
    const char* expected;
  };
  const Case cases[] = {
      {other_server_->origin() + "/frame_child.html", "refused:NotAllowedError"},
      {studio_server_->origin() + "/frame_child.html", "granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_url);
    // The frame's URL is passed in the query; both cases use the studio server's host page.
    load(studio_server_->origin() + "/frame_host.html?frame=" + c.frame_url);
    // A non-null frameCapture means the child frame has reported its own capture result.
    ASSERT_TRUE(spin_until([&] { return !eval("window.frameCapture").is_null(); }));
    EXPECT_EQ(eval("window.frameCapture"), c.expected);
    run("askMicrophone()");
    ASSERT_TRUE(spin_until([&] { return eval("window.capture") != "pending"; }));
    EXPECT_EQ(eval("window.capture"), c.expected);
  }
  // Neither the refused nor the granted case asked the user.
  EXPECT_TRUE(prompted_origins_.empty());

  // A fresh studio page is granted again, so the earlier refusal did not carry over.
  load(studio_url_);
  run("askMicrophone()");
  ASSERT_TRUE(spin_until([&] { return eval("window.capture") != "pending"; }));
  EXPECT_EQ(eval("window.capture"), "granted");
}

// The host channel reaches the singer's files: only the studio's own page
// gets through, not a page of another origin nor a studio page that took
// in a frame of another origin.
TEST_F(WebKitBridgeTest, OnlyTheStudioPageReachesTheHostChannel) {
  std::vector<std::string> received;
  // Each host message that gets through is recorded by its requestId.
  view_->register_host_handler([&](const json& body) { received.push_back(body.value("requestId", "")); });
  // The id is appended in single quotes below; ids r1 to r4 hold no quotes, so plain quoting
  // works.
  const std::string post = "window.webkit.messageHandlers.zantaroHost.postMessage({type: 'command', requestId: ";
  struct Case {
    std::string url;
    bool reaches;
  };
  const Case cases[] = {
      {studio_url_, true},
      {other_server_->origin() + "/bridge_test.html", false},
      {studio_server_->origin() + "/frame_host.html?frame=" + other_server_->origin() + "/frame_child.html", false},
      {studio_server_->origin() + "/frame_host.html?frame=" + studio_server_->origin() + "/frame_child.html", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    load(c.url);
    // Frame pages are awaited until the child reports, so the frame is part of the page before the
    // post.
    if (c.url.find("frame=") != std::string::npos) {
      ASSERT_TRUE(spin_until([&] { return !eval("window.frameCapture").is_null(); }));
    }
    // Cleared for each case so a late message from an earlier page cannot count.
    received.clear();
    const std::string id = "r" + std::to_string(++n);
    run(post + "'" + id + "'})");
    // A message that gets through arrives within milliseconds.
    if (c.reaches) {
      ASSERT_TRUE(spin_until([&] { return !received.empty(); }));
      EXPECT_EQ(received, std::vector<std::string>{id});
    } else {
      // Only a one-second wait, and its result is ignored: nothing may arrive.
      spin_until([&] { return !received.empty(); }, 1);
      EXPECT_TRUE(received.empty());
    }
  }
}

#ifdef ZANTARO_STUDIO_PROGRAM
// The program itself, in a window: it serves its page folder on loopback and
// shows it at "/" with "desktop=1" as a secure context, and the page's
// request reaches the real core and comes back.
TEST(ZantaroStudioWindow, ShowsTheServedPageAndAnswersIt) {
  using namespace std::chrono_literals;
  // The program runs with a 60-second limit; r.stopped reports whether the text "REPLY " appeared,
  // which the assert message reads as the reply being seen.
  const auto r = korvex::testing::run_process(
      {ZANTARO_STUDIO_PROGRAM, "--windowed", "--no-audio", "--console", "--web-root",
       KORVEX_HOST_TEST_PAGES "/program"},
      {}, "", 60s, "REPLY ");
  ASSERT_TRUE(r.stopped) << "no reply seen\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  // WebKit writes console messages to stderr.
  EXPECT_NE(r.err.find("PAGE / ?desktop=1 secure=true"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("REPLY state-1 ok=true preset=Sân khấu 3D (Nổi Giọng, Vang Nhung)"),
            std::string::npos)
      << r.err;
  // After the reply the program must also exit cleanly.
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
#endif

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  // Without a display GTK cannot start, so the run ends with code 1 and a hint before any test is
  // set up.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
