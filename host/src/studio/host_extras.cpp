/*
 * Serves the page's second message channel: it validates each message, then hands commands to
 * StudioServices, opens file dialogs, or saves Base64 data the page sent to a file the user picks.
 * Every answer, errors included, goes through reply(), which builds the callback script at once
 * and posts it to the main queue. Dialog and service callbacks capture only a weak pointer and the
 * request id, so they may finish after the object is destroyed without touching it. A chosen or
 * saved path is registered with the services' grants, and the page gets the grant id together with
 * the path.
 */
#include "host_extras.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "invoke_request.hpp"
#include "script_text.hpp"
#include "utf8.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json error_reply(const std::string& code, const std::string& message) {
  // Dumped with keys in alphabetical order, e.g.
  // {"error":{"code":"io_error","message":...},"ok":false}.
  return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Only the last part of a name the page suggests: it names a file, never
// where it goes.
std::string safe_file_name(const std::string& suggested) {
  // filename() keeps only the last component: "../x/b.wav" gives "b.wav", and a name ending in a
  // separator gives "".
  std::string name = fs::path(suggested).filename().string();
  // An empty name or a dot name would name no file or a directory, so the default is used instead.
  if (name.empty() || name == "." || name == "..") name = "take.wav";
  return name;
}

// Written beside the target and renamed over it, so a failed write never
// leaves half a take where the singer expects a whole one.
bool write_whole_file(const std::string& path, const std::string& bytes, std::string& error) {
  // The temporary file sits in the target's directory, so the rename stays on one file system.
  const std::string temp = path + ".part";
  {
    // trunc replaces any .part file left by an earlier failed save.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "Could not write " + path;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the state check makes buffered write errors show up here, before the rename.
    out.flush();
    if (!out) {
      error = "Could not write all of " + path;
      out.close();
      std::remove(temp.c_str());
      return false;
    }
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing file at the target.
  fs::rename(temp, path, ec);
  if (ec) {
    error = "Could not write " + path + ": " + ec.message();
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Each 6-bit value shifts into `bits`, and a byte is taken whenever 8 or more bits are pending.
// Four characters give 24 bits and 3 bytes; three give 18 bits, 2 bytes and 2 dropped bits. Bits
// shifted past the top of `bits` are never read, since only the 8 just above `count` are.
std::optional<std::string> decode_base64(std::string_view text) {
  std::array<int, 256> value;
  // -1 marks every byte outside the alphabet, so '=' left mid-text, whitespace or line breaks all
  // fail the lookup.
  value.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A remainder of 1 leaves 6 bits, less than one byte, so no valid encoding ends that way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return out;
}

std::shared_ptr<HostExtras> HostExtras::create(std::shared_ptr<StudioServices> services, FileDialogs* dialogs,
                                               MainQueue* main_queue, std::weak_ptr<WebView> web_view) {
  // The constructor is private, so make_shared cannot reach it. Owning the object through a
  // shared_ptr is what lets weak_from_this() work in the callbacks.
  return std::shared_ptr<HostExtras>(new HostExtras(std::move(services), dialogs, main_queue, std::move(web_view)));
}

HostExtras::HostExtras(std::shared_ptr<StudioServices> services, FileDialogs* dialogs, MainQueue* main_queue,
                       std::weak_ptr<WebView> web_view)
    : services_(std::move(services)), dialogs_(dialogs), main_queue_(main_queue), web_view_(std::move(web_view)) {}

// The script is built now and posted. At run time it needs both this object and the web view to
// still exist; otherwise the reply is dropped.
void HostExtras::reply(const std::string& request_id, const json& reply) {
  std::string script = response_callback_script(kCallbackName, request_id, reply.dump());
  std::weak_ptr<HostExtras> weak = weak_from_this();
  main_queue_->post([weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto view = self->web_view_.lock()) view->evaluate_script(script);
  });
}

void HostExtras::did_receive_message(const json& body) {
  if (!body.is_object()) return;
  const auto id_it = body.find("requestId");
  // Without a text id there is nobody to answer, so nothing is replied.
  if (id_it == body.end() || !id_it->is_string()) return;
  const std::string id = id_it->get<std::string>();
  // A missing or non-text type becomes "", which falls through to the unknown-type reply.
  const std::string type = body.value("type", json()).is_string() ? body["type"].get<std::string>() : "";
  if (type == "command") {
    const auto op = body.find("operation");
    if (op == body.end() || !op->is_string()) {
      reply(id, error_reply("invalid_request", "\"operation\" must be text"));
      return;
    }
    // Unknown operations are refused before the arguments are checked or copied.
    if (!StudioServices::handles(op->get<std::string>())) {
      reply(id, error_reply("unknown_operation", "Unknown operation: " + op->get<std::string>()));
      return;
    }
    // Copying the arguments recurses once per level: too deep ones are
    // refused before the copy.
    const auto args_it = body.find("args");
    if (args_it != body.end() && nests_deeper_than(*args_it, kMaxArgsDepth)) {
      reply(id, error_reply("invalid_request",
                            "The arguments nest deeper than " + std::to_string(kMaxArgsDepth) + " levels"));
      return;
    }
    // Missing args become an empty object; the copy happens only after the depth check passes.
    json args = args_it != body.end() ? *args_it : json::object();
    std::weak_ptr<HostExtras> weak = weak_from_this();
    // The completion may run later; it replies only if this object still exists.
    services_->submit(
        op->get<std::string>(), std::move(args),
        [weak, id](const json& r) {
          if (auto self = weak.lock()) self->reply(id, r);
        },
        StudioServices::Origin::Page);
    return;
  }
  if (type == "chooseFile") {
    // A missing purpose gives "", which gets the reply listing the accepted values.
    const std::string purpose = body.value("purpose", json()).is_string() ? body["purpose"].get<std::string>() : "";
    if (purpose == "beat") return choose(id, FileDialogs::Purpose::Beat, "");
    if (purpose == "lyrics") return choose(id, FileDialogs::Purpose::Lyrics, "");
    reply(id, error_reply("invalid_request", "unknown purpose \"" + purpose + "\" (beat, lyrics)"));
    return;
  }
  if (type == "chooseFolder") return choose(id, FileDialogs::Purpose::Folder, "");
  if (type == "saveFile") return save(id, body);
  reply(id, error_reply("invalid_request", "unknown message type \"" + type + "\""));
}

void HostExtras::did_receive_too_large_message(const std::string& request_id) {
  // The shift gives whole MiB, rounding down.
  reply(request_id, error_reply("invalid_request", "The message is longer than " +
                                                       std::to_string(kMaxMessageBytes >> 20) + " MiB"));
}

void HostExtras::choose(const std::string& request_id, FileDialogs::Purpose purpose, const std::string& suggested) {
  if (dialogs_ == nullptr) {
    reply(request_id, error_reply("unavailable", "This host has no file dialogs"));
    return;
  }
  std::weak_ptr<HostExtras> weak = weak_from_this();
  dialogs_->choose(purpose, suggested, [weak, request_id, purpose](std::optional<std::string> path, std::string error) {
    auto self = weak.lock();
    if (!self) return;
    if (path) {
      // The page reaches the choice by its id; the path is for showing.
      const auto kind = purpose == FileDialogs::Purpose::Folder ? PathGrants::Kind::Folder : PathGrants::Kind::File;
      const std::string granted = self->services_->grants().grant(*path, kind);
      // Path and error text pass through valid_utf8 so that dumping the reply, which nlohmann
      // rejects on invalid UTF-8 by default, cannot fail.
      self->reply(request_id, json{{"ok", true}, {"path", valid_utf8(*path)}, {"id", granted}});
    } else if (!error.empty()) {
      self->reply(request_id, json{{"ok", false}, {"error", valid_utf8(error)}});
    } else {
      self->reply(request_id, json{{"ok", false}, {"cancelled", true}});
    }
  });
}

void HostExtras::save(const std::string& request_id, const json& body) {
  const auto data = body.find("dataBase64");
  if (data == body.end() || !data->is_string()) {
    reply(request_id, error_reply("invalid_request", "\"dataBase64\" must be text"));
    return;
  }
  // The payload is decoded before any dialog opens, so bad data is refused even on a host without
  // dialogs. The shared_ptr lets the callback keep the bytes without copying them.
  auto bytes = std::make_shared<std::optional<std::string>>(decode_base64(data->get<std::string>()));
  if (!*bytes) {
    reply(request_id, error_reply("invalid_request", "\"dataBase64\" is not Base64"));
    return;
  }
  if (dialogs_ == nullptr) {
    reply(request_id, error_reply("unavailable", "This host has no file dialogs"));
    return;
  }
  // The page's suggestion is cut down to a bare file name before the dialog sees it.
  const std::string suggested =
      safe_file_name(body.value("suggestedName", json()).is_string() ? body["suggestedName"].get<std::string>() : "");
  std::weak_ptr<HostExtras> weak = weak_from_this();
  dialogs_->choose(FileDialogs::Purpose::SaveTake, suggested,
                   [weak, request_id, bytes](std::optional<std::string> path, std::string error) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (!path) {
                       if (!error.empty()) self->reply(request_id, json{{"ok", false}, {"error", valid_utf8(error)}});
                       else self->reply(request_id, json{{"ok", false}, {"cancelled", true}});
                       return;
                     }
                     std::string write_error;
                     // The file is written only after the user picks a path, and the write
                     // replaces the file whole.
                     if (!write_whole_file(*path, **bytes, write_error)) {
                       self->reply(request_id, error_reply("io_error", valid_utf8(write_error)));
                       return;
                     }
                     // The studio wrote it: a take listed from it may be deleted with its file.
                     const std::string granted =
                         self->services_->grants().grant(*path, PathGrants::Kind::File, true);
                     // The folder is the saved file's parent directory, passed through valid_utf8
                     // like the path.
                     self->reply(request_id, json{{"ok", true},
                                                  {"path", valid_utf8(*path)},
                                                  {"id", granted},
                                                  {"folder", valid_utf8(fs::path(*path).parent_path().string())}});
                   });
}

}  // namespace korvex
