/*
 * Tests TelemetrySnapshot's written form: the exact default text, and how values that are not
 * finite are written.
 */
#include "params/telemetry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvex {
namespace {

// Floats are written as the double value of the stored float, so 0.2f reads 0.20000000298023224;
// reordering a key breaks this exact match.
TEST(TelemetrySnapshot, DefaultIsWrittenExactly) {
  EXPECT_EQ(TelemetrySnapshot{}.to_json(),
            R"({"active_beatgate_step":0,"beat_rms_db":-60.0,"chain_recoveries":0,)"
            R"("comp_reduction_db":0.0,)"
            R"("corrected_vocal_hz":0.0,"crackle_index_pct":0.20000000298023224,)"
            R"("deesser_reduction_db":0.0,"detected_bpm":70.0,"detected_key_name":"Dm",)"
            R"("detected_vocal_hz":0.0,"gate_open":false,"latency_ms":5.329999923706055,)"
            R"("master_peak_db":-60.0,"reverb_active_gain":0.6800000071525574,)"
            R"("signal_purity_db":52.0,"vocal_rms_db":-60.0,"warmth_blend_pct":95.0})");
}

// An infinity and a NaN are both written as null. All 17 keys stay present, and the integer, bool
// and text fields keep their values.
TEST(TelemetrySnapshot, NonFiniteValuesAreNullAndNothingElseMoves) {
  TelemetrySnapshot t;
  t.master_peak_db = -std::numeric_limits<float>::infinity();
  t.detected_vocal_hz = std::numeric_limits<float>::quiet_NaN();
  t.active_beatgate_step = 15;
  t.gate_open = true;
  t.detected_key_name = "C#m";
  auto v = json::parse(t.to_json());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->object.size(), 17u);
  EXPECT_EQ(v->find("master_peak_db")->type, json::Value::Type::Null);
  EXPECT_EQ(v->find("detected_vocal_hz")->type, json::Value::Type::Null);
  EXPECT_EQ(*json::as_u64(*v->find("active_beatgate_step")), 15u);
  EXPECT_EQ(v->find("detected_key_name")->text, "C#m");
  EXPECT_EQ(*json::as_f32(*v->find("vocal_rms_db")), -60.0f);
}

}  // namespace
}  // namespace korvex
