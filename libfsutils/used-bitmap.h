// The used-block bitmap record that the filesystem engines fill (HFS Plus,
// NTFS and FAT) and the filesystem support layer reads.  Header only: the
// engines must not link the partition map model to share it.
//
// Bit i (most significant bit of each byte first) is set when block i is in
// use.  The engine that fills the record allocates the bitmap with calloc;
// whoever owns the record frees it with used_bitmap_release.
#pragma once

#include <cstdint>
#include <cstdlib>

struct used_bitmap {
  uint64_t offset;        // in sectors: where block 0 begins, from the start of the partition
  uint32_t sectorSize;    // bytes per sector
  uint32_t blockSize;     // bytes per bit
  uint64_t length;        // blocks
  uint8_t *bitmap;        // ceil(length / 8) bytes or more
  uint64_t bitmap_bytes;  // size of the bitmap buffer
  uint64_t free;          // free blocks
};

// Whether block i is marked in use (false beyond the length).
inline bool used_bitmap_test(const used_bitmap *map, uint64_t i) {
  if (!map || !map->bitmap || i >= map->length || i / 8 >= map->bitmap_bytes)
    return false;
  return (map->bitmap[i / 8] & (0x80u >> (i % 8))) != 0;
}

// Frees the bitmap buffer and clears the pointer (the record itself stays).
inline void used_bitmap_release(used_bitmap *map) {
  if (!map)
    return;
  std::free(map->bitmap);
  map->bitmap = nullptr;
  map->bitmap_bytes = 0;
}
