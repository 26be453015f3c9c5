// Directory look-ups in the "$I30" index: the root, then INDX blocks.
#include <cstdlib>
#include <new>
#include <vector>

#include "libntfs/ntfs_internal.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/index";
constexpr uint32_t kMaxNode = 131072;
constexpr uint64_t kMaxDescents = 64;
const char kI30[] = "$I30";
} // namespace

// Result of a look-up, holding what is needed to edit the entry and write its node back. It owns
// the stream and the buffer with the current node. key points into buffer, so it dies with the
// position and would dangle if the buffer were resized.
struct ntfs_index_position {
  ntfs_stream *stream;
  uint64_t offset;
  uint64_t bytes;
  // Selects the matching write call at close: set for INDX blocks, clear for the root value.
  bool protected_block;
  std::vector<uint8_t> buffer;
  uint64_t reference;
  const uint8_t *key;
};

// Compares unit by unit after mapping through the volume's upcase table; units beyond the table
// compare unchanged. When one name is a prefix of the other, the shorter sorts first: "ab" against
// "ABC" gives -1. Insertion and look-up both use this order, so a change here would make existing
// entries unreachable.
int ntfs_collate_names(ntfs_volume *vol, const uint16_t *a, size_t alen, const uint16_t *b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    uint16_t x = a[i], y = b[i];
    if (x < vol->upcase_length)
      x = vol->upcase[x];
    if (y < vol->upcase_length)
      y = vol->upcase[y];
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (alen == blen)
    return 0;
  return alen < blen ? -1 : 1;
}

// -1, 0 or 1 comparing the sought name with an entry's on-disk name.
static int collate_key(ntfs_volume *vol, const uint16_t *name, size_t length, const uint8_t *units, size_t count) {
  std::vector<uint16_t> other(count);
  for (size_t i = 0; i < count; ++i)
    other[i] = load_le16(units + 2 * i);
  return ntfs_collate_names(vol, name, length, other.data(), count);
}

// Walks from the root towards a leaf, holding one node at a time in pos->buffer. The outer loop
// handles a node, the inner loop its entries. A match returns a position the caller must release
// with ntfs_close_index_position; a missing name and an error both return null.
ntfs_index_position *ntfs_index_lookup(ntfs_volume *vol, uint64_t dir_index, const uint16_t *name,
                                       size_t name_length) {
  guard g(vol->lock);
  auto *pos = new (std::nothrow) ntfs_index_position{};
  if (!pos) {
    NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
    return nullptr;
  }
  // Common exit that releases the position. Code 0 adds no report, either because a called
  // function failed or because the name is simply absent.
  auto fail = [&](int code) -> ntfs_index_position * {
    if (code)
      NTFS_REPORT(vol, code, kFile);
    ntfs_close_stream(pos->stream);
    delete pos;
    return nullptr;
  };
  try {
    pos->buffer.resize(vol->mft_record_size > vol->cluster_size ? vol->mft_record_size : vol->cluster_size);
  } catch (const std::bad_alloc &) {
    return fail(NTFS_ENOMEM);
  }
  pos->stream = ntfs_open_stream(vol, dir_index, NTFS_AT_INDEX_ROOT, kI30);
  if (!pos->stream)
    return fail(0);
  int64_t got = ntfs_read_stream(pos->stream, 0, pos->buffer.data(), vol->mft_record_size);
  if (got < 0)
    return fail(0);
  // The 16-byte root header and the 16-byte node header must both be present before their fields
  // are read.
  if (got < 32)
    return fail(NTFS_EINVAL);
  pos->bytes = static_cast<uint64_t>(got);
  const uint8_t *root = pos->buffer.data();
  const uint32_t block_size = load_le32(root + ntfs_index_root_at::index_block_size);
  if (load_le32(root + ntfs_index_root_at::type) != NTFS_AT_FILE_NAME ||
      load_le32(root + ntfs_index_root_at::collation_rule) != 1 || block_size > kMaxNode)
    return fail(NTFS_EINVAL);
  // Sub-node VCNs count clusters, or 512-byte blocks when an index block is
  // smaller than a cluster.
  const uint64_t vcn_unit = block_size >= vol->cluster_size ? vol->cluster_size : 512;
  uint64_t node_at = 16;   // node header position in the buffer
  uint64_t descents = 0;
  uint64_t max_descents = 0;
  bool in_root = true;
  for (;;) {
    // These pointers are taken afresh for each node because growing the buffer may have moved it.
    const uint8_t *buf = pos->buffer.data();
    const uint8_t *node = buf + node_at;
    const uint32_t first = load_le32(node + ntfs_index::entries_offset),
                   in_use = load_le32(node + ntfs_index::index_length);
    if (in_use > kMaxNode || in_use < first || node_at + in_use > pos->bytes)
      return fail(NTFS_EINVAL);
    const uint8_t *end = node + in_use;
    const uint8_t *e = node + first;
    for (;;) {
      if (end - e < static_cast<ptrdiff_t>(ntfs_index::kEntryHeaderSize))
        return fail(NTFS_EINVAL);
      const uint32_t entry_length = load_le16(e + ntfs_index::entry_length);
      const uint32_t key_length = load_le16(e + ntfs_index::entry_key_length);
      const uint32_t flags = load_le16(e + ntfs_index::entry_flags);
      if (entry_length < ntfs_index::kEntryHeaderSize || entry_length > static_cast<uint64_t>(end - e))
        return fail(NTFS_EINVAL);
      // An entry with a sub-node ends in an 8-byte VCN, which has to fit beside the entry header.
      if ((flags & NTFS_INDEX_ENTRY_NODE) && entry_length < ntfs_index::kEntryHeaderSize + 8)
        return fail(NTFS_EINVAL);
      if (flags & NTFS_INDEX_ENTRY_END)
        break;
      if (key_length < ntfs_file_name_at::kHeaderSize || ntfs_index::kEntryHeaderSize + key_length > entry_length)
        return fail(NTFS_EINVAL);
      const uint8_t *key = e + ntfs_index::kEntryHeaderSize;
      const size_t units = key[ntfs_file_name_at::file_name_length];
      if (ntfs_file_name_at::kHeaderSize + 2 * units > key_length)
        return fail(NTFS_EINVAL);
      int c = collate_key(vol, name, name_length, key + ntfs_file_name_at::kHeaderSize, units);
      if (c == 0) {
        // The buffer is not touched again after this, so key stays valid until the position is
        // closed.
        pos->reference = load_le64(e + ntfs_index::entry_file);
        pos->key = key;
        pos->offset = in_root ? 0 : pos->offset;
        return pos;
      }
      // Entries are sorted, so the first one above the sought name ends the scan. Names lying
      // before it can only be in its sub-node.
      if (c < 0)
        break;
      e += entry_length;
    }
    // Here e is either the first greater entry or the end entry, and both may carry a sub-node.
    const uint32_t flags = load_le16(e + ntfs_index::entry_flags);
    if (!(flags & 0x1))
      return fail(0);   // not there
    // The VCN is the last 8 bytes of the entry: with a length of 104 it starts at offset 96. It is
    // copied out before the next read overwrites the buffer.
    const uint64_t vcn = load_le64(e + load_le16(e + ntfs_index::entry_length) - 8);
    // The first descent swaps the root stream for the index allocation, which then serves all
    // deeper levels.
    if (in_root) {
      ntfs_close_stream(pos->stream);
      pos->stream = ntfs_open_stream(vol, dir_index, NTFS_AT_INDEX_ALLOCATION, kI30);
      if (!pos->stream)
        return fail(NTFS_EINVAL);
      // Must come before the division below, which a zero block size would break.
      if (block_size < 512)
        return fail(NTFS_EINVAL);
      uint64_t blocks = ntfs_stream_size(pos->stream) / block_size;
      // A path that visits no block twice cannot be longer than the number of blocks. With 3
      // blocks a fourth descent fails, and with none the first does.
      max_descents = blocks < kMaxDescents ? blocks : kMaxDescents;
      if (block_size > pos->buffer.size())
        pos->buffer.resize(block_size);
      in_root = false;
    }
    // A sub-node that leads back up the tree would loop forever.
    if (++descents > max_descents)
      return fail(NTFS_EINVAL);
    // Keeps the multiplication below from wrapping round to a wrong but plausible offset.
    if (vcn > UINT64_MAX / vcn_unit)
      return fail(NTFS_EINVAL);
    // With 4096-byte blocks and clusters, VCN 3 is offset 12288. With 8192-byte clusters the unit
    // is 512, so VCN 8 is offset 4096.
    pos->offset = vcn * vcn_unit;
    pos->protected_block = true;
    got = ntfs_read_protected(pos->stream, pos->offset, pos->buffer.data(), block_size, "INDX");
    if (got < 0)
      return fail(0);
    if (static_cast<uint64_t>(got) < block_size)
      return fail(NTFS_EINVAL);
    pos->bytes = block_size;
    // Each block records its own VCN; a mismatch means the block read is not the one the parent
    // entry names.
    if (load_le64(pos->buffer.data() + ntfs_index::block_vcn) != vcn)
      return fail(NTFS_EINVAL);
    // In an INDX block the node header follows a 24-byte block header, against 16 bytes in the
    // root.
    node_at = 24;
  }
}

uint64_t ntfs_index_position_reference(const ntfs_index_position *pos) { return pos->reference; }
const uint8_t *ntfs_index_position_key(const ntfs_index_position *pos) { return pos->key; }
// Edits through this pointer change only the buffer; they reach the volume when the position is
// closed with write_back set. Entries are not re-sorted, so the name must keep its place in the
// order.
uint8_t *ntfs_index_position_mutable_key(ntfs_index_position *pos) { return const_cast<uint8_t *>(pos->key); }

// Frees the position even when the write fails, so pos and its key must not be used afterwards. A
// write-back stores the whole node, not just the changed entry, and a short write counts as
// failure.
int ntfs_close_index_position(ntfs_index_position *pos, bool write_back) {
  if (!pos)
    return -1;
  int result = 0;
  if (write_back && pos->stream) {
    int64_t wrote = pos->protected_block
                        ? ntfs_write_protected(pos->stream, pos->offset, pos->buffer.data(), pos->bytes)
                        : ntfs_write_stream(pos->stream, pos->offset, pos->buffer.data(), pos->bytes);
    if (wrote != static_cast<int64_t>(pos->bytes))
      result = -1;
  }
  ntfs_close_stream(pos->stream);
  delete pos;
  return result;
}

// Converts a UTF-8 name and returns the reference stored in its entry. NTFS_NO_REFERENCE covers a
// bad name, a failed look-up and a name that is not there.
uint64_t ntfs_lookup_name(ntfs_volume *vol, uint64_t dir_index, const char *name) {
  guard g(vol->lock);
  if (!name || !*name) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return NTFS_NO_REFERENCE;
  }
  size_t bytes = std::strlen(name);
  // Bounds the work before conversion. It does not cut off usable names, as 255 units need at most
  // 765 bytes of UTF-8.
  if (bytes > 1024) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return NTFS_NO_REFERENCE;
  }
  std::vector<uint16_t> units(bytes + 1);
  size_t n = utf8_name_to_units(name, units.data(), bytes);
  // An on-disk name length is a single byte, so no entry can hold more than 255 units.
  if (n == 0 || n > 255) {
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    return NTFS_NO_REFERENCE;
  }
  ntfs_index_position *pos = ntfs_index_lookup(vol, dir_index, units.data(), n);
  if (!pos)
    return NTFS_NO_REFERENCE;
  // Copied out first because closing deletes the position.
  uint64_t ref = pos->reference;
  ntfs_close_index_position(pos, false);
  return ref;
}
