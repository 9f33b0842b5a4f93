#include "webkit_studio_view.hpp"

#include <cstring>
#include <optional>

#include "invoke_request.hpp"

namespace korvex {

namespace {

// A member of a script object that is a string with a JSON form, as text.
std::optional<std::string> text_property(JSCValue* object, const char* name) {
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (member == nullptr) return std::nullopt;
  std::optional<std::string> result;
  if (jsc_value_is_string(member)) {
    if (gchar* json_text = jsc_value_to_json(member, 0)) {
      const nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
      g_free(json_text);
      if (parsed.is_string()) result = parsed.get<std::string>();
    }
  }
  g_object_unref(member);
  return result;
}

// The request id of a message that could not be decoded as a whole, when it
// is an invoke message whose own id still can be; otherwise nothing (such a
// message stays unanswered: there is no id to answer it with).
std::optional<std::string> undecodable_request_id(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_object(value)) return std::nullopt;
  const std::optional<std::string> type = text_property(value, "type");
  if (!type || *type != "invoke") return std::nullopt;
  return text_property(value, "requestId");
}

}  // namespace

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

  // A restored page would bring its frames back without loading them, so
  // the frame watch below would not see them: no page cache.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  permission_signal_ = g_signal_connect(view_, "permission-request",
                                        G_CALLBACK(&WebKitStudioView::on_permission_request), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitStudioView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitStudioView::on_load_changed), this);
}

WebKitStudioView::~WebKitStudioView() {
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (message_signal_ != 0) {
    webkit_user_content_manager_unregister_script_message_handler(content_manager_, kHandlerName);
  }
  if (host_signal_ != 0) {
    webkit_user_content_manager_unregister_script_message_handler(content_manager_, kHostHandlerName);
  }
  handler_ = nullptr;
  host_handler_ = nullptr;
  undecodable_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(content_manager_);
}

void WebKitStudioView::register_message_handler(MessageHandler handler,
                                                UndecodableHandler undecodable) {
  handler_ = std::move(handler);
  undecodable_ = std::move(undecodable);
  if (message_signal_ != 0) return;
  // Connected before registering, so no early message is lost.
  message_signal_ = g_signal_connect(content_manager_, "script-message-received::zantaroMobile",
                                     G_CALLBACK(&WebKitStudioView::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_, kHandlerName);
}

void WebKitStudioView::register_host_handler(MessageHandler handler, UndecodableHandler too_large) {
  host_handler_ = std::move(handler);
  host_too_large_ = std::move(too_large);
  if (host_signal_ != 0) return;
  host_signal_ = g_signal_connect(content_manager_, "script-message-received::zantaroHost",
                                  G_CALLBACK(&WebKitStudioView::on_host_message), this);
  webkit_user_content_manager_register_script_message_handler(content_manager_, kHostHandlerName);
}

void WebKitStudioView::on_host_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<WebKitStudioView*>(data);
  if (!self->host_handler_) return;
  const Origin page = origin_of(webkit_web_view_get_uri(self->view_));
  const Origin studio = origin_of(self->studio_url_.c_str());
  if (page_capture_decision(studio, page, self->other_origin_frame_loaded_) != MediaCaptureDecision::Grant) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* json_text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
  if (json_text == nullptr) return;
  // The tree parsed from a text takes many times its size: a longer message
  // is refused before parsing.
  if (std::strlen(json_text) > kMaxMessageBytes) {
    g_free(json_text);
    const std::optional<std::string> request_id =
        jsc_value_is_object(value) ? text_property(value, "requestId") : std::nullopt;
    if (request_id && self->host_too_large_) {
      UndecodableHandler too_large = self->host_too_large_;
      too_large(*request_id);
    }
    return;
  }
  nlohmann::json body = nlohmann::json::parse(json_text, nullptr, false);
  g_free(json_text);
  if (body.is_discarded()) return;
  MessageHandler handler = self->host_handler_;
  handler(body);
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
  nlohmann::json body = nlohmann::json(nlohmann::json::value_t::discarded);
  // Longer than the core reads: refused unparsed, as an undecodable one.
  if (json_text != nullptr && std::strlen(json_text) > kMaxMessageBytes) {
    g_free(json_text);
    json_text = nullptr;
  }
  if (json_text != nullptr) {
    // A lone surrogate comes out as a \uD800 escape, which is not Unicode
    // text and does not parse.
    body = nlohmann::json::parse(json_text, nullptr, false);
    g_free(json_text);
  }
  if (body.is_discarded()) {
    if (!self->undecodable_) return;
    const std::optional<std::string> request_id = undecodable_request_id(value);
    if (!request_id) return;
    UndecodableHandler undecodable = self->undecodable_;
    undecodable(*request_id);
    return;
  }
  // Copy: the handler may drop the view's last reference to itself.
  MessageHandler handler = self->handler_;
  handler(body);
}

// WebKitGTK tells which page asks for capture but not which frame: the
// request carries no origin, and the page's address is the top frame's. A
// frame of another origin inside a studio page (one with allow="microphone",
// say) would otherwise get the microphone. So every frame document loaded
// into the page is watched (its response passes this policy check before
// any of its script runs), and a studio page that has taken in a frame of
// another origin is refused capture; the studio's own page, which loads
// none, keeps it.
gboolean WebKitStudioView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitStudioView*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
  const Origin frame = origin_of(uri);
  const Origin studio = origin_of(self->studio_url_.c_str());
  if (media_capture_decision(studio, frame) != MediaCaptureDecision::Grant) {
    self->other_origin_frame_loaded_ = true;
  }
  return FALSE;  // WebKit's own handling
}

void WebKitStudioView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new top document: the frames of the old one are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebKitStudioView*>(data)->other_origin_frame_loaded_ = false;
}

gboolean WebKitStudioView::on_permission_request(WebKitWebView* view,
                                                 WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<WebKitStudioView*>(data);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  const char* page_uri = webkit_web_view_get_uri(view);
  const Origin page = origin_of(page_uri);
  const Origin studio = origin_of(self->studio_url_.c_str());
  switch (page_capture_decision(studio, page, self->other_origin_frame_loaded_)) {
    case MediaCaptureDecision::Grant:
      webkit_permission_request_allow(request);
      return TRUE;
    case MediaCaptureDecision::Deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case MediaCaptureDecision::Prompt:
      break;
  }
  if (!self->prompt_) return FALSE;
  std::string text = page.scheme + "://" + page.host;
  if (page.port != 0) text += ":" + std::to_string(page.port);
  self->prompt_(request, text);
  return TRUE;
}

}  // namespace korvex
