/*
 * Tests DuplexSteps against a fake core that records in mic_blocks each microphone block it
 * receives. The cases cover channel selection, zero padding when the ring runs short, refusal of
 * unusable outputs or a missing engine, ignored empty captures, and the splitting of large render
 * calls. The fixture sets the fake core's handle as the engine before each test.
 */
#include "duplex_steps.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "test_fakes.hpp"

namespace korvex {
namespace {

class DuplexStepsTest : public ::testing::Test {
 protected:
  testing::Events events;
  std::shared_ptr<testing::FakeCore> core = std::make_shared<testing::FakeCore>(events);
  std::shared_ptr<DuplexSteps> steps = std::make_shared<DuplexSteps>(core);

  void SetUp() override { steps->set_engine(core->handle); }

  void capture(const std::vector<std::vector<float>>& channels) {
    std::vector<const float*> ptrs;
    for (const auto& c : channels) ptrs.push_back(c.data());
    // frame_length is taken from the first channel, and the tests give every channel the same
    // length.
    steps->capture({ptrs.data(), static_cast<uint32_t>(ptrs.size()),
                    static_cast<uint32_t>(channels[0].size())});
  }
};

TEST_F(DuplexStepsTest, StereoInputDeliversFirstChannelOnly) {
  capture({{1, 2, 3}, {-7, -8, -9}});
  std::vector<float> left(3), right(3);
  float* outs[2] = {left.data(), right.data()};
  EXPECT_EQ(steps->render(3, {outs, 2}), 0);
  ASSERT_EQ(core->mic_blocks.size(), 1u);
  EXPECT_EQ(core->mic_blocks[0], (std::vector<float>{1, 2, 3}));
  // Only channel 0 reached the core. The expected outputs are twice each mic sample on the left
  // and its negative on the right.
  EXPECT_EQ(left, (std::vector<float>{2, 4, 6}));
  EXPECT_EQ(right, (std::vector<float>{-1, -2, -3}));
}

TEST_F(DuplexStepsTest, ShortageReachesCoreAsTrailingZeros) {
  std::vector<float> mic(100);
  std::iota(mic.begin(), mic.end(), 1.0f);
  capture({mic});
  std::vector<float> left(128), right(128);
  float* outs[2] = {left.data(), right.data()};
  steps->render(128, {outs, 2});
  ASSERT_EQ(core->mic_blocks.size(), 1u);
  const auto& block = core->mic_blocks[0];
  ASSERT_EQ(block.size(), 128u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(block[i], mic[i]);
  // 100 samples are captured and 128 rendered, so the one block of 128 holds 1..100 followed by 28
  // zeros. The ring's read index stops at 100, not 128.
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(block[i], 0.0f);
  EXPECT_EQ(steps->ring().read_index(), 100);
}

TEST_F(DuplexStepsTest, UnusableOutputsLeaveEverythingUntouched) {
  capture({{5, 6}});
  std::vector<float> left(2, 42.0f), right(2, 42.0f);
  float* one[1] = {left.data()};
  float* null_second[2] = {left.data(), nullptr};
  float* null_first[2] = {nullptr, right.data()};
  const OutputBufferList lists[] = {{one, 1}, {null_second, 2}, {null_first, 2}, {nullptr, 0}};
  for (const auto& list : lists) EXPECT_EQ(steps->render(2, list), 0);
  EXPECT_TRUE(core->mic_blocks.empty());
  EXPECT_EQ(left, (std::vector<float>{42, 42}));
  // Each list fails the output check before the ring is read, so nothing was drained.
  EXPECT_EQ(steps->ring().read_index(), 0);
}

TEST_F(DuplexStepsTest, NoEngineMeansNoCoreCall) {
  steps->set_engine(nullptr);
  std::vector<float> left(4, 42.0f), right(4, 42.0f);
  float* outs[2] = {left.data(), right.data()};
  EXPECT_EQ(steps->render(4, {outs, 2}), 0);
  EXPECT_TRUE(core->mic_blocks.empty());
  EXPECT_EQ(left, (std::vector<float>(4, 42.0f)));
}

TEST_F(DuplexStepsTest, CaptureWithoutChannelsIsIgnored) {
  // A null channel array and a null first channel both return before the ring is written.
  steps->capture({nullptr, 0, 128});
  const float* none[1] = {nullptr};
  steps->capture({none, 1, 128});
  EXPECT_EQ(steps->ring().write_index(), 0);
}

TEST(DuplexStepsLargeBlock, SplitsIntoPiecesInOrder) {
  testing::Events events;
  auto core = std::make_shared<testing::FakeCore>(events);
  DuplexSteps steps(core, 64);
  steps.set_engine(core->handle);
  std::vector<float> mic(150);
  std::iota(mic.begin(), mic.end(), 1.0f);
  const float* ch[1] = {mic.data()};
  steps.capture({ch, 1, 150});
  std::vector<float> left(150), right(150);
  float* outs[2] = {left.data(), right.data()};
  steps.render(150, {outs, 2});
  ASSERT_EQ(core->mic_blocks.size(), 3u);
  // With a block of 64, the 150 frames go as pieces of 64, 64 and 22, and the left output stays in
  // mic order across the pieces.
  EXPECT_EQ(core->mic_blocks[2].size(), 22u);
  for (size_t i = 0; i < 150; ++i) ASSERT_EQ(left[i], 2.0f * mic[i]) << i;
}

}  // namespace
}  // namespace korvex
