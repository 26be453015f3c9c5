// The bit-map helpers agree with a naive bit-by-bit model, and give the
// documented answers on small maps.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/bitmap.h"

namespace {

// Bit 0 is the top bit of byte 0, so i = 10 tests mask 0x20 of byte 1.
bool bit(const std::vector<uint8_t> &m, uint64_t i) {
  return m[i / 8] & (0x80 >> (i % 8));
}

TEST(CoreBitmap, DocumentedAnswers) {
  // 99 is no possible answer for an 8-bit map, so the checks below show that found was really
  // written.
  uint64_t found = 99;
  uint8_t fe[] = {0xFE};
  EXPECT_EQ(bitmap_find_clear_bit(fe, 0, 8, &found), 0);
  EXPECT_EQ(found, 7u);
  uint8_t ff[] = {0xFF};
  EXPECT_EQ(bitmap_find_clear_bit(ff, 0, 8, &found), -1);
  // An empty range has no clear bit, even though bit 7 of this map is clear. The next check shows
  // that found may be null when the position is not wanted.
  EXPECT_EQ(bitmap_find_clear_bit(fe, 3, 3, nullptr), -1);
  EXPECT_EQ(bitmap_find_clear_bit(fe, 0, 8, nullptr), 0);

  uint8_t m7f[] = {0x7F};
  // Backwards answers are one past the clear bit: here bit 0 is clear and the answer is 1. A
  // position of 0 has nothing before it, hence -1 below.
  EXPECT_EQ(bitmap_find_clear_bit_backwards(m7f, 8, 8, &found), 0);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(bitmap_find_clear_bit_backwards(m7f, 0, 8, &found), -1);
  EXPECT_EQ(bitmap_find_clear_bit_backwards(ff, 8, 8, &found), -1);

  // Bit 23 alone is set, leaving a run of 23 clear bits. A last argument of 0 means no cap; any
  // other value cuts the count short.
  uint8_t run[] = {0x00, 0x00, 0x01};
  EXPECT_EQ(bitmap_clear_run_length(run, 0, 24, 0), 23u);
  EXPECT_EQ(bitmap_clear_run_length(run, 0, 24, 5), 5u);
  EXPECT_EQ(bitmap_clear_run_length(run, 5, 5, 0), 0u);
  // Counting backwards starts at the bit before the position, so 23 looks at bit 22 first and
  // reaches bit 0.
  EXPECT_EQ(bitmap_clear_run_length_backwards(run, 23, 24, 0), 23u);
  EXPECT_EQ(bitmap_clear_run_length_backwards(run, 23, 24, 4), 4u);
  EXPECT_EQ(bitmap_clear_run_length_backwards(run, 24, 24, 0), 0u);   // bit 23 is set
  EXPECT_EQ(bitmap_clear_run_length_backwards(run, 25, 24, 0), 0u);   // beyond the map
  EXPECT_EQ(bitmap_clear_run_length_backwards(run, 0, 24, 0), 0u);

  uint8_t zeros[2] = {0, 0};
  // Bits 3 to 12: the low five bits of the first byte and the high five of the second.
  bitmap_set_bits(zeros, 3, 10);
  EXPECT_EQ(zeros[0], 0x1F);
  EXPECT_EQ(zeros[1], 0xF8);

  std::vector<uint8_t> ones(64, 0xFF);
  EXPECT_EQ(bitmap_count_set_bits(ones.data(), 5, 205), 200u);

  // Byte 1 holds the lone set bit, number 11. It makes the call on the whole map fail, and a
  // failed call must leave the map as it was.
  uint8_t one_set[4] = {0, 0x10, 0, 0};
  EXPECT_FALSE(bitmap_set_bits_if_clear(one_set, 0, 32));
  EXPECT_EQ(one_set[0], 0);
  EXPECT_EQ(one_set[1], 0x10);
  EXPECT_TRUE(bitmap_set_bits_if_clear(one_set, 16, 16));
  EXPECT_EQ(one_set[2], 0xFF);
  EXPECT_TRUE(bitmap_clear_bits_if_set(one_set, 16, 16));
  // Of bits 10 to 13 just bit 11 is set, so the condition does not hold.
  EXPECT_FALSE(bitmap_clear_bits_if_set(one_set, 10, 4));
}

// Maps with long runs of ones and zeros, so that whole 64-bit words of both
// kinds and runs crossing word boundaries occur.
std::vector<uint8_t> random_map(std::mt19937_64 &random, size_t bytes) {
  std::vector<uint8_t> m(bytes);
  size_t i = 0;
  while (i < bytes * 8) {
    // About one run in four may reach 300 bits; the others stay within 12.
    size_t run = 1 + random() % (random() % 4 == 0 ? 300 : 12);
    bool value = random() % 2;
    for (size_t j = i; j < i + run && j < bytes * 8; ++j)
      if (value)
        m[j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
    i += run;
  }
  return m;
}

TEST(CoreBitmap, AgreesWithNaiveModelOnRandomMaps) {
  std::mt19937_64 random(42);
  for (int round = 0; round < 400; ++round) {
    size_t bytes = 1 + random() % 80;
    // The 8 spare bytes leave room for shifting the start by up to 7 bytes.
    std::vector<uint8_t> m = random_map(random, bytes + 8);
    const uint8_t *map = m.data() + (round % 8);   // any byte alignment
    // The model works on a copy that starts at index 0, whatever the alignment of map.
    std::vector<uint8_t> view(map, map + bytes);
    uint64_t nbits = bytes * 8;
    // start may equal nbits and end may equal start, so empty ranges are covered too.
    uint64_t start = random() % (nbits + 1);
    uint64_t end = start + random() % (nbits - start + 1);
    uint64_t cap = random() % 3 == 0 ? 0 : random() % 200;

    // find_clear_bit
    int64_t expect_clear = -1;
    for (uint64_t i = start; i < end; ++i)
      if (!bit(view, i)) {
        expect_clear = static_cast<int64_t>(i);
        break;
      }
    uint64_t found = 0;
    int r = bitmap_find_clear_bit(map, start, end, &found);
    // Folds the return code and the position into one number, with -1 for no clear bit.
    ASSERT_EQ(r == 0 ? static_cast<int64_t>(found) : -1, expect_clear) << round;

    // find_clear_bit_backwards (position may exceed the map length)
    uint64_t position = random() % (nbits + 20);
    // A position past the end searches from the end of the map.
    uint64_t limit = std::min(position, nbits);
    int64_t expect_back = -1;
    for (uint64_t i = limit; i > 0; --i)
      if (!bit(view, i - 1)) {
        // i, not i - 1, because the answer is one past the clear bit.
        expect_back = static_cast<int64_t>(i);
        break;
      }
    r = bitmap_find_clear_bit_backwards(map, position, nbits, &found);
    ASSERT_EQ(r == 0 ? static_cast<int64_t>(found) : -1, expect_back) << round;

    // clear_run_length
    uint64_t expect_run = 0;
    for (uint64_t i = start; i < end && !bit(view, i) && (cap == 0 || expect_run < cap); ++i)
      ++expect_run;
    ASSERT_EQ(bitmap_clear_run_length(map, start, end, cap), expect_run) << round;

    // clear_run_length_backwards
    uint64_t expect_back_run = 0;
    // Unlike the backwards search, a position past the map gives 0 here and is not clipped. A cap
    // of at least position cannot bind, as at most that many bits lie before it.
    if (position > 0 && position <= nbits)
      for (uint64_t i = position; i > 0 && !bit(view, i - 1) && (cap == 0 || cap >= position || expect_back_run < cap); --i)
        ++expect_back_run;
    ASSERT_EQ(bitmap_clear_run_length_backwards(map, position, nbits, cap), expect_back_run) << round;

    // count_set_bits
    uint64_t expect_count = 0;
    for (uint64_t i = start; i < end; ++i)
      expect_count += bit(view, i);
    ASSERT_EQ(bitmap_count_set_bits(map, start, end), expect_count) << round;

    // set / clear / conditional forms on a copy
    std::vector<uint8_t> a = view, model = view;
    uint64_t count = end - start;
    // Both stay true for an empty range, so either conditional form must then succeed and change
    // nothing.
    bool all_clear = true, all_set = true;
    for (uint64_t i = start; i < end; ++i) {
      all_clear &= !bit(view, i);
      all_set &= bit(view, i);
    }
    if (round % 4 == 0) {
      bitmap_set_bits(a.data(), start, count);
      for (uint64_t i = start; i < end; ++i)
        model[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    } else if (round % 4 == 1) {
      bitmap_clear_bits(a.data(), start, count);
      for (uint64_t i = start; i < end; ++i)
        model[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
    } else if (round % 4 == 2) {
      // If the call refuses, the model keeps the original bits, and the final comparison proves
      // that nothing was changed.
      ASSERT_EQ(bitmap_set_bits_if_clear(a.data(), start, count), all_clear);
      if (all_clear)
        for (uint64_t i = start; i < end; ++i)
          model[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    } else {
      ASSERT_EQ(bitmap_clear_bits_if_set(a.data(), start, count), all_set);
      if (all_set)
        for (uint64_t i = start; i < end; ++i)
          model[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
    }
    // Comparing whole maps also catches a change outside the range.
    ASSERT_EQ(a, model) << round << " " << start << "+" << count;
  }
}

TEST(CoreBitmap, RunsCrossingWordsInLargeMaps) {
  // 4096 bytes are 32768 bits, the end used by the calls below.
  std::vector<uint8_t> m(4096, 0xFF);
  // clear bits 1000..5999 (crossing many 64-bit words)
  for (uint64_t i = 1000; i < 6000; ++i)
    m[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  uint64_t found = 0;
  ASSERT_EQ(bitmap_find_clear_bit(m.data(), 0, 32768, &found), 0);
  EXPECT_EQ(found, 1000u);
  EXPECT_EQ(bitmap_clear_run_length(m.data(), 1000, 32768, 0), 5000u);
  EXPECT_EQ(bitmap_clear_run_length_backwards(m.data(), 6000, 32768, 0), 5000u);
  // The last clear bit is 5999, so the backwards answer is 6000.
  ASSERT_EQ(bitmap_find_clear_bit_backwards(m.data(), 32768, 32768, &found), 0);
  EXPECT_EQ(found, 6000u);
  EXPECT_EQ(bitmap_count_set_bits(m.data(), 0, 32768), 32768u - 5000);
  // From bit 6000 on the map is all ones.
  EXPECT_EQ(bitmap_find_clear_bit(m.data(), 6000, 32768, &found), -1);
}

} // namespace
