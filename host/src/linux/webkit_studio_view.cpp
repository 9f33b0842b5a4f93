#include "webkit_studio_view.hpp"

namespace korvex {

WebKitStudioView::WebKitStudioView(const Options& options) {
  content_manager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_manager_));
  g_object_ref_sink(view_);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (options.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The backdrop before the page paints matches the dark window.
  const GdkRGBA dark = {0.0, 0.0, 0.0, 1.0};
  webkit_web_view_set_background_color(view_, &dark);

  permission_signal_ = g_signal_connect(view_, "permission-request",
                                        G_CALLBACK(&WebKitStudioView::on_permission_request), this);
}

WebKitStudioView::~WebKitStudioView() {
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (message_signal_ != 0) {
    webkit_user_content_manager_unregister_script_message_handler(content_manager_, kHandlerName);
  }
  handler_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(content_manager_);
}

void WebKitStudioView::register_message_handler(MessageHandler handler) {
  handler_ = std::move(handler);
  if (message_signal_ != 0) return;
  // Connected before registering, so no early message is lost.
  message_signal_ = g_signal_connect(content_manager_, "script-message-received::zantaroMobile",
                                     G_CALLBACK(&WebKitStudioView::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_, kHandlerName);
}

void WebKitStudioView::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void WebKitStudioView::evaluate_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Origin WebKitStudioView::origin_of(const char* uri) {
  Origin origin;
  if (uri == nullptr) return origin;
  WebKitSecurityOrigin* so = webkit_security_origin_new_for_uri(uri);
  if (so == nullptr) return origin;
  if (const char* scheme = webkit_security_origin_get_protocol(so)) origin.scheme = scheme;
  if (const char* host = webkit_security_origin_get_host(so)) origin.host = host;
  origin.port = webkit_security_origin_get_port(so);
  webkit_security_origin_unref(so);
  return origin;
}

void WebKitStudioView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                         gpointer data) {
  auto* self = static_cast<WebKitStudioView*>(data);
  if (!self->handler_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Values JSON cannot express (undefined, functions) are not dictionaries.
  gchar* json_text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
  if (json_text == nullptr) return;
  nlohmann::json body = nlohmann::json::parse(json_text, nullptr, false);
  g_free(json_text);
  if (body.is_discarded()) return;
  // Copy: the handler may drop the view's last reference to itself.
  MessageHandler handler = self->handler_;
  handler(body);
}

gboolean WebKitStudioView::on_permission_request(WebKitWebView* view,
                                                 WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<WebKitStudioView*>(data);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  // The request carries no origin of its own: it is the page's.
  const char* page_uri = webkit_web_view_get_uri(view);
  const Origin requester = origin_of(page_uri);
  const Origin studio = origin_of(self->studio_url_.c_str());
  if (media_capture_decision(studio, requester) == MediaCaptureDecision::Grant) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (!self->prompt_) return FALSE;
  std::string text = requester.scheme + "://" + requester.host;
  if (requester.port != 0) text += ":" + std::to_string(requester.port);
  self->prompt_(request, text);
  return TRUE;
}

}  // namespace korvex
