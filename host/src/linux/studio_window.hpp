// The app's one window: dark, full screen unless asked otherwise, holding
// the web view, and keeping the screen awake while it is in front.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace korvex {

class StudioWindow {
 public:
  StudioWindow(GtkApplication* app, GtkWidget* content, bool fullscreen);
  ~StudioWindow();

  StudioWindow(const StudioWindow&) = delete;
  StudioWindow& operator=(const StudioWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  void show();

  // A modal question for a capture request of another origin.
  static void ask_media_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                                   const std::string& origin);

 private:
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  void update_inhibit();

  GtkApplication* app_;
  GtkWidget* window_;
  guint inhibit_cookie_ = 0;
  gulong active_signal_ = 0;
};

}  // namespace korvex
