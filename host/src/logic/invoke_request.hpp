// Turning a page's script message into a command for the core.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvex {

// Deepest "args" a page message may nest: copying and writing them recurse
// once per level, and the core reads 128 levels, the envelope being one.
inline constexpr int kMaxArgsDepth = 127;

// Longest message the host reads from the page or a headless script, as the
// core reads envelopes: refused before it is parsed.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// True when `value` nests deeper than `limit` levels (a scalar is level 0,
// an empty array or object level 1). Without recursion, so that the check
// itself cannot run out of stack, and before anything copies or writes
// `value`, which would recurse.
bool nests_deeper_than(const nlohmann::json& value, int limit);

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
