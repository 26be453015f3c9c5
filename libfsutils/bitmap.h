// Bit maps in memory: bit i is the bit 0x80 >> (i % 8) of byte i / 8 (most
// significant bit first).  A set bit means "in use": the searches look for
// clear bits and the counts count set bits.  Indices and counts are u64.
#pragma once

#include <cstdint>

// First clear bit in [start, end): 0 and its index in *found (may be null),
// -1 when there is none or start >= end.
int bitmap_find_clear_bit(const uint8_t *map, uint64_t start, uint64_t end, uint64_t *found);
// Last clear bit below min(position, map_length): 0 and that bit's index + 1
// in *found (may be null), -1 when there is none or position is 0.
int bitmap_find_clear_bit_backwards(const uint8_t *map, uint64_t position, uint64_t map_length, uint64_t *found);
// Consecutive clear bits from start, stopping at a set bit, at end or after
// cap bits (0 = no cap); 0 when start >= end.
uint64_t bitmap_clear_run_length(const uint8_t *map, uint64_t start, uint64_t end, uint64_t cap);
// Consecutive clear bits just below position, going down, stopping at a set
// bit, at bit 0 or after cap bits (0, or cap >= position, = no cap); 0 when
// position is 0 or beyond map_length.
uint64_t bitmap_clear_run_length_backwards(const uint8_t *map, uint64_t position, uint64_t map_length, uint64_t cap);
// Set bits in [start, end).
uint64_t bitmap_count_set_bits(const uint8_t *map, uint64_t start, uint64_t end);
void bitmap_set_bits(uint8_t *map, uint64_t start, uint64_t count);
void bitmap_clear_bits(uint8_t *map, uint64_t start, uint64_t count);
// If all count bits from start are clear, sets them and answers true;
// otherwise changes nothing and answers false.
bool bitmap_set_bits_if_clear(uint8_t *map, uint64_t start, uint64_t count);
// If all count bits from start are set, clears them and answers true.
bool bitmap_clear_bits_if_set(uint8_t *map, uint64_t start, uint64_t count);
