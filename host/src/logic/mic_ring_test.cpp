/*
 * Tests the ring on one thread through its public indices: the 16383-sample cap, dropping of
 * samples that do not fit, zero padding of short reads, and order kept while the counts wrap the
 * storage many times.
 */
#include "mic_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace korvex {
namespace {

// Values run start, start+1, ..., so each sample shows its position in the stream.
std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The ring is large; keep it off the stack.
class MicRingTest : public ::testing::Test {
 protected:
  std::unique_ptr<MicRing> ring = std::make_unique<MicRing>();
};

TEST_F(MicRingTest, FullRingDropsNewestAndKeepsStored) {
  const auto samples = ramp(16383, 1.0f);
  ring->write(samples.data(), 10000);
  ring->write(samples.data() + 10000, 6383);
  // 10000 + 6383 = 16383, which reaches the cap across two writes.
  ASSERT_EQ(ring->write_index() - ring->read_index(), 16383);

  const float extra[2] = {-1.0f, -2.0f};
  ring->write(extra, 2);
  // The index stays at 16383: both extra samples are dropped and no stored sample is replaced.
  EXPECT_EQ(ring->write_index(), 16383);

  std::vector<float> out(16384, 99.0f);
  EXPECT_EQ(ring->read(out.data(), out.size()), 16383u);
  for (size_t i = 0; i < 16383; ++i) ASSERT_EQ(out[i], samples[i]) << i;
  // The last slot of the 16384-sample block had no sample left, so it is zero.
  EXPECT_EQ(out[16383], 0.0f);
}

TEST_F(MicRingTest, OverfullCaptureStoresOnlyWhatFits) {
  const auto samples = ramp(20000, 0.0f);
  ring->write(samples.data(), samples.size());
  // Of 20000 samples in one write, only the first 16383 are stored.
  EXPECT_EQ(ring->write_index(), 16383);
}

TEST_F(MicRingTest, ShortageIsZeroAtEndOfBlock) {
  const auto samples = ramp(100, 1.0f);
  ring->write(samples.data(), samples.size());
  std::vector<float> block(128, 99.0f);
  EXPECT_EQ(ring->read(block.data(), block.size()), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(block[i], samples[i]);
  for (size_t i = 100; i < 128; ++i) EXPECT_EQ(block[i], 0.0f);
  EXPECT_EQ(ring->read_index(), 100);
}

TEST_F(MicRingTest, CaptureOfThreeHundredIntoEmptyRing) {
  const auto samples = ramp(300, 1.0f);
  ring->write(samples.data(), samples.size());
  EXPECT_EQ(ring->write_index(), 300);
  std::vector<float> block(300);
  ring->read(block.data(), block.size());
  EXPECT_EQ(block, samples);
}

TEST_F(MicRingTest, CountsPassCapacityWithoutReordering) {
  float next_written = 0.0f;
  float next_expected = 0.0f;
  std::vector<float> chunk(300);
  std::vector<float> block(256);
  // Uneven chunk sizes make the positions wrap at different offsets.
  for (int round = 0; round < 400; ++round) {
    // Chunk sizes run from 100 to 299; for example, round 1 gives 137 and round 2 gives 174.
    const size_t w = 100 + static_cast<size_t>(round * 37 % 200);
    for (size_t i = 0; i < w; ++i) chunk[i] = next_written++;
    ring->write(chunk.data(), w);
    // Only the first got entries are real samples; the rest of block is zero padding.
    const size_t got = ring->read(block.data(), block.size());
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(block[i], next_expected++);
  }
  // More than 3 * 16384 samples taken means the indices have wrapped the storage at least three
  // times.
  EXPECT_GT(ring->read_index(), 3 * MicRing::kCapacity);
  EXPECT_EQ(ring->write_index(), static_cast<int64_t>(next_written));
}

}  // namespace
}  // namespace korvex
