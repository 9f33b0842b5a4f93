#include "studio_window.hpp"

namespace korvex {

StudioWindow::StudioWindow(GtkApplication* app, GtkWidget* content, bool fullscreen) : app_(app) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_application_window_new(app);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Zantaro Studio");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), content);
  if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  active_signal_ = g_signal_connect(window_, "notify::is-active",
                                    G_CALLBACK(&StudioWindow::on_active_changed), this);
}

StudioWindow::~StudioWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  if (inhibit_cookie_ != 0) gtk_application_uninhibit(app_, inhibit_cookie_);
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
  if (response == GTK_RESPONSE_ACCEPT) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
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
  const char* what = audio && video ? "your microphone and camera" : video ? "your camera" : "your microphone";
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "Allow %s to use %s?",
                                             origin.c_str(), what);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow",
                         GTK_RESPONSE_ACCEPT, nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_permission_answer), g_object_ref(request));
  gtk_widget_show(dialog);
}

}  // namespace korvex
