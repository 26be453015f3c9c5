// A record printed for diagnosis: header fields, then each attribute with
// its runs, attribute-list entries and security identifiers.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
// Prints one MFT record as text on standard output, read either from the MFT or from $MFTMirr.
// ntfs_dump_info fills a one-record heap buffer under the volume lock and hands it to dump_record,
// which prints the header and then walks the attributes, passing run lists, attribute lists and
// security descriptors to their own printers. The consistency check calls it for records it found
// in error, so the value printers test offsets and lengths before following them. A record that
// cannot be obtained prints nothing here, and the caller is not told.
constexpr uint32_t kSecurityDescriptor = 0x50;
// The offset of the sub-authority array doubles as the size of the fixed part before it.
constexpr uint32_t kSidMinimum = ntfs_sid_at::sub_authority;

// Diagnosis goes to standard output, apart from the log.
__attribute__((format(printf, 1, 2))) void out(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

// For an unlisted type the result points into `other`, so that buffer must outlive the use of the
// name. The longest text, "0x" and eight digits, takes 11 bytes with its terminator.
const char *type_name(uint32_t type, char *other, size_t size) {
  switch (type) {
  case 0x10: return "Standard Info";
  case 0x20: return "Attribute List";
  case 0x30: return "Attribute File Name";
  case 0x40: return "Object ID";
  case 0x50: return "Security Descriptor";
  case 0x60: return "Volume Name";
  case 0x70: return "Volume Information";
  case 0x80: return "Data";
  case 0x90: return "Index Root";
  case 0xA0: return "Index Allocation";
  case 0xB0: return "Bitmap";
  case 0xC0: return "Reparse Point";
  case 0xD0: return "EA Information";
  case 0xE0: return "EA";
  case 0xF0: return "Property Set";
  case 0x100: return "Logged Utility Stream";
  default:
    std::snprintf(other, size, "0x%02x", type);
    return other;
  }
}

// "S-1-5-32-544" from a SID of `room` bytes, or "" when it does not fit.
std::string sid_text(const uint8_t *sid, uint64_t room) {
  if (room < kSidMinimum)
    return "";
  const unsigned count = sid[ntfs_sid_at::sub_authority_count];
  // The count comes from the SID itself, so it is held against `room` before any sub-authority is
  // read: a count of 2 needs eight bytes past the fixed part.
  if (kSidMinimum + 4ull * count > room)
    return "";
  unsigned long long authority = 0;
  // The authority is stored most significant byte first, unlike the little-endian sub-authorities:
  // bytes 0,0,0,0,0,5 give 5.
  for (size_t i = 0; i < ntfs_sid_at::kAuthorityBytes; ++i)
    authority = authority << 8 | sid[ntfs_sid_at::identifier_authority + i];
  char part[32];
  std::snprintf(part, sizeof part, "S-%u-%llu", sid[ntfs_sid_at::revision], authority);
  std::string text = part;
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(part, sizeof part, "-%u", load_le32(sid + kSidMinimum + 4 * i));
    text += part;
  }
  return text;
}

void dump_security_descriptor(const uint8_t *value, uint32_t length) {
  if (length < ntfs_sd_at::kHeaderSize)
    return;
  const uint32_t owner = load_le32(value + ntfs_sd_at::owner), group = load_le32(value + ntfs_sd_at::group);
  // Offset 0 means no owner is recorded. Testing against `length` first also keeps `length -
  // owner` from wrapping when it becomes the room for the SID.
  if (owner && owner < length) {
    std::string s = sid_text(value + owner, length - owner);
    if (!s.empty())
      out("    Owner: %s", s.c_str());
  }
  if (group && group < length) {
    std::string s = sid_text(value + group, length - group);
    if (!s.empty())
      out("    Group: %s", s.c_str());
  }
}

void dump_attribute_list(const uint8_t *value, uint32_t length) {
  for (uint32_t at = 0; at + ntfs_attr_list_at::kMinimumLength <= length;) {
    const uint8_t *e = value + at;
    const uint32_t entry_length = load_le16(e + ntfs_attr_list_at::length);
    // An entry length of 0 would leave `at` in place and loop forever. The loop condition has
    // already ensured `at` does not exceed `length`, so the subtraction cannot wrap.
    if (entry_length < ntfs_attr_list_at::kMinimumLength || entry_length > length - at)
      break;
    out("    type 0x%02x, start vcn %llu, record %llu (sequence %u), instance %u", load_le32(e + ntfs_attr_list_at::type),
        static_cast<unsigned long long>(load_le64(e + ntfs_attr_list_at::lowest_vcn)), static_cast<unsigned long long>(ntfs_ref_index(load_le64(e + ntfs_attr_list_at::mft_reference))),
        ntfs_ref_sequence(load_le64(e + ntfs_attr_list_at::mft_reference)), load_le16(e + ntfs_attr_list_at::instance));
    at += entry_length;
  }
}

void dump_runs(const uint8_t *attr) {
  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  if (!it)
    return;
  while (const ntfs_run *r = ntfs_next_run(it)) {
    // For a sparse run the offset is a marker and not a cluster number, so no location is printed.
    if (r->offset == NTFS_SPARSE)
      out("    vcn %llu: %llu clusters sparse", static_cast<unsigned long long>(ntfs_run_iterator_vcn(it)),
          static_cast<unsigned long long>(r->count));
    else
      out("    vcn %llu: %llu clusters at %lld", static_cast<unsigned long long>(ntfs_run_iterator_vcn(it)),
          static_cast<unsigned long long>(r->count), static_cast<long long>(r->offset));
  }
  // The iterator returns null both at the end and at damage; only this query, made before the
  // iterator is freed, tells them apart. Runs printed before the damage stay in the output.
  if (ntfs_run_iterator_damaged(it))
    out("    (damaged run list)");
  ntfs_free_run_iterator(it);
}

void dump_record(uint8_t *rec) {
  out("Update Sequence Offset   : %u", load_le16(rec + ntfs_record::usa_offset));
  out("Update Sequence Count    : %u", load_le16(rec + ntfs_record::usa_count));
  out("Log Sequence Number      : %llu", static_cast<unsigned long long>(load_le64(rec + ntfs_record::lsn)));
  out("Sequence Number          : %u", load_le16(rec + ntfs_record::sequence_number));
  out("Hard Link Count          : %u", load_le16(rec + ntfs_record::link_count));
  out("First Attribute Offset   : %u", load_le16(rec + ntfs_record::attrs_offset));
  out("Flags                    : %u", load_le16(rec + ntfs_record::flags));
  out("Bytes In Use             : %u", load_le32(rec + ntfs_record::bytes_in_use));
  out("Bytes Allocated          : %u", load_le32(rec + ntfs_record::bytes_allocated));
  out("Base Record              : %llu", static_cast<unsigned long long>(load_le64(rec + ntfs_record::base_mft_record)));
  out("Next Attribute Instance  : %u", load_le16(rec + ntfs_record::next_attr_instance));
  out("Record Number            : %u", load_le32(rec + ntfs_record::mft_record_number));
  out("-- Attributes --");
  bool invalid = false;
  for (uint8_t *a = ntfs_first_attr(rec, &invalid); a; a = ntfs_next_attr(rec, a, &invalid)) {
    char other[16];
    std::string line;
    char head[96];
    std::snprintf(head, sizeof head, "%04tu: %s (%u) (flags: %04x)", a - rec, type_name(ntfs_attr_type(a), other, sizeof other),
                  ntfs_attr_instance(a), ntfs_attr_flags(a));
    line = head;
    if (const char *name = ntfs_attr_name(a)) {
      line += " ";
      line += name;
    }
    const bool resident = !ntfs_attr_is_non_resident(a);
    // Byte 22 holds the indexed flag in a resident attribute only; in a non-resident one it is
    // part of the lowest VCN, hence the test of `resident` first.
    if (resident && (a[22] & 0x1))
      line += " (indexed)";
    out("%s", line.c_str());
    const uint32_t type = ntfs_attr_type(a);
    if (!resident) {
      dump_runs(a);
    } else if (type == NTFS_AT_ATTRIBUTE_LIST || type == kSecurityDescriptor) {
      // The walk checked that the value lies inside the attribute.
      const uint8_t *value = a + load_le16(a + ntfs_attr::value_offset);
      const uint32_t length = load_le32(a + ntfs_attr::value_length);
      if (type == NTFS_AT_ATTRIBUTE_LIST)
        dump_attribute_list(value, length);
      else
        dump_security_descriptor(value, length);
    }
  }
  // The walk also ends with null on a malformed attribute, so the list above may be cut short.
  if (invalid)
    out("(invalid attribute)");
  std::fflush(stdout);
}
} // namespace

// `flags` has no effect.
void ntfs_dump_info(ntfs_volume *vol, uint64_t ref, bool from_mirror, uint32_t flags) {
  (void)flags;
  // ntfs_check_volume already holds this lock when a bad record brings it here, so the lock must
  // allow the same thread to take it again.
  guard g(vol->lock);
  const uint32_t rs = vol->mft_record_size;
  auto *rec = static_cast<uint8_t *>(std::malloc(rs));
  if (!rec) {
    NTFS_REPORT(vol, NTFS_ENOMEM, "libntfs/dump");
    return;
  }
  if (!from_mirror) {
    if (ntfs_read_mft_record(vol, ref, rec) != 0) {
      log_printf("ntfs: failed to read MFT record");
      std::free(rec);
      return;
    }
  } else {
    ntfs_stream *mirror = ntfs_open_stream(vol, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, "");
    if (!mirror) {
      log_printf("ntfs: failed to open MFT mirror file");
      std::free(rec);
      return;
    }
    const uint64_t index = ntfs_ref_index(ref);
    // The bound on `index` keeps `index * rs` from overflowing; a larger index takes the same
    // error path as a failed read.
    int64_t got = index < UINT64_MAX / rs ? ntfs_read_protected(mirror, index * rs, rec, rs, "FILE") : -1;
    ntfs_close_stream(mirror);
    // The full-length test comes first because `rec` is uninitialised until a whole record has
    // been read. Bytes in use beyond the record are refused since they bound the attribute walk,
    // which would then run past the buffer.
    if (got != static_cast<int64_t>(rs) || ntfs_record_bytes_in_use(rec) > rs) {
      log_printf("ntfs: error reading MFT mirror file");
      std::free(rec);
      return;
    }
  }
  dump_record(rec);
  std::free(rec);
}
