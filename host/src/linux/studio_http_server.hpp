// Serves the studio page's folder on the loopback interface, so the page is
// a secure context (http://127.0.0.1 counts as one) with its own origin.
#pragma once

#include <memory>
#include <string>

typedef struct _SoupServer SoupServer;

namespace korvex {

class StudioHttpServer {
 public:
  // Listens on 127.0.0.1 at `port` (0 picks a free one). Null with `error`
  // set when it cannot listen or `root` is not a folder.
  static std::unique_ptr<StudioHttpServer> start(const std::string& root, unsigned port,
                                                 std::string& error);
  ~StudioHttpServer();

  StudioHttpServer(const StudioHttpServer&) = delete;
  StudioHttpServer& operator=(const StudioHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  unsigned port() const { return port_; }

 private:
  StudioHttpServer() = default;

  SoupServer* server_ = nullptr;
  std::string root_;
  std::string origin_;
  unsigned port_ = 0;
};

// Where a request path lands under `root`, or "" when it would leave the
// folder. "/" and folders map to their index.html.
std::string resolve_served_path(const std::string& root, const std::string& request_path);

// Content type from the file name.
const char* content_type_for(const std::string& path);

}  // namespace korvex
