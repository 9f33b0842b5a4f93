#include "studio_http_server.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace korvex {
namespace {

TEST(ServedPath, StaysInsideTheFolder) {
  struct Case {
    const char* request;
    const char* expected;  // "" for refused
  };
  const Case cases[] = {
      {"/", "/srv/web/index.html"},
      {"/app.js", "/srv/web/app.js"},
      {"/css/site.css", "/srv/web/css/site.css"},
      {"/sub/", "/srv/web/sub/index.html"},
      {"/../etc/passwd", ""},
      {"/a/../../x", ""},
      {"/..", ""},
      {"relative", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_served_path("/srv/web/", c.request), c.expected) << c.request;
}

TEST(ContentType, FromSuffix) {
  EXPECT_STREQ(content_type_for("/x/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(content_type_for("/x/app.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(content_type_for("/x/blob"), "application/octet-stream");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("zantaro-web-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
    std::ofstream(root_ + "/index.html") << "<!doctype html><title>studio</title>";
  }
  void TearDown() override {
    g_remove((root_ + "/index.html").c_str());
    g_rmdir(root_.c_str());
  }

  // GET through a real HTTP client on its own thread, while this thread
  // runs the server's main context. Returns the status and fills `body`.
  static unsigned get(const std::string& url, std::string& body) {
    std::atomic<bool> done{false};
    unsigned status = 0;
    std::thread client([&] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      SoupSession* session = soup_session_new_with_options("timeout", 5u, nullptr);
      SoupMessage* msg = soup_message_new("GET", url.c_str());
      GBytes* bytes = soup_session_send_and_read(session, msg, nullptr, nullptr);
      status = soup_message_get_status(msg);
      if (bytes != nullptr) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        body.assign(data, size);
        g_bytes_unref(bytes);
      }
      g_object_unref(msg);
      g_object_unref(session);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      done = true;
    });
    while (!done) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
    client.join();
    return status;
  }

  struct RawReply {
    std::string text;
    bool closed_by_server = false;
  };

  // Sends `request` as raw bytes on a fresh loopback connection and reads
  // until the server closes it or `limit` passes, while this thread runs
  // the server's main context.
  static RawReply raw_exchange(unsigned port, const std::string& request,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::atomic<bool> done{false};
    RawReply reply;
    std::thread client([&] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
          char buffer[4096];
          const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            reply.closed_by_server = true;
            break;
          }
          reply.text.append(buffer, static_cast<size_t>(n));
        }
      }
      close(fd);
      done = true;
    });
    while (!done) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
    client.join();
    return reply;
  }

  std::string root_;
};

TEST_F(ServerTest, ServesTheFolderOnLoopbackOnly) {
  std::string error;
  auto server = StudioHttpServer::start(root_, 0, error);
  ASSERT_TRUE(server) << error;
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));

  std::string body;
  EXPECT_EQ(get(server->origin() + "/?desktop=1", body), 200u);
  EXPECT_EQ(body, "<!doctype html><title>studio</title>");
  EXPECT_EQ(get(server->origin() + "/missing.js", body), 404u);
  EXPECT_EQ(get(server->origin() + "/%2e%2e/%2e%2e/etc/passwd", body), 404u);
}

// Only requests that name the server as the loopback address it serves get
// a file; any other Host (a page elsewhere pointing its name at 127.0.0.1)
// gets 403 and nothing else.
TEST_F(ServerTest, RefusesRequestsForAnyOtherHost) {
  std::string error;
  auto server = StudioHttpServer::start(root_, 0, error);
  ASSERT_TRUE(server) << error;
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host_line;  // the whole header line, or "" for none
    const char* status;     // status line start
  };
  const char* const kServed = "HTTP/1.1 200";
  const char* const kRefused = "HTTP/1.1 403";
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port, kServed},
      {"Host: localhost:" + port, kServed},
      {"Host: LocalHost:" + port, kServed},
      {"Host: attacker.example:" + port, kRefused},
      {"Host: attacker.example", kRefused},
      {"Host: 127.0.0.1", kRefused},
      {"Host: 127.0.0.1:" + std::to_string(server->port() + 1), kRefused},
      {"Host: localhost.attacker.example:" + port, kRefused},
      {"Host: [::1]:" + port, kRefused},  // the server listens on IPv4 only
      {"Host: ", kRefused},
      // Not a host at all: the HTTP library refuses it before the handler.
      {"Host: 127.0.0.1:" + port + ".attacker.example", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    const std::string request =
        "GET /index.html HTTP/1.1\r\n" + (c.host_line.empty() ? "" : c.host_line + "\r\n") +
        "Connection: close\r\n\r\n";
    const RawReply reply = raw_exchange(server->port(), request);
    EXPECT_TRUE(reply.closed_by_server) << c.host_line;
    const bool has_file = reply.text.find("<title>studio</title>") != std::string::npos;
    EXPECT_EQ(reply.text.rfind(c.status, 0), 0u) << c.host_line << "\n" << reply.text;
    EXPECT_EQ(has_file, c.status == kServed) << c.host_line;
  }
  // HTTP/1.0 without any Host is refused as well.
  const RawReply bare = raw_exchange(server->port(), "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bare.text.find("<title>studio</title>"), std::string::npos) << bare.text;
  EXPECT_EQ(bare.text.rfind("HTTP/1.0 403", 0), 0u) << bare.text;
}

// A client that stops half-way through its request is disconnected after
// the idle timeout; a whole request on the same server is still served.
TEST_F(ServerTest, ClosesAConnectionThatStallsMidRequest) {
  std::string error;
  auto server = StudioHttpServer::start(root_, 0, error, std::chrono::milliseconds(100));
  ASSERT_TRUE(server) << error;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string partials[] = {
      "",  // connected, nothing sent
      "GET /index.ht",
      "GET /index.html HTTP/1.1\r\n" + host,  // headers never end
  };
  for (const std::string& partial : partials) {
    const RawReply reply = raw_exchange(server->port(), partial);
    EXPECT_TRUE(reply.closed_by_server) << "still open after: " << partial;
    EXPECT_EQ(reply.text.find("<title>"), std::string::npos) << reply.text;
  }
  const RawReply whole =
      raw_exchange(server->port(), "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_NE(whole.text.find("<title>studio</title>"), std::string::npos) << whole.text;
}

TEST(StudioHttpServer, MissingFolderIsAnError) {
  std::string error;
  EXPECT_FALSE(StudioHttpServer::start("/nonexistent/zantaro", 0, error));
  EXPECT_NE(error.find("/nonexistent/zantaro"), std::string::npos);
}

}  // namespace
}  // namespace korvex
