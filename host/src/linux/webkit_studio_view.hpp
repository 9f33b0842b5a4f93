// The page's web view on WebKitGTK 4.1: the "zantaroMobile" message handler,
// script evaluation, playback without a gesture, and the media-capture
// decision for the studio's own origin (and its frames).
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform.hpp"
#include "studio_origin.hpp"

namespace korvex {

class WebKitStudioView : public WebView {
 public:
  struct Options {
    // WebKit's fake microphone and camera, for tests on machines without any.
    bool mock_capture_devices = false;
    // The page's console messages, printed by WebKit (on stderr).
    bool console_to_stdout = false;
  };
  // Receives each posted message body; what it captures lives as long as the view.
  using MessageHandler = std::function<void(const nlohmann::json& body)>;
  // Receives the request id of an invoke message whose body has no JSON
  // form (a lone surrogate, say), so it can still be answered.
  using UndecodableHandler = std::function<void(const std::string& request_id)>;
  // Asks the user about a capture request of another origin; must answer the
  // request (allow or deny) now or later.
  using PermissionPrompt = std::function<void(WebKitPermissionRequest* request,
                                              const std::string& origin)>;

  static constexpr const char* kHandlerName = "zantaroMobile";

  explicit WebKitStudioView(const Options& options);
  ~WebKitStudioView() override;

  WebKitStudioView(const WebKitStudioView&) = delete;
  WebKitStudioView& operator=(const WebKitStudioView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }

  // The studio address; its origin is the one granted capture.
  void set_studio_url(const std::string& url) { studio_url_ = url; }
  void register_message_handler(MessageHandler handler, UndecodableHandler undecodable);
  // The "zantaroHost" channel (file dialogs, the library, takes). It reaches
  // the singer's files, so only the studio's own page may use it: messages
  // from a page of another origin, or from one that has taken in a frame of
  // another origin, are dropped. A message longer than kMaxMessageBytes is
  // not parsed: `too_large` gets its request id, when it has one.
  void register_host_handler(MessageHandler handler, UndecodableHandler too_large = {});
  static constexpr const char* kHostHandlerName = "zantaroHost";
  void set_permission_prompt(PermissionPrompt prompt) { prompt_ = std::move(prompt); }
  void load(const std::string& url);

  void evaluate_script(const std::string& script) override;

  // Origin of an address as WebKit sees it (default ports read 0).
  static Origin origin_of(const char* uri);

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_host_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string studio_url_;
  MessageHandler handler_;
  MessageHandler host_handler_;
  UndecodableHandler host_too_large_;
  gulong host_signal_ = 0;
  UndecodableHandler undecodable_;
  PermissionPrompt prompt_;
  gulong message_signal_ = 0;
  gulong permission_signal_ = 0;
  // A frame of another origin than the studio's was loaded into the page
  // shown now (cleared when the main frame commits a new document).
  bool other_origin_frame_loaded_ = false;
};

}  // namespace korvex
