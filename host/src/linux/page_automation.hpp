// A remote control of the page for end-to-end tests, off unless the program
// is started with its hidden --automation option: one JSON command a line
// on an input descriptor, one JSON reply a line on an output descriptor.
//
//   {"id": 1, "eval": "script"}          -> {"id": 1, "ok": true, "value": <the result as JSON>}
//   {"id": 2, "resize": [1920, 1080]}    -> {"id": 2, "ok": true}   (the window is asked to resize)
//   {"id": 3, "snapshot": "/abs/x.png"}  -> {"id": 3, "ok": true, "width": W, "height": H}
//   {"id": 4, "dialog": "/abs/path"}     -> {"id": 4, "ok": true}   (the file dialog on screen answered)
//
// Failures answer {"id": N, "ok": false, "error": "..."}; a line that is not
// such an object answers with "id" null. End of input calls `on_end`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvex {

class PageAutomation {
 public:
  PageAutomation(WebKitWebView* view, GtkWindow* window, int in_fd, int out_fd,
                 std::function<void()> on_end);
  ~PageAutomation();

  PageAutomation(const PageAutomation&) = delete;
  PageAutomation& operator=(const PageAutomation&) = delete;

 private:
  struct Pending;
  static gboolean on_input(GIOChannel* channel, GIOCondition, gpointer self);
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer pending);
  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer pending);
  void handle(const std::string& line);
  nlohmann::json answer_dialog(const nlohmann::json& id, const std::string& path);
  void reply(const nlohmann::json& message);

  WebKitWebView* view_;
  GtkWindow* window_;
  int out_fd_;
  std::function<void()> on_end_;
  GIOChannel* channel_ = nullptr;
  guint watch_ = 0;
  // Cancelled on destruction, so no late result reaches a destroyed object.
  GCancellable* cancellable_ = nullptr;
};

}  // namespace korvex
