// zantaro-studio: the studio page in a window with live audio on JACK, or,
// with --headless, the core driven by JSON command envelopes on stdin.

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glib_platform.hpp"
#include "gtk_file_dialogs.hpp"
#include "host_extras.hpp"
#include "invoke_request.hpp"
#include "jack_audio.hpp"
#include "jack_server.hpp"
#include "line_reader.hpp"
#include "korvex_studio_core.hpp"
#include "no_audio.hpp"
#include "page_automation.hpp"
#include "studio_http_server.hpp"
#include "studio_origin.hpp"
#include "studio_services.hpp"
#include "studio_window.hpp"
#include "window_state.hpp"
#include "webkit_studio_view.hpp"
#include "zantaro_audio_engine.hpp"

namespace korvex {
namespace {

struct Settings {
  gboolean headless = FALSE;
  gboolean windowed = FALSE;
  gboolean no_audio = FALSE;
  gboolean no_auto_connect = FALSE;
  gboolean mock_capture = FALSE;
  gboolean console = FALSE;
  gboolean automation = FALSE;
  gchar* url = nullptr;
  gchar* web_root = nullptr;
  gchar* route = nullptr;
  gchar* jack_server = nullptr;
  gchar* client_name = nullptr;
  gchar* beat = nullptr;
  gchar* library = nullptr;
};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text(const gchar* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void note(const std::string& message) { std::fprintf(stderr, "zantaro-studio: %s\n", message.c_str()); }

// Option, then ZANTARO_WEB_ROOT, then the installed copy beside the
// program, then the source tree it was built from.
std::string web_root(const Settings& s) {
  if (s.web_root != nullptr) return s.web_root;
  if (auto root = env("ZANTARO_WEB_ROOT")) return *root;
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe != nullptr) {
    gchar* dir = g_path_get_dirname(exe);
    gchar* installed = g_build_filename(dir, "..", "share", "zantaro-studio", "web", nullptr);
    const bool found = g_file_test(installed, G_FILE_TEST_IS_DIR);
    std::string result = installed;
    g_free(installed);
    g_free(dir);
    g_free(exe);
    if (found) return result;
  }
  return ZANTARO_SOURCE_WEB_ROOT;
}

bool parse_route(const gchar* route, std::optional<std::vector<OutputPortType>>& out) {
  if (route == nullptr) return true;
  const std::string r = route;
  if (r == "auto") return true;
  if (r == "usb") out = std::vector<OutputPortType>{OutputPortType::UsbAudio};
  else if (r == "headphones") out = std::vector<OutputPortType>{OutputPortType::Headphones};
  else if (r == "bluetooth") out = std::vector<OutputPortType>{OutputPortType::BluetoothA2dp};
  else if (r == "speaker") out = std::vector<OutputPortType>{};
  else return false;
  return true;
}

// Everything one run owns, torn down in reverse order of need: the bridge
// (which stops the audio and destroys the core), then the audio client,
// then any private server.
struct Studio {
  Settings settings;
  std::optional<std::vector<OutputPortType>> route_override;
  GlibMainQueue main_queue;
  GlibTimerScheduler timers;
  SyslogLog log;
  GlibBase64 base64;
  std::unique_ptr<PrivateJackServer> private_server;
  std::unique_ptr<JackAudio> jack;
  std::unique_ptr<NoAudio> no_audio;
  std::unique_ptr<StudioHttpServer> http;
  std::shared_ptr<WebKitStudioView> view;
  std::unique_ptr<StudioWindow> window;
  std::unique_ptr<PageAutomation> automation;
  std::shared_ptr<ZantaroAudioEngine> bridge;
  std::shared_ptr<StudioServices> studio_services;
  std::unique_ptr<GtkFileDialogs> dialogs;
  std::shared_ptr<HostExtras> extras;
  WindowState window_state;
  GMainLoop* loop = nullptr;
  // Headless: standard input, read a bounded line at a time.
  guint stdin_watch = 0;
  BoundedLineReader line_reader{kMaxMessageBytes};
  std::deque<std::pair<std::string, bool>> pending_lines;  // read, not answered yet; true: too long
  bool awaiting_reply = false;
  bool input_ended = false;

  void prepare_audio() {
    if (settings.no_audio) {
      no_audio = std::make_unique<NoAudio>(route_override.value_or(std::vector<OutputPortType>{}));
      return;
    }
    std::string server = settings.jack_server != nullptr ? settings.jack_server
                                                        : env("JACK_DEFAULT_SERVER").value_or("");
    if (!jack_server_running(server)) {
      const std::string name = "zantaro-studio-" + std::to_string(getpid());
      std::string driver, error;
      private_server = PrivateJackServer::start(name, driver, error);
      if (private_server) {
        note("no JACK or PipeWire server is running; started a private JACK server \"" + name +
             "\" on " + driver);
        server = name;
      } else {
        note("no JACK or PipeWire server is running and none could be started: " + error);
      }
    }
    JackAudio::Options options;
    options.client_name = settings.client_name != nullptr ? settings.client_name : "zantaro-studio";
    options.server_name = server;
    options.auto_connect = !settings.no_auto_connect;
    options.route_override = route_override;
    jack = std::make_unique<JackAudio>(options, main_queue);
  }

  HostServices services() {
    HostServices s;
    s.core = std::make_shared<KorvexStudioCore>();
    s.session = jack ? static_cast<AudioSession*>(jack.get()) : no_audio.get();
    s.audio = jack ? static_cast<DuplexAudio*>(jack.get()) : no_audio.get();
    s.timers = &timers;
    s.main_queue = &main_queue;
    s.log = &log;
    s.base64 = &base64;
    return s;
  }

  // The song library and the other host commands; the database opens on
  // the services' own thread.
  void start_services() {
    StudioServices::Options options;
    options.db_path = settings.library != nullptr ? settings.library : StudioServices::default_db_path();
    studio_services = std::make_shared<StudioServices>(options);
    keep_route_override();
  }

  // A route given on the command line stays for the next launches ("auto"
  // gives the choice back to the connections); without one, the last stays.
  void keep_route_override() {
    if (settings.route != nullptr) {
      const std::string r = settings.route;
      studio_services->run("settings.set",
                           {{"name", "route"}, {"value", r == "auto" ? nlohmann::json() : nlohmann::json(r)}});
      return;
    }
    const nlohmann::json stored = studio_services->run("settings.get", {{"name", "route"}}).value("value", nlohmann::json());
    if (!stored.is_string()) return;
    std::optional<std::vector<OutputPortType>> route;
    const std::string r = stored.get<std::string>();
    if (parse_route(r.c_str(), route) && route) {
      route_override = route;
      note("output route " + r + ", as chosen before (--route auto to follow the connections again)");
    }
  }

  // Full screen or not, and the size, for the next launch.
  void keep_window_state() {
    if (!window || !studio_services) return;
    WindowState state = window_state;
    state.fullscreen = window->fullscreen();
    if (const auto size = window->windowed_size()) {
      state.width = size->first;
      state.height = size->second;
    }
    studio_services->run("settings.set", {{"name", "window"}, {"value", window_state_setting(state)}});
  }

  void shut_down() {
    keep_window_state();
    automation.reset();
    bridge.reset();
    extras.reset();
    dialogs.reset();
    window.reset();
    view.reset();  // drops the message handlers' hold on the bridges
    jack.reset();
    no_audio.reset();
    private_server.reset();
    http.reset();
    studio_services.reset();  // stops the background analysis between two polls
    // A load still decoding owns the core until it returns.
    ZantaroAudioEngine::wait_for_load_workers();
  }
};

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_CONTINUE;
}

gboolean quit_app(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

// ---- headless -------------------------------------------------------------------

void answer_pending(Studio& studio);

void write_reply(const std::string& reply) {
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One line read from standard input: a host command goes to the studio
// services and its reply is awaited (replies keep the order of the lines,
// and input is not read meanwhile); anything else goes to the core.
void answer_line(Studio& studio, const std::string& envelope, bool too_long) {
  if (too_long) {
    // The core's reply to an envelope over its limit; the line was dropped
    // as it came, never held.
    write_reply(R"({"error":"Invalid JSON-RPC envelope","ok":false})");
    return;
  }
  // A line of JSON whitespace alone is skipped without a reply; any other
  // line, a NUL or a line separator inside it included, is one envelope.
  if (envelope.find_first_not_of(" \t\r") == std::string::npos) return;
  // The parser keeps its own stack, so a deep line (at most the size limit)
  // parses without recursion; what recurses later is bounded by the services.
  nlohmann::json parsed = nlohmann::json::parse(envelope, nullptr, false);
  const auto op = parsed.is_object() ? parsed.find("operation") : parsed.end();
  if (!parsed.is_object() || op == parsed.end() || !op->is_string() ||
      !StudioServices::handles(op->get<std::string>())) {
    write_reply(studio.bridge->invoke_json_string(studio.bridge->engine_ptr(), envelope));
    return;
  }
  std::string operation = op->get<std::string>();
  // Moved, not copied: a copy recurses once per level of nesting.
  nlohmann::json args = nlohmann::json::object();
  if (const auto it = parsed.find("args"); it != parsed.end()) args = std::move(*it);
  studio.awaiting_reply = true;
  Studio* self = &studio;
  // The user at the terminal may name any path.
  studio.studio_services->submit(
      std::move(operation), std::move(args),
      [self](const nlohmann::json& reply) {
        self->main_queue.post([self, text = reply.dump()] {
          write_reply(text);
          self->awaiting_reply = false;
          answer_pending(*self);
        });
      },
      StudioServices::Origin::Terminal);
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data);

void answer_pending(Studio& studio) {
  while (!studio.awaiting_reply && !studio.pending_lines.empty()) {
    auto [line, too_long] = std::move(studio.pending_lines.front());
    studio.pending_lines.pop_front();
    answer_line(studio, line, too_long);
  }
  if (studio.awaiting_reply) return;
  if (studio.input_ended) {
    g_main_loop_quit(studio.loop);
  } else if (studio.stdin_watch == 0) {
    studio.stdin_watch = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_stdin, &studio);
  }
}

gboolean on_stdin(gint fd, GIOCondition, gpointer data) {
  auto* studio = static_cast<Studio*>(data);
  const auto keep = [studio](std::string text, bool too_long) {
    studio->pending_lines.emplace_back(std::move(text), too_long);
  };
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      studio->line_reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)), keep);
      if (!studio->pending_lines.empty()) break;  // answered before more is read
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of input or a read error: the lines read so far are still answered.
    studio->line_reader.finish(keep);
    studio->input_ended = true;
    break;
  }
  // Reading resumes once every line read is answered.
  studio->stdin_watch = 0;
  answer_pending(*studio);
  return G_SOURCE_REMOVE;
}

int run_headless(Studio& studio) {
  studio.start_services();
  studio.prepare_audio();
  studio.bridge = ZantaroAudioEngine::create(studio.services(), std::weak_ptr<WebView>());
  studio.loop = g_main_loop_new(nullptr, FALSE);
  // Non-blocking reads change the descriptor the shell shares: put it back.
  const int stdin_flags = fcntl(STDIN_FILENO, F_GETFL);
  if (stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, stdin_flags | O_NONBLOCK);
  studio.stdin_watch = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     on_stdin, &studio);
  // The loop is never held by a command (a host command's reply is awaited
  // through it), so a signal is taken at once; the services then cancel a
  // running export or analysis as they close.
  const guint signals[] = {g_unix_signal_add(SIGINT, quit_loop, studio.loop),
                           g_unix_signal_add(SIGTERM, quit_loop, studio.loop)};
  g_main_loop_run(studio.loop);
  for (guint id : signals) g_source_remove(id);
  if (studio.stdin_watch != 0) g_source_remove(studio.stdin_watch);
  if (stdin_flags >= 0) fcntl(STDIN_FILENO, F_SETFL, stdin_flags);
  studio.shut_down();
  g_main_loop_unref(studio.loop);
  return 0;
}

// ---- window ---------------------------------------------------------------------

void on_activate(GtkApplication* app, gpointer data) {
  auto* studio = static_cast<Studio*>(data);
  if (studio->window) {
    gtk_window_present(studio->window->window());
    return;
  }
  const Settings& s = studio->settings;
  std::string served_origin;
  const std::optional<std::string> url_option = text(s.url);
  const std::optional<std::string> url_env = env("ZANTARO_STUDIO_URL");
  if (!url_option && !url_env) {
    std::string error;
    studio->http = StudioHttpServer::start(web_root(s), 0, error);
    if (!studio->http) {
      note(error);
      g_application_quit(G_APPLICATION(app));
      return;
    }
    served_origin = studio->http->origin();
  }
  std::string url = studio_url(url_option, url_env, served_origin);
  if (s.beat != nullptr) {
    // The page runs elsewhere than the shell: it needs the full path.
    gchar* absolute = g_canonicalize_filename(s.beat, nullptr);
    url = with_beat_query(url, absolute);
    g_free(absolute);
  }

  WebKitStudioView::Options view_options;
  view_options.mock_capture_devices = s.mock_capture;
  view_options.console_to_stdout = s.console;
  studio->view = std::make_shared<WebKitStudioView>(view_options);
  studio->view->set_studio_url(url);
  studio->start_services();
  // The beat named at the terminal is the singer's choice: the page may find its lyrics.
  if (s.beat != nullptr) {
    gchar* absolute = g_canonicalize_filename(s.beat, nullptr);
    studio->studio_services->grants().grant(absolute, PathGrants::Kind::File);
    g_free(absolute);
  }
  studio->window_state = window_state_from_setting(
      studio->studio_services->run("settings.get", {{"name", "window"}}).value("value", nlohmann::json()));
  // --windowed wins over the state kept from the last launch.
  studio->window = std::make_unique<StudioWindow>(app, studio->view->widget(),
                                                  !s.windowed && studio->window_state.fullscreen);
  studio->window->set_default_size(studio->window_state.width, studio->window_state.height);
  GtkWindow* window = studio->window->window();
  studio->view->set_permission_prompt([window](WebKitPermissionRequest* request, const std::string& origin) {
    StudioWindow::ask_media_permission(window, request, origin);
  });

  studio->prepare_audio();
  studio->bridge = ZantaroAudioEngine::create(studio->services(), studio->view);
  // The view holds the bridge for as long as it exists.
  std::shared_ptr<ZantaroAudioEngine> bridge = studio->bridge;
  studio->view->register_message_handler(
      [bridge](const nlohmann::json& body) { bridge->did_receive_script_message(body); },
      [bridge](const std::string& request_id) { bridge->did_receive_undecodable_message(request_id); });
  studio->dialogs = std::make_unique<GtkFileDialogs>(window);
  studio->extras = HostExtras::create(studio->studio_services, studio->dialogs.get(), &studio->main_queue,
                                      studio->view);
  std::shared_ptr<HostExtras> extras = studio->extras;
  studio->view->register_host_handler(
      [extras](const nlohmann::json& body) { extras->did_receive_message(body); },
      [extras](const std::string& request_id) { extras->did_receive_too_large_message(request_id); });
  studio->view->load(url);
  studio->window->show();
  if (s.automation) {
    studio->automation = std::make_unique<PageAutomation>(
        studio->view->view(), window, STDIN_FILENO, STDOUT_FILENO,
        [app] { g_application_quit(G_APPLICATION(app)); });
  }
}

int run_window(Studio& studio, int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    note("no display to show the studio on (use --headless to run without a window)");
    return 1;
  }
  GtkApplication* app = gtk_application_new("org.korvex.ZantaroStudio", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &studio);
  const guint signals[] = {g_unix_signal_add(SIGINT, quit_app, app),
                           g_unix_signal_add(SIGTERM, quit_app, app)};
  char* no_args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, no_args);
  for (guint id : signals) g_source_remove(id);
  studio.shut_down();
  g_object_unref(app);
  return status;
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  using korvex::Studio;
  Studio studio;
  korvex::Settings& s = studio.settings;
  const GOptionEntry entries[] = {
      {"headless", 0, 0, G_OPTION_ARG_NONE, &s.headless,
       "No window: read one JSON command envelope per line from stdin and print each reply", nullptr},
      {"windowed", 0, 0, G_OPTION_ARG_NONE, &s.windowed,
       "A normal window instead of full screen (else as the last launch left it)", nullptr},
      {"url", 0, 0, G_OPTION_ARG_STRING, &s.url,
       "Studio page address (else $ZANTARO_STUDIO_URL, else the page shipped with the app)", "URL"},
      {"web-root", 0, 0, G_OPTION_ARG_FILENAME, &s.web_root,
       "Folder of the shipped studio page (else $ZANTARO_WEB_ROOT)", "DIR"},
      {"route", 0, 0, G_OPTION_ARG_STRING, &s.route,
       "Output route: auto (from the JACK connections), usb, headphones, bluetooth or speaker", "ROUTE"},
      {"no-audio", 0, 0, G_OPTION_ARG_NONE, &s.no_audio, "Run without audio", nullptr},
      {"no-auto-connect", 0, 0, G_OPTION_ARG_NONE, &s.no_auto_connect,
       "Leave the JACK ports unconnected", nullptr},
      {"jack-server", 0, 0, G_OPTION_ARG_STRING, &s.jack_server,
       "JACK server name (else $JACK_DEFAULT_SERVER)", "NAME"},
      {"client-name", 0, 0, G_OPTION_ARG_STRING, &s.client_name,
       "JACK client name (default zantaro-studio)", "NAME"},
      {"mock-capture-devices", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &s.mock_capture,
       "WebKit's fake microphone and camera (for tests)", nullptr},
      {"console", 0, 0, G_OPTION_ARG_NONE, &s.console, "Print the page's console messages (on stderr)", nullptr},
      {"beat", 0, 0, G_OPTION_ARG_FILENAME, &s.beat, "Backing track the page loads when it starts", "PATH"},
      {"library", 0, 0, G_OPTION_ARG_FILENAME, &s.library,
       "Song library database (else $XDG_DATA_HOME/zantaro-studio/library.sqlite3)", "FILE"},
      {"automation", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &s.automation,
       "Drive the page with JSON commands on stdin, replies on stdout (for end-to-end tests)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new("- the Zantaro vocal studio");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    std::fprintf(stderr, "zantaro-studio: %s\n", error->message);
    g_error_free(error);
    g_option_context_free(context);
    return 2;
  }
  g_option_context_free(context);
  if (!korvex::parse_route(s.route, studio.route_override)) {
    std::fprintf(stderr, "zantaro-studio: unknown route \"%s\" (auto, usb, headphones, bluetooth, speaker)\n",
                 s.route);
    return 2;
  }
  if (s.headless && (s.beat != nullptr || s.automation)) {
    std::fprintf(stderr, "zantaro-studio: %s needs the window (it is for the page)\n",
                 s.beat != nullptr ? "--beat" : "--automation");
    return 2;
  }
  const int status = s.headless ? korvex::run_headless(studio) : korvex::run_window(studio, argc, argv);
  g_free(s.url);
  g_free(s.web_root);
  g_free(s.route);
  g_free(s.jack_server);
  g_free(s.client_name);
  g_free(s.beat);
  g_free(s.library);
  return status;
}
