// Structured command envelopes of every operation, interleaved with
// real-time blocks and packet drains on a fresh engine. The input chooses
// the operations, their arguments (right and wrong types, boundary numbers,
// parameter overlays built from the record's own fields) and the block
// sizes. Loads use only files this target wrote into its own directory.
//
// Checked: every reply is one well-formed object; every device sample is
// finite and within +-0.99, and every master sample finite and within the
// limiter's ceiling.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "fuzz_support.hpp"
#include "korvex_mobile.h"
#include "params/dsp_params.hpp"
#include "params/param_kinds.hpp"

namespace {

using korvex::DspParams;
using korvex::F32x4;
using korvex::F32x6;
using korvex::I32x4;
using korvex::U8x16;
using korvex::fuzz::fail;

using Kind = korvex::ParamKind;
using korvex::kind_of;
using korvex::AutotuneStyle;  // a field type the record names unqualified

// Pairs a record field's name with its kind, so an overlay can write a value of the type that
// field expects.
struct Field {
  const char* name;
  Kind kind;
};

// Expands KORVEX_DSP_PARAMS once per field, in the macro's order; the null pointer cast to const
// type* picks the kind_of overload for the field's type without needing an instance.
constexpr Field kFields[] = {
#define KX_FIELD(name, type, ...) {#name, kind_of(static_cast<const type*>(nullptr))},
    KORVEX_DSP_PARAMS(KX_FIELD)
#undef KX_FIELD
};

// Each entry is equally likely, so the four near misses at the end come up about as often as any
// real operation.
const char* const kOperations[] = {
    "player.load", "player.loadTrack", "player.play", "player.pause", "player.stop", "player.seek",
    "player.status", "player.getState", "player.setGain", "player.setPitch", "audio.setMute",
    "audio.setMuted", "audio.setInputMuted", "audio.setMonitor", "audio.getState", "korvex.dsp.get",
    "korvex.dsp.telemetry", "audio.korvex.getSnapshot", "korvex.dsp.update", "audio.korvex.setParams",
    "korvex.dsp.preset", "audio.korvex.applyPreset", "korvex.dsp.reverb-mode",
    "audio.korvex.applyReverbMode", "audio.setRoute", "mobile.route.configure", "publishOutput.open",
    "publishOutput.status", "publishOutput.close",
    // near misses
    "Player.play", "player.load ", "", "korvex.dsp"};

// Keys for args objects and for objects nested inside any_value, so nested objects also carry real
// argument names; a key may repeat within one object.
const char* const kArgNames[] = {"source", "path", "positionMs", "gain", "semitones", "muted",
                                 "enabled", "params", "preset", "mode", "outputRoute", "inputRoute",
                                 "role", "sourceMode", "generation", "x"};

// text_value writes these between quotes without escaping, so an entry must hold no raw quote,
// backslash or control byte; the backslash-u entries therefore reach the engine as JSON escapes,
// one of them a NUL escape.
const char* const kTexts[] = {
    "Sân khấu 3D", "Sân khấu 3D (Nổi Giọng, Vang Nhung)", "8-Studio Legacy", "Phòng thu cổ", "MK2",
    "7-Studio MK2", "PK", "Nói", "Bolero", "Trữ Tình", "6-Stage 3D", "1-Tắt Vang", "off", "dry", "Off",
    "4-Smooth Reverb", "5-Deep Reverb", "usb_dac", "usb-dac", "speaker", "speaker-safe",
    "bluetooth_a2dp", "bluetooth-a2dp", "wired_headset", "primary", "backing", "Backing",
    "shared-karaoke", "microphone", "1/8", "1/4", "1/16", "1/8D", "1/4T", "08 - Up-Down Delay",
    "01 - Echo Out", "", "\\u0000", "\\ud83c\\udfa4"};

// Raw JSON number literals at type edges: int32 limits and one past them, int64 and uint64 limits
// and one past, values past float range (3.5e38) and past double range (1e400), a tiny 1e-50 and
// negative zero.
const char* const kNumbers[] = {"0", "1", "-1", "2", "12", "-12", "20", "-20", "255", "256", "1500",
                                "1500.0", "1.5e3", "-0.0", "0.85", "5", "127", "128", "2147483647",
                                "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
                                "9223372036854775808", "-9223372036854775808", "18446744073709551615",
                                "18446744073709551616", "1e38", "3.5e38", "1e400", "-1e400", "1e-50",
                                "100000", "60000", "4000000000"};

// Files the loads may name; all inside the target's own directory.
std::vector<std::string> make_fixtures() {
  namespace kf = korvex::fuzz;
  // temp_dir returns a reference to a function-local static, so d stays valid for the whole run.
  const std::string& d = kf::temp_dir();
  std::vector<std::string> files;
  // Samples are interleaved; channel c advances at (c + 1) times the step, so channels differ. For
  // example, 3000 frames of mono give 3000 samples and 5000 frames of stereo give 10000.
  auto tone = [](int frames, int channels, float amp, float step) {
    std::vector<float> s(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        s[static_cast<std::size_t>(i * channels + c)] = amp * std::sin(step * static_cast<float>(i * (c + 1)));
    return s;
  };
  struct Format {
    const char* name;
    int format, channels, rate, bits, frames;
    float amp;
  };
  // Format 1 stores integer PCM at the given bit depth; format 3 stores raw float bits.
  // header_only.wav has zero frames, so its data chunk is empty.
  const Format formats[] = {{"mono16_44k.wav", 1, 1, 44100, 16, 3000, 0.9f},
                        {"stereo_float_48k.wav", 3, 2, 48000, 32, 5000, 1.0f},
                        {"u8_4000.wav", 1, 1, 4000, 8, 400, 0.8f},
                        {"six_channels.wav", 1, 6, 48000, 16, 1200, 0.5f},
                        {"s32_22050.wav", 1, 2, 22050, 32, 900, 1.0f},
                        {"header_only.wav", 1, 2, 48000, 16, 0, 0.0f}};
  for (const Format& s : formats) {
    const std::string p = d + "/" + s.name;
    // Any write failure ends the run, because later loads rely on every listed path existing as
    // described.
    if (!kf::write_wav(p, s.format, s.channels, s.rate, s.bits, tone(s.frames, s.channels, s.amp, 0.07f)))
      fail("cannot write fixture", p);
    files.push_back(p);
  }
  // A float file whose samples are not finite or far beyond full scale.
  std::vector<float> wild = tone(2000, 2, 1.0f, 0.05f);
  // Every 97th sample is replaced, cycling by index mod 3: i=0 becomes NaN, i=97 becomes infinity,
  // i=194 becomes 3e38.
  for (std::size_t i = 0; i < wild.size(); i += 97) wild[i] = (i % 3 == 0) ? NAN : (i % 3 == 1 ? INFINITY : 3e38f);
  const std::string wild_path = d + "/non_finite.wav";
  // Format 3 keeps these values, because write_wav clamps only the integer formats.
  if (!kf::write_wav(wild_path, 3, 2, 48000, 32, wild)) fail("cannot write fixture", wild_path);
  files.push_back(wild_path);
  // A short byte run saved under an .mp3 name; it is not a complete file of any format.
  const std::uint8_t junk[] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 9, 0xFF, 0xFB, 0x90, 0x64, 1, 2, 3};
  const std::string junk_path = d + "/junk.mp3";
  kf::write_file(junk_path, junk, sizeof junk);
  files.push_back(junk_path);
  const std::string empty_path = d + "/empty.ogg";
  // Size 0 makes write_file create an empty file without writing any bytes.
  kf::write_file(empty_path, junk, 0);
  files.push_back(empty_path);
  // This path is never written, so a load sees a file that does not exist; the next entry is the
  // directory itself.
  files.push_back(d + "/missing.flac");
  files.push_back(d);
  return files;
}

// Builds JSON text by appending to out_ while drawing every choice from the shared provider. The
// choices are consumed in a fixed order, so the same input always yields the same envelopes.
class EnvelopeWriter {
 public:
  explicit EnvelopeWriter(FuzzedDataProvider& in, const std::vector<std::string>& files)
      : in_(in), files_(files) {}

  // Each part is built in out_ and then moved into s, leaving out_ empty for the next call.
  std::string envelope(const char* op, bool with_args) {
    std::string s = "{\"operation\":";
    quoted(op);
    s += out_;
    out_.clear();
    if (with_args) {
      s += ",\"args\":";
      args(op);
      s += out_;
      out_.clear();
    }
    // The second ConsumeBool runs only when the first is true. Once the input is exhausted, the
    // provider returns false, so no requestId is added.
    if (in_.ConsumeBool() && in_.ConsumeBool()) s += ",\"requestId\":7";
    s += "}";
    return s;
  }

 private:
  // Escapes only quote and backslash; control bytes would pass through raw, so callers pass only
  // table names and fixture paths.
  void quoted(std::string_view raw) {
    out_ += '"';
    for (char c : raw) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  // Escapes are kept as written in kTexts; other text comes from the input.
  void text_value() {
    // Half the time the text is a kTexts entry, taken verbatim.
    if (in_.ConsumeBool()) {
      out_ += '"';
      out_ += kTexts[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kTexts) - 1)];
      out_ += '"';
      return;
    }
    // Input text is at most 24 bytes before escaping. Each control byte becomes six characters and
    // each high byte two, so the output grows.
    std::string raw = in_.ConsumeRandomLengthString(24);
    std::string clean;
    for (unsigned char c : raw) {
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        clean += buf;
      } else if (c < 0x80) {
        if (c == '"' || c == '\\') clean += '\\';
        clean += static_cast<char>(c);
      } else {
        clean += "\xC3\xB4";  // keep the text valid UTF-8
      }
    }
    out_ += '"' + clean + '"';
  }
  // Half the time a literal from kNumbers is used; otherwise one of three generated forms.
  void number_value() {
    if (in_.ConsumeBool()) {
      out_ += kNumbers[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kNumbers) - 1)];
      return;
    }
    char buf[40];
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        // The int32 is widened to match %lld.
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(in_.ConsumeIntegral<std::int32_t>()));
        break;
      case 1: {
        const double d = in_.ConsumeFloatingPoint<double>();
        // NaN and infinity have no JSON literal, so they are written as 0.
        if (!std::isfinite(d)) {
          std::snprintf(buf, sizeof buf, "0");
        } else {
          // %.17g gives enough digits for the double to read back exactly. Even the longest such
          // value, about 24 characters, fits in buf.
          std::snprintf(buf, sizeof buf, "%.17g", d);
        }
        break;
      }
      default:
        // A moderate value in [-200, 20000], as a field setting might hold.
        std::snprintf(buf, sizeof buf, "%.9g", in_.ConsumeFloatingPointInRange<double>(-200.0, 20000.0));
    }
    out_ += buf;
  }
  // Numbers are drawn twice as often as the other scalars, since cases 2 and 4 both emit them.
  // Above depth 2 only scalars are possible; callers start at depth 1, so containers nest at most
  // two levels.
  void any_value(int depth) {
    switch (in_.ConsumeIntegralInRange(0, depth > 2 ? 4 : 6)) {
      case 0: out_ += "null"; break;
      case 1: out_ += in_.ConsumeBool() ? "true" : "false"; break;
      case 2: number_value(); break;
      case 3: text_value(); break;
      case 4: number_value(); break;
      case 5: {
        out_ += '[';
        // Arrays hold 0 to 4 elements and objects 0 to 3 members; object keys come from kArgNames
        // and may repeat.
        const int n = in_.ConsumeIntegralInRange(0, 4);
        for (int k = 0; k < n; ++k) {
          if (k) out_ += ',';
          any_value(depth + 1);
        }
        out_ += ']';
        break;
      }
      default: {
        out_ += '{';
        const int n = in_.ConsumeIntegralInRange(0, 3);
        for (int k = 0; k < n; ++k) {
          if (k) out_ += ',';
          quoted(kArgNames[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kArgNames) - 1)]);
          out_ += ':';
          any_value(depth + 1);
        }
        out_ += '}';
      }
    }
  }
  // element is a member function pointer that writes one item. For n = 4, the length is usually 4,
  // and one time in eight it is 3, 4 or 5.
  void typed_elements(int n, void (EnvelopeWriter::*element)()) {
    // Mostly the right length; sometimes one off.
    const int len = in_.ConsumeIntegralInRange(0, 7) == 0 ? n + in_.ConsumeIntegralInRange(-1, 1) : n;
    out_ += '[';
    for (int k = 0; k < len; ++k) {
      if (k) out_ += ',';
      (this->*element)();
    }
    out_ += ']';
  }
  // Uses number_value, so elements can be huge, negative or integer literals.
  void f32_value() { number_value(); }
  // When the bool is false, the range goes up to 300, past the 0..255 a byte can hold.
  void u8_value() { out_ += std::to_string(in_.ConsumeIntegralInRange(0, in_.ConsumeBool() ? 255 : 300)); }
  // Dividing by 100000000 gives small values; for example, 2147483647 becomes 21.
  void i32_value() { out_ += std::to_string(in_.ConsumeIntegral<std::int32_t>() / (in_.ConsumeBool() ? 1 : 100000000)); }
  void field_value(Kind k) {
    // One value in ten ignores the field's kind entirely.
    if (in_.ConsumeIntegralInRange(0, 9) == 0) return any_value(1);  // wrong type now and then
    switch (k) {
      case Kind::Bool: out_ += in_.ConsumeBool() ? "true" : "false"; break;
      case Kind::F32: number_value(); break;
      case Kind::U8: u8_value(); break;
      case Kind::I32: i32_value(); break;
      // Half the time a small value 0..24, otherwise any 64-bit value.
      case Kind::U64: out_ += std::to_string(in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::uint64_t>(0, 24) : in_.ConsumeIntegral<std::uint64_t>()); break;
      case Kind::Text: text_value(); break;
      case Kind::Choice:
        if (in_.ConsumeIntegralInRange(0, 3) == 0) {
          text_value();  // mostly not a name, so refused
        } else {
          // Indexes 0 to 2, so kAutotuneStyleNames must hold at least three names.
          quoted(korvex::kAutotuneStyleNames[in_.ConsumeIntegralInRange<std::size_t>(0, 2)]);
        }
        break;
      case Kind::F32x4: typed_elements(4, &EnvelopeWriter::f32_value); break;
      case Kind::I32x4: typed_elements(4, &EnvelopeWriter::i32_value); break;
      case Kind::U8x16: typed_elements(16, &EnvelopeWriter::u8_value); break;
      case Kind::F32x6: typed_elements(6, &EnvelopeWriter::f32_value); break;
    }
  }
  // Writes up to 12 members. A field may appear more than once, and one member in sixteen uses a
  // key that is not a field.
  void overlay() {
    out_ += '{';
    const int n = in_.ConsumeIntegralInRange(0, 12);
    for (int k = 0; k < n; ++k) {
      if (k) out_ += ',';
      if (in_.ConsumeIntegralInRange(0, 15) == 0) {
        quoted("not_a_field");
        out_ += ':';
        any_value(1);
        continue;
      }
      const Field& f = kFields[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kFields) - 1)];
      quoted(f.name);
      out_ += ':';
      field_value(f.kind);
    }
    out_ += '}';
  }
  // files_ always holds eleven entries from make_fixtures, so the range is never empty.
  void path_value() {
    quoted(files_[in_.ConsumeIntegralInRange<std::size_t>(0, files_.size() - 1)]);
  }
  void arg_value(std::string_view name, std::string_view op) {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) {
      // Loads never get a text other than our own paths.
      if ((name == "source" || name == "path") && op.rfind("player.load", 0) == 0) {
        out_ += in_.ConsumeBool() ? "null" : "42";
      } else {
        any_value(1);
      }
      return;
    }
    // Source and path arguments of any operation get a fixture path when the type is right.
    if (name == "source" || name == "path") return path_value();
    if (name == "params") return overlay();
    if (name == "muted" || name == "enabled") {
      out_ += in_.ConsumeBool() ? "true" : "false";
      return;
    }
    if (name == "positionMs" || name == "gain" || name == "semitones" || name == "generation")
      return number_value();
    // Every remaining name, such as preset, mode or a route, gets text, often a kTexts entry like
    // a preset or route name.
    text_value();
  }
  // Values 0 to 2 give a non-object args value. Value 3 gives a bare overlay, but only for the two
  // update operations; for any other operation it falls through to an ordinary object of 0 to 4
  // argument members.
  void args(std::string_view op) {
    switch (in_.ConsumeIntegralInRange(0, 15)) {
      case 0: out_ += "null"; return;
      case 1: out_ += "[1,2]"; return;
      case 2: out_ += "\"text\""; return;
      case 3:
        if (op == "korvex.dsp.update" || op == "audio.korvex.setParams") return overlay();  // bare patch
        break;
      default: break;
    }
    out_ += '{';
    const int n = in_.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < n; ++k) {
      if (k) out_ += ',';
      const char* name = kArgNames[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kArgNames) - 1)];
      quoted(name);
      out_ += ':';
      arg_value(name, op);
    }
    out_ += '}';
  }

  // in_ and files_ are references, so the provider and the fixture list must outlive the writer.
  // out_ is a scratch buffer that envelope empties after each part.
  FuzzedDataProvider& in_;
  const std::vector<std::string>& files_;
  std::string out_;
};

// Clamps the ceiling to [-6, -0.3] dB, then converts it to linear gain. For example, 0 dB clamps
// to -0.3 and gives about 0.966; -10 dB clamps to -6 and gives about 0.501.
float ceiling_of(const DspParams& p) {
  return std::pow(10.0f, std::max(std::min(p.master_limiter_ceiling_db, -0.3f), -6.0f) / 20.0f);
}

void run_block(KorvexMobileEngine* h, FuzzedDataProvider& in, std::vector<float>& mic,
               std::vector<float>& left, std::vector<float>& right, const std::string& log) {
  // frames never exceeds 2048, the size of the static mic, left and right buffers.
  const std::size_t frames = in.ConsumeIntegralInRange<std::size_t>(1, in.ConsumeBool() ? 256 : 2048);
  const int shape = in.ConsumeIntegralInRange(0, 3);
  const float amp = in.ConsumeFloatingPointInRange(0.0f, 2.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i);
    // The four shapes are silence, a sine, noise from a multiplicative hash of the index mapped
    // from 0..2000 into -1..1, and an impulse every 64 frames. Since amp reaches 2, the input can
    // exceed full scale.
    mic[i] = shape == 0 ? 0.0f
             : shape == 1 ? amp * std::sin(0.0575f * t)
             : shape == 2 ? amp * ((i * 2654435761u >> 7) % 2001 / 1000.0f - 1.0f)
                          : (i % 64 == 0 ? amp : 0.0f);
  }
  if (korvex_mobile_process_realtime(h, mic.data(), left.data(), right.data(), frames) != 0)
    fail("real-time call refused", log);
  // Treats the opaque handle as the engine object, to read the parameters in force after this
  // block and its master mix buffers.
  const auto& engine = *reinterpret_cast<const korvex::MobileStudioEngine*>(h);
  // The 1.0001 factor allows for float rounding at the ceiling.
  const float c = ceiling_of(engine.processor().params) * 1.0001f;
  for (std::size_t i = 0; i < frames; ++i) {
    // Device outputs are held to 0.99, and the master mix to the limiter ceiling.
    if (!korvex::fuzz::sample_ok(left[i], 0.99f) || !korvex::fuzz::sample_ok(right[i], 0.99f))
      fail("device sample beyond 0.99", log);
    if (!korvex::fuzz::sample_ok(engine.mix_left()[i], c) || !korvex::fuzz::sample_ok(engine.mix_right()[i], c))
      fail("master sample beyond the ceiling", log);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fixtures and buffers are made once per process and reused across inputs.
  static const std::vector<std::string> files = make_fixtures();
  static std::vector<float> mic(2048), left(2048), right(2048), packet(1920);
  FuzzedDataProvider in(data, size);
  // A fresh engine for each input, destroyed at the end, so no engine state carries from one input
  // to the next.
  KorvexMobileEngine* h = korvex_mobile_create();
  EnvelopeWriter writer(in, files);
  std::string log;  // the envelopes so far, shown when an invariant breaks
  // At most 24 steps, and fewer when the input runs out first.
  for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
    // Values 2 to 5 send a command, so commands make up four of the six outcomes.
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        run_block(h, in, mic, left, right, log);
        log += "[block]\n";
        break;
      case 1:
        // The requested count stays within the 1920-float packet buffer. The three trailing
        // outputs are null, the result is ignored, and drains are not logged.
        korvex_mobile_pop_publish_packet(h, in.ConsumeIntegralInRange(0, 1), packet.data(),
                                         in.ConsumeIntegralInRange<std::size_t>(0, 1920), nullptr,
                                         nullptr, nullptr);
        break;
      default: {
        const char* op = kOperations[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOperations) - 1)];
        // Arguments are included seven times in eight.
        const std::string env = writer.envelope(op, in.ConsumeIntegralInRange(0, 7) != 0);
        log += env + "\n";
        char* reply = korvex_mobile_invoke_json(h, reinterpret_cast<const std::uint8_t*>(env.data()), env.size());
        // check_reply fails on a null reply. Each reply is freed before the next step.
        korvex::fuzz::check_reply(reply);
        korvex_mobile_free_string(reply);
      }
    }
  }
  korvex_mobile_destroy(h);
  return 0;
}
