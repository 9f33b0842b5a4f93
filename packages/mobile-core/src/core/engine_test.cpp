/*
 * Drives the engine through its C entry points and JSON command envelopes, checking replies byte
 * for byte. It covers refused inputs, malformed and oversized envelopes, unknown operations, the
 * state reply, monitor and mute settings, the parameter revision counter, preset and reverb-mode
 * names, text length bounds and output routes. Each case uses the shared Engine helper: `e.h` is
 * the raw handle, `cmd` sends an operation with optional arguments and returns the reply text, and
 * `state`/`params` return parsed JSON. Cases that run in sequence on one engine depend on what
 * earlier cases left behind.
 */
#include "core/engine.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

namespace korvex {
namespace {

using testing::Engine;
using testing::member;
using testing::parsed;

// The exact reply for any envelope the engine cannot read. It is compared as text, so key order
// and spacing must match.
constexpr const char* kEnvelopeError = R"({"error":"Invalid JSON-RPC envelope","ok":false})";

// A null engine, a null buffer or a zero length must yield a null reply rather than a reply
// string. Destroy and free_string must accept null without crashing.
TEST(CInterface, NullAndEmptyInputsAreRefused) {
  Engine e;
  const uint8_t byte = '{';
  EXPECT_EQ(korvex_mobile_invoke_json(nullptr, &byte, 1), nullptr);
  EXPECT_EQ(korvex_mobile_invoke_json(e.h, nullptr, 5), nullptr);
  EXPECT_EQ(korvex_mobile_invoke_json(e.h, &byte, 0), nullptr);
  korvex_mobile_destroy(nullptr);
  korvex_mobile_free_string(nullptr);
  // Only `length` bytes are read: the rest of the buffer is not part of it.
  const char text[] = "{\"operation\":\"player.status\"}GARBAGE";
  // 29 is the byte length of the JSON object alone, so the trailing GARBAGE is outside the view.
  // If it were read, the envelope would have trailing content and be refused.
  EXPECT_EQ(testing::invoke(e.h, std::string_view(text, 29)),
            R"({"analysis":null,"durationMs":0,"gain":0.8500000238418579,"positionMs":0,"shiftQuality":"studio","source":null,"state":"idle"})");
}

TEST(Envelope, MalformedEnvelopesGetTheEnvelopeError) {
  Engine e;
  // Covers non-text bytes, a string with an incomplete character, non-object top levels, a missing
  // or non-string operation, trailing data after the object and an unterminated object.
  const std::string bad[] = {
      "\xff\xfe",
      "{\"operation\":\"player.status\",\"x\":\"\xc3\"}",
      "[]",
      "{}",
      "{\"operation\":5}",
      "{\"operation\":null}",
      "{\"operation\":\"player.status\"} {}",
      "{\"operation\":\"player.status\"",
      "null",
      "\"player.status\"",
  };
  // Every bad input gets the same reply; the offending input is printed on mismatch.
  for (const std::string& b : bad) EXPECT_EQ(testing::invoke(e.h, b), kEnvelopeError) << b;
}

// 0.8500000238418579 is 0.85 stored as a 32-bit float and printed at double precision.
constexpr const char* kIdleStatus =
    R"({"analysis":null,"durationMs":0,"gain":0.8500000238418579,"positionMs":0,"shiftQuality":"studio","source":null,"state":"idle"})";

// A valid "player.status" envelope of exactly `size` bytes whose ignored
// arguments are a list of zeros.
std::string status_envelope(std::size_t size) {
  // The prefix is 49 bytes. Zeros are added two bytes at a time while room remains for the closing
  // "]}}", so `size` must be at least 52. Otherwise the later subtraction wraps.
  std::string t = R"({"operation":"player.status","args":{"ignored":[0)";
  while (t.size() + 2 + 3 <= size) t += ",0";
  // After the loop at most one byte is left over. For example, size 100 ends at exactly 100 bytes
  // with "]}}", while 101 ends at 100 and needs one space.
  t += "]}}";
  // Trailing whitespace after the object is accepted, which lets odd sizes be hit exactly.
  t.append(size - t.size(), ' ');
  return t;
}

TEST(Envelope, EnvelopesOverTheLimitAreRefusedUnread) {
  Engine e;
  // The default envelope limit is 1 MiB, or 1048576 bytes.
  constexpr std::uint64_t kDefault = 1u << 20;
  struct Case {
    std::uint64_t limit;  // 0: left at the default
    std::size_t size;
    bool taken;
  } const cases[] = {
      {0, kDefault, true},
      {0, kDefault + 1, false},
      {0, 2 * kDefault, false},
      {100, 100, true},
      {100, 101, false},
      {4 * kDefault, 2 * kDefault, true},
      {4 * kDefault, 4 * kDefault + 1, false},
  };
  for (const Case& c : cases) {
    // A limit set here persists on this engine. That is why the cases that rely on the default
    // come first.
    if (c.limit) {
      ASSERT_EQ(korvex_mobile_set_limit(e.h, KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES, c.limit), 0);
    }
    const std::string env = status_envelope(c.size);
    ASSERT_EQ(env.size(), c.size);
    // The limit is inclusive: an envelope exactly as long as the limit is taken, one byte more is
    // refused. The "ignored" list does not change the status reply.
    EXPECT_EQ(testing::invoke(e.h, env), c.taken ? kIdleStatus : kEnvelopeError)
        << "limit " << c.limit << ", " << c.size << " bytes";
  }
}

TEST(CInterface, RefusedLimitSettingsLeaveTheLimitAsItWas) {
  Engine e;
  // Sets a limit of 200 so the cases below can show that it survives refused calls.
  ASSERT_EQ(korvex_mobile_set_limit(e.h, KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES, 200), 0);
  struct Case {
    bool null_engine;
    std::int32_t which;
    std::uint64_t value;
  } const refused[] = {
      {true, KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES, 10},
      {false, KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES, 0},
      {false, 0, 10},
      {false, 3, 10},
      {false, -1, 10},
  };
  for (const Case& c : refused) {
    // A null engine, a value of 0 and the limit identifiers 0, 3 and -1 all return -1.
    EXPECT_EQ(korvex_mobile_set_limit(c.null_engine ? nullptr : e.h, c.which, c.value), -1)
        << c.null_engine << " " << c.which << " " << c.value;
  }
  // The 200-byte limit is still in force: 200 bytes pass, 201 are refused.
  EXPECT_EQ(testing::invoke(e.h, status_envelope(200)), kIdleStatus);
  EXPECT_EQ(testing::invoke(e.h, status_envelope(201)), kEnvelopeError);
}

TEST(Envelope, UnknownOperationsAreNamedAsReceived) {
  Engine e;
  // Operation names match case-sensitively, and the reply repeats the name as sent.
  EXPECT_EQ(e.cmd("Player.Status"), R"({"error":"Unknown mobile IPC channel: Player.Status","ok":false})");
  // The non-ASCII name arrives with escaped quotes, and the reply escapes them again.
  EXPECT_EQ(e.cmd("sân \\\"x\\\""), R"({"error":"Unknown mobile IPC channel: sân \"x\"","ok":false})");
}

TEST(Envelope, ArgumentsThatAreNotAnObjectReadAsAbsent) {
  Engine e;
  // An array in place of arguments is treated as no arguments, so the gain stays at its 0.85
  // default.
  EXPECT_EQ(e.cmd("player.setGain", "[1,2]"),
            R"({"analysis":null,"durationMs":0,"gain":0.8500000238418579,"positionMs":0,"shiftQuality":"studio","source":null,"state":"idle"})");
  // Null arguments leave the monitor at its defaults: enabled, gain 0.85.
  EXPECT_EQ(e.cmd("audio.setMonitor", "null"),
            R"({"monitorEnabled":true,"monitorGain":0.8500000238418579,"ok":true})");
}

TEST(StateReply, FreshEngineReportsItsInitialState) {
  Engine e;
  const std::string s = e.cmd("audio.getState");
  // rfind with position 0 checks that the reply starts with this text.
  EXPECT_EQ(s.rfind(R"({"input_muted":false,"monitor_enabled":true,"monitor_gain":0.8500000238418579,"ok":true,"params":{)", 0), 0u);
  const std::string tail =
      R"j(,"preset":"Sân khấu 3D (Nổi Giọng, Vang Nhung)","publish_muted":false,"reverb_mode":"6-Stage 3D",)j"
      R"("routing":{"bluetooth_a2dp_mic_fallback":false,"hardware_input_profile":1,"input_route":"headset_mic48k","output_route":"wired_headset","warning_message":null},)"
      R"("telemetry":{"active_beatgate_step":0,"beat_rms_db":-96.0,"chain_recoveries":0,"comp_reduction_db":0.0,"corrected_vocal_hz":0.0,)"
      R"("crackle_index_pct":0.10000000149011612,"deesser_reduction_db":0.0,"detected_bpm":70.0,"detected_key_name":"Dm",)"
      R"("detected_vocal_hz":0.0,"gate_open":false,"latency_ms":2.6700000762939453,"master_peak_db":-96.0,)"
      R"("reverb_active_gain":0.0,"signal_purity_db":54.0,"vocal_rms_db":-96.0,"warmth_blend_pct":95.0},)"
      R"("tracker":{"bpm":null,"key_name":null,"mode":"following"},"voice_profile":"My Vocal"})";
  // The params object between the head and this tail is not compared as text. It is checked
  // through DspParams below.
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  // The engine's record: defaults with chain mode 2 and input profile 1.
  DspParams expected;
  expected.audio_chain_mode = 2;
  expected.hardware_input_profile = 1;
  // A fresh engine's record differs from the DspParams defaults only in these two fields.
  EXPECT_EQ(*DspParams::from_json(e.params()), expected);
  // Every state alias answers the same.
  for (const char* op : {"korvex.dsp.get", "korvex.dsp.telemetry", "audio.korvex.getSnapshot"}) {
    // Each alias must return the identical reply text.
    EXPECT_EQ(e.cmd(op), s) << op;
  }
}

TEST(Settings, MonitorAndMuteCommands) {
  Engine e;
  struct Case {
    const char* op;
    const char* args;
    const char* reply;
  } cases[] = {
      {"audio.setMonitor", R"({"gain":3})", R"({"monitorEnabled":true,"monitorGain":2.0,"ok":true})"},
      {"audio.setMonitor", R"({"gain":-1,"enabled":false})", R"({"monitorEnabled":false,"monitorGain":0.0,"ok":true})"},
      {"audio.setMonitor", R"({"enabled":"yes"})", R"({"monitorEnabled":false,"monitorGain":0.0,"ok":true})"},
      {"audio.setMonitor", R"({"enabled":true,"gain":0.5})", R"({"monitorEnabled":true,"monitorGain":0.5,"ok":true})"},
      {"audio.setMute", R"({"muted":true})", R"({"muted":true,"ok":true})"},
      {"audio.setMuted", R"({"muted":1})", R"({"muted":true,"ok":true})"},
      {"audio.setMuted", R"({"muted":false})", R"({"muted":false,"ok":true})"},
      {"audio.setInputMuted", R"({"muted":true})", R"({"inputMuted":true,"ok":true})"},
      {"audio.setInputMuted", "", R"({"inputMuted":true,"ok":true})"},
  };
  // Cases share one engine, so each reply reflects the earlier ones. A gain of 3 becomes 2.0 and
  // -1 becomes 0.0. A non-boolean "enabled" leaves monitoring off, and its missing gain keeps 0.0.
  // A "muted" of 1 reads as true, and empty arguments leave input mute as it was.
  for (const Case& c : cases) EXPECT_EQ(e.cmd(c.op, c.args), c.reply) << c.op << " " << c.args;
  const json::Value s = e.state();
  // setInputMuted drives input_muted, while setMute and setMuted drive publish_muted, which the
  // last case turned off.
  EXPECT_TRUE(member(s, "input_muted").boolean);
  EXPECT_FALSE(member(s, "publish_muted").boolean);
  EXPECT_EQ(*json::as_f32(*s.find("monitor_gain")), 0.5f);
  // setMonitor with no arguments leaves monitoring enabled.
  EXPECT_EQ(e.cmd("audio.setMonitor").rfind("{\"monitorEnabled\":true", 0), 0u);
}

class Revision : public ::testing::Test {
 protected:
  Engine e;
  // The handle is the address of the MobileStudioEngine, so the revision is read directly rather
  // than through a command.
  std::uint64_t revision() { return reinterpret_cast<MobileStudioEngine*>(e.h)->params_revision(); }
};

TEST_F(Revision, OverlayUpdateIsAllOrNothingAndAdvancesOnlyOnChange) {
  // A fresh engine starts at revision 1.
  EXPECT_EQ(revision(), 1u);
  const std::string r = e.cmd("audio.korvex.setParams", R"({"params":{"bpm":96}})");
  EXPECT_EQ(r.rfind(R"({"ok":true,"params":{"air_compensator_enabled":true,)", 0), 0u);
  EXPECT_NE(r.find(R"("bpm":96.0,)"), std::string::npos);
  EXPECT_EQ(revision(), 2u);

  // One bad member rejects the update; the reply is still a success with
  // the unchanged record, and names what was refused and why.
  const std::string record_only = r.substr(0, r.size() - 1);
  struct Refused {
    const char* args;
    const char* rejected;
  } const refused[] = {
      {R"({"params":{"bpm":120,"eq_low_db":"3"}})", R"(["eq_low_db: expected a finite number"])"},
      {R"({"params":null})", R"(["params: expected an object"])"},
      {R"({"params":{"bpm":1,"bpm":2}})", R"(["bpm: given more than once"])"},
      {R"({"params":{"retune_speed":"fast","gate_enabled":1,"nope":1,"root_key":-1,"autotune_style":"soft"}})",
       R"(["retune_speed: expected a finite number","gate_enabled: expected true or false",)"
       R"("root_key: expected an integer from 0","autotune_style: expected \"natural\", \"exact\" or \"hard\""])"},
      {R"({"params":{"harmony_semitones":[1,2,3],"delay_note_div":7}})",
       R"(["harmony_semitones: expected an array of 4 integers","delay_note_div: expected a text of at most 256 bytes"])"},
  };
  for (const Refused& c : refused) {
    // Any bad member refuses the whole patch. Unknown members such as "nope" are skipped without
    // being listed, and the reasons follow the order of the input.
    EXPECT_EQ(e.cmd("korvex.dsp.update", c.args), record_only + R"(,"rejected":)" + c.rejected + "}") << c.args;
  }
  // Arguments that are not an object are reported as a bad "params".
  EXPECT_EQ(e.cmd("korvex.dsp.update", "[1]"), record_only + R"(,"rejected":["params: expected an object"]})");
  EXPECT_EQ(revision(), 2u);

  // Without "params" the arguments object itself is the patch.
  e.cmd("korvex.dsp.update", R"({"vocal_gain":1.2})");
  EXPECT_EQ(revision(), 3u);
  const json::Value p = e.params();
  EXPECT_EQ(*json::as_f32(*p.find("vocal_gain")), 1.2f);
  EXPECT_EQ(*json::as_f32(*p.find("bpm")), 96.0f);
  // An identical record still counts as replaced.
  e.cmd("korvex.dsp.update", "{}");
  // Every accepted update advances the revision, even one that changes nothing.
  EXPECT_EQ(revision(), 4u);
}

TEST_F(Revision, SetPitchTakesOnlyIntegers) {
  struct Case {
    const char* args;
    std::int64_t shift;
    std::uint64_t rev;
  } cases[] = {
      {R"({"semitones":2.0})", 0, 1},
      {R"({"semitones":"3"})", 0, 1},
      {R"({"semitones":20})", 12, 2},
      {R"({"semitones":-20})", -12, 3},
      {R"({"semitones":-9223372036854775808})", -12, 4},
      {R"({"semitones":18446744073709551615})", -12, 4},  // beyond i64: not an integer argument
      {R"({"semitones":5})", 5, 5},
  };
  // The reply is always the idle status. Non-integers leave the shift and the revision alone.
  // Integers are clamped to ±12, and each one accepted advances the revision even when the clamped
  // value repeats: -20 gives -12 at revision 3, then the i64 minimum gives -12 at revision 4. A
  // value beyond i64 is not accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(e.cmd("player.setPitch", c.args),
              R"({"analysis":null,"durationMs":0,"gain":0.8500000238418579,"positionMs":0,"shiftQuality":"studio","source":null,"state":"idle"})");
    EXPECT_EQ(*json::as_i64(*e.params().find("beat_semitone_shift")), c.shift) << c.args;
    EXPECT_EQ(revision(), c.rev) << c.args;
  }
}

TEST_F(Revision, PresetsReverbModesAndRoutesAlwaysAdvance) {
  // With no arguments the preset falls back to "Sân khấu 3D", and the reply ends with that name.
  const std::string r = e.cmd("korvex.dsp.preset");
  EXPECT_EQ(r.rfind(R"({"ok":true,"params":{)", 0), 0u);
  EXPECT_TRUE(r.ends_with(R"(},"preset":"Sân khấu 3D"})")) << r;
  EXPECT_EQ(revision(), 2u);
  e.cmd("audio.korvex.applyPreset", R"({"preset":"Sân khấu 3D"})");
  EXPECT_EQ(revision(), 3u);
  // A number is not a mode name, so mode 7 resolves to the "6-Stage 3D" fallback.
  const std::string m = e.cmd("korvex.dsp.reverb-mode", R"({"mode":7})");
  EXPECT_NE(m.find(R"(},"reverb_mode":"6-Stage 3D"})"), std::string::npos);
  EXPECT_EQ(revision(), 4u);
  e.cmd("audio.setRoute", R"({"outputRoute":"wired_headset"})");
  e.cmd("mobile.route.configure");
  // Each route command advances the revision once, from 4 to 6.
  EXPECT_EQ(revision(), 6u);
  const json::Value s = e.state();
  EXPECT_EQ(member(s, "preset").text, "Sân khấu 3D");
  EXPECT_EQ(member(s, "reverb_mode").text, "6-Stage 3D");
}

TEST(Names, UnknownPresetsAndReverbModesKeepTheirFallbackAndSaySo) {
  struct Case {
    const char* op;
    const char* args;
    const char* warning;  // nullptr: none
  } const cases[] = {
      {"korvex.dsp.preset", R"({"preset":"Bolero"})", nullptr},
      {"korvex.dsp.preset", R"({"preset":"Studio"})", nullptr},
      {"korvex.dsp.preset", R"j({"preset":"Sân khấu 3D (Nổi Giọng, Vang Nhung)"})j", nullptr},
      {"korvex.dsp.preset", "", nullptr},
      {"korvex.dsp.preset", R"({"preset":"Nope"})",
       "Unknown preset \"Nope\"; known: Sân khấu 3D, 7-Studio MK2, 8-Studio Legacy, Phòng thu cổ, PK, Nói, "
       "Bolero, Trữ Tình, Studio"},
      {"korvex.dsp.reverb-mode", R"({"mode":"Room"})", nullptr},
      {"korvex.dsp.reverb-mode", R"j({"mode":"1-Tắt Vang (dry)"})j", nullptr},
      {"korvex.dsp.reverb-mode", R"({"mode":"Off"})",
       "Unknown reverb mode \"Off\"; known: 1-Tắt Vang, off, dry, 4-Smooth Reverb, 5-Deep Reverb, 6-Stage 3D, "
       "7-Studio MK2, 8-Studio Legacy, Room"},
  };
  for (const Case& c : cases) {
    // Fresh engines for each case, so only this case's command shapes the compared records.
    Engine e, fallback;
    const json::Value reply = parsed(e.cmd(c.op, c.args));
    const json::Value* w = reply.find("warning");
    if (c.warning) {
      ASSERT_TRUE(w) << c.args;
      EXPECT_EQ(w->text, c.warning);
      // The fallback rule still applied, exactly as for the catch-all's own name.
      const bool preset = std::string_view(c.op) == "korvex.dsp.preset";
      // Sends the name the fallback rule is defined for, "Studio" or "Room", so that both records
      // should match.
      fallback.cmd(c.op, preset ? R"({"preset":"Studio"})" : R"({"mode":"Room"})");
      EXPECT_EQ(json::to_text(e.params()), json::to_text(fallback.params())) << c.args;
    } else {
      EXPECT_EQ(w, nullptr) << c.args;
    }
  }
}

TEST_F(Revision, TextsOverTheBoundAreNotKept) {
  const std::string before = e.cmd("korvex.dsp.update", R"({"bpm":96})");
  const std::uint64_t rev = revision();
  // A name exactly at the bound is kept verbatim; one byte more is over it.
  const std::string at_bound(DspParams::kMaxTextBytes, '1');
  const std::string over(DspParams::kMaxTextBytes + 1, '1');

  // A record text over the bound rejects the whole update.
  for (const char* field : {"delay_note_div", "dj_fx_mode"}) {
    const std::string patch = std::string(R"({"bpm":120,")") + field + R"(":")" + over + R"("})";
    // The reply is the unchanged record plus the rejection naming the field.
    EXPECT_EQ(e.cmd("korvex.dsp.update", patch),
              before.substr(0, before.size() - 1) + R"(,"rejected":[")" + field +
                  R"(: expected a text of at most 256 bytes"]})")
        << field;
    // The revision stays unchanged after a rejected update.
    EXPECT_EQ(revision(), rev) << field;
  }
  // Preset and reverb-mode names over the bound count as absent.
  struct Case {
    const char* op;
    const char* arg;
    const char* state_key;
    const char* default_name;
  } const names[] = {
      {"korvex.dsp.preset", "preset", "preset", "Sân khấu 3D"},
      {"korvex.dsp.reverb-mode", "mode", "reverb_mode", "6-Stage 3D"},
  };
  for (const Case& c : names) {
    e.cmd(c.op, std::string("{\"") + c.arg + "\":\"" + at_bound + "\"}");
    EXPECT_EQ(e.state().find(c.state_key)->text, at_bound) << c.op;
    e.cmd(c.op, std::string("{\"") + c.arg + "\":\"" + over + "\"}");
    // An over-long name is treated as absent, so the state shows the default name instead.
    EXPECT_EQ(e.state().find(c.state_key)->text, c.default_name) << c.op;
  }
}

TEST(Routes, RoutesSetTheRecordTheMonitorAndTheWarning) {
  Engine e;
  // "usb-dac" comes back as "usb_dac". The input route becomes usb_mic48k even though the built-in
  // mic was asked for, and the hardware input profile drops to 0.
  EXPECT_EQ(e.cmd("audio.setRoute", R"({"outputRoute":"usb-dac","inputRoute":"builtin_bottom_mic48k"})"),
            R"({"ok":true,"routing":{"bluetooth_a2dp_mic_fallback":false,"hardware_input_profile":0,)"
            R"("input_route":"usb_mic48k","output_route":"usb_dac","warning_message":null}})");
  EXPECT_EQ(*json::as_u64(*e.params().find("hardware_input_profile")), 0u);

  // Bluetooth output uses the built-in bottom mic with a fallback flag and a warning, sets the
  // input profile back to 1, and leaves monitoring on.
  const json::Value bt = *parsed(e.cmd("mobile.route.configure", R"({"outputRoute":"bluetooth-a2dp"})")).find("routing");
  EXPECT_TRUE(member(bt, "bluetooth_a2dp_mic_fallback").boolean);
  EXPECT_EQ(member(bt, "input_route").text, "builtin_bottom_mic48k");
  EXPECT_EQ(member(bt, "warning_message").text, kBluetoothRouteMessage);
  EXPECT_EQ(*json::as_u64(*e.params().find("hardware_input_profile")), 1u);
  EXPECT_TRUE(member(e.state(), "monitor_enabled").boolean);

  // "speaker-safe" selects the speaker, sets its warning and turns monitoring off.
  const json::Value sp = *parsed(e.cmd("audio.setRoute", R"({"outputRoute":"speaker-safe"})")).find("routing");
  EXPECT_EQ(member(sp, "output_route").text, "speaker");
  EXPECT_EQ(member(sp, "warning_message").text, kSpeakerRouteMessage);
  EXPECT_FALSE(member(e.state(), "monitor_enabled").boolean);

  // Back on headphones: no warning, and monitoring stays off until asked.
  const json::Value w = *parsed(e.cmd("audio.setRoute", R"({"outputRoute":"Speaker"})")).find("routing");
  // The capitalised "Speaker" does not select the speaker; the route resolves to the wired
  // headset.
  EXPECT_EQ(member(w, "output_route").text, "wired_headset");
  EXPECT_EQ(member(w, "warning_message").type, json::Value::Type::Null);
  EXPECT_FALSE(member(e.state(), "monitor_enabled").boolean);
}

}  // namespace
}  // namespace korvex
