/*
 * Turns RenderSettings into JSON command envelopes for the studio engine and checks each one
 * against a default DspParams first, so a bad name or value throws instead of being dropped.
 * Preset and reverb-mode names are tried on a scratch record. The overlay file and each --set are
 * checked against the field names in DspParams' own JSON, then each member is overlaid alone. The
 * result keeps the order preset, reverb mode, file, then the --set items.
 */
#include "render_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "cli_error.hpp"
#include "core/engine.hpp"
#include "core/presets.hpp"
#include "json/json.hpp"
#include "params/dsp_params.hpp"
#include "utf8_text.hpp"

namespace korvex::cli {

namespace {

const std::set<std::string>& field_names() {
  // The known names are the keys of a default record's serialised JSON. They are built once, on
  // first use, by a function-local static.
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    const std::optional<json::Value> record = json::parse(DspParams{}.to_json());
    for (const json::Member& m : record->object) out.insert(m.key);
    return out;
  }();
  return names;
}

// One member on its own, so the message can name the culprit.
bool member_accepted(const std::string& key, const json::Value& value) {
  json::Value patch = json::Value::make_object();
  patch.object.push_back({key, value});
  // Each value is judged against the defaults only, never in combination with the other members of
  // the same file.
  return DspParams{}.overlay_json(patch).has_value();
}

std::string update_envelope_raw(const std::string& args_json) {
  json::Writer w;
  // raw inserts the text unescaped, so args_json must already be a JSON object.
  w.begin_object().key("args").raw(args_json).key("operation").string("korvex.dsp.update").end_object();
  return w.take();
}

std::string named_envelope(const char* operation, const char* arg, const std::string& name) {
  json::Writer w;
  w.begin_object().key("args").begin_object().key(arg).string(valid_utf8(name)).end_object();
  w.key("operation").string(operation).end_object();
  return w.take();
}

// The file's text, read from a regular file only (a FIFO would wait for a
// writer, a device never ends) and no longer than the engine reads an
// envelope.
std::string read_params_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer before fstat can reject it.
  // O_NOCTTY stops a terminal from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw input_error("--params: cannot read '" + path + "'");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw input_error("--params: '" + path + "' is not a regular file");
  }
  constexpr std::size_t kLimit = MobileStudioEngine::kDefaultMaxEnvelopeBytes;
  std::string body;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      throw input_error("--params: cannot read '" + path + "'");
    }
    if (got == 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
    // The size is checked after each chunk, so any file over the limit fails. The MiB figure in
    // the message is rounded down.
    if (body.size() > kLimit) {
      ::close(fd);
      throw input_error("--params: '" + path + "' is larger than " + std::to_string(kLimit >> 20) + " MiB");
    }
  }
  ::close(fd);
  return body;
}

std::string file_envelope(const std::string& path) {
  const std::string body = read_params_file(path);
  const std::optional<json::Value> v = json::parse(body);
  if (!v) throw input_error("--params: '" + path + "' is not valid JSON");
  if (!v->is_object()) throw input_error("--params: '" + path + "' must hold a JSON object");
  // The engine lays the "params" member over its record when there is one
  // (a saved state reply), else the whole object.
  const json::Value* params = v->find("params");
  // For {"params":{...},"ok":true} only the inner object is checked. Without "params", every
  // top-level member must be a parameter.
  const json::Value& patch = params ? *params : *v;
  if (!patch.is_object()) throw input_error("--params: \"params\" in '" + path + "' must be an object");
  std::set<std::string> seen;
  for (const json::Member& m : patch.object) {
    if (!field_names().count(m.key)) {
      throw input_error("--params: unknown parameter '" + m.key + "' in '" + path + "'");
    }
    // Catches a key that appears twice in the file's object.
    if (!seen.insert(m.key).second) {
      throw input_error("--params: parameter '" + m.key + "' given twice in '" + path + "'");
    }
    if (!member_accepted(m.key, m.value)) {
      throw input_error("--params: invalid value for '" + m.key + "' in '" + path + "': " +
                        json::to_text(m.value));
    }
  }
  // The original text goes to the engine unchanged, outer members included, so the engine reads
  // exactly what was checked.
  return update_envelope_raw(body);
}

std::string set_envelope(const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; "=5" has no key and is
  // refused.
  if (eq == std::string::npos || eq == 0) {
    throw usage_error("--set: expected key=value, got '" + assignment + "'");
  }
  const std::string key = assignment.substr(0, eq);
  const std::string text = assignment.substr(eq + 1);
  if (!field_names().count(key)) throw usage_error("--set: unknown parameter '" + key + "'");
  // JSON when it reads as JSON (numbers, true, arrays), else plain text
  // ("delay_note_div=1/4").
  std::optional<json::Value> value = json::parse(text);
  std::string value_json;
  if (value) {
    // Text that parses is sent exactly as typed, so "0.5" stays a number and "true" a boolean.
    value_json = text;
  } else {
    value.emplace();
    value->type = json::Value::Type::String;
    value->text = valid_utf8(text);
    value_json = json::to_text(*value);
  }
  if (!member_accepted(key, *value)) {
    throw usage_error("--set: invalid value for '" + key + "': " + text);
  }
  json::Writer w;
  // The pair is wrapped as {"params":{key:value}}, the same form the overlay file may use.
  w.begin_object().key("params").begin_object().key(key).raw(value_json).end_object().end_object();
  return update_envelope_raw(w.str());
}

}  // namespace

std::vector<std::string> setting_envelopes(const RenderSettings& settings) {
  std::vector<std::string> out;
  // The studio falls back to its catch-all rule for a name it does not
  // know; on the command line that is almost always a typo.
  DspParams scratch;
  // scratch only tests whether a name is known; the envelope carries the name itself, made valid
  // UTF-8.
  if (settings.preset) {
    if (!apply_preset(scratch, *settings.preset)) {
      throw usage_error("--preset: " + unknown_name_warning("preset", *settings.preset, kPresetNames));
    }
    out.push_back(named_envelope("korvex.dsp.preset", "preset", *settings.preset));
  }
  if (settings.reverb_mode) {
    if (!apply_reverb_mode(scratch, *settings.reverb_mode)) {
      throw usage_error("--reverb-mode: " +
                        unknown_name_warning("reverb mode", *settings.reverb_mode, kReverbModeNames));
    }
    out.push_back(named_envelope("korvex.dsp.reverb-mode", "mode", *settings.reverb_mode));
  }
  if (settings.params_file) out.push_back(file_envelope(*settings.params_file));
  for (const std::string& s : settings.sets) out.push_back(set_envelope(s));
  return out;
}

}  // namespace korvex::cli
