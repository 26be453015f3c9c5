// A diagnostic walk of one index (a directory's file names, or a view index
// of 32-bit words): node bounds, entry layout, key order, sub-node VCNs and
// the bound each parent key sets on its child.  Not called by the program.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "libntfs/ntfs_internal.h"
#include "platform/foundation/log.h"

using namespace ntfs_detail;

namespace {
constexpr uint64_t kRootMinimum = 8;
constexpr uint64_t kRootMaximum = 64ull << 20;
constexpr uint64_t kRootHeader = 16;     // indexed type, collation, block size, clusters per block
constexpr uint64_t kNodeHeader = 16;
constexpr uint64_t kBlockHeader = 24;    // "INDX", update sequence, LSN, VCN
constexpr uint32_t kEntryHeader = 16;
constexpr uint32_t kFileNameKeyMinimum = ntfs_file_name_at::kHeaderSize;
constexpr uint32_t kCollationFileName = 1;
constexpr uint32_t kCollationWords = 19;
constexpr uint16_t kEntrySubNode = 0x1;
constexpr uint16_t kEntryLast = 0x2;
constexpr uint8_t kNodeHasChildren = 0x1;
constexpr uint32_t kBlockMaximum = 1u << 20;
constexpr unsigned kMaxDepth = 64;

struct verifier {
  ntfs_volume *vol = nullptr;
  uint64_t record = 0;
  bool dump = false;
  uint32_t collation = 0;
  uint32_t block_size = 0;
  uint64_t vcn_unit = 0;
  std::string name;                     // the index's name, for its allocation
  ntfs_stream *allocation = nullptr;
  std::set<uint64_t> visited;
  int answer = 0;

  void error(const char *text) {
    log_printf("%s", text);
    answer = -1;
  }
};

// -1, 0, 1 between two keys of lengths checked by key_valid.
int compare_keys(verifier &v, const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
  if (v.collation == kCollationWords) {
    for (uint32_t i = 0; i + 4 <= alen && i + 4 <= blen; i += 4) {
      uint32_t x = load_le32(a + i), y = load_le32(b + i);
      if (x != y)
        return x < y ? -1 : 1;
    }
    return alen == blen ? 0 : (alen < blen ? -1 : 1);
  }
  const size_t an = a[ntfs_file_name_at::file_name_length], bn = b[ntfs_file_name_at::file_name_length];
  std::vector<uint16_t> x(an), y(bn);
  for (size_t i = 0; i < an; ++i)
    x[i] = load_le16(a + ntfs_file_name_at::kHeaderSize + 2 * i);
  for (size_t i = 0; i < bn; ++i)
    y[i] = load_le16(b + ntfs_file_name_at::kHeaderSize + 2 * i);
  int c = ntfs_collate_names(v.vol, x.data(), an, y.data(), bn);
  if (c != 0)
    return c;
  // Names equal apart from case (a POSIX name beside another) sort by
  // their exact units.
  for (size_t i = 0; i < an && i < bn; ++i)
    if (x[i] != y[i])
      return x[i] < y[i] ? -1 : 1;
  return an == bn ? 0 : (an < bn ? -1 : 1);
}

bool key_valid(verifier &v, const uint8_t *key, uint32_t length, uint32_t first_length) {
  if (v.collation == kCollationFileName) {
    if (length < kFileNameKeyMinimum || length != kFileNameKeyMinimum + 2u * key[ntfs_file_name_at::file_name_length]) {
      v.error("invalid file name attribute\n");
      return false;
    }
    return true;
  }
  if (length % 4 != 0 || (first_length && length != first_length)) {
    v.error("bad key lengths\n");
    return false;
  }
  return true;
}

void dump_key(verifier &v, const uint8_t *key, uint32_t length) {
  std::string line;
  char part[16];
  if (v.collation == kCollationWords) {
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
      std::snprintf(part, sizeof part, "%08x ", load_le32(key + i));
      line += part;
    }
    std::printf("%s\n", line.c_str());
  } else {
    for (uint32_t i = 0; i < length; ++i) {
      std::snprintf(part, sizeof part, "%02x ", key[i]);
      line += part;
      if (i % 16 == 15 || i + 1 == length) {
        std::printf("%s\n", line.c_str());
        line.clear();
      }
    }
  }
  std::printf("**\n");
}

void verify_node(verifier &v, const uint8_t *node, uint64_t room, bool in_root, const uint8_t *bound,
                 uint32_t bound_length, unsigned depth);

// Reads and verifies the child block at `vcn`.
void verify_child(verifier &v, uint64_t vcn, const uint8_t *bound, uint32_t bound_length, unsigned depth) {
  if (!v.allocation) {
    v.allocation = ntfs_open_stream(v.vol, v.record, NTFS_AT_INDEX_ALLOCATION, v.name.c_str());
    if (!v.allocation) {
      v.error("unable to open index allocation stream\n");
      return;
    }
  }
  // A sub-node reached twice (a loop in the tree) would be walked forever.
  if (depth > kMaxDepth || !v.visited.insert(vcn).second || vcn > UINT64_MAX / v.vcn_unit) {
    v.error("unable to read index block\n");
    return;
  }
  std::vector<uint8_t> block(v.block_size);
  int64_t got = ntfs_read_protected(v.allocation, vcn * v.vcn_unit, block.data(), v.block_size, "INDX");
  if (got != static_cast<int64_t>(v.block_size)) {
    v.error("unable to read index block\n");
    return;
  }
  if (load_le64(block.data() + ntfs_index::block_vcn) != vcn) {
    v.error("VCN mismatch in index block\n");
    return;
  }
  verify_node(v, block.data() + kBlockHeader, v.block_size - kBlockHeader, false, bound, bound_length, depth);
}

// One node: its header at `node`, `room` bytes readable from there.
void verify_node(verifier &v, const uint8_t *node, uint64_t room, bool in_root, const uint8_t *bound,
                 uint32_t bound_length, unsigned depth) {
  if (room < kNodeHeader) {
    v.error("invalid entries offset or allocated size\n");
    return;
  }
  const uint32_t first = load_le32(node + ntfs_index::entries_offset),
                 in_use = load_le32(node + ntfs_index::index_length),
                 allocated = load_le32(node + ntfs_index::allocated_size);
  const uint8_t flags = node[12];
  if (allocated > room || first >= allocated || first < kNodeHeader) {
    v.error("invalid entries offset or allocated size\n");
    return;
  }
  if (in_use > allocated || in_use < first) {
    v.error("invalid length\n");
    return;
  }
  if (flags > kNodeHasChildren)
    v.error("unexpected flags\n");

  const uint8_t *end = node + in_use;
  const uint8_t *e = node + first;
  const uint8_t *previous = nullptr;
  uint32_t previous_length = 0, first_length = 0;
  bool ended = false;
  while (e < end) {
    if (ended) {
      log_printf("previous entry was marked as end\n");
      break;
    }
    if (static_cast<uint64_t>(end - e) < kEntryHeader) {
      v.error("junk at end of entries\n");
      return;
    }
    const uint32_t length = load_le16(e + ntfs_index::entry_length),
                   key_length = load_le16(e + ntfs_index::entry_key_length),
                   entry_flags = load_le16(e + ntfs_index::entry_flags);
    const uint32_t sub = (entry_flags & kEntrySubNode) ? 8 : 0;
    if (length < kEntryHeader + sub || length > static_cast<uint64_t>(end - e)) {
      v.error("bad length in entry\n");
      return;
    }
    if (length % 8 != 0)
      log_printf("entry length not a multiple of 8\n");
    if (key_length > length - kEntryHeader - sub) {
      log_printf("bad key length (%u) in entry\n", key_length);
      v.answer = -1;
      return;
    }
    if ((entry_flags & kEntrySubNode) && !(flags & kNodeHasChildren))
      log_printf("header says we're a small index\n");
    const uint8_t *key = e + kEntryHeader;
    if (entry_flags & kEntryLast) {
      ended = true;
      if (key_length != 0)
        v.error("last entry has a key\n");
      if (entry_flags & kEntrySubNode)
        verify_child(v, load_le64(e + length - 8), bound, bound_length, depth + 1);
    } else {
      if (!key_valid(v, key, key_length, first_length))
        return;
      if (!first_length)
        first_length = key_length;
      if (v.dump)
        dump_key(v, key, key_length);
      if (previous && compare_keys(v, previous, previous_length, key, key_length) >= 0)
        v.error("keys out of order\n");
      if (entry_flags & kEntrySubNode)
        verify_child(v, load_le64(e + length - 8), key, key_length, depth + 1);
      previous = key;
      previous_length = key_length;
    }
    e += length;
  }
  if (!ended) {
    v.error("Index missing end marker\n");
    return;
  }
  if (!in_root && bound && previous && compare_keys(v, previous, previous_length, bound, bound_length) > 0)
    v.error("key for last entry > parent key\n");
}
} // namespace

int ntfs_verify_index(ntfs_volume *vol, uint64_t record, bool dump) {
  guard g(vol->lock);
  verifier v;
  v.vol = vol;
  v.record = record;
  v.dump = dump;
  ntfs_stream *root_stream = ntfs_open_stream(vol, record, NTFS_AT_INDEX_ROOT, "");
  if (!root_stream) {
    log_printf("problem reading index root\n");
    return -1;
  }
  const uint64_t size = ntfs_stream_size(root_stream);
  if (size < kRootMinimum) {
    ntfs_close_stream(root_stream);
    log_printf("index root too small\n");
    return -1;
  }
  if (size > kRootMaximum) {
    ntfs_close_stream(root_stream);
    log_printf("index root too big\n");
    return -1;
  }
  std::vector<uint8_t> root(size);
  const bool read = ntfs_read_stream(root_stream, 0, root.data(), size) == static_cast<int64_t>(size);
  // The allocation goes by the same name as the root.
  uint8_t *holder = nullptr;
  if (uint8_t *attr = ntfs_stream_find_attr(root_stream, 0, &holder))
    v.name = ntfs_attr_name(attr) ? ntfs_attr_name(attr) : "";
  ntfs_release_file(holder);
  ntfs_close_stream(root_stream);
  if (!read) {
    log_printf("problem reading index root\n");
    return -1;
  }
  const uint32_t type = load_le32(root.data() + ntfs_index_root_at::type);
  if (type != 0 && type != NTFS_AT_FILE_NAME) {
    log_printf("unexpected type for index\n");
    return -1;
  }
  v.collation = load_le32(root.data() + ntfs_index_root_at::collation_rule);
  v.block_size = size >= ntfs_index_root_at::index_block_size + 4
                     ? load_le32(root.data() + ntfs_index_root_at::index_block_size)
                     : 0;
  const int8_t per_block = size > ntfs_index_root_at::clusters_per_index_block
                               ? static_cast<int8_t>(root[ntfs_index_root_at::clusters_per_index_block])
                               : 0;
  // Sub-node VCNs count clusters, or 512-byte units when a block is
  // smaller than a cluster; the clusters-per-block byte counts the same.
  v.vcn_unit = v.block_size >= vol->cluster_size ? vol->cluster_size : 512;
  uint64_t expected = per_block < 0 ? (1ull << (static_cast<unsigned>(-per_block) % 64))
                                    : static_cast<uint64_t>(per_block) * v.vcn_unit;
  if (expected != v.block_size || v.block_size < kBlockHeader + kNodeHeader || v.block_size > kBlockMaximum) {
    log_printf("block size mismatch\n");
    return -1;
  }
  if (v.collation != kCollationFileName && v.collation != kCollationWords) {
    if (v.collation == 0 || v.collation == 2 || (v.collation >= 16 && v.collation <= 18))
      log_printf("collation rule not supported\n");
    else
      log_printf("unknown collation rule: %u\n", v.collation);
    return -1;
  }
  if (size < kRootHeader) {
    log_printf("invalid entries offset or allocated size\n");
    return -1;
  }
  verify_node(v, root.data() + kRootHeader, size - kRootHeader, true, nullptr, 0, 0);
  ntfs_close_stream(v.allocation);
  std::fflush(stdout);
  return v.answer;
}
