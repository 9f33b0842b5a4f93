// korvex_mobile_invoke_json with arbitrary bytes: every input gets one
// well-formed reply object, and the envelope reader agrees with an
// independent JSON parser on what is JSON.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "korvex_mobile.h"

namespace {

// A load would open whatever path the input names (devices, huge files);
// the structured target loads only files it made itself.
bool names_a_load(std::string_view text) {
  const std::optional<korvex::json::Value> v = korvex::json::parse(text);
  if (!v || !v->is_object()) return false;
  const korvex::json::Value* op = v->find("operation");
  return op && op->type == korvex::json::Value::Type::String && op->text.rfind("player.load", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KorvexMobileEngine* engine = korvex_mobile_create();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvex::fuzz::parsers_agree(text)) korvex::fuzz::fail("JSON readers disagree", text);
  if (names_a_load(text)) return -1;
  char* reply = korvex_mobile_invoke_json(engine, data, size);
  if (size == 0) {
    if (reply) korvex::fuzz::fail("reply to zero bytes");
    return 0;
  }
  korvex::fuzz::check_reply(reply);
  korvex_mobile_free_string(reply);
  return 0;
}
