#include <gtest/gtest.h>

#include "tests/shared/controllers/solver/solver_test_support.h"

using namespace solvertest;

TEST(Smoke, GrowIntoNeighbour) {
  auto before = emptyMap(Scheme::GPT, 512, 64 << 20);
  int64_t a = add(*before, 2048, 8192, "Linux_Ext2FS", "a");
  int64_t b = add(*before, 10240, 8192, "Linux_Ext2FS", "b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto after = queueCopy(*before);
  ASSERT_TRUE(after->resizePartitionWithID(a, 12000));
  auto moves = solve(*before, *after);
  ASSERT_TRUE(moves);
  EXPECT_EQ(movesText(*moves), std::to_string(b) + "->14048 ");
  EXPECT_EQ(arrangementFault(*before, *after, *moves), "");
}
