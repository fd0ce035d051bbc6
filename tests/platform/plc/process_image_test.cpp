// The process image every PLC protocol fills: its blocks, the age rule, and which
// blocks are read together.

#include "platform/plc/process_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace vk::plc {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

TEST(ProcessImageTest, ABlockAnswersItsScalarsWhileItsReadIsYoungerThanTheAge) {
  // Given a block read at a moment, it should answer from then until just before the
  // age has passed since the request was sent, never at or after it; not before its
  // first read, not after a drop, and with an age of 0 never.
  ProcessImage image(200);
  const int block = image.AddBlock(0, 3);
  EXPECT_FALSE(image.Answers(block, kStart));
  for (int s = 0; s < 3; ++s)
    image.Set(image.first(block) + s, Value::Int16(static_cast<int16_t>(s + 5)));
  image.Filled(block, kStart);
  struct {
    int after_ms;
    bool answers;
  } cases[] = {{0, true}, {199, true}, {200, false}, {5000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.answers, image.Answers(block, kStart + milliseconds(c.after_ms))) << c.after_ms;
  }
  EXPECT_EQ(Value::Int16(6), image.value(1));
  image.Drop(block);
  EXPECT_FALSE(image.Answers(block, kStart));
  EXPECT_EQ(Value::Int16(6), image.value(1));  // kept, but not answered

  ProcessImage off(0);
  EXPECT_FALSE(off.enabled());
  const int b = off.AddBlock(0, 1);
  off.Filled(b, kStart);
  EXPECT_FALSE(off.Answers(b, kStart));
}

TEST(ProcessImageTest, ScalarsAreNumberedInOrderBlockByBlock) {
  // Given blocks of 2, 1 and 3 scalars, their scalars should take the numbers 0-1, 2
  // and 3-5, each knowing its block.
  ProcessImage image;
  EXPECT_EQ(0, image.AddBlock(0, 2));
  EXPECT_EQ(1, image.AddBlock(1, 1));
  EXPECT_EQ(2, image.AddBlock(0, 3));
  EXPECT_EQ(3, image.blocks());
  EXPECT_EQ(6, image.scalars());
  EXPECT_EQ((std::vector<int>{0, 2, 3}),
            (std::vector<int>{image.first(0), image.first(1), image.first(2)}));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2, 2, 2}),
            (std::vector<int>{image.block_of(0), image.block_of(1), image.block_of(2),
                              image.block_of(3), image.block_of(4), image.block_of(5)}));
  EXPECT_EQ(1, image.group(1));
  EXPECT_TRUE(image.value(4).IsEmpty());
}

TEST(ProcessImageTest, ARefusedBlockIsReadAloneUntilItsGroupIsForgotten) {
  // Given a block the PLC refused, it should answer nothing and stay alone however
  // often it is filled, until its group (a new connection) is forgotten; forgetting
  // another group leaves it alone. Forgetting drops the group's image.
  ProcessImage image;
  const int a = image.AddBlock(0, 1), b = image.AddBlock(1, 1);
  image.Filled(b, kStart);
  image.ReadAlone(a);
  image.Filled(a, kStart);
  EXPECT_TRUE(image.alone(a));
  EXPECT_FALSE(image.Answers(a, kStart));
  image.Forget(1);
  EXPECT_TRUE(image.alone(a));
  EXPECT_FALSE(image.Answers(b, kStart));
  image.Forget(0);
  EXPECT_FALSE(image.alone(a));
  image.Filled(a, kStart);
  EXPECT_TRUE(image.Answers(a, kStart));
}

TEST(ProcessImageTest, TheBlocksDueTogetherAreTheStaleOnesOfTheGroupRoundFromTheNext) {
  // Given blocks 0-5 of group 0 (2 fresh, 4 alone) and 6 of group 1, the blocks due with
  // block 3 should be 3, then the other stale ones of group 0 from block 4 round to 1,
  // as many as asked for; with one asked for, block 3 alone.
  ProcessImage image(100);
  for (int i = 0; i < 6; ++i) image.AddBlock(0, 1);
  image.AddBlock(1, 1);
  image.Filled(2, kStart);
  image.Filled(3, kStart - milliseconds(100));  // just too old
  image.ReadAlone(4);
  std::vector<int> due = {99};
  struct {
    int most;
    std::vector<int> blocks;
  } cases[] = {{1, {3}}, {2, {3, 5}}, {3, {3, 5, 0}}, {32, {3, 5, 0, 1}}, {0, {}}};
  for (const auto& c : cases) {
    image.Due(3, kStart, c.most, due);
    EXPECT_EQ(c.blocks, due) << c.most;
  }
  image.Due(6, kStart, 8, due);
  EXPECT_EQ(std::vector<int>{6}, due);
}

}  // namespace
}  // namespace vk::plc
