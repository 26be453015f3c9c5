// Used-block bitmaps as byte ranges: the walks over hand-made bitmaps, the
// range arithmetic, and a property check against a plain model of what the
// ranges must cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/foundation/assertion.h"
#include "tests/shared/support/bitmaps/bitmap_test_support.h"

using namespace bitmaptest;

namespace {

using R = KXLargeRange;

struct WalkCase {
  const char *name;
  const char *bits;
  Layout layout;
  uint32_t gap;
  uint32_t chunk;
  std::vector<R> expected;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, AnswersTheExpectedRanges) {
  const WalkCase &c = GetParam();
  auto bitmap = makeBitmap(bitsOf(c.bits), c.layout);
  auto it = bitmap->iteratorCoalescingGapsOfSize(c.gap, c.chunk);
  EXPECT_EQ(describe(drain(*it)), describe(c.expected));
  // Once at the end it stays there.
  EXPECT_FALSE(it->nextObject());
}

const Layout k4 = {4096, 0, 512};

INSTANTIATE_TEST_SUITE_P(
    UsedBitmap, Walk,
    testing::Values(
        WalkCase{"TwoRunsNoJoining", "1100 0011", k4, 0, 0, {R(0, 8192), R(24576, 8192)}},
        WalkCase{"GapOfFourBlocksJoined", "1100 0011", k4, 16384, 0, {R(0, 32768)}},
        WalkCase{"GapSizeBelowTheGap", "1100 0011", k4, 16383, 0, {R(0, 8192), R(24576, 8192)}},
        WalkCase{"GapSizeOfThreeBlocks", "1100 0011", k4, 12288, 0, {R(0, 8192), R(24576, 8192)}},
        WalkCase{"TenBlocksInChunks", "1111 1111 11", k4, 0, 16384, {R(0, 16384), R(16384, 16384), R(32768, 8192)}},
        WalkCase{"ChunkNotAMultipleOfTheBlock", "1111", k4, 0, 6000, {R(0, 6000), R(6000, 6000), R(12000, 4384)}},
        WalkCase{"JoinStoppedByTheChunk", "1100 0011", k4, 16384, 16384, {R(0, 8192), R(24576, 8192)}},
        WalkCase{"JoinWithinTheChunk", "1100 0011", k4, 16384, 32768, {R(0, 32768)}},
        WalkCase{"TrailingGapNeverJoined", "1000 0000 00", k4, 65536, 0, {R(0, 4096)}},
        WalkCase{"FirstUsedBlockLater", "0001 1010", k4, 0, 0, {R(12288, 8192), R(24576, 4096)}},
        WalkCase{"NoUsedBlock", "0000 0000", k4, 16384, 0, {}},
        WalkCase{"NoBlocksAtAll", "", k4, 0, 0, {}},
        WalkCase{"OffsetStartsAtByteZero", "1100 0000", {4096, 16, 512}, 0, 0, {R(0, 16384)}},
        WalkCase{"OffsetThenClearBlocks", "0011", {4096, 16, 512}, 0, 0, {R(0, 8192), R(16384, 8192)}},
        WalkCase{"OffsetWithNoUsedBlock", "0000", {4096, 16, 512}, 0, 0, {R(0, 8192)}},
        WalkCase{"OffsetInLargeSectors", "01", {4096, 2, 4096}, 0, 0, {R(0, 8192), R(12288, 4096)}},
        WalkCase{"OffsetLongerThanAChunk", "11", {4096, 64, 512}, 0, 8192,
                 {R(0, 8192), R(8192, 8192), R(16384, 8192), R(24576, 8192), R(32768, 8192)}},
        WalkCase{"OffsetLongerThanAChunkWithoutBlocks", "", {4096, 64, 512}, 0, 8192,
                 {R(0, 8192), R(8192, 8192), R(16384, 8192), R(24576, 8192)}},
        WalkCase{"ChunksEndingAtAClearBlockZero", "0011", {4096, 32, 512}, 0, 8192,
                 {R(0, 8192), R(8192, 8192), R(24576, 8192)}},
        WalkCase{"SmallBlocks", "1011 0111 1", {512, 0, 512}, 512, 0, {R(0, 4608)}}),
    [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

TEST(UsedBitmap, IteratorWithoutJoiningOrCutting) {
  auto bitmap = makeBitmap(bitsOf("0110 0110 1"), k4);
  auto it = bitmap->iterator();
  EXPECT_EQ(it->coalesceSize(), 0u);
  EXPECT_EQ(it->maxChunkSize(), 0u);
  EXPECT_EQ(it->offset(), ~uint64_t(0));
  EXPECT_EQ(describe(drain(*it)), "<4096 8192><20480 8192><32768 4096>");
}

TEST(UsedBitmap, ZeroedOwnerAnswersNone) {
  auto bitmap = KXUsedBitmap::create();
  const used_bitmap *ub = bitmap->usedBitmap();
  EXPECT_EQ(ub->bitmap, nullptr);
  EXPECT_EQ(ub->length, 0u);
  EXPECT_EQ(ub->offset, 0u);
  EXPECT_FALSE(bitmap->iterator()->nextObject());
  // Even when the engine set a layout but gave no storage.
  bitmap->usedBitmap()->offset = 16;
  bitmap->usedBitmap()->length = 10;
  EXPECT_FALSE(bitmap->iteratorCoalescingGapsOfSize(8192, 0x800000)->nextObject());
}

TEST(UsedBitmap, IteratorKeepsItsBitmap) {
  // The iterator holds the owner; the bitmap goes (once) with the last holder.
  auto it = makeBitmap(bitsOf("0011"), k4)->iterator();
  EXPECT_EQ(describe(drain(*it)), "<8192 8192>");
  auto bitmap = it->usedBitmap();
  it.reset();
  EXPECT_EQ(bitmap.use_count(), 1);
}

TEST(UsedBitmap, InconsistentRecordsAreRefused) {
  auto zeroBlocks = makeBitmap(bitsOf("11"), {0, 0, 512});
  EXPECT_THROW(zeroBlocks->iterator()->nextObject(), AssertionFailure);
  auto shortStorage = makeBitmap(bitsOf("1111 1111"), k4);
  shortStorage->usedBitmap()->length = 9;
  EXPECT_THROW(shortStorage->iterator()->nextObject(), AssertionFailure);
}

// ------------------------------------------------------------ KXLargeRange

struct AlignCase {
  R range;
  uint32_t alignment;
  R expected;
};

TEST(LargeRange, AlignedTo) {
  const uint64_t G4 = 1ull << 32;
  const AlignCase cases[] = {
      {R(1000, 100), 512, R(512, 1024)},
      {R(512, 512), 512, R(512, 512)},
      {R(0, 0), 4096, R(0, 0)},
      {R(1, 0), 512, R(0, 512)},
      {R(7, 9), 1, R(7, 9)},
      {R(1000, 100), 3000, R(0, 3000)},
      // Beyond 32 bits: nothing truncated.
      {R(G4 + 0x100, 0xFFFFFFFF), 0x1000, R(G4, G4 + 0x1000)},
      // 5 * 2^32 + 1 = 5 * (2^32 - 1) + 6: an alignment that is no power of two.
      {R(5 * G4 + 1, 1), 0xFFFFFFFF, R(5 * 0xFFFFFFFFull, 0xFFFFFFFF)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.range.rangeAlignedTo(c.alignment), c.expected)
        << c.range.description() << " to " << c.alignment << " gave "
        << c.range.rangeAlignedTo(c.alignment).description();
  }
  EXPECT_THROW(R(1, 2).rangeAlignedTo(0), AssertionFailure);
}

TEST(LargeRange, Accessors) {
  R r = R::rangeWithOffset(1ull << 40, 1ull << 33);
  EXPECT_EQ(r.offset(), 1ull << 40);
  EXPECT_EQ(r.length(), 1ull << 33);
  EXPECT_EQ(r.end(), (1ull << 40) + (1ull << 33));
  EXPECT_EQ(R(1000, 100).description(), "<1000 100>");
  EXPECT_EQ(R(~0ull, 0).description(), "<18446744073709551615 0>");
}

// ------------------------------------------------- KXSimpleChunkEnumerator

TEST(SimpleChunkEnumerator, Steps) {
  const uint64_t MiB = 1 << 20;
  KXSimpleChunkEnumerator whole(0, 8 * MiB, 20 * MiB);
  EXPECT_EQ(describe(drain(whole)), describe({R(0, 8 * MiB), R(8 * MiB, 8 * MiB), R(16 * MiB, 4 * MiB)}));
  EXPECT_FALSE(whole.nextObject());

  KXSimpleChunkEnumerator empty(5, 8 * MiB, 5);
  EXPECT_FALSE(empty.nextObject());
  KXSimpleChunkEnumerator backwards(9, 8, 5);
  EXPECT_FALSE(backwards.nextObject());
  KXSimpleChunkEnumerator exact(0, 4096, 8192);
  EXPECT_EQ(describe(drain(exact)), "<0 4096><4096 4096>");

  const uint64_t high = 1ull << 63;
  KXSimpleChunkEnumerator far(high, 0xFFFFFFFF, high + (2ull << 32));
  EXPECT_EQ(describe(drain(far)), describe({R(high, 0xFFFFFFFF), R(high + 0xFFFFFFFF, 0xFFFFFFFF),
                                            R(high + 2 * 0xFFFFFFFFull, 2)}));

  EXPECT_THROW(KXSimpleChunkEnumerator(0, 0, 10), AssertionFailure);
}

// ------------------------------------------------------- property check

// Union of ascending ranges, adjacent ones joined.
std::vector<R> joined(const std::vector<R> &ranges) {
  std::vector<R> out;
  for (const R &r : ranges) {
    if (!out.empty() && out.back().end() == r.offset())
      out.back() = R(out.back().offset(), out.back().length() + r.length());
    else
      out.push_back(r);
  }
  return out;
}

// 0: [a, b) lies outside the union, 2: inside it, 1: partly.
int coverage(const std::vector<R> &u, uint64_t a, uint64_t b) {
  auto it = std::upper_bound(u.begin(), u.end(), a, [](uint64_t x, const R &r) { return x < r.end(); });
  if (it == u.end() || it->offset() >= b)
    return 0;
  return (it->offset() <= a && it->end() >= b) ? 2 : 1;
}

TEST(UsedBitmap, RangesAgreeWithAPlainModel) {
  std::mt19937_64 rng(0x56b17);
  const uint32_t blockSizes[] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
  for (int round = 0; round < 3000; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Layout layout;
    layout.blockSize = blockSizes[rng() % 8];
    layout.sectorSize = (rng() % 4 == 0) ? 4096 : 512;
    layout.offset = (rng() % 2) ? 0 : 1 + rng() % 80;
    const uint64_t L = rng() % 400;
    // Runs of used and clear blocks of mixed lengths.
    std::vector<bool> used;
    while (used.size() < L) {
      bool u = rng() % 2;
      uint64_t run = 1 + ((rng() % 3 == 0) ? rng() % 40 : rng() % 5);
      for (uint64_t i = 0; i < run && used.size() < L; i++)
        used.push_back(u);
    }
    const uint64_t B = layout.blockSize;
    const uint64_t O = layout.offset * layout.sectorSize;
    uint32_t gap;
    switch (rng() % 5) {
    case 0: gap = 0; break;
    case 1: gap = uint32_t(B - 1); break;
    case 2: gap = uint32_t(B); break;
    case 3: gap = uint32_t(B + 1); break;
    default: gap = uint32_t(B * (1 + rng() % 6) + rng() % B); break;
    }
    uint32_t chunk = (rng() % 3 == 0) ? 0 : uint32_t(1 + rng() % (8 * B));
    const uint64_t G = gap / B;
    SCOPED_TRACE("B " + std::to_string(B) + " O " + std::to_string(O) + " L " + std::to_string(L) + " gap " +
                 std::to_string(gap) + " chunk " + std::to_string(chunk));

    auto bitmap = makeBitmap(used, layout);
    auto ranges = drain(*bitmap->iteratorCoalescingGapsOfSize(gap, chunk));
    ASSERT_LT(ranges.size(), 1000000u);

    // Ascending, disjoint, non-empty, within the chunk size, not past the
    // last block.
    for (size_t i = 0; i < ranges.size(); i++) {
      ASSERT_GT(ranges[i].length(), 0u) << i << " " << describe(ranges);
      if (i) {
        ASSERT_GE(ranges[i].offset(), ranges[i - 1].end()) << describe(ranges);
      }
      if (chunk) {
        ASSERT_LE(ranges[i].length(), chunk);
      }
      ASSERT_LE(ranges[i].end(), L * B + O) << describe(ranges);
    }
    auto u = joined(ranges);

    // The area before block 0 is covered; every block is in or out whole;
    // every used block is in.
    if (O) {
      ASSERT_EQ(coverage(u, 0, O), 2) << describe(ranges);
    }
    for (uint64_t k = 0; k < L; k++) {
      int cov = coverage(u, k * B + O, (k + 1) * B + O);
      ASSERT_NE(cov, 1) << "block " << k << " " << describe(ranges);
      if (used[k]) {
        ASSERT_EQ(cov, 2) << "used block " << k << " " << describe(ranges);
      }
    }

    // Clear runs: one that follows used data (or the area before block 0)
    // and precedes more used data is joined when no longer than the gap,
    // unless the range before it stopped at the chunk size; longer ones,
    // leading and trailing ones are left out.
    for (uint64_t k = 0; k < L;) {
      if (used[k]) {
        k++;
        continue;
      }
      uint64_t s = k;
      while (k < L && !used[k])
        k++;
      const uint64_t runStart = s * B + O, runEnd = k * B + O;
      const int cov = coverage(u, runStart, runEnd);
      const bool interior = (s > 0 || O != 0) && k < L;
      if (!interior || k - s > G) {
        EXPECT_EQ(cov, 0) << "clear run " << s << "-" << k << " " << describe(ranges);
        continue;
      }
      if (cov == 2)
        continue;
      ASSERT_NE(chunk, 0u) << "short clear run " << s << "-" << k << " left out " << describe(ranges);
      auto before = std::find_if(ranges.begin(), ranges.end(), [&](const R &r) { return r.end() == runStart; });
      ASSERT_NE(before, ranges.end()) << describe(ranges);
      EXPECT_GE(runEnd - before->offset(), chunk) << "clear run " << s << "-" << k << " " << describe(ranges);
    }
  }
}

} // namespace
