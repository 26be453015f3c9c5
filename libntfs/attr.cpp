// Attributes of MFT records: bounded walks and look-ups through
// $ATTRIBUTE_LIST.
#include <cstdlib>
#include <string>
#include <vector>

#include "libfsutils/unicode.h"
#include "libntfs/ntfs_internal.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/attr";
constexpr uint32_t kResidentHeader = 24;
constexpr uint32_t kNonResidentHeader = 64;
} // namespace

uint32_t ntfs_attr_type(const uint8_t *attr) { return load_le32(attr + ntfs_attr::type); }
uint32_t ntfs_attr_length(const uint8_t *attr) { return load_le32(attr + ntfs_attr::length); }
bool ntfs_attr_is_non_resident(const uint8_t *attr) { return attr[ntfs_attr::non_resident] != 0; }
uint16_t ntfs_attr_flags(const uint8_t *attr) { return load_le16(attr + ntfs_attr::flags); }
uint16_t ntfs_attr_instance(const uint8_t *attr) { return load_le16(attr + ntfs_attr::instance); }
uint64_t ntfs_attr_size(const uint8_t *attr) {
  return ntfs_attr_is_non_resident(attr) ? load_le64(attr + ntfs_attr::data_size) : load_le32(attr + ntfs_attr::value_length);
}
uint64_t ntfs_attr_start_vcn(const uint8_t *attr) {
  return ntfs_attr_is_non_resident(attr) ? load_le64(attr + ntfs_attr::lowest_vcn) : 0;
}
uint64_t ntfs_attr_end_vcn(const uint8_t *attr) {
  return ntfs_attr_is_non_resident(attr) ? load_le64(attr + ntfs_attr::highest_vcn) : 0;
}

// An attribute is valid when it lies inside the record's used bytes and its
// length covers its header, its name and (resident) its value or
// (non-resident) the start of its mapping pairs.
bool ntfs_attr_valid(const uint8_t *record, const uint8_t *attr) {
  const uint32_t used = ntfs_record_bytes_in_use(record);
  if (attr < record)
    return false;
  const uint64_t at = static_cast<uint64_t>(attr - record);
  if (at + 4 > used)
    return false;
  if (load_le32(attr + ntfs_attr::type) == NTFS_AT_END)
    return true;
  if (at + 16 > used)
    return false;
  const uint32_t length = load_le32(attr + ntfs_attr::length);
  if (length > used - at)
    return false;
  const bool non_resident = attr[ntfs_attr::non_resident] != 0;
  const uint32_t header = non_resident ? kNonResidentHeader : kResidentHeader;
  if (length < header)
    return false;
  const uint32_t name_length = attr[ntfs_attr::name_length];
  if (name_length) {
    const uint32_t name_offset = load_le16(attr + ntfs_attr::name_offset);
    if (name_offset + 2ull * name_length > length)
      return false;
  }
  if (!non_resident) {
    const uint32_t value_length = load_le32(attr + ntfs_attr::value_length);
    const uint32_t value_offset = load_le16(attr + ntfs_attr::value_offset);
    return value_offset >= kResidentHeader && length >= value_offset && length - value_offset >= value_length;
  }
  const uint32_t pairs = load_le16(attr + ntfs_attr::mapping_pairs_offset);
  return pairs >= kNonResidentHeader && pairs <= length;
}

uint8_t *ntfs_first_attr(uint8_t *record, bool *invalid) {
  if (invalid)
    *invalid = false;
  uint8_t *attr = record + load_le16(record + ntfs_record::attrs_offset);
  if (!ntfs_attr_valid(record, attr)) {
    if (invalid)
      *invalid = true;
    return nullptr;
  }
  if (load_le32(attr + ntfs_attr::type) == NTFS_AT_END)
    return nullptr;
  return attr;
}

uint8_t *ntfs_next_attr(uint8_t *record, uint8_t *attr, bool *invalid) {
  if (invalid)
    *invalid = false;
  // attr was valid, so its length is at least a header and inside the record.
  uint8_t *next = attr + load_le32(attr + ntfs_attr::length);
  if (!ntfs_attr_valid(record, next)) {
    if (invalid)
      *invalid = true;
    return nullptr;
  }
  if (load_le32(next + ntfs_attr::type) == NTFS_AT_END)
    return nullptr;
  return next;
}

namespace ntfs_detail {
bool attr_name_matches(const uint8_t *attr, const uint16_t *name, int name_length) {
  if (name_length < 0)
    return true;
  const uint32_t length = attr[ntfs_attr::name_length];
  if (name_length == 0)
    return length == 0 || load_le16(attr + ntfs_attr::name_offset) == 0;
  if (static_cast<uint32_t>(name_length) != length)
    return false;
  const uint8_t *own = attr + load_le16(attr + ntfs_attr::name_offset);
  for (uint32_t i = 0; i < length; ++i)
    if (load_le16(own + 2 * i) != name[i])
      return false;
  return true;
}
} // namespace ntfs_detail

// Step 1 of the look-up inside one record.
static uint8_t *find_in_record(ntfs_volume *vol, uint8_t *record, uint32_t type, const uint16_t *name,
                               int name_length, int instance, uint64_t vcn) {
  for (uint8_t *a = ntfs_first_attr(record, nullptr); a; a = ntfs_next_attr(record, a, nullptr)) {
    uint32_t t = load_le32(a + ntfs_attr::type);
    if (t < type)
      continue;
    if (t > type)
      break;
    if (instance >= 0 && load_le16(a + ntfs_attr::instance) != static_cast<uint32_t>(instance))
      continue;
    if (ntfs_attr_is_non_resident(a)) {
      uint64_t start = load_le64(a + ntfs_attr::lowest_vcn), end = load_le64(a + ntfs_attr::highest_vcn);
      // The allocated size is kept only in the extent that starts at VCN 0
      // (later extents carry 0 there).
      bool beyond = start == 0 && vol->cluster_size && vcn >= load_le64(a + ntfs_attr::allocated_size) / vol->cluster_size;
      if ((vcn < start || vcn > end) && !beyond)
        continue;
    }
    if (!attr_name_matches(a, name, name_length))
      continue;
    return a;
  }
  return nullptr;
}

uint8_t *ntfs_find_attr(uint8_t *record, uint32_t type, const uint16_t *name, int name_length, int instance,
                        uint64_t vcn, uint8_t **out_record) {
  ntfs_volume *vol = ntfs_record_volume(record);
  guard g(vol->lock);
  if (out_record)
    *out_record = nullptr;
  uint8_t *found = find_in_record(vol, record, type, name, name_length, instance, vcn);
  if (found) {
    if (out_record) {
      record_header(record)->ref_cnt++;
      *out_record = record;
    }
    return found;
  }
  const uint64_t base_ref = ntfs_record_base_ref(record);
  if (type == NTFS_AT_ATTRIBUTE_LIST || base_ref != 0)
    return nullptr;

  ntfs_stream *list = ntfs_open_stream(vol, ntfs_record_ref(record), NTFS_AT_ATTRIBUTE_LIST, "");
  if (!list)
    return nullptr;
  const uint64_t list_size = ntfs_stream_size(list);
  uint8_t piece[1024];
  uint64_t pos = 0;
  uint64_t chosen = 0;
  bool have = false;
  bool done = false;
  while (!done && pos < list_size) {
    uint64_t want = list_size - pos < sizeof piece ? list_size - pos : sizeof piece;
    int64_t got = ntfs_read_stream(list, pos, piece, want);
    if (got != static_cast<int64_t>(want)) {
      log_printf("ntfs: problem reading attribute list stream");
      break;
    }
    size_t off = 0;
    bool progressed = false;
    while (off + ntfs_attr_list_at::kMinimumLength <= static_cast<size_t>(got)) {
      const uint8_t *e = piece + off;
      uint32_t entry_length = load_le16(e + ntfs_attr_list_at::length);
      if (entry_length < ntfs_attr_list_at::kMinimumLength || off + entry_length > static_cast<size_t>(got))
        break;
      progressed = true;
      off += entry_length;
      uint32_t t = load_le32(e + ntfs_attr_list_at::type);
      if (t < type)
        continue;
      if (t > type) {
        done = true;
        break;
      }
      uint32_t elen = e[ntfs_attr_list_at::name_length], eoff = e[ntfs_attr_list_at::name_offset];
      if (eoff + 2ull * elen > entry_length)
        continue;   // a name outside its entry matches nothing
      if (name_length >= 0) {
        if (name_length == 0 ? elen != 0 : static_cast<uint32_t>(name_length) != elen)
          continue;
        bool same = true;
        for (uint32_t i = 0; i < elen && same; ++i)
          same = load_le16(e + eoff + 2 * i) == name[i];
        if (!same)
          continue;
      }
      if (load_le64(e + ntfs_attr_list_at::lowest_vcn) <= vcn) {
        chosen = load_le64(e + ntfs_attr_list_at::mft_reference);
        have = true;
      } else {
        done = true;
        break;
      }
    }
    if (!progressed)
      break;   // an entry that does not fit in a whole piece ends the walk
    pos += off;
  }
  if (!have) {
    ntfs_close_stream(list);
    NTFS_REPORT(vol, NTFS_ENOATTR, kFile);
    return nullptr;
  }
  uint8_t *ext = ntfs_get_extension_file(list->record, chosen);
  ntfs_close_stream(list);
  if (!ext)
    return nullptr;
  found = find_in_record(vol, ext, type, name, name_length, instance, vcn);
  if (found && out_record) {
    *out_record = ext;
    return found;
  }
  ntfs_release_file(ext);
  return found;
}

uint8_t *ntfs_find_attr_utf8(uint8_t *record, uint32_t type, const char *name, uint64_t vcn) {
  if (!name)
    return ntfs_find_attr(record, type, nullptr, -1, -1, vcn, nullptr);
  uint16_t units[256];
  size_t n = utf8_name_to_units(name, units, 255);
  return ntfs_find_attr(record, type, units, static_cast<int>(n), -1, vcn, nullptr);
}

const char *ntfs_attr_name(const uint8_t *attr) {
  thread_local std::string name;
  uint32_t length = attr[ntfs_attr::name_length];
  if (length == 0)
    return nullptr;
  char *text = le_units_to_utf8(attr + load_le16(attr + ntfs_attr::name_offset), length);
  if (!text)
    return nullptr;
  name = text;
  std::free(text);
  return name.c_str();
}

// ---------------------------------------------------------------------------
// Changing run lists in place

int ntfs_attr_check_fit(uint8_t *record, uint8_t *attr, size_t pairs_length) {
  ntfs_volume *vol = ntfs_record_volume(record);
  uint64_t in_use = ntfs_record_bytes_in_use(record);
  uint64_t old_length = ntfs_attr_length(attr);
  uint64_t new_length = (load_le16(attr + ntfs_attr::mapping_pairs_offset) + static_cast<uint64_t>(pairs_length) + 7) & ~7ull;
  uint64_t allocated = load_le32(record + ntfs_record::bytes_allocated);
  if (allocated > vol->mft_record_size)
    allocated = vol->mft_record_size;
  uint64_t at = static_cast<uint64_t>(attr - record);
  if (at + old_length > in_use || in_use - old_length + new_length > allocated)
    return NTFS_REPORT(vol, NTFS_ENOSPC, "libntfs/attr");
  return 0;
}

int ntfs_attr_replace_runs(uint8_t *record, uint8_t *attr, const uint8_t *pairs, size_t pairs_length) {
  KX_ASSERT_TEXT(reinterpret_cast<char *>(record) + ntfs_record_bytes_in_use(record) > reinterpret_cast<char *>(attr),
                 "(char *)file_rec + ntfs_swap32 (file_rec->real_size) > (char *)attr");
  if (ntfs_attr_check_fit(record, attr, pairs_length) != 0)
    return -1;
  const uint32_t in_use = ntfs_record_bytes_in_use(record);
  const uint32_t old_length = ntfs_attr_length(attr);
  const uint32_t pairs_offset = load_le16(attr + ntfs_attr::mapping_pairs_offset);
  const uint32_t new_length = static_cast<uint32_t>((pairs_offset + pairs_length + 7) & ~static_cast<size_t>(7));
  const uint32_t at = static_cast<uint32_t>(attr - record);
  const uint32_t tail = in_use - (at + old_length);
  std::memmove(attr + new_length, attr + old_length, tail);
  std::memset(attr + pairs_offset, 0, new_length - pairs_offset);
  std::memcpy(attr + pairs_offset, pairs, pairs_length);
  const uint32_t new_in_use = in_use - old_length + new_length;
  if (new_in_use < in_use)
    std::memset(record + new_in_use, 0, in_use - new_in_use);
  for (int i = 0; i < 4; ++i) {
    attr[4 + i] = static_cast<uint8_t>(new_length >> (8 * i));
    record[24 + i] = static_cast<uint8_t>(new_in_use >> (8 * i));
  }
  return 0;
}

int ntfs_resize_resident_value(uint8_t *record, uint8_t *attr, uint32_t position, uint32_t removed,
                               const void *bytes, uint32_t length, uint32_t *room) {
  ntfs_volume *vol = ntfs_record_volume(record);
  if (ntfs_attr_is_non_resident(attr))
    return NTFS_REPORT(vol, NTFS_EINVAL, "libntfs/attr");
  const uint32_t in_use = ntfs_record_bytes_in_use(record);
  const uint32_t old_length = ntfs_attr_length(attr);
  const uint32_t value_offset = load_le16(attr + ntfs_attr::value_offset);
  const uint32_t value_length = load_le32(attr + ntfs_attr::value_length);
  const uint64_t at = static_cast<uint64_t>(attr - record);
  uint64_t allocated = load_le32(record + ntfs_record::bytes_allocated);
  if (allocated > vol->mft_record_size)
    allocated = vol->mft_record_size;
  if (at + old_length > in_use || value_offset + static_cast<uint64_t>(value_length) > old_length ||
      position > value_length || removed > value_length - position)
    return NTFS_REPORT(vol, NTFS_EINVAL, "libntfs/attr");
  const uint64_t new_value_length = static_cast<uint64_t>(value_length) - removed + length;
  const uint64_t new_length = (value_offset + new_value_length + 7) & ~7ull;
  const uint64_t new_in_use = static_cast<uint64_t>(in_use) - old_length + new_length;
  if (new_in_use > allocated || new_value_length > UINT32_MAX)
    return -1;
  // The new attribute is built aside, then the rest of the record moves.
  std::vector<uint8_t> built(new_length, 0);
  std::memcpy(built.data(), attr, value_offset);
  const uint8_t *value = attr + value_offset;
  std::memcpy(built.data() + value_offset, value, position);
  if (bytes && length)
    std::memcpy(built.data() + value_offset + position, bytes, length);
  std::memcpy(built.data() + value_offset + position + length, value + position + removed,
              value_length - position - removed);
  const uint64_t tail = in_use - (at + old_length);
  std::memmove(attr + new_length, attr + old_length, tail);
  std::memcpy(attr, built.data(), new_length);
  if (new_in_use < in_use)
    std::memset(record + new_in_use, 0, in_use - new_in_use);
  for (int i = 0; i < 4; ++i) {
    attr[4 + i] = static_cast<uint8_t>(new_length >> (8 * i));
    attr[16 + i] = static_cast<uint8_t>(new_value_length >> (8 * i));
    record[24 + i] = static_cast<uint8_t>(new_in_use >> (8 * i));
  }
  if (room)
    *room = static_cast<uint32_t>(new_length - value_offset);
  return 0;
}
