#include "studio_http_server.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>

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

TEST(StudioHttpServer, MissingFolderIsAnError) {
  std::string error;
  EXPECT_FALSE(StudioHttpServer::start("/nonexistent/zantaro", 0, error));
  EXPECT_NE(error.find("/nonexistent/zantaro"), std::string::npos);
}

}  // namespace
}  // namespace korvex
