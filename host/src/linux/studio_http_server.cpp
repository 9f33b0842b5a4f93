#include "studio_http_server.hpp"

#include <libsoup/soup.h>

#include <cstring>

namespace korvex {

namespace {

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
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string::npos) end = request_path.size();
    if (request_path.compare(start, end - start, "..") == 0) return "";
    start = end + 1;
  }
  std::string path = root;
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += request_path;
  if (path.back() == '/') path += "index.html";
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
  for (const Type& t : kTypes) {
    if (ends_with(path, t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

namespace {

void handle_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                    gpointer data) {
  const auto* root = static_cast<const std::string*>(data);
  const char* method = soup_server_message_get_method(msg);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  const std::string file = resolve_served_path(*root, path != nullptr ? path : "");
  gchar* contents = nullptr;
  gsize length = 0;
  if (file.empty() || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_server_message_set_response(msg, content_type_for(file), SOUP_MEMORY_TAKE, contents, length);
}

}  // namespace

std::unique_ptr<StudioHttpServer> StudioHttpServer::start(const std::string& root, unsigned port,
                                                          std::string& error) {
  if (!g_file_test(root.c_str(), G_FILE_TEST_IS_DIR)) {
    error = "the studio page folder does not exist: " + root;
    return nullptr;
  }
  std::unique_ptr<StudioHttpServer> self(new StudioHttpServer());
  self->root_ = root;
  self->server_ = soup_server_new("server-header", "zantaro-studio", nullptr);
  soup_server_add_handler(self->server_, nullptr, handle_request, &self->root_, nullptr);
  GError* gerror = nullptr;
  if (!soup_server_listen_local(self->server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &gerror)) {
    error = std::string("the studio page server cannot listen: ") + gerror->message;
    g_error_free(gerror);
    return nullptr;
  }
  GSList* uris = soup_server_get_uris(self->server_);
  if (uris != nullptr) {
    self->port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  self->origin_ = "http://127.0.0.1:" + std::to_string(self->port_);
  return self;
}

StudioHttpServer::~StudioHttpServer() {
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

}  // namespace korvex
