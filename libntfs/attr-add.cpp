// Adding attributes to a record in place: resident values and non-resident
// attributes with their first run (placed, filled and marked).
#include <cstdlib>
#include <vector>

#include "libntfs/build_internal.h"
#include "platform/foundation/assertion.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/attr-add";
constexpr uint32_t kResidentHeader = 24;
constexpr uint32_t kNonResidentHeader = 64;
constexpr uint32_t kSparseHeader = 72;
constexpr uint64_t kBadClusRecord = 8;
constexpr uint16_t kFlagSparse = NTFS_ATTR_IS_SPARSE;
constexpr uint64_t kFillPiece = 1 << 20;

uint32_t round8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~7ull); }

// The attribute name as UTF-16 units, one per byte of the ASCII name.
std::vector<uint16_t> name_units(const char *name) {
  std::vector<uint16_t> units;
  if (!name || !*name)
    return units;
  size_t length = std::strlen(name);
  units.resize(length + 1);
  const size_t utf16_name_len = utf8_name_to_units(name, units.data(), length + 1);
  const size_t name_len = length;
  KX_ASSERT(utf16_name_len == name_len);
  units.resize(utf16_name_len);
  return units;
}

// Opens a gap of `total` zero bytes at `at`, moving the rest of the record.
void open_gap(uint8_t *record, uint8_t *at, uint32_t total) {
  const uint32_t used = ntfs_record_bytes_in_use(record);
  const uint32_t offset = static_cast<uint32_t>(at - record);
  KX_ASSERT(offset <= used);
  std::memmove(at + total, at, used - offset);
  std::memset(at, 0, total);
  store_le32(record + ntfs_record::bytes_in_use, used + total);
}

void set_header(uint8_t *record, uint8_t *attr, uint32_t type, uint32_t length, bool non_resident,
                const std::vector<uint16_t> &name, uint32_t name_offset) {
  store_le32(attr + ntfs_attr::type, type);
  store_le32(attr + ntfs_attr::length, length);
  attr[ntfs_attr::non_resident] = non_resident ? 1 : 0;
  attr[ntfs_attr::name_length] = static_cast<uint8_t>(name.size());
  store_le16(attr + ntfs_attr::name_offset, name.empty() ? 0 : static_cast<uint16_t>(name_offset));
  const uint16_t instance = load_le16(record + ntfs_record::next_attr_instance);
  store_le16(attr + ntfs_attr::instance, instance);
  store_le16(record + ntfs_record::next_attr_instance, static_cast<uint16_t>(instance + 1));
  for (size_t i = 0; i < name.size(); ++i)
    store_le16(attr + name_offset + 2 * i, name[i]);
}

int fill_clusters(ntfs_volume *vol, const ntfs_run &run, uint64_t size, const void *content) {
  const uint64_t cs = vol->cluster_size;
  const uint64_t start = vol->base_offset + static_cast<uint64_t>(run.offset) * cs;
  const uint64_t total = run.count * cs;
  uint64_t done = 0;
  if (content && content != NTFS_CONTENT_FILL) {
    const uint64_t n = size < total ? size : total;
    if (n && cache_write(vol->cache_ref, start, content, n) != 0)
      return NTFS_REPORT(vol, NTFS_EIO, kFile);
    done = n;
  }
  const uint8_t byte = content == NTFS_CONTENT_FILL ? 0xFF : 0x00;
  std::vector<uint8_t> piece(total - done < kFillPiece ? total - done : kFillPiece, byte);
  while (done < total) {
    const uint64_t n = total - done < piece.size() ? total - done : piece.size();
    if (cache_write(vol->cache_ref, start + done, piece.data(), n) != 0)
      return NTFS_REPORT(vol, NTFS_EIO, kFile);
    done += n;
  }
  return 0;
}
} // namespace

uint8_t *ntfs_attr_insert_point(uint8_t *record, uint32_t type) {
  const uint32_t used = ntfs_record_bytes_in_use(record);
  uint8_t *at = record + load_le16(record + ntfs_record::attrs_offset);
  for (;;) {
    if (at - record == static_cast<ptrdiff_t>(used))
      return at;
    if (!ntfs_attr_valid(record, at))
      return nullptr;
    const uint32_t t = load_le32(at + ntfs_attr::type);
    if (t == NTFS_AT_END || t > type)
      return at;
    at += ntfs_attr_length(at);
  }
}

int ntfs_add_resident_attribute(uint8_t *record, uint32_t type, const char *name, uint32_t value_length,
                                const void *value, uint8_t resident_flags) {
  ntfs_volume *vol = ntfs_record_volume(record);
  guard g(vol->lock);
  uint8_t *at = ntfs_attr_insert_point(record, type);
  if (!at)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  const std::vector<uint16_t> units = name_units(name);
  const uint32_t value_offset = round8(kResidentHeader + 2 * units.size());
  const uint64_t total = round8(static_cast<uint64_t>(value_offset) + value_length);
  if (ntfs_record_bytes_in_use(record) + total > vol->mft_record_size)
    return NTFS_REPORT(vol, NTFS_ENOTSUP, kFile);
  open_gap(record, at, static_cast<uint32_t>(total));
  set_header(record, at, type, static_cast<uint32_t>(total), false, units, kResidentHeader);
  store_le32(at + ntfs_attr::value_length, value_length);
  store_le16(at + ntfs_attr::value_offset, static_cast<uint16_t>(value_offset));
  at[ntfs_attr::resident_flags] = resident_flags;
  if (value && value_length)
    std::memcpy(at + value_offset, value, value_length);
  return 0;
}

int ntfs_add_non_resident_attribute(uint8_t *record, uint32_t type, const char *name, const ntfs_run *run,
                                    uint64_t size, const void *content, ntfs_run *placed) {
  ntfs_volume *vol = ntfs_record_volume(record);
  guard g(vol->lock);
  uint8_t *at = ntfs_attr_insert_point(record, type);
  if (!at)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  const bool in_bad_clus = ntfs_ref_index(ntfs_record_ref(record)) == kBadClusRecord;
  const bool sparse = !run && !in_bad_clus;
  const uint32_t header = sparse ? kSparseHeader : kNonResidentHeader;
  const std::vector<uint16_t> units = name_units(name);
  const uint32_t pairs_offset = round8(header + 2 * units.size());
  const uint32_t length = round8(pairs_offset + 3);
  if (ntfs_record_bytes_in_use(record) + length > vol->mft_record_size)
    return NTFS_REPORT(vol, NTFS_ENOTSUP, kFile);

  const uint64_t cs = vol->cluster_size;
  const uint64_t clusters = (size + cs - 1) / cs;
  ntfs_run where{run ? run->offset : NTFS_SPARSE, clusters};
  const bool real = where.offset != NTFS_SPARSE && clusters != 0;
  // The place is found before the record changes, so that a volume without
  // room keeps the record as it was.
  if (real && vol->bitmap && ntfs_find_free_run_near(vol, &where) != 0)
    return -1;

  open_gap(record, at, length);
  set_header(record, at, type, length, true, units, header);
  if (sparse) {
    store_le16(at + ntfs_attr::flags, kFlagSparse);
    unsigned log2 = 0;
    while ((1ull << (log2 + 1)) <= cs)
      ++log2;
    at[ntfs_attr::compression_unit] = cs >= 65536 ? 0 : static_cast<uint8_t>(16 - log2);
  }
  store_le16(at + ntfs_attr::mapping_pairs_offset, static_cast<uint16_t>(pairs_offset));
  store_le64(at + ntfs_attr::lowest_vcn, 0);
  store_le64(at + ntfs_attr::highest_vcn, clusters - 1);
  store_le64(at + ntfs_attr::allocated_size, clusters * cs);
  store_le64(at + ntfs_attr::data_size, size);
  store_le64(at + ntfs_attr::initialized_size, size);

  ntfs_run_writer *writer = ntfs_new_run_writer(vol);
  if (!writer)
    return -1;
  int result = 0;
  if (clusters && ntfs_run_writer_add(writer, &where) != 0)
    result = -1;
  if (result == 0 && ntfs_run_writer_finish(writer, record, at) != 0)
    result = -1;
  ntfs_free_run_writer(writer);
  if (result != 0)
    return -1;
  if (placed)
    *placed = where;
  if (!real)
    return 0;
  if (content != NTFS_CONTENT_KEEP && fill_clusters(vol, where, size, content) != 0)
    return -1;
  if (vol->bitmap && ntfs_mark_run_used(vol, &where) != 0)
    return -1;
  return 0;
}
