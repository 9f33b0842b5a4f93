/*
 * Serves files from one folder over HTTP on the loopback interface with libsoup. start checks the
 * folder, listens, reads back the chosen port and fills the config that handle_request reads for
 * every request: root, timeout and the two allowed Host values. Each request passes a Host check,
 * a GET/HEAD check and path resolution before the whole file is read into memory and sent. A
 * per-message timer, armed on request-started and disarmed on request-read, -aborted or -finished,
 * shuts down connections that stall before a whole request arrives.
 */
#include "studio_http_server.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

namespace korvex {

namespace {

// Byte-for-byte comparison of the tail; false when text is shorter than the suffix.
bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

std::string resolve_served_path(const std::string& root, const std::string& request_path) {
  if (request_path.empty() || request_path[0] != '/') return "";
  if (request_path.find('\0') != std::string::npos) return "";
  // Reject any ".." segment outright rather than normalising it away.
  size_t start = 0;
  // `<=` also visits the empty last segment after a trailing '/'. E.g. "/a/../x" gives segments
  // "", "a", ".." and is refused at the third; "/..." is not ".." and passes.
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string::npos) end = request_path.size();
    if (request_path.compare(start, end - start, "..") == 0) return "";
    start = end + 1;
  }
  std::string path = root;
  // Dropping root's trailing '/' avoids a double slash: "/srv/web/" + "/app.js" gives
  // "/srv/web/app.js".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += request_path;
  // path is never empty here because request_path starts with '/'.
  if (path.back() == '/') path += "index.html";
  // A folder named without a trailing slash also maps to its index.html: "/sub" gives
  // "/srv/web/sub/index.html".
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) path += "/index.html";
  return path;
}

const char* content_type_for(const std::string& path) {
  struct Type {
    const char* suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".webp", "image/webp"},                {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},          {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                  {".ico", "image/x-icon"},
  };
  // The first matching suffix wins, and matching is case-sensitive, so ".PNG" falls back to
  // octet-stream.
  for (const Type& t : kTypes) {
    if (ends_with(path, t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

bool host_header_allowed(const char* host, const std::string* allowed, size_t count) {
  if (host == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    if (g_ascii_strcasecmp(host, allowed[i].c_str()) == 0) return true;
  }
  return false;
}

namespace {

constexpr const char* kIdleTimerKey = "zantaro-idle-timer";

// Destroy notify for the timer data: replacing or clearing that data removes the pending timeout.
void remove_source(gpointer id) { g_source_remove(GPOINTER_TO_UINT(id)); }

gboolean close_idle_connection(gpointer data) {
  auto* msg = static_cast<SoupServerMessage*>(data);
  // The source ends here: forget it without removing it a second time.
  g_object_steal_data(G_OBJECT(msg), kIdleTimerKey);
  // Shut down, not closed: the server still owns the socket and sees the
  // end of the stream, then drops the connection.
  if (GSocket* socket = soup_server_message_get_socket(msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

// Armed when the server starts waiting for a request on a connection,
// disarmed once the whole request is in (or the message ends).
void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  const auto* config = static_cast<const StudioServerConfig*>(data);
  // Arming again on the same message replaces the data, whose destroy notify removes the older
  // timer.
  const guint id = g_timeout_add(config->idle_timeout_ms, close_idle_connection, msg);
  g_object_set_data_full(G_OBJECT(msg), kIdleTimerKey, GUINT_TO_POINTER(id), remove_source);
}

void disarm_idle_timer(SoupServer*, SoupServerMessage* msg, gpointer) {
  // Clearing the data runs remove_source on any armed timer.
  g_object_set_data(G_OBJECT(msg), kIdleTimerKey, nullptr);
}

void handle_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                    gpointer data) {
  const auto* config = static_cast<const StudioServerConfig*>(data);
  const char* host =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  // Host is checked before the method, so a foreign Host gets 403 even for a POST; the count 2 is
  // the size of allowed_hosts.
  if (!host_header_allowed(host, config->allowed_hosts, 2)) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    return;
  }
  const std::string* root = &config->root;
  const char* method = soup_server_message_get_method(msg);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  // A null path becomes "", which resolves to "" and so answers 404.
  const std::string file = resolve_served_path(*root, path != nullptr ? path : "");
  gchar* contents = nullptr;
  gsize length = 0;
  // The whole file is read into memory; a refused path and a missing or unreadable file all answer
  // 404.
  if (file.empty() || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // TAKE hands the buffer from g_file_get_contents to libsoup, which frees it.
  soup_server_message_set_response(msg, content_type_for(file), SOUP_MEMORY_TAKE, contents, length);
}

}  // namespace

std::unique_ptr<StudioHttpServer> StudioHttpServer::start(const std::string& root, unsigned port,
                                                          std::string& error,
                                                          std::chrono::milliseconds idle_timeout) {
  if (!g_file_test(root.c_str(), G_FILE_TEST_IS_DIR)) {
    error = "the studio page folder does not exist: " + root;
    return nullptr;
  }
  // Heap allocation gives config_ a fixed address for the server's life, and the handler and
  // signals hold a pointer to it.
  std::unique_ptr<StudioHttpServer> self(new StudioHttpServer());
  self->config_.root = root;
  // Zero or negative timeouts are clamped to 1 ms.
  self->config_.idle_timeout_ms = static_cast<unsigned>(std::max<long long>(1, idle_timeout.count()));
  self->server_ = soup_server_new("server-header", "zantaro-studio", nullptr);
  soup_server_add_handler(self->server_, nullptr, handle_request, &self->config_, nullptr);
  g_signal_connect(self->server_, "request-started", G_CALLBACK(on_request_started), &self->config_);
  g_signal_connect(self->server_, "request-read", G_CALLBACK(disarm_idle_timer), nullptr);
  g_signal_connect(self->server_, "request-aborted", G_CALLBACK(disarm_idle_timer), nullptr);
  g_signal_connect(self->server_, "request-finished", G_CALLBACK(disarm_idle_timer), nullptr);
  GError* gerror = nullptr;
  if (!soup_server_listen_local(self->server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &gerror)) {
    error = std::string("the studio page server cannot listen: ") + gerror->message;
    g_error_free(gerror);
    return nullptr;
  }
  GSList* uris = soup_server_get_uris(self->server_);
  if (uris != nullptr) {
    // With port 0 the system picks one; the real port is read back from the first listening URI.
    self->port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  self->origin_ = "http://127.0.0.1:" + std::to_string(self->port_);
  // Filled only now that the port is known; no handler runs before control returns to the main
  // loop.
  self->config_.allowed_hosts[0] = "127.0.0.1:" + std::to_string(self->port_);
  self->config_.allowed_hosts[1] = "localhost:" + std::to_string(self->port_);
  return self;
}

StudioHttpServer::~StudioHttpServer() {
  if (server_ != nullptr) {
    // Disconnecting closes the listeners before the last reference is dropped.
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

}  // namespace korvex
