// Turning a page's script message into a command for the core.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvex {

// Deepest "args" a page message may nest: copying and writing them recurse
// once per level, and the core reads 128 levels, the envelope being one.
inline constexpr int kMaxArgsDepth = 127;

struct InvokeRequest {
  std::string request_id;
  std::string operation;
  std::string command_text;  // {"operation": ..., "args": ...}
  bool too_deep = false;     // "args" nests deeper than kMaxArgsDepth; no command
};

// Nullopt means the message is dropped without a reply: the body is not an
// object, "type" is not exactly "invoke", or "requestId" or "operation" is
// missing or not text. "args" that is missing or not an object becomes {}.
// Arguments nested too deep give a request marked too_deep, to be refused.
std::optional<InvokeRequest> parse_invoke_message(const nlohmann::json& body);

}  // namespace korvex
