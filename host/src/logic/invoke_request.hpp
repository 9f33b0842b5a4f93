// Turning a page's script message into a command for the core.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvex {

struct InvokeRequest {
  std::string request_id;
  std::string operation;
  std::string command_text;  // {"operation": ..., "args": ...}
};

// Nullopt means the message is dropped without a reply: the body is not an
// object, "type" is not exactly "invoke", or "requestId" or "operation" is
// missing or not text. "args" that is missing or not an object becomes {}.
std::optional<InvokeRequest> parse_invoke_message(const nlohmann::json& body);

}  // namespace korvex
