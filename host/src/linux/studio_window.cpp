/*
 * Builds the studio's top-level GTK window around one content widget and manages its full-screen
 * state. The constructor sets up a dark window with a black background and wires key presses,
 * window-state changes, focus and a toggle-fullscreen action, and when the content is a WebKit
 * view it also adds that action to the page's context menu. These handlers share the fullscreen_
 * flag: set_fullscreen writes it at once, and on_window_state corrects it from what the window
 * manager reports. An idle inhibit is held while the window is active, and ask_media_permission
 * asks the user through a modal dialog before a page may use a microphone or camera.
 */
#include "studio_window.hpp"

namespace korvex {

StudioWindow::StudioWindow(GtkApplication* app, GtkWidget* content, bool fullscreen) : app_(app) {
  // The dark-theme preference is a global GTK setting, so it applies to every window of the
  // process.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_application_window_new(app);
  // Sinking and keeping a reference holds the window until the destructor, which both destroys and
  // releases it.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Zantaro Studio");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so this one is released at once.
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), content);
  if (fullscreen) set_fullscreen(true);
  active_signal_ = g_signal_connect(window_, "notify::is-active",
                                    G_CALLBACK(&StudioWindow::on_active_changed), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&StudioWindow::on_key_press), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&StudioWindow::on_window_state), this);
  fullscreen_action_ = g_simple_action_new("toggle-fullscreen", nullptr);
  g_signal_connect(fullscreen_action_, "activate", G_CALLBACK(&StudioWindow::on_toggle_fullscreen), this);
  // Added to the window's action map by name, which is how the destructor removes it.
  g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(fullscreen_action_));
  // content_ stays null for any other widget, and the destructor then skips disconnecting it.
  if (WEBKIT_IS_WEB_VIEW(content)) {
    content_ = content;
    g_signal_connect(content, "context-menu", G_CALLBACK(&StudioWindow::on_context_menu), this);
  }
}

void StudioWindow::set_fullscreen(bool on) {
  // Set now rather than on the window manager's answer, so a second F11
  // before it comes still toggles.
  fullscreen_ = on;
  if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
  else gtk_window_unfullscreen(GTK_WINDOW(window_));
}

std::optional<std::pair<int, int>> StudioWindow::windowed_size() const {
  // Decided from the flag, so a full-screen request the window manager has not yet answered
  // already counts.
  if (fullscreen_) return std::nullopt;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return std::pair{width, height};
}

gboolean StudioWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  // Only the default modifier mask counts, so bits outside it such as Caps Lock are ignored, while
  // Ctrl+F11 or Shift+Esc go to the page.
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != 0) return FALSE;
  if (event->keyval == GDK_KEY_F11) {
    self->set_fullscreen(!self->fullscreen_);
    // TRUE stops the key here, so the page never sees F11.
    return TRUE;
  }
  // Esc belongs to the page unless it is the way out of full screen.
  if (event->keyval == GDK_KEY_Escape && self->fullscreen_) {
    self->set_fullscreen(false);
    return TRUE;
  }
  return FALSE;
}

gboolean StudioWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    // Follows the window manager when full screen changes by other means, e.g. its own shortcut.
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return FALSE;
}

gboolean StudioWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                       gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  // The label reflects the flag when the menu opens; activating the item runs
  // on_toggle_fullscreen.
  webkit_context_menu_append(
      menu, webkit_context_menu_item_new_from_gaction(G_ACTION(self->fullscreen_action_),
                                                      self->fullscreen_ ? "Leave Full Screen (Esc)"
                                                                        : "Full Screen (F11)",
                                                      nullptr));
  // FALSE lets WebKit go on and show the menu.
  return FALSE;
}

void StudioWindow::on_toggle_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  self->set_fullscreen(!self->fullscreen_);
}

StudioWindow::~StudioWindow() {
  // Handlers are disconnected first so nothing calls back into this object while the window is
  // torn down.
  g_signal_handlers_disconnect_by_data(window_, this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(fullscreen_action_, this);
  g_action_map_remove_action(G_ACTION_MAP(window_), "toggle-fullscreen");
  g_object_unref(fullscreen_action_);
  // An inhibit still held when the window goes is released here.
  if (inhibit_cookie_ != 0) gtk_application_uninhibit(app_, inhibit_cookie_);
  // destroy takes the window down; the unref then drops the reference taken by ref_sink.
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void StudioWindow::show() { gtk_widget_show_all(window_); }

void StudioWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<StudioWindow*>(self)->update_inhibit();
}

// The screen must not dim or lock mid-song while the studio is in front.
void StudioWindow::update_inhibit() {
  const bool active = gtk_window_is_active(GTK_WINDOW(window_));
  // A cookie of 0 means none is held; an inhibit that fails returns 0, so the next activation
  // tries again.
  if (active && inhibit_cookie_ == 0) {
    inhibit_cookie_ = gtk_application_inhibit(app_, GTK_WINDOW(window_),
                                              GTK_APPLICATION_INHIBIT_IDLE, "Singing in the studio");
  } else if (!active && inhibit_cookie_ != 0) {
    gtk_application_uninhibit(app_, inhibit_cookie_);
    inhibit_cookie_ = 0;
  }
}

namespace {

void on_permission_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitPermissionRequest*>(data);
  // Any answer but Allow, including closing the dialog, denies.
  if (response == GTK_RESPONSE_ACCEPT) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // Releases the reference taken when the handler was connected.
  g_object_unref(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void StudioWindow::ask_media_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                                        const std::string& origin) {
  const bool audio = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                     webkit_user_media_permission_is_for_audio_device(
                         WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  const bool video = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                     webkit_user_media_permission_is_for_video_device(
                         WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  // A request that is not for user media, or is for audio only, reads as the microphone.
  const char* what = audio && video ? "your microphone and camera" : video ? "your camera" : "your microphone";
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "Allow %s to use %s?",
                                             origin.c_str(), what);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // The request is referenced for as long as the dialog waits, since the answer arrives later.
  g_signal_connect(dialog, "response", G_CALLBACK(on_permission_answer), g_object_ref(request));
  // Shown without blocking; the answer arrives through the response signal.
  gtk_widget_show(dialog);
}

}  // namespace korvex
