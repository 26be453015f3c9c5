// Inserting entries into a directory index without splitting nodes: into
// the $INDEX_ROOT node (the value grows with it) or into the first index
// block.
#include <cstdlib>
#include <new>
#include <vector>

#include "libntfs/build_internal.h"

using namespace ntfs_detail;

namespace {
const char kFile[] = "libntfs/index-insert";
constexpr uint32_t kMaxNode = 131072;
constexpr uint64_t kMaxRootValue = 65536;
// Extra room allocated past the root value so an entry can be added in memory before the stream
// grows. The largest entry, for a 255-unit name, takes 592 bytes, so one always fits.
constexpr uint32_t kRootSpare = 1024;
constexpr uint32_t kMaxBlock = 1048576;
constexpr uint32_t kEntryHeader = 16;
constexpr uint32_t kKeyNameOffset = ntfs_file_name_at::kHeaderSize;
constexpr uint16_t kEntryLast = 0x2;

// Rounds up to a multiple of 8: 76 becomes 80, and 80 stays 80.
uint32_t round8(uint32_t v) { return (v + 7) & ~7u; }

// Orders two raw file-name keys by name alone. The units are loaded one by one as little-endian
// into host-order arrays for ntfs_collate_names. Each length comes from the key itself, so both
// keys must hold their whole names.
int collate_keys(ntfs_volume *vol, const uint8_t *a, const uint8_t *b) {
  std::vector<uint16_t> x(a[ntfs_file_name_at::file_name_length]), y(b[ntfs_file_name_at::file_name_length]);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = load_le16(a + kKeyNameOffset + 2 * i);
  for (size_t i = 0; i < y.size(); ++i)
    y[i] = load_le16(b + kKeyNameOffset + 2 * i);
  return ntfs_collate_names(vol, x.data(), x.size(), y.data(), y.size());
}
} // namespace

// Adds one entry to a node held in memory, keeping entries in collation order. Every check comes
// before the first write, so a failed call leaves the node as it was. Room is measured up to
// buffer_end, not the node's allocated_size; a caller whose node can outgrow that field must
// update it. Callers here already hold vol->lock, so the lock has to allow re-entry.
int ntfs_index_node_insert(ntfs_volume *vol, uint8_t *node, const uint8_t *buffer_end, uint64_t ref,
                           const uint8_t *key) {
  guard g(vol->lock);
  if (buffer_end < node || buffer_end - node < 16)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  const uint32_t first = load_le32(node + ntfs_index::entries_offset),
                 in_use = load_le32(node + ntfs_index::index_length);
  if (in_use > kMaxNode || in_use < first || in_use > static_cast<uint64_t>(buffer_end - node))
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  uint8_t *const end = node + in_use;
  uint8_t *e = node + first;
  for (;;) {
    if (end - e < kEntryHeader)
      return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    const uint32_t entry_length = load_le16(e + ntfs_index::entry_length);
    const uint32_t key_length = load_le16(e + ntfs_index::entry_key_length);
    // A length under 16 is refused because a zero length would keep the walk on the same entry
    // forever.
    if (entry_length < kEntryHeader || entry_length > static_cast<uint64_t>(end - e))
      return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    // The last entry has no key to compare, so this test precedes the key checks. Stopping here
    // puts the new entry in front of it, and the end marker stays last.
    if (load_le16(e + ntfs_index::entry_flags) & kEntryLast)
      break;
    // The entry must contain its key and the key must contain its name before collate_keys reads
    // either.
    if (key_length < kKeyNameOffset || kEntryHeader + key_length > entry_length ||
        kKeyNameOffset + 2u * e[kEntryHeader + ntfs_file_name_at::file_name_length] > key_length)
      return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    const int c = collate_keys(vol, key, e + kEntryHeader);
    // An equal name, ignoring case as the upcase table does, is refused rather than stored twice.
    if (c == 0)
      return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
    if (c < 0)
      break;
    e += entry_length;
  }
  // Byte 64 of the key is the name length in units. A 5-unit name gives 66 + 10 = 76 key bytes and
  // an entry of 16 + 80 = 96. The unpadded 76 is what goes into entry_key_length.
  const uint32_t key_length = kKeyNameOffset + 2u * key[64];
  const uint32_t entry_length = kEntryHeader + round8(key_length);
  if (entry_length > static_cast<uint64_t>(buffer_end - end))
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  // Source and destination overlap, hence memmove. It shifts everything from the insertion point
  // through the end marker.
  std::memmove(e + entry_length, e, static_cast<size_t>(end - e));
  // Zeroing clears the flags and the padding after the key, so no bytes of the shifted entry
  // remain there.
  std::memset(e, 0, entry_length);
  store_le64(e, ref);
  store_le16(e + ntfs_index::entry_length, static_cast<uint16_t>(entry_length));
  store_le16(e + ntfs_index::entry_key_length, static_cast<uint16_t>(key_length));
  std::memcpy(e + kEntryHeader, key, key_length);
  store_le32(node + ntfs_index::index_length, in_use + entry_length);
  return 0;
}

// Inserts into the in-memory copy first, then grows the stream only if the node no longer fits its
// allocated size. A refused insert or failed truncate returns before the root value is written.
static int insert_into_root(ntfs_volume *vol, ntfs_stream *root, std::vector<uint8_t> &value, uint64_t size,
                            const uint8_t *key, uint64_t ref) {
  uint8_t *node = value.data() + ntfs_index::kRootHeader;
  if (ntfs_index_node_insert(vol, node, value.data() + value.size(), ref, key) != 0)
    return -1;
  const uint32_t in_use = load_le32(node + ntfs_index::index_length),
                 allocated = load_le32(node + ntfs_index::allocated_size);
  if (in_use > allocated) {
    // The value grows by exactly the shortfall. With a 216-byte value whose node has 200 bytes
    // allocated and in use, a 96-byte entry makes in_use 296 and size 312.
    size += in_use - allocated;
    if (ntfs_truncate_stream(root, size) != 0)
      return -1;
    store_le32(node + ntfs_index::allocated_size, in_use);
  }
  // Only size bytes are written, so the unused spare tail of the vector never reaches the stream.
  return ntfs_write_stream(root, 0, value.data(), size) == static_cast<int64_t>(size) ? 0 : -1;
}

// Inserts into the block at offset 0 of the index allocation, without descending to find the right
// block. The root value is used only for its block size.
static int insert_into_block(ntfs_volume *vol, uint64_t dir_index, const char *index_name,
                             const std::vector<uint8_t> &value, const uint8_t *key, uint64_t ref) {
  const uint32_t block_size = load_le32(value.data() + ntfs_index_root_at::index_block_size);
  if (block_size > kMaxBlock || block_size < 512)
    return NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  ntfs_stream *blocks = ntfs_open_stream(vol, dir_index, NTFS_AT_INDEX_ALLOCATION, index_name);
  if (!blocks)
    return -1;
  std::vector<uint8_t> block(block_size);
  int result = -1;
  // A negative result falls through with result still -1 and no further report; a short count is
  // reported here. Either way control reaches the single close below.
  int64_t got = ntfs_read_protected(blocks, 0, block.data(), block_size, "INDX");
  if (got >= 0 && static_cast<uint64_t>(got) < block_size)
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  else if (got >= 0 &&
           ntfs_index_node_insert(vol, block.data() + ntfs_index::kBlockHeader, block.data() + block_size, ref, key) == 0) {
    int64_t wrote = ntfs_write_protected(blocks, 0, block.data(), block_size);
    if (wrote == static_cast<int64_t>(block_size))
      result = 0;
    else if (wrote >= 0)
      NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  }
  ntfs_close_stream(blocks);
  return result;
}

// The caller picks the node through into_root; nothing here searches the tree for it. The root is
// read in both cases, since the block path needs the block size stored in it.
int ntfs_index_insert(ntfs_volume *vol, uint64_t dir_index, const char *index_name, const uint8_t *key,
                      uint64_t ref, bool into_root) {
  guard g(vol->lock);
  ntfs_stream *root = ntfs_open_stream(vol, dir_index, NTFS_AT_INDEX_ROOT, index_name);
  if (!root)
    return -1;
  const uint64_t size = ntfs_stream_size(root);
  constexpr uint64_t kMinRootValue = ntfs_index::kRootHeader + ntfs_index::kHeaderSize;
  if (size > kMaxRootValue || size < kMinRootValue) {
    ntfs_close_stream(root);
    return size < kMinRootValue ? NTFS_REPORT(vol, NTFS_EINVAL, kFile) : -1;
  }
  std::vector<uint8_t> value;
  try {
    // The vector is longer than the stream value, so size, not value.size(), is the count to read
    // and write.
    value.assign(size + kRootSpare, 0);
  } catch (const std::bad_alloc &) {
    ntfs_close_stream(root);
    return NTFS_REPORT(vol, NTFS_ENOMEM, kFile);
  }
  int result = -1;
  int64_t got = ntfs_read_stream(root, 0, value.data(), size);
  if (got >= 0 && static_cast<uint64_t>(got) < size)
    NTFS_REPORT(vol, NTFS_EINVAL, kFile);
  else if (got >= 0)
    result = into_root ? insert_into_root(vol, root, value, size, key, ref)
                       : insert_into_block(vol, dir_index, index_name, value, key, ref);
  ntfs_close_stream(root);
  return result;
}
