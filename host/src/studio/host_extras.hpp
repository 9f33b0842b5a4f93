// The page's second channel, "zantaroHost": the platform's file dialogs,
// saving a file the page made, and the studio services' commands. Replies
// go back to the page through window.__zantaroHostOnResponse.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform.hpp"
#include "studio_services.hpp"

namespace korvex {

class HostExtras : public std::enable_shared_from_this<HostExtras> {
 public:
  static constexpr const char* kHandlerName = "zantaroHost";
  static constexpr const char* kCallbackName = "__zantaroHostOnResponse";

  // All three must outlive the bridge; the web view may go first.
  static std::shared_ptr<HostExtras> create(std::shared_ptr<StudioServices> services, FileDialogs* dialogs,
                                            MainQueue* main_queue, std::weak_ptr<WebView> web_view);

  // One message posted by the page (main thread). Messages that are not an
  // object with a text "requestId" are dropped: there is no one to answer.
  //   {type: "command", operation, args}   a studio services command
  //   {type: "chooseFile", purpose: "beat" | "lyrics"}   → {ok, path}
  //   {type: "chooseFolder"}                              → {ok, path}
  //   {type: "saveFile", suggestedName, mimeType, dataBase64} → {ok, path, folder}
  // A cancelled dialog answers {"ok": false, "cancelled": true}.
  // Arguments nested deeper than kMaxArgsDepth are refused before any copy.
  void did_receive_message(const nlohmann::json& body);
  // A message too large to be read (main thread): refused with a reply.
  void did_receive_too_large_message(const std::string& request_id);

 private:
  HostExtras(std::shared_ptr<StudioServices> services, FileDialogs* dialogs, MainQueue* main_queue,
             std::weak_ptr<WebView> web_view);
  void reply(const std::string& request_id, const nlohmann::json& reply);
  void choose(const std::string& request_id, FileDialogs::Purpose purpose, const std::string& suggested);
  void save(const std::string& request_id, const nlohmann::json& body);

  std::shared_ptr<StudioServices> services_;
  FileDialogs* dialogs_;
  MainQueue* main_queue_;
  std::weak_ptr<WebView> web_view_;
};

// Standard Base64 (RFC 4648, padding optional, no line breaks); nullopt
// for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace korvex
