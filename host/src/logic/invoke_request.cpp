/*
 * Validates a page's invoke message and turns it into the core's command text. The nesting check
 * walks the arguments with an explicit stack. It runs before the arguments are copied into the
 * command, because copying and dumping recurse.
 */
#include "invoke_request.hpp"

#include <utility>
#include <vector>

namespace korvex {

namespace {

// Points into the object without copying; null when the key is absent or its value is not a
// string.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool nests_deeper_than(const nlohmann::json& value, int limit) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    // Scalars are skipped before the depth test, so they never count as a level. With limit 2,
    // {"a":[[]]} gives true, because its inner array is level 3.
    if (depth > limit) return true;
    for (const nlohmann::json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::optional<InvokeRequest> parse_invoke_message(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const std::string* type = text_member(body, "type");
  if (type == nullptr || *type != "invoke") return std::nullopt;
  const std::string* request_id = text_member(body, "requestId");
  if (request_id == nullptr) return std::nullopt;
  const std::string* operation = text_member(body, "operation");
  if (operation == nullptr) return std::nullopt;

  const auto args = body.find("args");
  // Checked whatever the type of args, so a deeply nested array is refused too, even though it
  // would otherwise become {}.
  if (args != body.end() && nests_deeper_than(*args, kMaxArgsDepth)) {
    InvokeRequest refused;
    refused.request_id = *request_id;
    refused.operation = *operation;
    refused.too_deep = true;
    return refused;
  }
  nlohmann::json command = nlohmann::json::object();
  command["operation"] = *operation;
  command["args"] = (args != body.end() && args->is_object()) ? *args : nlohmann::json::object();

  InvokeRequest request;
  request.request_id = *request_id;
  request.operation = *operation;
  try {
    // Strict: text that is not UTF-8 is a serialiser error, not a silent repair.
    request.command_text = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return request;
}

}  // namespace korvex
