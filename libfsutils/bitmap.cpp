/*
 * Finds, counts and changes runs of bits in a map held in memory. The searches and run lengths are
 * thin layers over find_first and find_last, which take 64-bit words at indices divisible by 64
 * and single bytes at the ragged edges. Changes go through fill_bits, and the conditional forms
 * scan the whole range with find_first before touching it. Nothing here checks a range against the
 * map's allocation or takes a lock, so the caller must keep ranges inside the map and concurrent
 * writers apart.
 */
#include "libfsutils/bitmap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kWordBits = 64;

// 64 bits starting at a byte, in map order (bit 0 of the word's run is the
// word's most significant bit).  Any byte alignment.
uint64_t load_word(const uint8_t *bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  // On a little-endian host the swap puts the first byte on top, so leading zeros count from the
  // lowest bit index.
  return __builtin_bswap64(word);
}

// The byte with the bits we look for set: the byte itself when looking for
// set bits, its complement when looking for clear ones.
inline uint8_t wanted_bits(uint8_t byte, bool want_set) {
  return want_set ? byte : static_cast<uint8_t>(~byte);
}

inline uint64_t wanted_bits(uint64_t word, bool want_set) {
  return want_set ? word : ~word;
}

// First bit of the wanted value in [start, end), or end.
uint64_t find_first(const uint8_t *map, uint64_t start, uint64_t end, bool want_set) {
  uint64_t i = start;
  while (i < end) {
    if (i % kWordBits == 0 && end - i >= kWordBits) {
      uint64_t word = wanted_bits(load_word(map + i / 8), want_set);
      if (word == 0) {
        i += kWordBits;
        continue;
      }
      return i + static_cast<uint64_t>(__builtin_clzll(word));
    }
    unsigned shift = static_cast<unsigned>(i % 8);
    // The shift drops the bits before i. With i = 3 and only bit 3 wanted, 0x10 becomes 0x80;
    // __builtin_clz sees a 32-bit value and gives 24, so found is 3.
    uint8_t bits = static_cast<uint8_t>(wanted_bits(map[i / 8], want_set) << shift);
    if (bits != 0) {
      uint64_t found = i + static_cast<uint64_t>(__builtin_clz(bits) - 24);
      // The byte can reach past end, and a hit there means there is none in range.
      return std::min(found, end);
    }
    i += 8 - shift;
  }
  return end;
}

// Last bit of the wanted value in [low, high), or high when there is none.
uint64_t find_last(const uint8_t *map, uint64_t low, uint64_t high, bool want_set) {
  uint64_t i = high;   // exclusive
  while (i > low) {
    if (i % kWordBits == 0 && i - low >= kWordBits) {
      uint64_t word = wanted_bits(load_word(map + (i - kWordBits) / 8), want_set);
      if (word == 0) {
        i -= kWordBits;
        continue;
      }
      return i - 1 - static_cast<uint64_t>(__builtin_ctzll(word));
    }
    uint64_t byte_index = (i - 1) / 8;
    unsigned candidates = static_cast<unsigned>((i - 1) % 8) + 1;   // bits 0..candidates-1 of the byte
    // For i = 13, byte 1 has 5 candidates and the mask is 0xF8; bits 0x08 then give 8 + 7 - 3 =
    // 12.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - candidates));
    uint8_t bits = wanted_bits(map[byte_index], want_set) & mask;
    if (bits != 0) {
      uint64_t found = byte_index * 8 + 7 - static_cast<uint64_t>(__builtin_ctz(bits));
      // The hit is the highest candidate, so if it lies below low nothing in range is left.
      return found >= low ? found : high;
    }
    i = byte_index * 8;
  }
  return high;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Sets or clears count bits from start.
void fill_bits(uint8_t *map, uint64_t start, uint64_t count, bool set) {
  // This loop also takes count 0, for which end - 1 below would name a bit outside the run.
  if (count < 8) {
    for (uint64_t i = start; i < start + count; ++i) {
      uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
      if (set)
        map[i / 8] |= bit;
      else
        map[i / 8] &= static_cast<uint8_t>(~bit);
    }
    return;
  }
  uint64_t end = start + count;
  uint64_t first_byte = start / 8;
  uint64_t last_byte = (end - 1) / 8;
  // Start 3 and count 10 give head 0x1F in byte 0 and tail 0xF8 in byte 1.
  uint8_t head = static_cast<uint8_t>(0xFF >> (start % 8));
  uint8_t tail = static_cast<uint8_t>(0xFF << (7 - (end - 1) % 8));
  auto apply = [&](uint64_t byte, uint8_t mask) {
    if (set)
      map[byte] |= mask;
    else
      map[byte] &= static_cast<uint8_t>(~mask);
  };
  if (first_byte == last_byte) {
    apply(first_byte, head & tail);
    return;
  }
  apply(first_byte, head);
  if (last_byte > first_byte + 1)
    std::memset(map + first_byte + 1, set ? 0xFF : 0x00, last_byte - first_byte - 1);
  apply(last_byte, tail);
}

} // namespace

int bitmap_find_clear_bit(const uint8_t *map, uint64_t start, uint64_t end, uint64_t *found) {
  if (start >= end)
    return -1;
  uint64_t bit = find_first(map, start, end, false);
  if (bit >= end)
    return -1;
  if (found)
    *found = bit;
  return 0;
}

int bitmap_find_clear_bit_backwards(const uint8_t *map, uint64_t position, uint64_t map_length, uint64_t *found) {
  uint64_t high = std::min(position, map_length);
  if (high == 0)
    return -1;
  uint64_t bit = find_last(map, 0, high, false);
  if (bit >= high)
    return -1;
  // One past the bit, so the result can serve as position for bitmap_clear_run_length_backwards.
  if (found)
    *found = bit + 1;
  return 0;
}

uint64_t bitmap_clear_run_length(const uint8_t *map, uint64_t start, uint64_t end, uint64_t cap) {
  if (start >= end)
    return 0;
  // Saturating keeps a huge cap from wrapping the limit below start.
  uint64_t limit = cap ? std::min(end, saturating_add(start, cap)) : end;
  return find_first(map, start, limit, true) - start;
}

uint64_t bitmap_clear_run_length_backwards(const uint8_t *map, uint64_t position, uint64_t map_length, uint64_t cap) {
  if (position == 0 || position > map_length)
    return 0;
  uint64_t low = (cap == 0 || cap >= position) ? 0 : position - cap;
  uint64_t bit = find_last(map, low, position, true);
  if (bit >= position)
    return position - low;
  // Position 20 with bit 14 the nearest set one gives 20 - 15 = 5 clear bits.
  return position - (bit + 1);
}

uint64_t bitmap_count_set_bits(const uint8_t *map, uint64_t start, uint64_t end) {
  uint64_t count = 0;
  uint64_t i = start;
  while (i < end && i % kWordBits != 0) {
    count += (map[i / 8] >> (7 - i % 8)) & 1;
    ++i;
  }
  // The i < end test matters when start is beyond end, where end - i wraps to a large number.
  while (end - i >= kWordBits && i < end) {
    count += static_cast<uint64_t>(__builtin_popcountll(load_word(map + i / 8)));
    i += kWordBits;
  }
  while (i < end) {
    count += (map[i / 8] >> (7 - i % 8)) & 1;
    ++i;
  }
  return count;
}

void bitmap_set_bits(uint8_t *map, uint64_t start, uint64_t count) {
  fill_bits(map, start, count, true);
}

void bitmap_clear_bits(uint8_t *map, uint64_t start, uint64_t count) {
  fill_bits(map, start, count, false);
}

bool bitmap_set_bits_if_clear(uint8_t *map, uint64_t start, uint64_t count) {
  // With count 0 the search answers start itself, so this succeeds without a change.
  if (find_first(map, start, start + count, true) != start + count)
    return false;
  fill_bits(map, start, count, true);
  return true;
}

bool bitmap_clear_bits_if_set(uint8_t *map, uint64_t start, uint64_t count) {
  if (find_first(map, start, start + count, false) != start + count)
    return false;
  fill_bits(map, start, count, false);
  return true;
}
