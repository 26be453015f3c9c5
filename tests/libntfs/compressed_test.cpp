// LZNT1: chunks built token by token (literals, back-references at every
// split of offset and length bits, overlapping copies, stored chunks, the
// end marker, and each kind of damage), and compressed streams whose units
// are sparse, stored raw, or compressed, including damaged units.
#include <gtest/gtest.h>

#include <cstring>

#include "libntfs/ntfs.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// Builds one compressed chunk and the bytes it must produce.
class ChunkBuilder {
public:
  void literal(uint8_t b) {
    flag(false);
    body_.push_back(b);
    plain_.push_back(b);
  }
  void literals(const std::string &s) {
    for (char ch : s)
      literal(static_cast<uint8_t>(ch));
  }
  // A back-reference token for the position now reached (the split between
  // offset and length bits follows it); `raw_offset`/`raw_length` are the
  // stored fields, not checked.
  void reference(size_t distance, size_t length) {
    const size_t p = plain_.size();
    unsigned length_bits = 12;
    for (size_t i = p == 0 ? 0 : p - 1; i >= 0x10; i >>= 1)
      length_bits--;
    uint16_t token = static_cast<uint16_t>(((distance - 1) << length_bits) | (length - 3));
    flag(true);
    body_.push_back(token & 0xFF);
    body_.push_back(token >> 8);
    for (size_t i = 0; i < length && distance <= p; ++i)
      plain_.push_back(plain_[plain_.size() - distance]);
  }
  void truncated_token() {
    flag(true);
    body_.push_back(0x01);   // one byte of a two-byte token
  }
  std::vector<uint8_t> chunk() const {
    std::vector<uint8_t> out;
    uint16_t header = static_cast<uint16_t>(0xB000 | (body_.size() - 1));
    out.push_back(header & 0xFF);
    out.push_back(header >> 8);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }
  const std::string &plain() const { return plain_; }

private:
  void flag(bool set) {
    if (bits_ == 8 || body_.empty()) {
      flag_at_ = body_.size();
      body_.push_back(0);
      bits_ = 0;
    }
    if (set)
      body_[flag_at_] |= static_cast<uint8_t>(1u << bits_);
    ++bits_;
  }
  std::vector<uint8_t> body_;
  std::string plain_;
  size_t flag_at_ = 0;
  unsigned bits_ = 8;
};

int64_t decompress(const std::vector<uint8_t> &chunk, std::string *out, const uint8_t **next = nullptr) {
  out->assign(8192, '\0');
  const uint8_t *n = nullptr;
  int64_t got = ntfs_lznt1_decompress_chunk(chunk.data(), chunk.size(), reinterpret_cast<uint8_t *>(out->data()),
                                            4096, &n);
  if (got >= 0)
    out->resize(static_cast<size_t>(got));
  if (next)
    *next = n;
  return got;
}

TEST(NtfsLznt1, LiteralsOnly) {
  ChunkBuilder b;
  b.literals("literal bytes, nothing repeated enough");
  std::string out;
  const uint8_t *next;
  auto chunk = b.chunk();
  EXPECT_EQ(decompress(chunk, &out, &next), static_cast<int64_t>(b.plain().size()));
  EXPECT_EQ(out, b.plain());
  EXPECT_EQ(next, chunk.data() + chunk.size());
}

TEST(NtfsLznt1, BackReferencesAtEverySplitBoundary) {
  for (size_t p : {16u, 17u, 32u, 33u, 64u, 65u, 128u, 129u, 256u, 257u, 512u, 513u, 1024u, 1025u, 2048u, 2049u}) {
    ChunkBuilder b;
    b.literals(pseudo_random(p, static_cast<uint32_t>(p)));
    // The farthest distance and a length that the split allows.
    b.reference(p, 3);
    b.reference(p / 2 + 1, 18);   // 18: the longest with 4 length bits
    b.literal('!');
    std::string out;
    ASSERT_EQ(decompress(b.chunk(), &out), static_cast<int64_t>(b.plain().size())) << p;
    EXPECT_EQ(out, b.plain()) << p;
  }
}

TEST(NtfsLznt1, OverlappingCopyRepeatsBytes) {
  ChunkBuilder b;
  b.literals("ab");
  b.reference(2, 40);   // copies its own output
  b.reference(1, 10);
  std::string out;
  ASSERT_EQ(decompress(b.chunk(), &out), 52);
  EXPECT_EQ(out, std::string("ab") + std::string("abababababababababababababababababababab") + "bbbbbbbbbb");
}

TEST(NtfsLznt1, StoredChunkAndEndMarker) {
  std::vector<uint8_t> stored = {0xFF, 0x3F};
  std::string body = pseudo_random(4096, 3);
  stored.insert(stored.end(), body.begin(), body.end());
  std::string out;
  EXPECT_EQ(decompress(stored, &out), 4096);
  EXPECT_EQ(out, body);

  std::vector<uint8_t> end = {0, 0, 0x12, 0x34};
  const uint8_t *next = nullptr;
  EXPECT_EQ(decompress(end, &out, &next), 0);
  EXPECT_EQ(next, end.data());
}

TEST(NtfsLznt1, DamageFails) {
  std::string out;
  {
    ChunkBuilder b;   // a reference at position 0
    b.reference(1, 3);
    EXPECT_EQ(decompress(b.chunk(), &out), -1);
  }
  {
    ChunkBuilder b;   // reaching before the chunk
    b.literals("abcd");
    b.reference(5, 3);
    EXPECT_EQ(decompress(b.chunk(), &out), -1);
  }
  {
    ChunkBuilder b;   // a token running past the chunk
    b.literals("abcd");
    b.truncated_token();
    EXPECT_EQ(decompress(b.chunk(), &out), -1);
  }
  {
    std::vector<uint8_t> stored = {0x63, 0x30};   // stored, 100 bytes
    stored.resize(102, 'x');
    EXPECT_EQ(decompress(stored, &out), -1);
  }
  {
    ChunkBuilder b;   // the chunk is longer than the bytes available
    b.literals("abcdefgh");
    auto chunk = b.chunk();
    chunk.resize(chunk.size() - 3);
    EXPECT_EQ(decompress(chunk, &out), -1);
  }
}

// Units of each compressed file of the fixture, classified from its runs.
struct Units {
  size_t sparse = 0, raw = 0, compressed = 0;
  uint64_t first_compressed_vcn = UINT64_MAX;
};

Units classify(ntfs_stream *s) {
  Units u;
  const uint64_t per = ntfs_stream_compression_block_size(s);
  std::vector<int64_t> lcns;   // one per VCN, -1 sparse
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  while (const ntfs_run *r = ntfs_next_run(it))
    for (uint64_t k = 0; k < r->count; ++k)
      lcns.push_back(r->offset == NTFS_SPARSE ? -1 : r->offset + static_cast<int64_t>(k));
  ntfs_free_run_iterator(it);
  for (size_t v = 0; v + per <= lcns.size(); v += per) {
    size_t real = 0;
    for (size_t k = 0; k < per; ++k)
      real += lcns[v + k] >= 0;
    if (real == 0)
      u.sparse++;
    else if (real == per)
      u.raw++;
    else {
      u.compressed++;
      if (u.first_compressed_vcn == UINT64_MAX)
        u.first_compressed_vcn = v;
    }
  }
  return u;
}

TEST(NtfsCompressed, FixtureHasEveryKindOfUnit) {
  USE_FIXTURE(f, "compressed");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  auto fls = fls_streams(f.image);
  Units total;
  for (const FileSpec &fs : f.files) {
    ntfs_stream *s = ntfs_open_stream(vol, std::stoull(fls[fs.path.substr(1)]), NTFS_AT_DATA, nullptr);
    ASSERT_NE(s, nullptr) << fs.path;
    EXPECT_EQ(ntfs_stream_compression_block_size(s), 16u) << fs.path;
    Units u = classify(s);
    total.sparse += u.sparse;
    total.raw += u.raw;
    total.compressed += u.compressed;
    if (fs.path == "/z/random.bin") {
      EXPECT_GT(u.raw, 0u);
    }
    if (fs.path == "/z/holes.txt") {
      EXPECT_GT(u.sparse, 0u);
    }
    ntfs_close_stream(s);
  }
  EXPECT_GT(total.compressed, 0u);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsCompressed, DamagedUnitFailsWithCode16) {
  USE_FIXTURE(f, "compressed");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t inode = std::stoull(fls_streams(f.image)["z/text.txt"]);
  ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  Units u = classify(s);
  ASSERT_NE(u.first_compressed_vcn, UINT64_MAX);
  // The unit's first real cluster, and the first chunk's first token.
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  int64_t lcn = -1;
  while (const ntfs_run *r = ntfs_next_run(it)) {
    uint64_t v = ntfs_run_iterator_vcn(it);
    if (u.first_compressed_vcn >= v && u.first_compressed_vcn < v + r->count)
      lcn = r->offset + static_cast<int64_t>(u.first_compressed_vcn - v);
  }
  ntfs_free_run_iterator(it);
  ASSERT_GE(lcn, 0);
  uint8_t *unit = memory_bytes(c) + static_cast<uint64_t>(lcn) * ntfs_cluster_size(vol);
  ASSERT_TRUE(unit[1] & 0x80) << "a compressed chunk";
  const uint64_t at = u.first_compressed_vcn * ntfs_cluster_size(vol);
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(ntfs_read_stream(s, at, buf.data(), 100), 100);
  // A back-reference as the first token: position 0.
  unit[2] = 0x01;
  EXPECT_EQ(ntfs_read_stream(s, at, buf.data(), 100), -1);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_ECOMPRESSED);
  // A stored chunk of the wrong size, skipped on the way to a later offset.
  unit[1] = 0x30;
  unit[0] = 0x10;
  EXPECT_EQ(ntfs_read_stream(s, at + 5000, buf.data(), 100), -1);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_ECOMPRESSED);
  ntfs_close_stream(s);
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace
