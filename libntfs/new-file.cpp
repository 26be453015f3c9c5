// New file records: empty records made in the record cache, the $MFT
// bitmap, and a file created in a directory.
#include <cstdlib>
#include <vector>

#include "libntfs/build_internal.h"

using namespace ntfs_detail;

namespace {
// Builds blank file records directly in the record cache and turns one into a named file in a
// directory. ntfs_new_file picks a clear bit in the $MFT bitmap, builds and writes the record,
// sets the bit, and last inserts the directory entry, undoing the earlier steps if a late one
// fails. The same $FILE_NAME bytes serve as the record's attribute and as the index key. The
// bitmap stream is opened once and kept in the volume; the search and the bit clearing use it
// unchecked, so open_mft_bitmap must have succeeded first.
const char kFile[] = "libntfs/new-file";
constexpr uint16_t kUsaOffset = 48;
constexpr uint64_t kFirstUserRecord = 24;
constexpr uint64_t kScanBytes = 512;
constexpr uint32_t kStandardInformationLength = 72;
constexpr uint8_t kResidentIndexed = 0x1;
constexpr uint8_t kNamespaceWin32AndDos = 3;
constexpr uint16_t kRecordInUse = 0x1;
} // namespace

namespace ntfs_detail {

// Returns a pointer into the cache entry, which the caller gives back with ntfs_release_file.
// Nothing reaches the disk here; the caller adds attributes and writes the record.
uint8_t *new_file_record(ntfs_volume *vol, uint64_t index, uint16_t sequence, uint16_t flags,
                         uint16_t link_count) {
  guard g(vol->lock);
  // A stale copy of the record must not answer later look-ups.
  for (list_links *l = vol->records.next; l != &vol->records; l = l->next) {
    cached_record *e = from_lru(l);
    // Only the index is compared, so a cached copy with another sequence number is found too.
    if (ntfs_ref_index(e->ref) != ntfs_ref_index(index))
      continue;
    // A copy that is still referenced cannot be dropped, since its holders have pointers into its
    // bytes; the call fails instead.
    if (e->ref_cnt != 0) {
      NTFS_REPORT(vol, NTFS_EINVAL, kFile);
      return nullptr;
    }
    drop_cached_record(vol, e);
    break;
  }
  const uint32_t size = vol->mft_record_size;
  // Header and record bytes share one zeroed block, so header fields not stored below, such as the
  // base record reference, read as 0.
  auto *e = static_cast<cached_record *>(std::calloc(1, offsetof(cached_record, bytes) + size));
  if (!e) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    return nullptr;
  }
  uint8_t *r = e->bytes;
  std::memcpy(r, "FILE", 4);
  const uint16_t count = update_sequence_count(size);
  store_le16(r + ntfs_record::usa_offset, kUsaOffset);
  store_le16(r + ntfs_record::usa_count, count);
  store_le16(r + ntfs_record::sequence_number, sequence);
  store_le16(r + ntfs_record::link_count, link_count);
  // Attributes start at the first multiple of 8 after the update sequence array: a count of 3
  // gives 48 + 6 = 54, rounded up to 56.
  const uint32_t first = (kUsaOffset + 2u * count + 7) & ~7u;
  store_le16(r + ntfs_record::attrs_offset, static_cast<uint16_t>(first));
  store_le16(r + ntfs_record::flags, flags);
  // The 8 extra bytes hold the end marker and four zero bytes after it, so an empty record
  // starting its attributes at 56 uses 64.
  store_le32(r + ntfs_record::bytes_in_use, first + 8);
  store_le32(r + ntfs_record::bytes_allocated, size);
  // The header keeps just the low 32 bits of the index; the cache entry gets the full reference
  // below.
  store_le32(r + ntfs_record::mft_record_number, static_cast<uint32_t>(index));
  store_le16(r + kUsaOffset, 1);
  store_le32(r + first, NTFS_AT_END);

  enter_cached_record(vol, e, ntfs_make_ref(index, sequence));
  return r;
}

// The caller must supply room for the header plus two bytes per name unit, as no size is passed in
// to check. Returns the bytes filled.
uint32_t build_file_name(uint8_t *out, uint64_t parent_ref, uint64_t time, uint64_t allocated,
                         uint64_t data_size, uint32_t flags, const uint16_t *name, uint8_t name_length,
                         uint8_t name_space) {
  const uint32_t length = ntfs_file_name_at::kHeaderSize + 2u * name_length;
  std::memset(out, 0, length);
  store_le64(out + ntfs_file_name_at::parent_directory, parent_ref);
  // One time goes into four consecutive 64-bit fields, starting with the creation time.
  for (int i = 0; i < 4; ++i)
    store_le64(out + ntfs_file_name_at::creation_time + 8 * i, time);
  store_le64(out + ntfs_file_name_at::allocated_size, allocated);
  store_le64(out + ntfs_file_name_at::data_size, data_size);
  store_le32(out + ntfs_file_name_at::file_attributes, flags);
  out[ntfs_file_name_at::file_name_length] = name_length;
  out[ntfs_file_name_at::file_name_type] = name_space;
  for (uint32_t i = 0; i < name_length; ++i)
    store_le16(out + ntfs_file_name_at::kHeaderSize + 2 * i, name[i]);
  return length;
}

} // namespace ntfs_detail

// Opens $MFT's $BITMAP on first use (code 12 when it cannot).
static int open_mft_bitmap(ntfs_volume *vol) {
  if (vol->mft_bitmap)
    return 0;
  vol->mft_bitmap = ntfs_open_stream(vol, NTFS_FILE_MFT, NTFS_AT_BITMAP, nullptr);
  if (!vol->mft_bitmap)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  return 0;
}

int ntfs_mark_mft_record_used(ntfs_volume *vol, uint64_t index) {
  guard g(vol->lock);
  if (open_mft_bitmap(vol) != 0)
    return -1;
  uint8_t byte = 0;
  if (ntfs_read_stream(vol->mft_bitmap, index / 8, &byte, 1) != 1)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  // Other records share this byte, so it is read, changed and written back under the lock. Index
  // 29 is bit 5 of byte 3, which ORs in 0x20.
  byte = static_cast<uint8_t>(byte | (1u << (index % 8)));
  if (ntfs_write_stream(vol->mft_bitmap, index / 8, &byte, 1) != 1)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  return 0;
}

// Clears the bit again after a later step failed.
static void unmark_mft_record(ntfs_volume *vol, uint64_t index) {
  // Best effort: a failed read or write is not returned, and ntfs_new_file puts the original error
  // code back afterwards.
  uint8_t byte = 0;
  if (ntfs_read_stream(vol->mft_bitmap, index / 8, &byte, 1) != 1)
    return;
  byte = static_cast<uint8_t>(byte & ~(1u << (index % 8)));
  ntfs_write_stream(vol->mft_bitmap, index / 8, &byte, 1);
}

// The first clear bit of the $MFT bitmap at kFirstUserRecord or above, or -1
// (code 14 when the bitmap has none).
static int64_t find_free_mft_record(ntfs_volume *vol) {
  uint8_t block[kScanBytes];
  const uint64_t size = ntfs_stream_size(vol->mft_bitmap);
  // The start is rounded down to a whole block, here 0, and the test on index below skips the
  // first 24 records. One block covers 4096 records.
  for (uint64_t at = kFirstUserRecord / 8 / kScanBytes * kScanBytes; at < size; at += kScanBytes) {
    int64_t got = ntfs_read_stream(vol->mft_bitmap, at, block, kScanBytes);
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    // Just the bytes actually read are examined, so a short last block does not offer stale buffer
    // bits as free records.
    for (uint64_t bit = 0; bit < static_cast<uint64_t>(got) * 8; ++bit) {
      const uint64_t index = at * 8 + bit;
      if (index >= kFirstUserRecord && !(block[bit / 8] & (1u << (bit % 8))))
        return static_cast<int64_t>(index);
    }
  }
  return NTFS_REPORT(vol, NTFS_ENOTSUP, kFile);
}

uint8_t *ntfs_new_file(ntfs_volume *vol, uint64_t parent, const char *name, uint64_t data_size,
                       uint32_t file_attributes) {
  // Held throughout, so no other holder of the lock can claim the record between the search and
  // the marking. The helpers take it again, so it has to be re-entrant.
  guard g(vol->lock);
  // 255 UTF-16 units need at most 765 UTF-8 bytes, so the 1024-byte limit turns away no name that
  // would fit.
  if (!name || !*name || std::strlen(name) > 1024) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return nullptr;
  }
  // A UTF-8 byte yields at most one UTF-16 unit, so the byte length plus one is enough room.
  std::vector<uint16_t> units(std::strlen(name) + 1);
  const size_t name_length = utf8_name_to_units(name, units.data(), units.size());
  if (name_length == 0 || name_length > 255) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return nullptr;
  }
  if (open_mft_bitmap(vol) != 0)
    return nullptr;
  const int64_t found = find_free_mft_record(vol);
  if (found < 0)
    return nullptr;
  const uint64_t index = static_cast<uint64_t>(found);

  uint8_t *parent_record = ntfs_get_file(vol, parent);
  if (!parent_record)
    return nullptr;
  // The parent is loaded for its full reference, sequence included, which goes into the name key.
  // A bad parent thus fails before a record is made.
  const uint64_t parent_ref = ntfs_record_ref(parent_record);
  ntfs_release_file(parent_record);

  // Sequence 1 must match the reference given to the directory entry below, or look-ups would
  // reject the record as another sequence.
  uint8_t *record = new_file_record(vol, index, 1, kRecordInUse, 1);
  if (!record)
    return nullptr;
  const uint64_t now = ntfs_time_now();
  uint8_t info[kStandardInformationLength] = {};
  for (int i = 0; i < 4; ++i)
    store_le64(info + ntfs_std_info_at::creation_time + 8 * i, now);
  store_le32(info + ntfs_std_info_at::file_attributes, file_attributes);
  uint8_t key[ntfs_file_name_at::kHeaderSize + 2 * 255];
  // The allocated size is 0 and no $DATA attribute is added here, so data_size is recorded only in
  // the name key.
  const uint32_t key_length = build_file_name(key, parent_ref, now, 0, data_size, file_attributes, units.data(),
                                              static_cast<uint8_t>(name_length), kNamespaceWin32AndDos);
  if (ntfs_add_resident_attribute(record, NTFS_AT_STANDARD_INFORMATION, nullptr, sizeof info, info, 0) != 0 ||
      ntfs_add_resident_attribute(record, NTFS_AT_FILE_NAME, nullptr, key_length, key, kResidentIndexed) != 0) {
    ntfs_release_file(record);
    return nullptr;
  }
  // Written before anything names it: a failure leaves no directory entry
  // or bitmap bit pointing at a record that is not on disk.
  if (ntfs_write_file(record) != 0) {
    ntfs_release_file(record);
    return nullptr;
  }
  bool marked = false;
  // The bit is set before the directory entry goes in, so a listed file's record is already marked
  // as taken.
  if (ntfs_mark_mft_record_used(vol, index) == 0) {
    marked = true;
    if (ntfs_index_insert(vol, ntfs_ref_index(parent), "$I30", key, ntfs_make_ref(index, 1), false) == 0)
      return record;
  }
  // Give the record back: no longer in use, its bit clear.
  const ntfs_error_code code = vol->last_error;
  store_le16(record + ntfs_record::flags, 0);
  ntfs_write_file(record);
  // Cleared only if this call set it.
  if (marked)
    unmark_mft_record(vol, index);
  vol->last_error = code;
  ntfs_release_file(record);
  return nullptr;
}
