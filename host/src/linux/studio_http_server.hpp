// Serves the studio page's folder on the loopback interface, so the page is
// a secure context (http://127.0.0.1 counts as one) with its own origin.
#pragma once

#include <chrono>
#include <memory>
#include <string>

typedef struct _SoupServer SoupServer;

namespace korvex {

// What the server's handlers read; owned by the server.
struct StudioServerConfig {
  std::string root;
  std::string allowed_hosts[2];  // "127.0.0.1:PORT", "localhost:PORT"
  unsigned idle_timeout_ms = 0;
};

class StudioHttpServer {
 public:
  // A connection that has not sent a whole request this long after it
  // opened (or after its last reply) is closed. The page is read from this
  // machine, where a request arrives in milliseconds; the slack is for a
  // loaded machine, and the limit keeps a stalled or hostile local client
  // from holding connections open for ever.
  static constexpr std::chrono::milliseconds kIdleTimeout{10000};

  // Listens on 127.0.0.1 at `port` (0 picks a free one). Null with `error`
  // set when it cannot listen or `root` is not a folder. Requests must name
  // the server as "127.0.0.1:PORT" or "localhost:PORT" in their Host header;
  // any other gets 403 (a page elsewhere cannot reach it by renaming itself).
  static std::unique_ptr<StudioHttpServer> start(const std::string& root, unsigned port,
                                                 std::string& error,
                                                 std::chrono::milliseconds idle_timeout = kIdleTimeout);
  ~StudioHttpServer();

  StudioHttpServer(const StudioHttpServer&) = delete;
  StudioHttpServer& operator=(const StudioHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  unsigned port() const { return port_; }

 private:
  StudioHttpServer() = default;

  SoupServer* server_ = nullptr;
  StudioServerConfig config_;
  std::string origin_;
  unsigned port_ = 0;
};

// Where a request path lands under `root`, or "" when it would leave the
// folder. "/" and folders map to their index.html.
std::string resolve_served_path(const std::string& root, const std::string& request_path);

// Content type from the file name.
const char* content_type_for(const std::string& path);

// Whether a Host header value names one of `allowed` ("host:port"); the host
// part compares without regard to letter case.
bool host_header_allowed(const char* host, const std::string* allowed, size_t count);

}  // namespace korvex
