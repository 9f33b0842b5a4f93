/*
 * Checks the preset and reverb-mode rules by their effects on a DspParams record. It covers which
 * rule a name selects, which fields that rule writes, and how chain modes are normalised or
 * raised. It also checks that the autotune style is left alone and that applying a preset twice
 * adds nothing. Preset rules are told apart by the mark each leaves on a record first set to
 * values no rule writes.
 */
#include "core/presets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

enum class Preset { P1, P2, P3, P4, P5, P6 };

// Identifies the rule a preset applied from its fingerprint on a record
// whose fields were first set to values no rule writes.
DspParams marked() {
  DspParams p;
  p.reverb_volume = 0.123f;
  p.reverb_room_size = 0.123f;
  p.duck_amount_db = 0.123f;
  p.dan_ca_mode = false;
  // pk_mode_ducking starts true and dan_ca_mode starts false, so a rule that clears one or sets
  // the other shows it. Chain mode 2 makes the fixed modes 1 and 3 stand out.
  p.pk_mode_ducking = true;
  p.audio_chain_mode = 2;
  return p;
}

// Checks run from the most specific mark. Only the PK rule writes 12 dB of ducking, only the 3D
// rule writes a room size of 0.68, and only Bolero sets dan_ca_mode. Mode 1 or 3 then marks the
// legacy or MK2 rule, and an untouched 2 means the catch-all ran.
Preset rule_of(std::string_view name) {
  DspParams p = marked();
  apply_preset(p, name);
  if (p.duck_amount_db == 12.0f) return Preset::P4;
  if (p.reverb_room_size == 0.68f) return Preset::P2;
  if (p.dan_ca_mode) return Preset::P5;
  if (p.audio_chain_mode == 1) return Preset::P1;
  if (p.audio_chain_mode == 3) return Preset::P3;
  return Preset::P6;
}

// "trữ tình", "pk" and the empty name reach the catch-all because matching is case sensitive and
// an empty name contains no fragment.
TEST(Presets, FirstMatchingRuleApplies) {
  struct Case {
    const char* name;
    Preset rule;
  } cases[] = {
      {"Sân khấu 3D", Preset::P2},
      {"Sân khấu 3D (Nổi Giọng, Vang Nhung)", Preset::P2},
      {"Sân Khấu 3D", Preset::P2},
      {"x 6-Stage 3D", Preset::P2},
      {"Phòng thu cổ", Preset::P1},
      {"Phòng Thu Cổ", Preset::P1},
      {"8-Studio Legacy PK", Preset::P1},
      {"7-Studio MK2", Preset::P3},
      {"MK2 Bolero", Preset::P3},
      {"PK", Preset::P4},
      {"Giọng Nói", Preset::P4},
      {"Bolero", Preset::P5},
      {"Trữ Tình", Preset::P5},
      {"trữ tình", Preset::P6},
      {"pk", Preset::P6},
      {"", Preset::P6},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_of(c.name), c.rule) << c.name;
}

TEST(Presets, RulesWriteTheirFields) {
  DspParams p = marked();
  apply_preset(p, "Nói");
  EXPECT_TRUE(p.pk_mode_ducking);
  EXPECT_TRUE(p.ducker_enabled);
  EXPECT_FALSE(p.autotune_enabled);
  EXPECT_FALSE(p.reverb_enabled);
  EXPECT_FALSE(p.delay_enabled);
  EXPECT_TRUE(p.tc_mute_all_sends);
  EXPECT_EQ(p.reverb_volume, 0.0f);
  EXPECT_EQ(p.tc_delay_level, 0.0f);

  // Each block starts from a fresh marked record, so fields from the earlier rule cannot leak in.
  p = marked();
  apply_preset(p, "Sân khấu 3D");
  EXPECT_EQ(p.audio_chain_mode, 2);
  EXPECT_EQ(p.reverb_predelay_ms, 22.0f);
  EXPECT_EQ(p.air_gain_db, 2.6f);
  EXPECT_EQ(p.stereo_width_pct, 116.0f);
  EXPECT_FALSE(p.pk_mode_ducking);

  p = marked();
  apply_preset(p, "anything");
  EXPECT_EQ(p.reverb_volume, 0.65f);
  EXPECT_EQ(p.tc_vang_dai_level, 0.58f);
  EXPECT_FALSE(p.dan_ca_mode);
  // Fields no rule names keep their values.
  EXPECT_EQ(p.reverb_room_size, 0.123f);
  EXPECT_EQ(p.duck_amount_db, 0.123f);
}

TEST(Presets, ChainModeNormalisingAndRaising) {
  struct Case {
    const char* name;
    std::uint8_t before, after;
  } cases[] = {
      {"Bolero", 3, 3}, {"Bolero", 0, 2}, {"Bolero", 7, 2}, {"Other", 1, 1},
      {"PK", 0, 2},     {"PK", 1, 2},     {"PK", 2, 2},     {"PK", 3, 3},  {"PK", 9, 9},
      {"MK2", 0, 3},    {"Phòng thu cổ", 3, 1},
  };
  // A default record per case means only the chain mode differs between runs.
  for (const Case& c : cases) {
    DspParams p;
    p.audio_chain_mode = c.before;
    apply_preset(p, c.name);
    EXPECT_EQ(p.audio_chain_mode, c.after) << c.name << " from " << int(c.before);
  }
}

// "Off", "offline" and "x 4-Smooth Reverb" show the exact-match and prefix limits by landing on
// the catch-all levels. A mode of 200 is normalised to 2.
TEST(ReverbModes, FirstMatchingRuleApplies) {
  struct Case {
    const char* mode;
    std::uint8_t chain_before, chain_after;
    bool reverb;
    float volume, dai, ngan;
  } cases[] = {
      {"off", 3, 3, false, 0.0f, 0.0f, 0.0f},
      {"dry", 0, 2, false, 0.0f, 0.0f, 0.0f},
      {"1-Tắt Vang (khô)", 1, 1, false, 0.0f, 0.0f, 0.0f},
      {"Off", 1, 1, true, 0.6f, 0.52f, 0.48f},
      {"offline", 1, 1, true, 0.6f, 0.52f, 0.48f},
      {"6-Stage 3D", 1, 2, true, 0.68f, 0.62f, 0.5f},
      {"Vang Sân Khấu 3D", 3, 2, true, 0.68f, 0.62f, 0.5f},
      {"7-Studio MK2", 1, 3, true, 0.65f, 0.58f, 0.5f},
      {"4-Smooth Reverb", 2, 1, true, 0.65f, 0.58f, 0.5f},
      {"8-Studio Legacy", 3, 1, true, 0.65f, 0.58f, 0.5f},
      {"5-Deep Reverb", 3, 3, true, 0.7f, 0.64f, 0.52f},
      {"5-Deep Reverb", 200, 2, true, 0.7f, 0.64f, 0.52f},
      {"x 4-Smooth Reverb", 1, 1, true, 0.6f, 0.52f, 0.48f},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.audio_chain_mode = c.chain_before;
    // Delay starts on, so each row can check whether its rule cleared it.
    p.delay_enabled = true;
    apply_reverb_mode(p, c.mode);
    EXPECT_EQ(p.audio_chain_mode, c.chain_after) << c.mode;
    EXPECT_EQ(p.reverb_enabled, c.reverb) << c.mode;
    EXPECT_EQ(p.tc_mute_all_sends, !c.reverb) << c.mode;
    EXPECT_EQ(p.delay_enabled, c.reverb) << c.mode;  // only R1 turns the delay off
    EXPECT_EQ(p.reverb_volume, c.volume) << c.mode;
    EXPECT_EQ(p.tc_vang_dai_level, c.dai) << c.mode;
    EXPECT_EQ(p.tc_vang_ngan_level, c.ngan) << c.mode;
  }
}

TEST(Presets, EveryRuleLeavesTheAutotuneStyleAlone) {
  for (AutotuneStyle style : {AutotuneStyle::Exact, AutotuneStyle::Hard}) {
    // Each name goes through both functions, so preset names are also run through the reverb-mode
    // rules, and the other way round.
    for (const char* name : {"Phòng thu cổ", "Sân khấu 3D", "7-Studio MK2", "PK", "Bolero", "Studio",
                             "1-Tắt Vang", "5-Deep Reverb", "6-Stage 3D", "Room"}) {
      DspParams p = marked();
      p.autotune_style = style;
      apply_preset(p, name);
      apply_reverb_mode(p, name);
      EXPECT_EQ(p.autotune_style, style) << name;
    }
  }
}

TEST(Presets, ApplyingTwiceLeavesTheSameRecord) {
  // Each rule writes fixed values or, for PK, raises the mode to a floor it already meets after
  // the first call, so the second application matches the first.
  for (const char* name : {"Sân khấu 3D", "PK", "Bolero", "whatever"}) {
    DspParams once;
    apply_preset(once, name);
    DspParams twice = once;
    apply_preset(twice, name);
    EXPECT_EQ(once, twice) << name;
  }
}

}  // namespace
}  // namespace korvex
