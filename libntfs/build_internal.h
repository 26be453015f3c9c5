// Shared by the parts of the library that build records from nothing (new
// files and the format); only libntfs includes this.
#pragma once

#include <cstdint>

#include "libntfs/ntfs_internal.h"

namespace ntfs_detail {

// Update sequence entries of a protected structure of `length` bytes.  The
// stride is 512 bytes whatever the sector size: other readers refuse
// structures protected by the sector size (or not at all, when a record is
// not larger than a sector).
inline uint16_t update_sequence_count(uint64_t length) { return static_cast<uint16_t>(length / 512 + 1); }

// A new, empty record `index` in the record cache (one reference): header,
// update sequence, the end marker; never read from disk.  Null with code 9
// when a record of that index is cached and referenced, code 4 without
// memory.
uint8_t *new_file_record(ntfs_volume *vol, uint64_t index, uint16_t sequence, uint16_t flags,
                         uint16_t link_count);

// A $FILE_NAME value for `name` (UTF-16 units) in `out` (room for 66 + 510
// bytes): its length.
uint32_t build_file_name(uint8_t *out, uint64_t parent_ref, uint64_t time, uint64_t allocated,
                         uint64_t data_size, uint32_t flags, const uint16_t *name, uint8_t name_length,
                         uint8_t name_space);

extern const uint16_t kUpcaseTable[65536];

} // namespace ntfs_detail
