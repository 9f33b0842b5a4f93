// Helpers shared by the core's tests.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "korvex_mobile.h"

namespace korvex::testing {

// Sends raw envelope bytes through the C interface and returns the reply.
inline std::string invoke(KorvexMobileEngine* e, std::string_view bytes) {
  char* r = korvex_mobile_invoke_json(e, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!r) return "<null>";
  std::string s(r);
  korvex_mobile_free_string(r);
  return s;
}

inline std::string command(KorvexMobileEngine* e, std::string_view op, std::string_view args = "") {
  std::string env = std::string("{\"operation\":\"").append(op).append("\"");
  if (!args.empty()) env.append(",\"args\":").append(args);
  env += "}";
  return invoke(e, env);
}

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value{};
}

struct Engine {
  KorvexMobileEngine* h = korvex_mobile_create();
  ~Engine() { korvex_mobile_destroy(h); }
  std::string cmd(std::string_view op, std::string_view args = "") { return command(h, op, args); }
  json::Value state() { return parsed(cmd("audio.getState")); }
  json::Value params() { return *state().find("params"); }
};

}  // namespace korvex::testing
