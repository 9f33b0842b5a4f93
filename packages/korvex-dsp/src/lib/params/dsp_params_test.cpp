/*
 * Tests DspParams' JSON contract: the exact default text, bit-exact round trips, the per-type
 * checks that fail a whole read, the array form, the three style names, overlay_json's
 * all-or-nothing patches and the byte bound on texts. Several tests walk the fields through
 * KORVEX_DSP_PARAMS, so an added field is picked up, but the asserted counts of 116 and 115 must
 * change with it.
 */
#include "params/dsp_params.hpp"

#include <gtest/gtest.h>

#include "params/param_kinds.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {
namespace {

// The default record as the page receives it.
constexpr const char* kDefaultText =
    R"json({"air_compensator_enabled":true,"air_gain_db":2.0,"air_max_comp_db":4.5,"air_sensitivity":0.6499999761581421,"audio_chain_mode":1,"auto_mute_reverb_on_pause":false,"autodj_filter_cutoff_hz":16000.0,"autodj_tapestop_speed":0.5,"autopitch_mix":1.0,"autotune_enabled":true,"autotune_style":"natural","beat_fine_cents":0.0,"beat_gate_enabled":false,"beat_gate_mix":1.0,"beat_gate_steps":[1,0,1,0,1,1,0,1,1,0,1,0,1,1,0,1],"beat_semitone_shift":0,"beat_volume":0.7799999713897705,"bpm":70.0,"chong_be_harmony":false,"comp_enabled":true,"comp_makeup_db":1.5,"comp_ratio":4.0,"comp_thresh_db":-18.0,"dan_ca_mode":false,"deesser_amount":0.41999998688697815,"deesser_enabled":true,"delay_auto_duck":true,"delay_auto_sens":0.7200000286102295,"delay_enabled":false,"delay_feedback":0.10000000149011612,"delay_hp_hz":240.0,"delay_lp_hz":5200.0,"delay_mix":0.0,"delay_note_div":"1/8","delay_ping_pong":false,"denoise_enabled":true,"denoise_gate_db":-54.0,"denoise_strength":0.3499999940395355,"dj_fx_mode":"08 - Up-Down Delay","dj_fx_stop":false,"dj_fx_vocal":false,"doubler_mix":0.0,"duck_amount_db":1.2000000476837158,"ducker_enabled":false,"eq_enabled":true,"eq_high_db":0.0,"eq_low_db":0.0,"eq_mid_db":0.0,"flex_tune_pct":0.3799999952316284,"formant_shift_st":0.0,"gate_enabled":true,"hardware_input_profile":0,"harmony_gains":[0.4000000059604645,0.3199999928474426,0.25999999046325684,0.18000000715255737],"harmony_semitones":[4,7,-5,12],"humanize_pct":0.20000000298023224,"imager_enabled":true,"lowcut_enabled":true,"lowcut_freq_hz":76.0,"master_limiter_ceiling_db":-0.5,"mic_calibration_active":true,"mic_corr_eq_db":[0.0,0.0,0.0,0.0,0.0,0.0],"mic_input_trim_db":0.0,"mod_delay_ms":14.0,"mod_feedback_pct":15.0,"mod_routing_order":0,"ngan_giong_vibrato":false,"pitch_432hz_mode":false,"pk_mode_ducking":false,"pre_comp_enabled":true,"pre_comp_ratio":2.200000047683716,"retune_speed":0.5199999809265137,"reverb_bpm_sync":true,"reverb_damping":0.2800000011920929,"reverb_enabled":true,"reverb_high_gain_db":1.0,"reverb_low_gain_db":-1.5,"reverb_mid_gain_db":0.5,"reverb_predelay_ms":20.0,"reverb_room_size":0.6600000262260437,"reverb_volume":0.6499999761581421,"reverse_reverb_enabled":false,"reverse_reverb_mix":0.3499999940395355,"root_key":2,"scale_chromatic":false,"scale_is_minor":true,"send_key_to_autotune":true,"send_to_phone_mono":false,"stereo_width_pct":102.0,"tc_cla3a_peak_red":5.099999904632568,"tc_deesser_pre_db":-28.0,"tc_delay_level":0.0,"tc_formant_scale":0.9399999976158142,"tc_l2_thresh_db":-4.199999809265137,"tc_lofi_radio":false,"tc_mannym_enabled":true,"tc_mute_all_sends":false,"tc_ns1_amount":0.2199999988079071,"tc_pultronic_drive":0.23999999463558197,"tc_pultronic_enabled":true,"tc_q8_515hz_db":-1.5,"tc_rbass_enabled":true,"tc_rbass_freq_hz":88.0,"tc_rbass_intensity":0.25999999046325684,"tc_remix_flanger":false,"tc_rvox_comp_db":-8.0,"tc_vang_dai_level":0.5799999833106995,"tc_vang_ngan_level":0.5,"tc_vitamin_enabled":true,"tc_vitamin_punch":0.44999998807907104,"tc_voice_profile":0,"vibrato_depth_cents":18.0,"vibrato_rate_hz":4.300000190734863,"vocal_cancel_pct":0.0,"vocal_chain_active":true,"vocal_gain":1.0,"vocal_remover_karaoke":false})json";

// Records a failure when the text does not parse, then returns an empty value so the test can
// still reach its own assertions.
json::Value parse_ok(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Any new field, changed default or number format breaks this; a float is written as its double
// value, e.g. 0.78f as 0.7799999713897705.
TEST(DspParams, DefaultRecordIsWrittenExactly) {
  EXPECT_EQ(DspParams{}.to_json(), kDefaultText);
  const std::string t = DspParams{}.to_json();
  // rfind at position 0 is a starts-with test, showing the keys come out sorted.
  EXPECT_EQ(t.rfind("{\"air_compensator_enabled\":", 0), 0u);
  EXPECT_NE(t.find("\"vocal_remover_karaoke\":false}"), std::string::npos);
  EXPECT_EQ(parse_ok(t).object.size(), 116u);
}

// Pushes each type to its edges: the largest and a denormal float, negative zero, full integer
// ranges, a byte of 255, a text with a quote, a backslash and a multibyte letter, and the last
// style.
TEST(DspParams, WrittenRecordReadsBackBitForBit) {
  DspParams p;
  p.bpm = 123.456f;
  p.vocal_gain = 1e-7f;
  p.beat_volume = 3.4028235e38f;
  p.eq_low_db = -0.0f;
  p.root_key = UINT64_MAX;
  p.beat_semitone_shift = INT32_MIN;
  p.harmony_semitones = {INT32_MAX, -1, 0, 5};
  p.beat_gate_steps[3] = 255;
  p.dj_fx_mode = "Megaphone \"ề\"\\n";
  p.mic_corr_eq_db = {1.1f, -2.2f, 3.3f, 1e-45f, 0.1f, -6.0f};
  p.autotune_style = AutotuneStyle::Hard;
  auto back = DspParams::from_json(parse_ok(p.to_json()));
  ASSERT_TRUE(back);
  // operator== treats -0.0f and 0.0f as equal, so only the bytes show the sign survived.
  EXPECT_EQ(std::memcmp(&back->eq_low_db, &p.eq_low_db, sizeof(float)), 0);  // sign of zero kept
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->to_json(), p.to_json());
}

// An unknown key is skipped however deep, and a JSON integer fills a float field: 120 becomes
// 120.0f.
TEST(DspParams, ReadingStartsFromDefaultsAndConvertsByFieldType) {
  auto p = DspParams::from_json(parse_ok(R"({"bpm":120,"eq_low_db":3,"root_key":11,"unknown":{"x":[]}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bpm, 120.0f);
  EXPECT_EQ(p->eq_low_db, 3.0f);
  EXPECT_EQ(p->root_key, 11u);
  DspParams expected;
  expected.bpm = 120.0f;
  expected.eq_low_db = 3.0f;
  expected.root_key = 11;
  EXPECT_EQ(*p, expected);
  EXPECT_EQ(*DspParams::from_json(parse_ok("{}")), DspParams{});
}

// Each text breaks one type rule: a negative, 2.0 or 2^64 for the uint64 field, out-of-range or
// exponent integers, wrong JSON types, a float past float range, a wrong array length or element,
// or a repeated field key.
TEST(DspParams, RefusedValuesFailTheWholeRead) {
  const char* refused[] = {
      R"({"root_key":-1})",
      R"({"root_key":2.0})",
      R"({"root_key":18446744073709551616})",
      R"({"mod_routing_order":256})",
      R"({"mod_routing_order":-1})",
      R"({"beat_semitone_shift":2147483648})",
      R"({"beat_semitone_shift":1e2})",
      R"({"denoise_enabled":1})",
      R"({"eq_low_db":"3"})",
      R"({"bpm":null})",
      R"({"bpm":1e39})",
      R"({"delay_note_div":8})",
      R"({"beat_gate_steps":[1,0,1]})",
      R"({"beat_gate_steps":[1,0,1,0,1,1,0,1,1,0,1,0,1,1,0,256]})",
      R"({"harmony_gains":[0.1,0.2,0.3,"x"]})",
      R"({"harmony_semitones":[1,2,3,4.5]})",
      R"({"bpm":120,"bpm":121})",
  };
  for (const char* t : refused) EXPECT_FALSE(DspParams::from_json(parse_ok(t))) << t;
  // Step values need not be 0 or 1; 255 is still taken.
  EXPECT_TRUE(DspParams::from_json(parse_ok(R"({"beat_gate_steps":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]})")));
  EXPECT_TRUE(DspParams::from_json(parse_ok(R"({"x":1,"x":2})")));  // unknown keys are not examined
  EXPECT_FALSE(DspParams::from_json(parse_ok("[]")));               // array form only where allowed
}

// Element k fills the k-th declared field; fields past the array's end keep their defaults.
TEST(DspParams, ArrayFormFollowsDeclarationOrder) {
  auto p = DspParams::from_json(parse_ok("[0.5, 0.25]"), true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->beat_volume, 0.5f);
  EXPECT_EQ(p->reverb_volume, 0.25f);
  EXPECT_EQ(p->vocal_gain, 1.0f);

  // Every field in order: write each field's default, change the last of
  // the fields the array had before the style and the style itself. The
  // array without the style (the length older callers send) still reads.
  json::Value obj = parse_ok(DspParams{}.to_json());
  // Built by the same X-macro as the struct, so it follows the declaration order.
  const char* order[] = {
#define KX_NAME(name, type, ...) #name,
      KORVEX_DSP_PARAMS(KX_NAME)
#undef KX_NAME
  };
  ASSERT_EQ(std::size(order), 116u);
  ASSERT_STREQ(order[115], "autotune_style");
  std::string arr = "[";
  // Copies each default except element 114, hardware_input_profile, set to 7 so that an element
  // read one position off would fail the checks below.
  for (std::size_t k = 0; k < 115; ++k) {
    if (k) arr += ',';
    arr += (k == 114) ? std::string("7") : json::to_text(*obj.find(order[k]));
  }
  auto old_length = DspParams::from_json(parse_ok(arr + "]"), true);
  ASSERT_TRUE(old_length);
  EXPECT_EQ(old_length->hardware_input_profile, 7);
  EXPECT_EQ(old_length->autotune_style, AutotuneStyle::Natural);
  // Style names are case-sensitive, so "Exact" fails the whole read.
  auto full = DspParams::from_json(parse_ok(arr + ",\"exact\"]"), true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->hardware_input_profile, 7);
  EXPECT_EQ(full->autotune_style, AutotuneStyle::Exact);
  EXPECT_FALSE(DspParams::from_json(parse_ok(arr + ",\"Exact\"]"), true));
  EXPECT_FALSE(DspParams::from_json(parse_ok(arr + ",\"exact\",1]"), true));  // 117 elements
  EXPECT_FALSE(DspParams::from_json(parse_ok("[true]"), true));               // wrong type for beat_volume
}

// Pairs each style value with bpm 120, so a refused style must also leave bpm untaken.
TEST(DspParams, AutotuneStyleTakesOnlyItsThreeNames) {
  struct Case {
    const char* text;
    std::optional<AutotuneStyle> style;  // nullopt: refused
  };
  const Case cases[] = {
      {R"("natural")", AutotuneStyle::Natural}, {R"("exact")", AutotuneStyle::Exact},
      {R"("hard")", AutotuneStyle::Hard},       {R"("Hard")", std::nullopt},
      {R"("exact ")", std::nullopt},            {R"("")", std::nullopt},
      {R"("robot")", std::nullopt},             {"1", std::nullopt},
      {"null", std::nullopt},                   {"true", std::nullopt},
      {R"(["exact"])", std::nullopt},
  };
  DspParams cur;
  cur.bpm = 90.0f;
  cur.autotune_style = AutotuneStyle::Exact;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value patch = parse_ok(std::string(R"({"bpm":120,"autotune_style":)") + c.text + "}");
    const std::optional<DspParams> read = DspParams::from_json(patch);
    const std::optional<DspParams> laid = cur.overlay_json(patch);
    ASSERT_EQ(read.has_value(), c.style.has_value());
    ASSERT_EQ(laid.has_value(), c.style.has_value());  // all or nothing: bpm is not taken either
    if (!c.style) continue;
    EXPECT_EQ(read->autotune_style, *c.style);
    EXPECT_EQ(laid->autotune_style, *c.style);
    EXPECT_EQ(laid->bpm, 120.0f);
    const std::string written = laid->to_json();
    EXPECT_NE(written.find(std::string("\"autotune_style\":") + c.text), std::string::npos);
    EXPECT_EQ(*DspParams::from_json(parse_ok(written)), *laid);
  }
  // Absent from a patch, the style keeps its current value.
  EXPECT_EQ(cur.overlay_json(parse_ok(R"({"bpm":100})"))->autotune_style, AutotuneStyle::Exact);
  // A name padded past the text bound is refused like any over-long text.
  json::Writer w;
  // "exact" plus 256 spaces is 261 bytes, past kMaxTextBytes.
  w.begin_object().key("autotune_style").string("exact" + std::string(DspParams::kMaxTextBytes, ' ')).end_object();
  EXPECT_FALSE(cur.overlay_json(parse_ok(w.str())));
}

// overlay_json starts from cur, not from the defaults.
TEST(DspParams, OverlayKeepsCurrentValuesAndIsAllOrNothing) {
  DspParams cur;
  cur.vocal_gain = 1.5f;
  cur.dj_fx_mode = "Megaphone";

  auto next = cur.overlay_json(parse_ok(R"({"bpm":120})"));
  ASSERT_TRUE(next);
  DspParams expected = cur;
  expected.bpm = 120.0f;
  EXPECT_EQ(*next, expected);  // vocal_gain and dj_fx_mode keep their current values

  // A bad member, a repeated field key or a non-object patch yields nullopt even beside good
  // members.
  EXPECT_FALSE(cur.overlay_json(parse_ok(R"({"bpm":120,"eq_low_db":"3"})")));
  EXPECT_FALSE(cur.overlay_json(parse_ok(R"({"bpm":120,"bpm":90})")));
  EXPECT_FALSE(cur.overlay_json(parse_ok("[1,2]")));
  EXPECT_FALSE(cur.overlay_json(parse_ok("\"bpm\"")));
  EXPECT_FALSE(cur.overlay_json(parse_ok("null")));
  auto with_unknown = cur.overlay_json(parse_ok(R"({"bpm":120,"nope":{"deep":[null]}})"));
  ASSERT_TRUE(with_unknown);
  EXPECT_EQ(with_unknown->bpm, 120.0f);
  EXPECT_EQ(*cur.overlay_json(parse_ok("{}")), cur);
}

// Finds the text fields by kind, so a new one is tested once the count of 2 is updated.
TEST(DspParams, TextsLongerThanTheBoundAreRefusedWhole) {
  std::vector<std::string_view> text_fields;
  const DspParams probe;
#define KX_TEXT_FIELD(name, type, ...) \
  if (kind_of(&probe.name) == ParamKind::Text) text_fields.push_back(#name);
  KORVEX_DSP_PARAMS(KX_TEXT_FIELD)
#undef KX_TEXT_FIELD
  ASSERT_EQ(text_fields.size(), 2u);  // delay_note_div, dj_fx_mode

  DspParams cur;
  cur.bpm = 90.0f;
  // Bytes, not characters: "ề" takes three.
  const std::string at_limit = std::string(DspParams::kMaxTextBytes - 3, 'x') + "ề";
  // at_limit is 253 x's plus the three-byte letter, exactly 256 bytes; over_by_one is 257 and huge
  // is 1048576.
  const std::string over_by_one = at_limit + "x";
  const std::string huge(1u << 20, '1');
  for (std::string_view field : text_fields) {
    SCOPED_TRACE(std::string(field));
    const auto patch = [&](const std::string& text) {
      json::Writer w;
      w.begin_object().key("bpm").u64(120).key(field).string(text).end_object();
      return parse_ok(w.str());
    };
    // At the bound the text is taken whole along with the bpm.
    std::optional<DspParams> taken = cur.overlay_json(patch(at_limit));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bpm, 120.0f);
    EXPECT_NE(taken->to_json().find(at_limit), std::string::npos);
    // One byte over or a megabyte over, the overlay and a fresh read both refuse.
    for (const std::string* text : {&over_by_one, &huge}) {
      EXPECT_FALSE(cur.overlay_json(patch(*text))) << text->size();
      EXPECT_FALSE(DspParams::from_json(patch(*text))) << text->size();
    }
  }
}

}  // namespace
}  // namespace korvex
