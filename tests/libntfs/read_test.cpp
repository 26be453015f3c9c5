// Stream reads against ntfscat and icat: unnamed and named $DATA, holes,
// a file with an attribute list read whole and from inside every extent,
// reads at the end, and random ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

std::string stream_key(const FileSpec &fs) {
  std::string key = fs.path.substr(1);
  if (!fs.stream.empty())
    key += ":" + fs.stream;
  return key;
}

class NtfsStreamsAgree : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsStreamsAgree, EveryDataStreamEqualsNtfscatAndIcat) {
  USE_FIXTURE(f, GetParam());
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  auto streams = fls_streams(f.image);
  std::mt19937 rng(7);
  for (const FileSpec &fs : f.files) {
    if (fs.filler)
      continue;
    SCOPED_TRACE(f.name + " " + stream_key(fs));
    ASSERT_TRUE(streams.count(stream_key(fs)));
    const std::string addr = streams[stream_key(fs)];
    const uint64_t inode = std::stoull(addr);
    ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, fs.stream.empty() ? nullptr : fs.stream.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ntfs_stream_size(s), fs.bytes.size());
    bool ok;
    std::string ours = read_all(s, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::string> cat = {"ntfscat", "-f"};
    if (!fs.stream.empty())
      cat.insert(cat.end(), {"-a", "0x80", "-n", fs.stream});
    cat.insert(cat.end(), {f.image, fs.path});
    EXPECT_EQ(sha256(ours), sha256(testsupport::run_tool_ok(cat)));
    EXPECT_EQ(sha256(ours), sha256(testsupport::run_tool_ok({"icat", f.image, addr})));
    EXPECT_EQ(sha256(ours), sha256(fs.bytes));
    const uint64_t size = fs.bytes.size();
    char buf[100];
    if (size >= 10) {
      EXPECT_EQ(ntfs_read_stream(s, size - 10, buf, 100), 10);
      EXPECT_EQ(std::string(buf, 10), fs.bytes.substr(size - 10));
    }
    EXPECT_EQ(ntfs_read_stream(s, size, buf, 100), 0);
    EXPECT_EQ(ntfs_read_stream(s, size + 12345, buf, 100), 0);
    for (int k = 0; k < 20 && size > 0; ++k) {
      uint64_t at = rng() % size;
      uint64_t len = 1 + rng() % 70000;
      std::string part(len, '\0');
      int64_t got = ntfs_read_stream(s, at, part.data(), len);
      uint64_t expect = std::min<uint64_t>(len, size - at);
      ASSERT_EQ(got, static_cast<int64_t>(expect)) << at;
      EXPECT_EQ(part.substr(0, expect), fs.bytes.substr(at, expect)) << at << "+" << len;
    }
    ntfs_close_stream(s);
  }
  ntfs_close_volume(vol);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsStreamsAgree,
                         ::testing::Values("c4096", "c512", "c65536", "s2048", "s4096", "fuse", "compressed"),
                         [](const auto &info) { return std::string(info.param); });

TEST(NtfsStreams, EmptyNameSelectsTheFirstAndNamesSelectExactly) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t inode = std::stoull(fls_streams(f.image)["hello.txt"]);
  ntfs_stream *any = ntfs_open_stream(vol, inode, NTFS_AT_DATA, "");
  ntfs_stream *alt = ntfs_open_stream(vol, inode, NTFS_AT_DATA, "alt");
  ASSERT_TRUE(any && alt);
  EXPECT_EQ(ntfs_stream_size(any), 13u);   // the unnamed one sorts first
  EXPECT_EQ(ntfs_stream_size(alt), 16u);
  EXPECT_EQ(ntfs_open_stream(vol, inode, NTFS_AT_DATA, "ALT"), nullptr);
  EXPECT_EQ(ntfs_open_stream(vol, inode, NTFS_AT_DATA, "missing"), nullptr);
  ntfs_close_stream(any);
  ntfs_close_stream(alt);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsStreams, HolesReadAsZerosWithoutTouchingTheDisk) {
  USE_FIXTURE(f, "fuse");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  uint64_t inode = std::stoull(fls_streams(f.image)["sparse.bin"]);
  ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  uint64_t hole_vcn = UINT64_MAX;
  while (const ntfs_run *r = ntfs_next_run(it))
    if (r->offset == NTFS_SPARSE && r->count >= 4) {
      hole_vcn = ntfs_run_iterator_vcn(it);
      break;
    }
  ntfs_free_run_iterator(it);
  ASSERT_NE(hole_vcn, UINT64_MAX) << "ntfs-3g left no hole";
  storagefixtures::fault_cache_clear_log(c);
  std::string buf(8192, 'x');
  ASSERT_EQ(ntfs_read_stream(s, hole_vcn * ntfs_cluster_size(vol) + 100, buf.data(), buf.size()), 8192);
  EXPECT_EQ(buf, std::string(8192, '\0'));
  EXPECT_EQ(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Read), 0u);
  ntfs_close_stream(s);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsStreams, AttributeListFileReadsFromInsideEveryExtent) {
  USE_FIXTURE(f, "fuse");
  const FileSpec *big = nullptr;
  for (const FileSpec &fs : f.files)
    if (fs.path == "/fill/big.bin")
      big = &fs;
  ASSERT_NE(big, nullptr);
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t inode = std::stoull(fls_streams(f.image)["fill/big.bin"]);
  bool dumped;
  auto base_attrs = ntfsinfo_attrs(f.image, inode, &dumped);
  bool has_list = false;
  for (auto &a : base_attrs)
    has_list |= a.type == NTFS_AT_ATTRIBUTE_LIST;
  EXPECT_TRUE(has_list);
  // The extents' first VCNs, from the tool's dump of every record of the file.
  TaskResult r = testsupport::run_tool({"ntfsinfo", "-v", "-i", std::to_string(inode), f.image});
  std::vector<uint64_t> starts;
  size_t at = 0;
  while ((at = r.output.find("Dumping attribute $DATA", at)) != std::string::npos) {
    size_t low = r.output.find("Lowest VCN", at);
    if (low == std::string::npos)
      break;
    starts.push_back(std::stoull(r.output.substr(r.output.find_first_of("0123456789", low + 10))));
    at = low;
  }
  ASSERT_GE(starts.size(), 4u);
  ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  const uint64_t cs = ntfs_cluster_size(vol);
  for (uint64_t vcn : starts) {
    for (uint64_t delta : {0ull, 1ull}) {
      uint64_t from = (vcn + delta) * cs + 17;
      if (from >= big->bytes.size())
        continue;
      std::string part(20000, '\0');
      int64_t got = ntfs_read_stream(s, from, part.data(), part.size());
      uint64_t expect = std::min<uint64_t>(part.size(), big->bytes.size() - from);
      ASSERT_EQ(got, static_cast<int64_t>(expect)) << vcn;
      EXPECT_EQ(part.substr(0, expect), big->bytes.substr(from, expect)) << vcn;
    }
  }
  // The attribute list itself, whole.
  ntfs_stream *list = ntfs_open_stream(vol, inode, NTFS_AT_ATTRIBUTE_LIST, "");
  ASSERT_NE(list, nullptr);
  bool ok;
  std::string bytes = read_all(list, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sha256(bytes), sha256(testsupport::run_tool_ok({"ntfscat", "-f", "-a", "0x20", f.image, "/fill/big.bin"})));
  ntfs_close_stream(list);
  ntfs_close_stream(s);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsStreams, DamagedRunListsFailTheRead) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t inode = std::stoull(fls_streams(f.image)["big.bin"]);
  uint64_t at = record_image_offset(vol, inode);
  uint32_t size = ntfs_mft_record_size(vol);
  ntfs_close_volume(vol);
  uint8_t *raw = memory_bytes(c) + at;
  std::string record(reinterpret_cast<char *>(raw), size);
  int data = find_raw_attr(record, NTFS_AT_DATA);
  ASSERT_GT(data, 0);
  ASSERT_EQ(record[data + 8], 1);
  const uint32_t pairs = static_cast<uint32_t>(get_le(record, data + 32, 2));
  // A first run pointing beyond the volume.
  const uint8_t pair[] = {0x41, 0x4A, 0x00, 0x00, 0x00, 0x10, 0x00};   // 0x4A clusters at 0x10000000
  std::memcpy(raw + data + pairs, pair, sizeof pair);
  vol = open_volume(c);
  ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  char buf[4096];
  EXPECT_EQ(ntfs_read_stream(s, 0, buf, sizeof buf), -1);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_EINCONSISTENT);
  ntfs_close_stream(s);
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace
