// The host's duplex steps with the real studio core behind them: what the
// capture side hands over reaches the core as it is, so a bad sound card
// sample is the core's to survive. Driven period by period, capture then
// render, as the platform's callbacks do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duplex_steps.hpp"
#include "korvex_studio_core.hpp"

namespace korvex {
namespace {

constexpr uint32_t kPeriod = 256;
constexpr size_t kHundredMs = 4800;

class RealCoreDuplex {
 public:
  RealCoreDuplex() {
    steps_.set_engine(engine_);
    // The singer hears themselves, as on a headset.
    invoke(R"({"operation":"audio.setMonitor","args":{"enabled":true}})");
  }
  ~RealCoreDuplex() {
    steps_.set_engine(nullptr);
    core_->destroy(engine_);
  }
  RealCoreDuplex(const RealCoreDuplex&) = delete;
  RealCoreDuplex& operator=(const RealCoreDuplex&) = delete;

  nlohmann::json invoke(const std::string& envelope) {
    char* reply = core_->invoke_json(engine_, reinterpret_cast<const uint8_t*>(envelope.data()),
                                     envelope.size());
    if (reply == nullptr) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    core_->free_string(reply);
    return parsed;
  }

  uint64_t chain_recoveries() {
    const nlohmann::json state = invoke(R"({"operation":"audio.getState"})");
    return state.at("telemetry").at("chain_recoveries").get<uint64_t>();
  }

  // One period: the capture buffer (mono) in, the device's two outputs back.
  void period(const std::vector<float>& capture, std::vector<float>& left,
              std::vector<float>& right) {
    const float* channels[1] = {capture.data()};
    steps_.capture({channels, 1, static_cast<uint32_t>(capture.size())});
    left.assign(capture.size(), 42.0f);
    right.assign(capture.size(), 42.0f);
    float* outs[2] = {left.data(), right.data()};
    ASSERT_EQ(steps_.render(static_cast<uint32_t>(capture.size()), {outs, 2}), 0);
  }

 private:
  std::shared_ptr<KorvexStudioCore> core_ = std::make_shared<KorvexStudioCore>();
  KorvexMobileEngine* engine_ = core_->create();
  DuplexSteps steps_{core_};
};

std::vector<float> voice(size_t start) {
  std::vector<float> x(kPeriod);
  for (size_t i = 0; i < kPeriod; ++i) {
    x[i] = 0.9f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(start + i) / 48000.0f);
  }
  return x;
}

// Sings clean periods for `seconds`. From `checked_from` frames on, every
// device sample must be finite and inside ±0.99. Returns the largest
// magnitude over the last second.
float sing(RealCoreDuplex& host, size_t& start, float seconds, size_t checked_from) {
  const size_t total = static_cast<size_t>(seconds * 48000.0f);
  std::vector<float> left, right;
  float peak = 0.0f;
  for (size_t done = 0; done < total; done += kPeriod, start += kPeriod) {
    host.period(voice(start), left, right);
    for (size_t i = 0; i < kPeriod; ++i) {
      if (done + i < checked_from) continue;
      for (const float v : {left[i], right[i]}) {
        EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 0.99f)
            << v << " at frame " << done + i << " of clean input";
        if (!std::isfinite(v)) return peak;
      }
      if (done + i + 48000 >= total) peak = std::max(peak, std::fabs(left[i]));
    }
  }
  return peak;
}

TEST(DuplexWithRealCore, BadCaptureBlockLeavesTheVoiceAudibleAndTheOutputBounded) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float value;
    bool alternating;  // the whole period ±value instead of one sample
  };
  const Case cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), false},
      {"+Inf", inf, false},
      {"-Inf", -inf, false},
      {"alternating ±3.4e38", 3.4e38f, true},
  };
  float reference = 0.0f;
  {
    RealCoreDuplex host;
    size_t start = 0;
    reference = sing(host, start, 3.0f, 0);
  }
  ASSERT_GT(reference, 0.05f) << "the monitored voice is not heard at all";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RealCoreDuplex host;
    size_t start = 0;
    sing(host, start, 2.0f, 0);

    std::vector<float> bad = voice(start);
    if (c.alternating) {
      for (size_t i = 0; i < kPeriod; ++i) bad[i] = i % 2 ? -c.value : c.value;
    } else {
      bad[37] = c.value;
    }
    std::vector<float> left, right;
    host.period(bad, left, right);
    start += kPeriod;
    float bad_period_peak = 0.0f;
    for (size_t i = 0; i < kPeriod; ++i) {
      EXPECT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << "frame " << i;
      bad_period_peak = std::max(bad_period_peak, std::fabs(left[i]));
    }
    if (!c.alternating) {
      // One bad sample is one silent sample at the core's entry: the voice
      // in this very period carries on and nothing inside had to be cleared.
      EXPECT_GT(bad_period_peak, 0.5f * reference);
      EXPECT_EQ(host.chain_recoveries(), 0u);
    } else {
      // A period of near-float-limit values overflows inside; the chain
      // clears itself once.
      EXPECT_EQ(host.chain_recoveries(), 1u);
    }

    // The bad period counts towards the 100 ms.
    const float peak = sing(host, start, 3.0f, kHundredMs - kPeriod);
    EXPECT_GT(peak, 0.5f * reference) << "the voice did not come back";
    EXPECT_EQ(host.chain_recoveries(), c.alternating ? 1u : 0u);
  }
}

}  // namespace
}  // namespace korvex
