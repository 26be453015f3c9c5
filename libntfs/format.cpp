// A new NTFS file system: 4096-byte clusters, the system records 0-15 and
// 24-26 with their security descriptors, the built-in $UpCase, $AttrDef and
// $Secure tables, and the reopened volume.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "libntfs/build_internal.h"
#include "platform/foundation/assertion.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/format";

// Fixed for new volumes, so the sector size has to divide it.
constexpr uint32_t kClusterSize = 4096;
// Equal to the cluster size, which is why the boot sector and the index roots give 1 cluster per
// index block.
constexpr uint32_t kIndexBlockSize = 4096;
constexpr uint32_t kMinRecordSize = 1024;
// With 1024-byte records this is 65536 bytes, or 16 clusters.
constexpr uint64_t kInitialMftRecords = 64;
constexpr uint64_t kMirrorRecords = 4;
// Two clusters at the start of the volume; the space check in ntfs_format_volume keeps $LogFile
// above them.
constexpr uint64_t kBootBytes = 8192;
// 65536 entries of 2 bytes, one for each UTF-16 unit.
constexpr uint32_t kUpcaseBytes = 131072;
constexpr uint32_t kAttrDefEntry = ntfs_attr_def_at::kLength;
// One more than kAttrDefs has, so that the table ends in an entry of zeros.
constexpr uint32_t kAttrDefEntries = 16;
// The second entry's offset plus its length: 128 + 124.
constexpr uint32_t kSdsBlock = 252;
// The distance from an $SDS block to its second copy.
constexpr uint64_t kSdsMirror = 262144;
constexpr uint64_t kSdsSize = kSdsMirror + kSdsBlock;
// A 20-byte header and a 104-byte descriptor. sds_block asserts this, so a change to the
// descriptors must come with a change here.
constexpr uint32_t kSdsEntry = 124;
// The first entry's 124 bytes rounded up to a multiple of 16.
constexpr uint32_t kSdsSecond = 128;
constexpr uint32_t kSdsHeader = 20;
constexpr size_t kMaxVolumeNameUnits = 256;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// The format's places for the files of $Extend (the volume finds them by
// name).
constexpr uint64_t kRecordQuota = 24;
constexpr uint64_t kRecordObjId = 25;
constexpr uint64_t kRecordReparse = 26;

// File request flags.
constexpr uint32_t kDirectory = 0x02;
constexpr uint32_t kInExtend = 0x04;
constexpr uint32_t kViewIndex = 0x08;

// File attributes.
constexpr uint32_t kAttrHiddenSystem = 0x06;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrViewIndex = 0x20000000;
constexpr uint32_t kAttrDirectoryIndex = 0x10000000;

constexpr uint32_t kCollationFileName = 1;
constexpr uint32_t kCollationUlong = 16;
constexpr uint32_t kCollationSid = 17;
constexpr uint32_t kCollationSecurityHash = 18;
constexpr uint32_t kCollationUlongs = 19;
constexpr uint32_t kMaskReadOnly = 0x120089;
constexpr uint32_t kMaskDefault = 0x12019F;
constexpr uint32_t kMaskFull = 0x1F01FF;
constexpr uint32_t kSecurityIdReadOnly = 0x100;
constexpr uint32_t kSecurityIdDefault = 0x101;
constexpr uint32_t kQuotaOwnerDefault = 1;
constexpr uint32_t kQuotaOwnerAdministrators = 0x100;

const char kSidSystem[] = "S-1-5-18";
const char kSidAdministrators[] = "S-1-5-32-544";
const char kSidEveryone[] = "S-1-1-0";

// The limits are signed so that the table can say -1 for no maximum, which is stored as all ones.
struct attr_def {
  const char *name;
  uint32_t type;
  uint32_t flags;
  int64_t minimum;
  int64_t maximum;
};
// Listed in ascending order of type, and written to $AttrDef in this order.
const attr_def kAttrDefs[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},
    {"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {"$DATA", 0x80, 0x00, 0, -1},
    {"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {"$BITMAP", 0xB0, 0x80, 0, -1},
    {"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {"$EA", 0xE0, 0x00, 0, 65536},
    {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

using bytes = std::vector<uint8_t>;

// Bytes are pushed low first, so the result does not depend on the host's byte order: 0x8004 gives
// 04 80. The wider forms build on this one.
void append16(bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void append32(bytes &b, uint32_t v) {
  append16(b, static_cast<uint16_t>(v));
  append16(b, static_cast<uint16_t>(v >> 16));
}
void append64(bytes &b, uint64_t v) {
  append32(b, static_cast<uint32_t>(v));
  append32(b, static_cast<uint32_t>(v >> 32));
}
// The buffer fits the longest SID, 8 bytes and 15 sub-authorities. The text has to be well formed,
// as a parse failure trips the assertion.
void append_sid(bytes &b, const char *text) {
  uint8_t sid[8 + 4 * 15];
  size_t n = ntfs_sid_from_text(sid, text);
  KX_ASSERT(n != 0);
  b.insert(b.end(), sid, sid + n);
}
// Pads by the size of the whole vector, so it aligns an entry only if the vector started on a
// multiple of 8.
void pad8(bytes &b) {
  while (b.size() % 8)
    b.push_back(0);
}

struct ace_entry {
  uint8_t flags;
  uint32_t mask;
  const char *sid;
};

// A self-relative descriptor: header, DACL, owner, group.
bytes security_descriptor(const std::vector<ace_entry> &aces) {
  bytes acl;
  for (const ace_entry &a : aces) {
    bytes sid;
    append_sid(sid, a.sid);
    acl.push_back(0);   // access allowed
    acl.push_back(a.flags);
    // The size covers the 8 bytes of type, flags, size and mask as well as the SID. S-1-5-18 takes
    // 12 bytes, so its entry is 20.
    append16(acl, static_cast<uint16_t>(8 + sid.size()));
    append32(acl, a.mask);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  bytes owner;
  append_sid(owner, kSidAdministrators);
  // Offsets count from the start of the descriptor. For system_descriptor the ACL is 8 + 20 + 24 =
  // 52 bytes, so the owner is at 72, the group at 88 and the end at 104.
  const uint32_t dacl_at = 20;
  const uint32_t acl_size = 8 + static_cast<uint32_t>(acl.size());
  const uint32_t owner_at = dacl_at + acl_size;
  const uint32_t group_at = owner_at + static_cast<uint32_t>(owner.size());
  bytes sd;
  sd.push_back(1);   // revision
  sd.push_back(0);
  append16(sd, 0x8004);   // DACL present, self-relative
  append32(sd, owner_at);
  append32(sd, group_at);
  append32(sd, 0);   // no SACL
  append32(sd, dacl_at);
  sd.push_back(2);   // ACL revision
  sd.push_back(0);
  append16(sd, static_cast<uint16_t>(acl_size));
  append16(sd, static_cast<uint16_t>(aces.size()));
  append16(sd, 0);
  sd.insert(sd.end(), acl.begin(), acl.end());
  sd.insert(sd.end(), owner.begin(), owner.end());
  // The group is the same SID as the owner, the administrators.
  sd.insert(sd.end(), owner.begin(), owner.end());
  return sd;
}

// The system and the administrators get the same mask. The length does not depend on the mask,
// which is why both $SDS entries have equal size.
bytes system_descriptor(uint32_t mask) {
  return security_descriptor({{0, mask, kSidSystem}, {0, mask, kSidAdministrators}});
}
bytes root_descriptor() { return security_descriptor({{0x03, kMaskFull, kSidEveryone}}); }

// The standard descriptor hash: rotate left by 3 and add each 32-bit word.
uint32_t descriptor_hash(const bytes &sd) {
  // Sums wrap at 32 bits, and a tail shorter than 4 bytes would be left out. The words 1 and 2
  // give 1, then 8 + 2 = 10.
  uint32_t hash = 0;
  for (size_t i = 0; i + 4 <= sd.size(); i += 4)
    hash = ((hash << 3) | (hash >> 29)) + load_le32(sd.data() + i);
  return hash;
}

// The offset is the entry's place in the $SDS stream, and the length includes the entry's header.
struct secure_entry {
  uint32_t hash;
  uint32_t id;
  uint64_t offset;
  uint32_t length;
};

// An $SDS entry's header, which is also what the $SDH and $SII entries of
// its descriptor hold.
bytes secure_entry_header(const secure_entry &e) {
  bytes header;
  append32(header, e.hash);
  append32(header, e.id);
  append64(header, e.offset);
  append32(header, e.length);
  return header;
}

// The $SDS block (both descriptors) and the headers of its two entries.
bytes sds_block(secure_entry entries[2]) {
  // Starts zeroed, so the 4 bytes between the two entries, 124 to 127, are zeros.
  bytes block(kSdsBlock, 0);
  const uint32_t masks[2] = {kMaskReadOnly, kMaskDefault};
  const uint32_t ids[2] = {kSecurityIdReadOnly, kSecurityIdDefault};
  const uint32_t at[2] = {0, kSdsSecond};
  for (int i = 0; i < 2; ++i) {
    bytes sd = system_descriptor(masks[i]);
    KX_ASSERT(kSdsHeader + sd.size() == kSdsEntry);
    // The offset names the place in the first copy. The second copy is made from the same bytes
    // and so carries the same offsets.
    entries[i] = {descriptor_hash(sd), ids[i], at[i], kSdsEntry};
    uint8_t *p = block.data() + at[i];
    bytes header = secure_entry_header(entries[i]);
    KX_ASSERT(header.size() == kSdsHeader);
    std::memcpy(p, header.data(), header.size());
    std::memcpy(p + kSdsHeader, sd.data(), sd.size());
  }
  return block;
}

// A view-index entry: header, key, data, padded to 8.
void append_view_entry(bytes &node, const bytes &key, const bytes &data) {
  // For $SII a 4-byte key puts the data at 20 and the entry takes 40 bytes. For $SDH an 8-byte key
  // puts it at 24, and 44 bytes of content round up to 48.
  const uint32_t data_at = static_cast<uint32_t>(ntfs_index::kEntryHeaderSize + key.size());
  uint32_t length = (data_at + static_cast<uint32_t>(data.size()) + 7) & ~7u;
  append16(node, static_cast<uint16_t>(data_at));
  append16(node, static_cast<uint16_t>(data.size()));
  append32(node, 0);
  append16(node, static_cast<uint16_t>(length));
  append16(node, static_cast<uint16_t>(key.size()));
  append16(node, 0);
  append16(node, 0);
  node.insert(node.end(), key.begin(), key.end());
  node.insert(node.end(), data.begin(), data.end());
  // Must come to the length stored above, or a reader stepping by that length would miss the next
  // entry. It does as long as the node holds nothing but entries.
  pad8(node);
}

// Closes a node: a bare 16-byte header without key or data. A node needs it even when it has no
// entries, since the flag is what ends a walk.
void append_end_entry(bytes &node) {
  append64(node, 0);
  append16(node, static_cast<uint16_t>(ntfs_index::kEntryHeaderSize)); // length
  append16(node, 0);                                                   // no key
  append16(node, NTFS_INDEX_ENTRY_END);
  append16(node, 0);
}

// An $INDEX_ROOT value around the entries of one node.
bytes index_root(uint32_t indexed_type, uint32_t collation, const bytes &entries, uint8_t node_flags = 0) {
  // The caller supplies the entries already sorted and closed by an end entry, as nothing is
  // ordered or checked here.
  bytes root;
  append32(root, indexed_type);
  append32(root, collation);
  append32(root, kIndexBlockSize);
  root.push_back(1);   // clusters per index block
  root.insert(root.end(), 3, 0);
  // The index header: entries right after it.
  const uint32_t size = static_cast<uint32_t>(ntfs_index::kHeaderSize + entries.size());
  // Offsets in the index header count from that header, not from the start of the value.
  append32(root, static_cast<uint32_t>(ntfs_index::kHeaderSize));
  // Used and allocated size are equal, since the value is made to fit. An empty node gives 16 + 16
  // = 32, and the whole root is 48 bytes.
  append32(root, size);
  append32(root, size);
  root.push_back(node_flags);
  root.insert(root.end(), 3, 0);
  root.insert(root.end(), entries.begin(), entries.end());
  return root;
}

// The indexed type is 0 because a view's keys are not taken from an attribute.
bytes empty_view_root(uint32_t collation) {
  bytes entries;
  append_end_entry(entries);
  return index_root(0, collation, entries);
}

bytes sdh_root(const secure_entry e[2]) {
  // Ordered by hash, then security ID.
  int order[2] = {0, 1};
  // The hashes depend on the descriptors' contents, so the order is worked out here instead of
  // being assumed.
  if (e[1].hash < e[0].hash || (e[1].hash == e[0].hash && e[1].id < e[0].id))
    std::swap(order[0], order[1]);
  bytes entries;
  for (int i : order) {
    bytes key;
    append32(key, e[i].hash);
    append32(key, e[i].id);
    // Content of 44 bytes padded to 48 leaves exactly the 4 bytes that the next step fills.
    append_view_entry(entries, key, secure_entry_header(e[i]));
    // The padding of $SDH entries holds "II" in UTF-16.
    store_le32(entries.data() + entries.size() - 4, 0x00490049);
  }
  append_end_entry(entries);
  return index_root(0, kCollationSecurityHash, entries);
}

// Needs no sorting: sds_block hands out the IDs in ascending order, 0x100 and then 0x101.
bytes sii_root(const secure_entry e[2]) {
  bytes entries;
  for (int i = 0; i < 2; ++i) {
    bytes key;
    append32(key, e[i].id);
    append_view_entry(entries, key, secure_entry_header(e[i]));
  }
  append_end_entry(entries);
  return index_root(0, kCollationUlong, entries);
}

// The value is 48 bytes long, or 64 with the administrators' 16-byte SID at its end.
bytes quota_control(uint32_t flags, uint64_t time, bool with_sid) {
  bytes data;
  append32(data, 2);   // version
  append32(data, flags);
  append64(data, 0);   // bytes used
  append64(data, time);
  append64(data, ~0ull);   // threshold: no limit
  append64(data, ~0ull);   // limit: no limit
  append64(data, 0);   // exceeded time
  if (with_sid)
    append_sid(data, kSidAdministrators);
  return data;
}

// State that the steps pass along: where the next stream may go, whether names can be indexed yet,
// and the record being built. A record in file_record holds a cache reference, which finish_rec
// gives back, or ntfs_format_volume if a step fails.
struct format_context {
  ntfs_volume *vol;
  uint64_t next_cluster;
  bool root_exists;
  uint64_t now;
  uint64_t volume_bytes;
  const char *name;
  uint8_t *file_record;
};

// What a step asks for. A first_cluster of 0 means the context's next cluster, so a stream at
// cluster 0 cannot be requested this way; clusters_got is filled in by add_positioned.
struct file_request {
  uint64_t record;
  const char *name;
  uint32_t flags;
  uint64_t first_cluster;
  uint64_t clusters_got;
};

uint32_t file_attributes_of(const file_request &req) {
  uint32_t a = kAttrHiddenSystem;
  if (req.record >= kRecordQuota && req.record <= kRecordReparse)
    a |= kAttrArchive;
  if (req.flags & kViewIndex)
    a |= kAttrViewIndex;
  return a;
}

// The IDs are those of the two $SDS entries made by sds_block. Records in the default case get 0,
// and they are the ones with the short standard information, which has no field for it.
uint32_t security_id_of(uint64_t record) {
  switch (record) {
  case NTFS_FILE_MFT: case NTFS_FILE_MFTMIRR: case NTFS_FILE_LOGFILE: case NTFS_FILE_BITMAP: case NTFS_FILE_BADCLUS:
  case NTFS_FILE_UPCASE:
    return kSecurityIdReadOnly;
  case NTFS_FILE_SECURE: case NTFS_FILE_EXTEND: case kRecordQuota: case kRecordObjId: case kRecordReparse:
    return kSecurityIdDefault;
  default:
    return 0;
  }
}

bool short_standard_information(uint64_t record) {
  return record == NTFS_FILE_VOLUME || record == NTFS_FILE_ATTRDEF || record == NTFS_FILE_ROOT ||
         record == NTFS_FILE_BOOT || (record >= NTFS_FILE_FIRST_RESERVED && record <= NTFS_FILE_LAST_RESERVED);
}

// Records 1 to 15 use their own number; record 0 and the files of $Extend use 1. References built
// elsewhere must agree, as a record is refused when its sequence number differs.
uint16_t sequence_of(uint64_t record) {
  return record >= NTFS_FILE_MFTMIRR && record <= NTFS_FILE_LAST_RESERVED ? static_cast<uint16_t>(record) : 1;
}

// The number is given twice because both directories have a sequence number equal to their record
// number, as sequence_of sets it.
uint64_t parent_ref_of(const file_request &req) {
  return req.flags & kInExtend ? ntfs_make_ref(NTFS_FILE_EXTEND, NTFS_FILE_EXTEND)
                               : ntfs_make_ref(NTFS_FILE_ROOT, NTFS_FILE_ROOT);
}

// The request's $FILE_NAME value.
bytes file_name_of(const format_context &ctx, const file_request &req, uint64_t data_size) {
  // A UTF-8 byte yields at most one UTF-16 unit, so the byte length is enough room.
  std::vector<uint16_t> units(std::strlen(req.name) + 1);
  size_t n = utf8_name_to_units(req.name, units.data(), units.size());
  uint32_t flags = file_attributes_of(req);
  if (req.flags & kDirectory)
    flags |= kAttrDirectoryIndex;
  // Rounded up to whole clusters: 1 byte gives 4096 and 0 stays 0.
  const uint64_t allocated = (data_size + kClusterSize - 1) / kClusterSize * kClusterSize;
  bytes value(ntfs_file_name_at::kHeaderSize + 2 * n);
  const uint8_t name_space = req.record <= NTFS_FILE_LAST_RESERVED ? NTFS_FILE_NAME_WIN32_AND_DOS : NTFS_FILE_NAME_POSIX;
  build_file_name(value.data(), parent_ref_of(req), ctx.now, allocated, data_size, flags, units.data(),
                  static_cast<uint8_t>(n), name_space);
  return value;
}

// Builds the key from the same inputs as the $FILE_NAME in the record, the shared time included,
// so the index entry and the attribute agree.
int index_name_of(format_context &ctx, const file_request &req, uint64_t data_size) {
  bytes key = file_name_of(ctx, req, data_size);
  const bool extend = req.flags & kInExtend;
  return ntfs_index_insert(ctx.vol, extend ? NTFS_FILE_EXTEND : NTFS_FILE_ROOT, "$I30", key.data(),
                           ntfs_make_ref(req.record, sequence_of(req.record)), extend);
}

// Starts a record: standard information, name, index entry and MFT bit. The caller adds the other
// attributes and ends with finish_rec. On failure the record may stay in the context for
// ntfs_format_volume to release.
int create_rec(format_context &context, const file_request &req, uint64_t data_size) {
  {
    const format_context *ctx = &context;
    // Records are built one at a time; a second one would overwrite the pointer and lose its
    // reference.
    KX_ASSERT(!ctx->file_record);
  }
  format_context &ctx = context;
  ntfs_volume *vol = ctx.vol;
  const uint16_t flags = static_cast<uint16_t>(NTFS_RECORD_IN_USE | (req.flags & kDirectory ? NTFS_RECORD_IS_DIRECTORY : 0));
  // The link count is 1 for a named record and 0 for the unnamed reserved ones.
  uint8_t *record = new_file_record(vol, req.record, sequence_of(req.record), flags, req.name ? 1 : 0);
  if (!record)
    return -1;
  // Stored before anything can fail, so that an early return does not lose the reference.
  ctx.file_record = record;
  uint8_t info[sizeof(ntfs_standard_information_fields)] = {};
  for (size_t at : {offsetof(ntfs_standard_information_fields, creation_time),
                    offsetof(ntfs_standard_information_fields, last_data_change_time),
                    offsetof(ntfs_standard_information_fields, last_mft_change_time),
                    offsetof(ntfs_standard_information_fields, last_access_time)})
    store_le64(info + at, ctx.now);
  store_le32(info + offsetof(ntfs_standard_information_fields, file_attributes), file_attributes_of(req));
  store_le32(info + offsetof(ntfs_standard_information_fields, security_id), security_id_of(req.record));
  // The short form (NTFS 1.2) ends before the owner.
  const uint32_t info_length = short_standard_information(req.record)
                                   ? uint32_t(offsetof(ntfs_standard_information_fields, owner_id))
                                   : uint32_t(sizeof info);
  if (ntfs_add_resident_attribute(record, NTFS_AT_STANDARD_INFORMATION, nullptr, info_length, info, 0) != 0)
    return -1;
  if (req.name) {
    bytes value = file_name_of(ctx, req, data_size);
    if (ntfs_add_resident_attribute(record, NTFS_AT_FILE_NAME, nullptr, static_cast<uint32_t>(value.size()),
                                    value.data(), 0x1) != 0)
      return -1;
    // Before the root exists there is no index to insert into. Those records get their entries
    // later, through index_existing.
    if (ctx.root_exists && index_name_of(ctx, req, data_size) != 0)
      return -1;
  }
  // The MFT bitmap is not open while record 0 is being made; make_mft marks that record itself.
  if (vol->mft_bitmap && ntfs_mark_mft_record_used(vol, req.record) != 0)
    return -1;
  return 0;
}

// Writes and releases the record under construction. The context is cleared first, so a failed
// write does not lead to a second release in ntfs_format_volume.
int finish_rec(format_context &ctx) {
  uint8_t *record = ctx.file_record;
  ctx.file_record = nullptr;
  int result = ntfs_write_file(record);
  ntfs_release_file(record);
  return result;
}

int add_resident(format_context &ctx, uint32_t type, const char *name, const bytes &value, uint8_t flags = 0) {
  return ntfs_add_resident_attribute(ctx.file_record, type, name, static_cast<uint32_t>(value.size()),
                                     value.data(), flags);
}

// Consulted by begin_data_file only; steps that call create_rec themselves add their descriptor on
// their own.
bool gets_default_descriptor(uint64_t record) {
  return !(record == NTFS_FILE_MFTMIRR || record == NTFS_FILE_LOGFILE || record == NTFS_FILE_BITMAP ||
           record == NTFS_FILE_BADCLUS || record == NTFS_FILE_UPCASE || record == NTFS_FILE_EXTEND);
}

int add_default_descriptor(format_context &ctx, uint64_t record) {
  const bool read_only = record == NTFS_FILE_ATTRDEF || record == NTFS_FILE_BOOT;
  return add_resident(ctx, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, system_descriptor(read_only ? kMaskReadOnly : kMaskDefault));
}

// A non-resident stream at the request's cluster (or the context's next
// cluster, which then moves past it).
int add_positioned(format_context &ctx, file_request &req, uint32_t type, const char *name, uint64_t size,
                   const void *content) {
  // Only streams placed at the next cluster move it. One with a cluster of its own leaves it
  // alone, so the step must see that later streams stay clear of it.
  const bool at_next = req.first_cluster == 0;
  // The run gives a starting place with a count of 0; the clusters really taken come back in
  // placed.
  ntfs_run run{static_cast<int64_t>(at_next ? ctx.next_cluster : req.first_cluster), 0};
  ntfs_run placed{0, 0};
  if (ntfs_add_non_resident_attribute(ctx.file_record, type, name, &run, size, content, &placed) != 0)
    return -1;
  req.clusters_got = placed.count;
  if (at_next && placed.offset != NTFS_SPARSE && placed.count)
    ctx.next_cluster = static_cast<uint64_t>(placed.offset) + placed.count;
  return 0;
}

// create_rec, the default descriptor where it belongs, an unnamed $DATA;
// the caller adds what else the record holds and finishes it.
int begin_data_file(format_context &ctx, file_request &req, uint64_t size, const void *content) {
  // The size is needed this early because the $FILE_NAME and the directory entry repeat it, before
  // the stream itself exists.
  if (create_rec(ctx, req, size) != 0)
    return -1;
  if (gets_default_descriptor(req.record) && add_default_descriptor(ctx, req.record) != 0)
    return -1;
  return add_positioned(ctx, req, NTFS_AT_DATA, nullptr, size, content);
}

// Takes the request by value, so callers can pass a temporary when they don't need the cluster
// count.
int data_file(format_context &ctx, file_request req, uint64_t size, const void *content) {
  if (begin_data_file(ctx, req, size, content) != 0)
    return -1;
  return finish_rec(ctx);
}

// Marks the clusters of every non-resident attribute of a record used.
int mark_record_clusters(ntfs_volume *vol, uint64_t index) {
  // Used for records whose clusters were taken before $Bitmap could record them.
  uint8_t *record = ntfs_get_file(vol, index);
  if (!record)
    return -1;
  int result = 0;
  for (uint8_t *a = ntfs_first_attr(record, nullptr); a && result == 0; a = ntfs_next_attr(record, a, nullptr)) {
    if (!ntfs_attr_is_non_resident(a))
      continue;
    ntfs_run_iterator *it = ntfs_runs_of_attr(a);
    if (!it) {
      result = -1;
      break;
    }
    while (const ntfs_run *r = ntfs_next_run(it)) {
      // Sparse runs have no clusters to mark. A failure leaves the inner loop, so the iterator is
      // still freed, and the outer condition then ends the walk.
      if (r->offset != NTFS_SPARSE && ntfs_mark_run_used(vol, r) != 0) {
        result = -1;
        break;
      }
    }
    ntfs_free_run_iterator(it);
  }
  ntfs_release_file(record);
  return result;
}

// Indexes a record made before the root existed, from its own $FILE_NAME.
int index_existing(format_context &ctx, const file_request &req) {
  // Only the record number of the request is used; the name comes from the stored attribute.
  uint8_t *record = ntfs_get_file(ctx.vol, req.record);
  if (!record)
    return -1;
  uint8_t *a = ntfs_find_attr(record, NTFS_AT_FILE_NAME, nullptr, 0, -1, 0, nullptr);
  int result = -1;
  if (a && !ntfs_attr_is_non_resident(a)) {
    // Copied out of the record, so the key does not depend on the record's buffer during the
    // insertion.
    bytes key(a + load_le16(a + ntfs_attr::value_offset), a + load_le16(a + ntfs_attr::value_offset) + load_le32(a + ntfs_attr::value_length));
    result = ntfs_index_insert(ctx.vol, NTFS_FILE_ROOT, "$I30", key.data(),
                               ntfs_make_ref(req.record, sequence_of(req.record)), false);
  } else {
    NTFS_REPORT(ctx.vol, NTFS_EINCONSISTENT, kFile);
  }
  ntfs_release_file(record);
  return result;
}

// Fills the in-memory boot sector only; write_boot_copies puts it on disk at the end. The volume's
// sector size, record size and sector total must be set before the call.
void put_boot_sector(ntfs_volume *vol, uint64_t mft_cluster, uint64_t mirror_cluster) {
  uint8_t *b = vol->boot;
  std::memset(b, 0, sizeof vol->boot);
  b[ntfs_boot::jump] = 0xEB;
  b[ntfs_boot::jump + 1] = 0x52;
  b[ntfs_boot::jump + 2] = 0x90;
  std::memcpy(b + ntfs_boot::oem_id, "NTFS    ", 8);
  store_le16(b + ntfs_boot::bytes_per_sector, static_cast<uint16_t>(vol->bytes_per_sector));
  // 512-byte sectors give 8, and 4096-byte ones give 1.
  b[ntfs_boot::sectors_per_cluster] = static_cast<uint8_t>(kClusterSize / vol->bytes_per_sector);
  b[ntfs_boot::media_type] = 0xF8; // fixed disk
  b[ntfs_boot::physical_drive] = 0x80;
  b[ntfs_boot::extended_boot_signature] = 0x80;
  store_le64(b + ntfs_boot::number_of_sectors, vol->total_sectors);
  store_le64(b + ntfs_boot::mft_lcn, mft_cluster);
  store_le64(b + ntfs_boot::mftmirr_lcn, mirror_cluster);
  if (vol->mft_record_size >= kClusterSize) {
    b[ntfs_boot::clusters_per_mft_record] = static_cast<uint8_t>(vol->mft_record_size / kClusterSize);
  } else {
    int shift = 0;
    while ((1u << shift) < vol->mft_record_size)
      ++shift;
    // A record smaller than a cluster is stored as minus the power of two: 1024 bytes is 2 to the
    // 10th, so the byte is -10, or 0xF6.
    b[ntfs_boot::clusters_per_mft_record] = static_cast<uint8_t>(-shift);
  }
  b[ntfs_boot::clusters_per_index_record] = 1;
  uint32_t words[2] = {0, 0};
  // The serial number is random; if no entropy is to be had, the current time serves instead.
  if (getentropy(words, sizeof words) != 0) {
    uint64_t t = ntfs_time_now();
    words[0] = static_cast<uint32_t>(t);
    words[1] = static_cast<uint32_t>(t >> 32);
  }
  store_le32(b + ntfs_boot::volume_serial_number, words[0]);
  store_le32(b + ntfs_boot::volume_serial_number + sizeof words[0], words[1]);
  // Stored low byte first, so the sector ends in 55 AA.
  store_le16(b + ntfs_boot::end_of_sector_marker, 0xAA55);
}

// ---- The format's steps, each one system file (or a group of them) -----------

// $MFT at a third of the volume, with its bitmap just before it.
int make_mft(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  const uint64_t clusters = vol->num_clusters;
  // Must be the cluster that ntfs_format_volume put in the boot sector, because record 0 is read
  // back from there.
  file_request req{NTFS_FILE_MFT, "$MFT", 0, clusters / 3, 0};
  if (begin_data_file(ctx, req, kInitialMftRecords * vol->mft_record_size, nullptr) != 0)
    return -1;
  // The second request supplies nothing but the position, one cluster below $MFT. It has no name
  // because it adds a stream to the record already begun.
  file_request bitmap{NTFS_FILE_MFT, nullptr, 0, clusters / 3 - 1, 0};
  // One bit per record, rounded up to 8 bytes: 64 records need exactly 8.
  const uint64_t bitmap_bytes = (kInitialMftRecords / 8 + 7) / 8 * 8;
  if (add_positioned(ctx, bitmap, NTFS_AT_BITMAP, nullptr, bitmap_bytes, nullptr) != 0)
    return -1;
  if (finish_rec(ctx) != 0)
    return -1;
  // Opened only after record 0 has been written, since the streams are described there. Later
  // records are written through vol->mft.
  vol->mft = ntfs_open_stream(vol, NTFS_FILE_MFT, NTFS_AT_DATA, nullptr);
  vol->mft_bitmap = vol->mft ? ntfs_open_stream(vol, NTFS_FILE_MFT, NTFS_AT_BITMAP, nullptr) : nullptr;
  if (!vol->mft || !vol->mft_bitmap)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  // create_rec could not do this for record 0, as the bitmap was not open then.
  return ntfs_mark_mft_record_used(vol, NTFS_FILE_MFT);
}

// $MFTMirr at half the volume; record 0 written again, now mirrored.  The
// files after it go past the mirror.
int make_mft_mirror(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  const uint64_t clusters = vol->num_clusters;
  if (data_file(ctx, {NTFS_FILE_MFTMIRR, "$MFTMirr", 0, clusters / 2, 0}, kMirrorRecords * vol->mft_record_size,
                nullptr) != 0)
    return -1;
  // The first write of record 0 skipped the mirror because $MFT was not open. This one reaches it.
  uint8_t *mft = ntfs_get_file(vol, NTFS_FILE_MFT);
  if (!mft)
    return -1;
  int r = ntfs_write_file(mft);
  ntfs_release_file(mft);
  if (r != 0)
    return -1;
  // The mirror was placed explicitly and did not move the next cluster. Four records of at most
  // 4096 bytes take up to 4 clusters, so 10 leaves them clear.
  ctx.next_cluster = clusters / 2 + 10;
  return 0;
}

// The root directory's one index block: only the end entry, with no key.
int empty_index_block(ntfs_volume *vol, bytes &block) {
  block.assign(kIndexBlockSize, 0);
  uint8_t *indx = block.data();
  store_le32(indx + offsetof(ntfs_index_block_fields, magic), NTFS_MAGIC_INDX);
  const uint16_t count = update_sequence_count(kIndexBlockSize);
  // The update sequence follows the block header; its number starts at 1.
  const uint16_t usa_at = sizeof(ntfs_index_block_fields);
  store_le16(indx + offsetof(ntfs_index_block_fields, usa_offset), usa_at);
  store_le16(indx + offsetof(ntfs_index_block_fields, usa_count), count);
  store_le16(indx + usa_at, 1);
  // The entries start at a multiple of 8 behind the update sequence array, which must not overlap
  // them.
  const uint32_t entries_at = (usa_at + 2u * count + 7) & ~7u;
  uint8_t *header = indx + ntfs_index::kBlockHeader;
  // Offsets count from the index header inside the block, so the block header's length is taken
  // off.
  store_le32(header + ntfs_index::entries_offset, entries_at - ntfs_index::kBlockHeader);
  store_le32(header + ntfs_index::index_length, entries_at - ntfs_index::kBlockHeader + ntfs_index::kEntryHeaderSize);
  store_le32(header + ntfs_index::allocated_size, kIndexBlockSize - ntfs_index::kBlockHeader);
  store_le16(indx + entries_at + ntfs_index::entry_length, ntfs_index::kEntryHeaderSize);
  store_le16(indx + entries_at + ntfs_index::entry_flags, NTFS_INDEX_ENTRY_END);
  // The block is stored as plain stream content, so it has to be in on-disk form already. This
  // also raises the sequence number from 1 to 2.
  if (ntfs_prepare_fixups(vol, block.data(), block.size()) != 0)
    return NTFS_REPORT(vol, NTFS_EINCONSISTENT, kFile);
  return 0;
}

// The root directory: a large index (its root points at block 0), so that
// the names of the files to come go into the block.  From here on each new
// record is indexed in the root; the root indexes itself.
int make_root(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  file_request req{NTFS_FILE_ROOT, ".", kDirectory, 0, 0};
  if (create_rec(ctx, req, 0) != 0 || add_resident(ctx, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, root_descriptor()) != 0)
    return -1;
  bytes entries;
  // The end entry, with the sub-node's VCN after its header.
  append64(entries, 0);
  // 16 bytes of header and 8 for the sub-node's block number make 24.
  append16(entries, static_cast<uint16_t>(ntfs_index::kEntryHeaderSize + sizeof(uint64_t)));
  append16(entries, 0);
  append16(entries, NTFS_INDEX_ENTRY_NODE | NTFS_INDEX_ENTRY_END);
  append16(entries, 0);
  append64(entries, 0); // the sub-node: block 0
  // The last argument marks the root as having sub-nodes, to match the node flag in its end entry.
  if (add_resident(ctx, NTFS_AT_INDEX_ROOT, "$I30", index_root(NTFS_AT_FILE_NAME, kCollationFileName, entries, 1)) != 0)
    return -1;
  bytes block;
  if (empty_index_block(vol, block) != 0)
    return -1;
  if (add_positioned(ctx, req, NTFS_AT_INDEX_ALLOCATION, "$I30", kIndexBlockSize, block.data()) != 0)
    return -1;
  // One bit per index block. Bit 0 is set because block 0 is in use; the size is rounded up to 8
  // bytes.
  bytes bitmap(8, 0);
  bitmap[0] = 1;
  if (add_resident(ctx, NTFS_AT_BITMAP, "$I30", bitmap) != 0 || finish_rec(ctx) != 0)
    return -1;
  // Set after the root has been written, so that from here create_rec can insert names. The root
  // could not index itself while it was being created.
  ctx.root_exists = true;
  return index_existing(ctx, req);
}

// $Bitmap, then the clusters of what came before it, and the names of the
// records made before the root.
int make_cluster_bitmap(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  const uint64_t clusters = vol->num_clusters;
  // Bits to bytes, then up to a multiple of 8: 1000 clusters need 125 bytes and get 128.
  const uint64_t bytes_needed = ((clusters + 7) / 8 + 7) / 8 * 8;
  if (data_file(ctx, {NTFS_FILE_BITMAP, "$Bitmap", 0, 0, 0}, bytes_needed, nullptr) != 0)
    return -1;
  // Clusters can be marked only once this stream is open, so $Bitmap marks its own first and those
  // of the earlier records follow below.
  vol->bitmap = ntfs_open_stream(vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
  if (!vol->bitmap || mark_record_clusters(vol, NTFS_FILE_BITMAP) != 0)
    return -1;
  // The bits past the last cluster stay set: no cluster there to give.
  for (uint64_t at = clusters / 8; at < bytes_needed; ++at) {
    uint8_t byte = 0;
    // The first byte may also cover real clusters, so it is read and changed, not overwritten.
    // With 1003 clusters byte 125 keeps bits 0 to 2 and gets bits 3 to 7 set.
    if (ntfs_read_stream(vol->bitmap, at, &byte, 1) != 1)
      return -1;
    for (uint64_t c = at * 8; c < at * 8 + 8; ++c)
      if (c >= clusters)
        byte = static_cast<uint8_t>(byte | (1u << (c % 8)));
    if (ntfs_write_stream(vol->bitmap, at, &byte, 1) != 1)
      return -1;
  }
  // $MFT and $MFTMirr were made before the root existed, so create_rec did not index them.
  if (index_existing(ctx, {NTFS_FILE_MFT, "$MFT", 0, 0, 0}) != 0 ||
      index_existing(ctx, {NTFS_FILE_MFTMIRR, "$MFTMirr", 0, 0, 0}) != 0)
    return -1;
  if (mark_record_clusters(vol, NTFS_FILE_MFT) != 0 || mark_record_clusters(vol, NTFS_FILE_MFTMIRR) != 0 ||
      mark_record_clusters(vol, NTFS_FILE_ROOT) != 0)
    return -1;
  return 0;
}

// $LogFile below the MFT.
int make_log_file(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  const uint64_t size = ntfs_format_log_file_size(ctx.volume_bytes);
  // Ends two clusters short of the zone's start, which leaves out the $MFT bitmap just below $MFT.
  // A 2 MiB log takes 512 clusters and begins 514 below the start.
  const uint64_t at = vol->mft_zone_start - (size + kClusterSize - 1) / kClusterSize - 2;
  return data_file(ctx, {NTFS_FILE_LOGFILE, "$LogFile", 0, at, 0}, size, NTFS_CONTENT_FILL);
}

// $Volume: the name and version 3.1.
int make_volume_file(format_context &ctx, const std::vector<uint16_t> &volume_name) {
  // $Volume has no stream of its own to place, so it is put together from resident attributes,
  // with an empty $DATA.
  if (create_rec(ctx, {NTFS_FILE_VOLUME, "$Volume", 0, 0, 0}, 0) != 0 ||
      add_default_descriptor(ctx, NTFS_FILE_VOLUME) != 0)
    return -1;
  bytes name;
  // The units go in without a terminator. A volume without a name gets an empty attribute.
  for (uint16_t u : volume_name)
    append16(name, u);
  bytes info(ntfs_volume_info_at::kLength, 0);
  info[ntfs_volume_info_at::major_version] = 3;
  info[ntfs_volume_info_at::minor_version] = 1;
  if (add_resident(ctx, NTFS_AT_VOLUME_NAME, nullptr, name) != 0 ||
      add_resident(ctx, NTFS_AT_VOLUME_INFORMATION, nullptr, info) != 0 ||
      add_resident(ctx, NTFS_AT_DATA, nullptr, {}) != 0 || finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// $UpCase, from the built-in table.
int make_upcase(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  bytes table(kUpcaseBytes);
  // The disk copy is little-endian whatever the host, while the copy kept in memory below stays in
  // host order.
  for (size_t i = 0; i < 65536; ++i)
    store_le16(table.data() + 2 * i, kUpcaseTable[i]);
  if (data_file(ctx, {NTFS_FILE_UPCASE, "$UpCase", 0, 0, 0}, kUpcaseBytes, table.data()) != 0)
    return -1;
  std::memcpy(vol->upcase, kUpcaseTable, sizeof kUpcaseTable);
  vol->upcase_length = 65536;
  return 0;
}

// $BadClus: an empty $DATA and a sparse $Bad over the whole volume.
int make_bad_clusters(format_context &ctx) {
  // $Bad is as long as the volume but is given no run, so it takes up no clusters.
  if (create_rec(ctx, {NTFS_FILE_BADCLUS, "$BadClus", 0, 0, 0}, 0) != 0 ||
      add_resident(ctx, NTFS_AT_DATA, nullptr, {}) != 0 ||
      ntfs_add_non_resident_attribute(ctx.file_record, NTFS_AT_DATA, "$Bad", nullptr, ctx.volume_bytes, nullptr) != 0 ||
      finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// $Extend, an empty directory for now.
int make_extend(format_context &ctx) {
  // Has to come before make_extend_files, whose names are inserted into this directory's index.
  // The root starts as a lone end entry.
  bytes entries;
  append_end_entry(entries);
  if (create_rec(ctx, {NTFS_FILE_EXTEND, "$Extend", kDirectory, 0, 0}, 0) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$I30", index_root(NTFS_AT_FILE_NAME, kCollationFileName, entries)) != 0 ||
      finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// $Boot over the boot sectors (their bytes are the boot sector's, kept).
int make_boot_file(format_context &ctx) {
  file_request req{NTFS_FILE_BOOT, "$Boot", 0, 0, 0};
  if (create_rec(ctx, req, kBootBytes) != 0 || add_default_descriptor(ctx, NTFS_FILE_BOOT) != 0)
    return -1;
  // Added directly, not through add_positioned, which would take cluster 0 to mean the next free
  // one. The 8192 bytes cover clusters 0 and 1.
  ntfs_run run{0, 0};
  if (ntfs_add_non_resident_attribute(ctx.file_record, NTFS_AT_DATA, nullptr, &run, kBootBytes, NTFS_CONTENT_KEEP) !=
          0 ||
      finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// $ObjId, $Reparse and $Quota in $Extend: empty views, and the quota
// entries of the default owner and the administrators.
int make_extend_files(format_context &ctx) {
  if (create_rec(ctx, {kRecordObjId, "$ObjId", kInExtend | kViewIndex, 0, 0}, 0) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$O", empty_view_root(kCollationUlongs)) != 0 || finish_rec(ctx) != 0)
    return -1;
  if (create_rec(ctx, {kRecordReparse, "$Reparse", kInExtend | kViewIndex, 0, 0}, 0) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$R", empty_view_root(kCollationUlongs)) != 0 || finish_rec(ctx) != 0)
    return -1;
  // $O leads from an owner's SID to the quota ID, and $Q from the ID to the limits. The ID 0x100
  // must be the same in both.
  bytes owners;
  {
    bytes key, data;
    append_sid(key, kSidAdministrators);
    append32(data, kQuotaOwnerAdministrators);
    append_view_entry(owners, key, data);
    append_end_entry(owners);
  }
  bytes quotas;
  {
    bytes key1, key2;
    append32(key1, kQuotaOwnerDefault);
    append32(key2, kQuotaOwnerAdministrators);
    // Appended in ascending order of ID, 1 and then 0x100, as the view requires. Only the
    // administrators' entry carries a SID.
    append_view_entry(quotas, key1, quota_control(1, ctx.now, false));
    append_view_entry(quotas, key2, quota_control(1, ctx.now, true));
    append_end_entry(quotas);
  }
  if (create_rec(ctx, {kRecordQuota, "$Quota", kInExtend | kViewIndex, 0, 0}, 0) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$O", index_root(0, kCollationSid, owners)) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$Q", index_root(0, kCollationUlong, quotas)) != 0 ||
      finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// Records 12-15, reserved: in use, with an empty $DATA.
int make_reserved_records(format_context &ctx) {
  // Without a name these records get no $FILE_NAME and no directory entry, and their link count is
  // 0.
  for (uint64_t r = NTFS_FILE_FIRST_RESERVED; r <= NTFS_FILE_LAST_RESERVED; ++r) {
    if (create_rec(ctx, {r, nullptr, 0, 0, 0}, 0) != 0 || add_default_descriptor(ctx, r) != 0 ||
        add_resident(ctx, NTFS_AT_DATA, nullptr, {}) != 0 || finish_rec(ctx) != 0)
      return -1;
  }
  return 0;
}

// $Secure past the MFT zone: the two descriptors in $SDS (and its mirror)
// and the $SDH and $SII views over them.
int make_secure(format_context &ctx) {
  ntfs_volume *vol = ctx.vol;
  // Moves allocation beyond the zone kept for the MFT's growth. $AttrDef, made next, follows $SDS
  // there.
  ctx.next_cluster = vol->mft_zone_start + vol->mft_zone_length + 1;
  secure_entry entries[2];
  bytes block = sds_block(entries);
  // Zeroed, so the gap between the two copies reads as empty. The stream ends with the second
  // block, at 262396 bytes, which takes 65 clusters.
  bytes sds(kSdsSize, 0);
  std::memcpy(sds.data(), block.data(), block.size());
  std::memcpy(sds.data() + kSdsMirror, block.data(), block.size());
  file_request req{NTFS_FILE_SECURE, "$Secure", kViewIndex, 0, 0};
  // Both views are built from the entries that sds_block filled in, so their offsets and hashes
  // match the stream.
  if (create_rec(ctx, req, 0) != 0 || add_positioned(ctx, req, NTFS_AT_DATA, "$SDS", kSdsSize, sds.data()) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$SDH", sdh_root(entries)) != 0 ||
      add_resident(ctx, NTFS_AT_INDEX_ROOT, "$SII", sii_root(entries)) != 0 || finish_rec(ctx) != 0)
    return -1;
  return 0;
}

// $AttrDef, from the built-in table.
int make_attrdef(format_context &ctx) {
  // Sized for all 16 entries, which ntfs_default_attrdef fills without checking the room.
  bytes table(kAttrDefEntry * kAttrDefEntries);
  ntfs_default_attrdef(table.data());
  return data_file(ctx, {NTFS_FILE_ATTRDEF, "$AttrDef", 0, 0, 0}, table.size(), table.data());
}

// The records of the format, in the order the format writes them: the MFT
// and its mirror first (every later record goes through them), the root
// before the files it indexes, $Bitmap once the clusters taken so far are
// known.
int build(format_context &ctx, const std::vector<uint16_t> &volume_name) {
  // A step that fails stops the chain, since later steps use streams and records set up by earlier
  // ones.
  if (make_mft(ctx) != 0 || make_mft_mirror(ctx) != 0 || make_root(ctx) != 0 || make_cluster_bitmap(ctx) != 0)
    return -1;
  if (make_log_file(ctx) != 0 || make_volume_file(ctx, volume_name) != 0 || make_upcase(ctx) != 0 ||
      make_bad_clusters(ctx) != 0 || make_extend(ctx) != 0 || make_boot_file(ctx) != 0)
    return -1;
  // The files of $Extend come after $Extend itself, and $AttrDef after $Secure, whose step moves
  // the next cluster.
  if (make_extend_files(ctx) != 0 || make_reserved_records(ctx) != 0 || make_secure(ctx) != 0 || make_attrdef(ctx) != 0)
    return -1;
  return 0;
}

// The boot sector and its backup in the partition's last sector, so that
// the volume can be opened.
int write_boot_copies(ntfs_volume *vol, uint64_t partition_size) {
  // The backup lies outside the clusters, because ntfs_format_volume leaves out one sector when it
  // counts them.
  if (cache_write(vol->cache_ref, vol->base_offset, vol->boot, sizeof vol->boot) != 0 ||
      cache_write(vol->cache_ref, vol->base_offset + partition_size - vol->bytes_per_sector, vol->boot,
                  sizeof vol->boot) != 0)
    return NTFS_REPORT(vol, NTFS_EIO, kFile);
  return 0;
}
} // namespace

// Returns the length of the binary SID, or 0 for text it cannot read. The buffer needs room for 68
// bytes and may be partly written on failure. S-1-5-32-544 gives 8 + 2 * 4 = 16 bytes.
size_t ntfs_sid_from_text(uint8_t *buffer, const char *text) {
  unsigned revision = 0;
  unsigned long long authority = 0;
  int used = 0;
  // sscanf does not count %n, so 2 is a full match. The authority must fit in the 6 bytes it is
  // stored in.
  if (!text || std::sscanf(text, "S-%u-%llu%n", &revision, &authority, &used) != 2 || revision > 255 ||
      authority >= (1ull << 48))
    return 0;
  const char *p = text + used;
  unsigned count = 0;
  while (*p) {
    unsigned sub = 0;
    int n = 0;
    // A SID has at most 15 sub-authorities. Text that is not a dash and a number, such as trailing
    // letters, makes the whole SID invalid.
    if (count == 15 || std::sscanf(p, "-%u%n", &sub, &n) != 1 || n == 0)
      return 0;
    store_le32(buffer + ntfs_sid_at::sub_authority + sizeof(uint32_t) * count, sub);
    ++count;
    p += n;
  }
  buffer[ntfs_sid_at::revision] = static_cast<uint8_t>(revision);
  buffer[ntfs_sid_at::sub_authority_count] = static_cast<uint8_t>(count);
  // The authority is stored high byte first, unlike the sub-authorities: 5 becomes five zeros and
  // a 5.
  for (size_t i = 0; i < ntfs_sid_at::kAuthorityBytes; ++i)
    buffer[ntfs_sid_at::identifier_authority + i] =
        static_cast<uint8_t>(authority >> (8 * (ntfs_sid_at::kAuthorityBytes - 1 - i)));
  return ntfs_sid_at::sub_authority + sizeof(uint32_t) * count;
}

// Gives the log size in bytes for a volume of s bytes. The boundaries matter to the space check,
// which uses this same result before anything is written.
uint64_t ntfs_format_log_file_size(uint64_t s) {
  const uint64_t step = 16 * KiB;
  if (s < 2 * MiB)
    return 256 * KiB;
  if (s < 4 * MiB)
    return 512 * KiB;
  if (s <= 200 * MiB)
    return 2 * MiB;
  // One percent, rounded up to 16 KiB. 300 MiB gives exactly 3 MiB, and at 200 MiB the rule would
  // meet the fixed 2 MiB above.
  if (s <= 400 * MiB)
    return (s / 100 + step - 1) / step * step;
  // Half a percent plus 2 MiB, which meets the rule above at 400 MiB with 4 MiB. For 1 GiB,
  // 5368709 rounds up to 5373952, and the log is 7471104 bytes.
  if (s < 12 * GiB)
    return (s / 200 + step - 1) / step * step + 2 * MiB;
  return 64 * MiB;
}

const uint16_t *ntfs_default_upcase_table() { return kUpcaseTable; }

// The buffer must hold 16 entries. Clearing it first pads the names with zeros and leaves the last
// entry empty, which ends the table.
size_t ntfs_default_attrdef(uint8_t *buffer) {
  const size_t size = kAttrDefEntry * kAttrDefEntries;
  std::memset(buffer, 0, size);
  size_t i = 0;
  for (const attr_def &d : kAttrDefs) {
    uint8_t *e = buffer + kAttrDefEntry * i++;
    // The names are plain ASCII, so each character widens to one UTF-16 unit.
    for (size_t k = 0; d.name[k]; ++k)
      store_le16(e + ntfs_attr_def_at::name + 2 * k, static_cast<uint8_t>(d.name[k]));
    store_le32(e + ntfs_attr_def_at::type, d.type);
    store_le32(e + ntfs_attr_def_at::flags, d.flags);
    store_le64(e + ntfs_attr_def_at::minimum_size, static_cast<uint64_t>(d.minimum));
    store_le64(e + ntfs_attr_def_at::maximum_size, static_cast<uint64_t>(d.maximum));
  }
  return size;
}

// Formats the partition and leaves vol open for writing. On failure vol is reset and keeps only
// the error code; once building has begun, the partition's former contents may be gone.
int ntfs_format_volume(ntfs_volume *vol, cache *c, uint64_t base_offset, uint64_t partition_size,
                       const char *name) {
  if (!vol)
    return -1;
  guard g(vol->lock);
  ntfs_reset_volume(vol);
  // A code of 0 means that the failing step has already reported its error. The code is saved
  // round the reset so that the caller can still read it.
  auto fail = [&](int code) {
    if (code)
      NTFS_REPORT(vol, code, kFile);
    const ntfs_error_code saved = vol->last_error;
    ntfs_reset_volume(vol);
    vol->last_error = saved;
    return -1;
  };
  if (!c)
    return fail(NTFS_EINVAL);
  const uint32_t bps = cache_sector_length(c);
  // The lower bound also catches a sector size of 0 before the division. The sizes that pass are
  // 256, 512, 1024, 2048 and 4096.
  if (bps < 256 || kClusterSize % bps != 0)
    return fail(NTFS_ENOTSUP);

  // Everything that can refuse the format is checked before the first write.
  std::vector<uint16_t> volume_name;
  // A null or empty name gives a volume without a name. Otherwise the limit is counted in UTF-16
  // units after conversion, not in bytes.
  if (name && *name) {
    volume_name.resize(std::strlen(name) + 1);
    size_t n = utf8_name_to_units(name, volume_name.data(), volume_name.size());
    if (n == 0 || n > kMaxVolumeNameUnits)
      return fail(NTFS_EINVAL);
    volume_name.resize(n);
  }
  // Keeps the subtraction below from wrapping.
  if (partition_size < bps)
    return fail(NTFS_ENOSPC);
  // One sector is held back for the backup boot sector. 100 MiB with 512-byte sectors gives 25599
  // clusters, and the partial one at the end is not used.
  const uint64_t clusters = (partition_size - bps) / kClusterSize;
  const uint64_t volume_bytes = clusters * kClusterSize;
  // The check below keeps the start that make_log_file computes at cluster 2 or higher. The
  // smallest log has 64 clusters, so a third of the volume must be at least 68, which takes 204
  // clusters.
  const uint64_t log_clusters = (ntfs_format_log_file_size(volume_bytes) + kClusterSize - 1) / kClusterSize;
  // The $LogFile goes below the MFT, above the two clusters of $Boot.
  if (clusters / 3 < log_clusters + 2 + 2)
    return fail(NTFS_ENOSPC);

  // The volume holds its own reference to the cache from here on.
  vol->cache_ref = cache_retain(c);
  vol->base_offset = base_offset;
  vol->partition_size = partition_size;
  vol->bytes_per_sector = bps;
  vol->cluster_size = kClusterSize;
  // A record is at least one sector long, so 4096-byte sectors get 4096-byte records.
  vol->mft_record_size = bps > kMinRecordSize ? bps : kMinRecordSize;
  vol->num_clusters = clusters;
  vol->total_sectors = volume_bytes / bps;
  vol->log_reset = true;
  vol->boot_dirty = true;
  vol->upcase = static_cast<uint16_t *>(std::malloc(kUpcaseBytes));
  if (!vol->upcase)
    return fail(NTFS_ENOMEM);
  // Names are collated through the table from the first index insertion on.
  std::memcpy(vol->upcase, kUpcaseTable, kUpcaseBytes);
  vol->upcase_length = 65536;
  // Needed before the first record is written: writing and reading record 0 both consult the boot
  // sector's $MFT cluster.
  put_boot_sector(vol, clusters / 3, clusters / 2);
  vol->mft_zone_start = clusters / 3;
  ntfs_recompute_mft_zone(vol);

  // The next cluster can start at 0 because $MFT and its mirror are placed explicitly, and
  // make_mft_mirror sets it before the first stream that uses it.
  format_context ctx{vol, 0, false, ntfs_time_now(), volume_bytes, name, nullptr};
  if (build(ctx, volume_name) != 0) {
    // A step that failed between create_rec and finish_rec left its record here. It is released
    // before the reset.
    if (ctx.file_record)
      ntfs_release_file(ctx.file_record);
    return fail(0);
  }
  // Comes after the build, so a failed build leaves no new boot sector from this step.
  if (write_boot_copies(vol, partition_size) != 0)
    return fail(0);
  release_system_streams(vol);
  // The system streams are let go first, then the volume is opened again from what was written, so
  // the caller gets the same state as from an ordinary open.
  if (ntfs_open_volume(vol, c, base_offset, partition_size, "w") != 0)
    return fail(0);
  return 0;
}
