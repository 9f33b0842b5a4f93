// The app's one window: dark, full screen unless asked otherwise, holding
// the web view, and keeping the screen awake while it is in front.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>

namespace korvex {

class StudioWindow {
 public:
  StudioWindow(GtkApplication* app, GtkWidget* content, bool fullscreen);
  ~StudioWindow();

  StudioWindow(const StudioWindow&) = delete;
  StudioWindow& operator=(const StudioWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  void show();

  // Full screen on and off: F11 toggles, Esc leaves, and the page's context
  // menu has an item for it.
  void set_fullscreen(bool on);
  void set_default_size(int width, int height) { gtk_window_set_default_size(GTK_WINDOW(window_), width, height); }
  // The window's size when not full screen; nullopt while full screen.
  std::optional<std::pair<int, int>> windowed_size() const;
  bool fullscreen() const { return fullscreen_; }

  // A modal question for a capture request of another origin.
  static void ask_media_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                                   const std::string& origin);

 private:
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
  static void on_toggle_fullscreen(GSimpleAction*, GVariant*, gpointer self);
  void update_inhibit();

  GtkApplication* app_;
  GtkWidget* window_;
  guint inhibit_cookie_ = 0;
  gulong active_signal_ = 0;
  GSimpleAction* fullscreen_action_ = nullptr;
  GtkWidget* content_ = nullptr;
  bool fullscreen_ = false;
};

}  // namespace korvex
