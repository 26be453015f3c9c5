// The on-disk header of a VMDK sparse extent (little-endian), declared for
// its byte layout: the reader takes each field's offset and loads it with
// libfsutils/endian.h.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t VMDK_SPARSE_MAGIC = 0x564D444B; // "KDMV"
// Header flags.
inline constexpr uint32_t VMDK_FLAG_VALID_NEWLINE_TEST = 0x1;
inline constexpr uint32_t VMDK_FLAG_REDUNDANT_GRAIN_TABLE = 0x2;
inline constexpr uint32_t VMDK_FLAG_ZEROED_GRAINS = 0x4;

#pragma pack(push, 1)
struct vmdk_sparse_extent_header {
  uint32_t magic_number;
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;          // sectors
  uint64_t grain_size;        // sectors
  uint64_t descriptor_offset; // sector
  uint64_t descriptor_size;   // sectors
  uint32_t num_gtes_per_gt;
  uint64_t rgd_offset;        // sector of the redundant grain directory
  uint64_t gd_offset;         // sector of the grain directory
  uint64_t overhead;          // sectors before the first grain
  uint8_t unclean_shutdown;
  char single_end_line_char;
  char non_end_line_char;
  char double_end_line_char1;
  char double_end_line_char2;
  uint16_t compress_algorithm;
  uint8_t pad[433];
};
#pragma pack(pop)

static_assert(sizeof(vmdk_sparse_extent_header) == 512);
static_assert(offsetof(vmdk_sparse_extent_header, version) == 4);
static_assert(offsetof(vmdk_sparse_extent_header, flags) == 8);
static_assert(offsetof(vmdk_sparse_extent_header, capacity) == 12);
static_assert(offsetof(vmdk_sparse_extent_header, grain_size) == 20);
static_assert(offsetof(vmdk_sparse_extent_header, descriptor_offset) == 28);
static_assert(offsetof(vmdk_sparse_extent_header, descriptor_size) == 36);
static_assert(offsetof(vmdk_sparse_extent_header, num_gtes_per_gt) == 44);
static_assert(offsetof(vmdk_sparse_extent_header, rgd_offset) == 48);
static_assert(offsetof(vmdk_sparse_extent_header, gd_offset) == 56);
static_assert(offsetof(vmdk_sparse_extent_header, overhead) == 64);
static_assert(offsetof(vmdk_sparse_extent_header, unclean_shutdown) == 72);
static_assert(offsetof(vmdk_sparse_extent_header, compress_algorithm) == 77);
