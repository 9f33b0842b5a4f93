// Helpers shared by the core's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// A 48 kHz stereo float WAV of `frames` frames in the temporary folder,
// named after the process and `name`; frame(i) gives {left, right}.
inline std::string write_stereo_wav(const std::string& name, std::size_t frames,
                                    const std::function<std::pair<float, float>(std::size_t)>& frame) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kx_" + std::to_string(::getpid()) + "_" + name + ".wav")).string();
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(frames * 8);
  out.write("RIFF", 4); u32(36 + data); out.write("WAVE", 4);
  out.write("fmt ", 4); u32(16); u16(3); u16(2); u32(48000); u32(48000 * 8); u16(8); u16(32);
  out.write("data", 4); u32(data);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto [l, r] = frame(i);
    out.write(reinterpret_cast<const char*>(&l), 4);
    out.write(reinterpret_cast<const char*>(&r), 4);
  }
  return path;
}

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value{};
}

// A member of a reply. When the reply has none (a failed command, say) the
// test fails naming the reply, and reads on from a null value instead of
// crashing the whole test program.
inline const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value kNone;
  if (const json::Value* m = v.find(key)) return *m;
  ADD_FAILURE() << "no \"" << key << "\" in the reply " << json::to_text(v);
  return kNone;
}

// The reply of a command that must succeed, checked first: an object that is
// no error reply (player replies carry no "ok" when they succeed).
inline json::Value ok_reply(const std::string& text) {
  json::Value v = parsed(text);
  const json::Value* ok = v.find("ok");
  EXPECT_TRUE(v.type == json::Value::Type::Object && v.find("error") == nullptr &&
              (ok == nullptr || (ok->type == json::Value::Type::Bool && ok->boolean)))
      << text;
  return v;
}

struct Engine {
  KorvexMobileEngine* h = korvex_mobile_create();
  ~Engine() { korvex_mobile_destroy(h); }
  std::string cmd(std::string_view op, std::string_view args = "") { return command(h, op, args); }
  json::Value state() { return parsed(cmd("audio.getState")); }
  json::Value params() { return *state().find("params"); }
};

}  // namespace korvex::testing
