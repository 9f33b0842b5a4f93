/*
 * Tests the GLib-backed platform pieces by driving the default main context by hand, with no
 * running main loop. Base64 is checked against fixed vectors, the main queue for posting from
 * another thread and for ordering, and the repeating timer for stopping once invalidated.
 */
#include "glib_platform.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvex {
namespace {

// Runs the default main context until `done` or about two seconds.
template <typename Done>
void spin_until(Done done) {
  // GLib's monotonic clock counts microseconds, so this deadline is two seconds ahead; each
  // non-blocking iteration dispatches whatever is ready and returns at once.
  const gint64 until = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(GlibBase64, ZeroPacketIsAllA) {
  GlibBase64 base64;
  const std::vector<float> packet(1920, 0.0f);
  // 1920 floats are 7680 bytes, a multiple of 3, so they encode to 2560 four-character groups
  // (10240 characters, no padding), and zero bits map to 'A'.
  const std::string text =
      base64.encode(reinterpret_cast<const uint8_t*>(packet.data()), packet.size() * sizeof(float));
  EXPECT_EQ(text, std::string(10240, 'A'));
}

TEST(GlibBase64, Rfc4648Vectors) {
  GlibBase64 base64;
  // Inputs of one to six bytes cover both padding lengths and none; the last pair makes the
  // encoder emit '+' and '/'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(base64.encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  }
  // No line breaks in long output.
  const std::string long_input(3000, 'x');
  EXPECT_EQ(base64.encode(reinterpret_cast<const uint8_t*>(long_input.data()), long_input.size())
                .find('\n'),
            std::string::npos);
}

TEST(GlibMainQueue, RunsTasksFromAnyThreadInPostingOrderOnTheLoop) {
  GlibMainQueue queue;
  std::vector<int> order;
  const std::thread::id main_thread = std::this_thread::get_id();
  bool off_thread_run = false;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      queue.post([&, i] {
        if (std::this_thread::get_id() != main_thread) off_thread_run = true;
        order.push_back(i);
      });
    }
  });
  poster.join();
  // The poster was joined before any iteration, so all 100 tasks are queued but none has been
  // dispatched.
  EXPECT_TRUE(order.empty());  // nothing runs before the loop does
  spin_until([&] { return order.size() == 100; });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(off_thread_run);

  // A task that posts another runs it after those already queued.
  order.clear();
  queue.post([&] {
    order.push_back(1);
    // Task 3 is posted while task 2 is already queued, so it lands behind it.
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  spin_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(GlibTimer, RepeatsUntilInvalidated) {
  GlibTimerScheduler scheduler;
  int ticks = 0;
  auto timer = scheduler.schedule_repeating(std::chrono::milliseconds(1), [&] { ++ticks; });
  spin_until([&] { return ticks >= 3; });
  EXPECT_GE(ticks, 3);
  timer->invalidate();
  const int after = ticks;
  // Five 1 ms intervals pass between the iterations, enough for a source that was still live to
  // fire.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  g_usleep(5000);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace korvex
