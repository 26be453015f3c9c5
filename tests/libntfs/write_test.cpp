// Writing: stream writes at random places judged by ntfscat, ntfsfix,
// ntfsresize and ntfsls; holes filled by whole compression units; fix-ups;
// records 0-3 and $MFTMirr; the allocator on bitmaps set up by hand; the
// $LogFile reset; boot-sector setters and the backup boot sector.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

struct Target {
  std::string path;     // without the leading slash
  std::string stream;
  std::string bytes;    // expected content
};

std::vector<Target> targets_of(const Fixture &f) {
  std::vector<Target> out;
  for (const FileSpec &fs : f.files)
    if (!fs.filler && !fs.bytes.empty())
      out.push_back({fs.path.substr(1), fs.stream, fs.bytes});
  return out;
}

uint64_t inode_of(const std::string &image, const std::string &path) {
  auto streams = fls_streams(image);
  auto it = streams.find(path);
  return it == streams.end() ? 0 : std::stoull(it->second);
}

std::string ntfscat(const std::string &image, const std::string &path, const std::string &stream = "") {
  std::vector<std::string> argv = {"ntfscat", "-f"};
  if (!stream.empty()) {
    argv.push_back("-n");
    argv.push_back(stream);
  }
  argv.push_back(image);
  argv.push_back(path);
  return testsupport::run_tool(argv).output;
}

// The judges every written image must pass.
void expect_consistent(const std::string &image) {
  auto fix = testsupport::run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  auto resize = testsupport::run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
  auto ls = testsupport::run_tool({"ntfsls", "-R", "-f", image});
  EXPECT_EQ(ls.exitStatus, 0);
  EXPECT_EQ(ls.error, "");
}

void expect_log_reset(const std::string &image) {
  std::string log = ntfscat(image, "$LogFile");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find_first_not_of('\xff'), std::string::npos);
}

class NtfsWriteRandom : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsWriteRandom, RandomWritesReadBackByNtfscat) {
  USE_FIXTURE(f, GetParam());
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  std::vector<Target> targets = targets_of(f);
  std::vector<uint64_t> inodes;
  for (const Target &t : targets) {
    inodes.push_back(inode_of(image, t.path));
    ASSERT_NE(inodes.back(), 0u) << t.path;
  }

  std::mt19937 rng(1234);
  cache *c = open_image(image, true);
  ASSERT_NE(c, nullptr);
  ntfs_volume *vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  const uint32_t cs = ntfs_cluster_size(vol);
  const bool log_was_reset = ntfs_log_was_reset(vol);
  std::vector<uint64_t> touched;
  for (size_t i = 0; i < targets.size(); ++i) {
    Target &t = targets[i];
    ntfs_stream *s = ntfs_open_stream(vol, inodes[i], NTFS_AT_DATA, t.stream.empty() ? nullptr : t.stream.c_str());
    ASSERT_NE(s, nullptr) << t.path;
    for (int k = 0; k < 12; ++k) {
      uint64_t off = rng() % t.bytes.size();
      uint64_t len = 1 + rng() % (3 * cs);
      if (len > t.bytes.size() - off)
        len = t.bytes.size() - off;
      std::string patch = pseudo_random(len, rng());
      ASSERT_EQ(ntfs_write_stream(s, off, patch.data(), len), static_cast<int64_t>(len))
          << t.path << " at " << off << " error " << ntfs_last_error(vol);
      t.bytes.replace(off, len, patch);
    }
    ntfs_close_stream(s);
  }
  {
    LogCapture log;
    ntfs_close_volume(vol);
    EXPECT_EQ(log.contains("ntfs: resetting log file"), !log_was_reset);
  }
  cache_release(c);

  for (const Target &t : targets)
    EXPECT_EQ(sha256(ntfscat(image, "/" + t.path, t.stream)), sha256(t.bytes)) << t.path << ":" << t.stream;
  expect_consistent(image);
  expect_log_reset(image);
  for (uint64_t inode : inodes) {
    auto info = testsupport::run_tool({"ntfsinfo", "-f", "-v", "-i", std::to_string(inode), image});
    EXPECT_EQ(info.exitStatus, 0);
    EXPECT_EQ(info.error, "") << inode;
  }

  // The log is reset now: writing again does not reset it a second time.
  c = open_image(image, true);
  vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  ntfs_stream *s = ntfs_open_stream(vol, inodes[0], NTFS_AT_DATA,
                                    targets[0].stream.empty() ? nullptr : targets[0].stream.c_str());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ntfs_write_stream(s, 0, "Z", 1), 1);
  targets[0].bytes[0] = 'Z';
  ntfs_close_stream(s);
  {
    LogCapture log;
    ntfs_close_volume(vol);
    EXPECT_FALSE(log.contains("resetting log file"));
  }
  cache_release(c);
  EXPECT_EQ(sha256(ntfscat(image, "/" + targets[0].path, targets[0].stream)), sha256(targets[0].bytes));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsWriteRandom,
                         ::testing::Values("c4096", "c512", "s2048", "s4096", "fuse"),
                         [](const auto &info) { return info.param; });

// The extents of a file whose $DATA spans several records: writes across
// each boundary, and one running past the end of the allocation.
TEST(NtfsWriteExtents, WritesAcrossExtensionRecords) {
  USE_FIXTURE(f, "fuse");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  uint64_t inode = inode_of(image, "fill/big.bin");
  std::string expected;
  for (const FileSpec &fs : f.files)
    if (fs.path == "/fill/big.bin")
      expected = fs.bytes;
  ASSERT_FALSE(expected.empty());
  cache *c = open_image(image, true);
  ntfs_volume *vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  ntfs_stream *s = ntfs_open_stream(vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  // Every extent after the first begins where the one before it ends.
  std::vector<uint64_t> starts;
  uint8_t *base = ntfs_get_file(vol, inode);
  for (uint64_t vcn = 0;;) {
    uint8_t *holder = nullptr;
    uint8_t *a = ntfs_stream_find_attr(s, vcn, &holder);
    if (!a)
      break;
    uint64_t end = ntfs_attr_end_vcn(a);
    ntfs_release_file(holder);
    if (vcn)
      starts.push_back(vcn);
    if (end + 1 > (expected.size() + 4095) / 4096 - 1)
      break;
    vcn = end + 1;
  }
  ntfs_release_file(base);
  ASSERT_GE(starts.size(), 2u) << "the fixture's file has extension records";
  uint32_t seed = 50;
  for (uint64_t vcn : starts) {
    uint64_t off = vcn * 4096 - 3000;
    std::string patch = pseudo_random(7000, seed++);
    ASSERT_EQ(ntfs_write_stream(s, off, patch.data(), patch.size()), static_cast<int64_t>(patch.size()));
    expected.replace(off, patch.size(), patch);
  }
  // The allocation ends at the last cluster: a write that runs past it
  // answers the bytes that fit.
  const uint64_t allocated = (expected.size() + 4095) / 4096 * 4096;
  std::string tail = pseudo_random(10000, seed++);
  uint64_t off = expected.size() - 100;
  EXPECT_EQ(ntfs_write_stream(s, off, tail.data(), tail.size()), static_cast<int64_t>(allocated - off));
  expected.replace(off, 100, tail.substr(0, 100));
  ntfs_close_stream(s);
  ntfs_close_volume(vol);
  cache_release(c);
  EXPECT_EQ(sha256(ntfscat(image, "/fill/big.bin")), sha256(expected));
  expect_consistent(image);
}

TEST(NtfsWriteHoles, OneByteIntoAHoleAllocatesOneCompressionUnit) {
  USE_FIXTURE(f, "fuse");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = inode_of(w.image, "sparse.bin");
  ASSERT_NE(inode, 0u);
  bool dumped = false;
  auto before = ntfsinfo_attrs(w.image, inode, &dumped);
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  uint8_t *rec = ntfs_get_file(w.vol, inode);
  uint8_t *attr = ntfs_find_attr_utf8(rec, NTFS_AT_DATA, nullptr, 0);
  ASSERT_NE(attr, nullptr);
  ASSERT_EQ(attr[34], 4) << "compression unit";
  uint64_t compressed_before = 0;
  std::memcpy(&compressed_before, attr + 64, 8);
  const uint64_t used_before = ntfs_used_clusters(w.vol);
  ASSERT_NE(used_before, 0u) << ntfs_last_error(w.vol);
  const uint64_t offset = 150000;   // cluster 36, inside the hole [65536, 262144)
  ASSERT_EQ(ntfs_write_stream(s, offset, "X", 1), 1) << ntfs_last_error(w.vol);
  attr = ntfs_find_attr_utf8(rec, NTFS_AT_DATA, nullptr, 0);
  uint64_t compressed_after = 0;
  std::memcpy(&compressed_after, attr + 64, 8);
  EXPECT_EQ(compressed_after, compressed_before + 65536);
  ntfs_release_file(rec);
  // The hole gained one compression unit of clusters, taken from $Bitmap.
  EXPECT_EQ(ntfs_used_clusters(w.vol), used_before + 65536 / ntfs_cluster_size(w.vol));

  // Writing past the allocation writes nothing.
  EXPECT_EQ(ntfs_write_stream(s, 1ull << 30, "Y", 1), 0);
  ntfs_close_stream(s);
  w.close();

  std::string expected = f.files[2].bytes;
  ASSERT_EQ(f.files[2].path, "/sparse.bin");
  expected[offset] = 'X';
  EXPECT_EQ(sha256(ntfscat(w.image, "/sparse.bin")), sha256(expected));
  auto after = ntfsinfo_attrs(w.image, inode, &dumped);
  auto data_runs = [](const std::vector<ToolAttr> &attrs) {
    for (const ToolAttr &a : attrs)
      if (a.type == NTFS_AT_DATA && a.name.empty())
        return a.runs;
    return std::vector<ToolAttr::Run>{};
  };
  auto rb = data_runs(before), ra = data_runs(after);
  EXPECT_EQ(ra.size(), rb.size() + 2);
  bool found = false;
  for (const auto &r : ra)
    if (r.vcn == 32 && r.length == 16 && r.lcn >= 0)
      found = true;
  EXPECT_TRUE(found) << "a real run of 16 clusters at VCN 32";
  auto resize = testsupport::run_tool({"ntfsresize", "-i", "-f", w.image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
}

TEST(NtfsWriteHoles, CompressedStreamIsRefused) {
  USE_FIXTURE(f, "compressed");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = inode_of(w.image, "z/text.txt");
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ntfs_write_stream(s, 10, "abc", 3), -1);
  EXPECT_EQ(ntfs_last_error(w.vol), NTFS_ENOTSUP);
  ntfs_close_stream(s);
}

TEST(NtfsWriteHoles, FailedAllocationFreesWhatTheWriteTook) {
  USE_FIXTURE(f, "fuse");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = inode_of(w.image, "sparse.bin");
  // Fill the volume but for a few clusters, then write a range that needs
  // more units than are free: the units already taken are given back.
  ntfs_stream *bitmap = ntfs_open_stream(w.vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
  ASSERT_NE(bitmap, nullptr);
  uint64_t nbytes = (ntfs_num_clusters(w.vol) + 7) / 8;
  std::string original(nbytes, '\0');
  ASSERT_EQ(ntfs_read_stream(bitmap, 0, original.data(), nbytes), static_cast<int64_t>(nbytes));
  std::string full(nbytes, '\xff');
  full[nbytes / 2] = 0;
  full[nbytes / 2 + 1] = 0;
  full[nbytes / 2 + 2] = 0;   // 24 free clusters
  ASSERT_EQ(ntfs_write_stream(bitmap, 0, full.data(), nbytes), static_cast<int64_t>(nbytes));
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  std::string patch(100000, 'q');   // units 2..3 of the hole: 32 clusters
  EXPECT_EQ(ntfs_write_stream(s, 131072, patch.data(), 2 * 65536 - 1), -1);
  std::string now(nbytes, '\0');
  ASSERT_EQ(ntfs_read_stream(bitmap, 0, now.data(), nbytes), static_cast<int64_t>(nbytes));
  EXPECT_TRUE(now == full) << "the bitmap is as before the write";
  ntfs_close_stream(s);
  ASSERT_EQ(ntfs_write_stream(bitmap, 0, original.data(), nbytes), static_cast<int64_t>(nbytes));
  ntfs_close_stream(bitmap);
}

// ---------------------------------------------------------------------------
// Fix-ups and records

TEST(NtfsFixups, PrepareThenApplyGivesTheBufferBack) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  struct Case {
    uint16_t usn, next;
  } cases[] = {{1, 2}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
  for (const Case &k : cases) {
    std::string rec(1024, '\0');
    for (size_t i = 0; i < rec.size(); ++i)
      rec[i] = static_cast<char>(i * 7);
    std::memcpy(rec.data(), "FILE", 4);
    put_le(rec, 4, 2, 48);
    put_le(rec, 6, 2, 3);
    put_le(rec, 48, 2, k.usn);
    std::string copy = rec;
    ASSERT_EQ(ntfs_prepare_fixups(vol, rec.data(), rec.size()), 0);
    EXPECT_EQ(get_le(rec, 48, 2), k.next);
    EXPECT_EQ(get_le(rec, 510, 2), k.next);
    EXPECT_EQ(get_le(rec, 1022, 2), k.next);
    ASSERT_EQ(ntfs_apply_fixups(vol, rec.data(), rec.size()), 0);
    put_le(copy, 48, 2, k.next);
    put_le(copy, 50, 2, get_le(copy, 510, 2));   // the saved sector ends stay in the array
    put_le(copy, 52, 2, get_le(copy, 1022, 2));
    EXPECT_TRUE(rec == copy) << k.usn;
  }
  std::string bad(1024, '\0');
  put_le(bad, 4, 2, 1020);
  put_le(bad, 6, 2, 3);
  EXPECT_EQ(ntfs_prepare_fixups(vol, bad.data(), bad.size()), -1);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsRecords, RecordsWrittenWithTheirOwnStride) {
  USE_FIXTURE(f, "s4096");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = inode_of(w.image, "data.bin");
  uint8_t *rec = ntfs_get_file(w.vol, inode);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(ntfs_write_file(rec), 0);
  uint64_t at = record_image_offset(w.vol, inode);
  const uint32_t size = ntfs_mft_record_size(w.vol);
  ntfs_release_file(rec);
  w.close();
  std::string raw = read_raw_record(w.image, at, size);
  uint16_t usn = static_cast<uint16_t>(get_le(raw, get_le(raw, 4, 2), 2));
  ASSERT_EQ(get_le(raw, 6, 2), size / 512 + 1) << "one word per 512 bytes";
  for (uint32_t end = 512; end <= size; end += 512)
    EXPECT_EQ(get_le(raw, end - 2, 2), usn) << end;
  expect_consistent(w.image);
}

uint64_t mirror_offset(const std::string &image) {
  std::string boot = testsupport::read_file_range(image, 0, 512);
  uint64_t cs = get_le(boot, 11, 2) * static_cast<uint8_t>(boot[13]);
  return get_le(boot, 56, 8) * cs;
}

TEST(NtfsRecords, LowRecordsAreMirrored) {
  USE_FIXTURE(f, "c4096");
  for (uint64_t index : {2ull, 4ull}) {
    Writable w(f);
    ASSERT_NE(w.vol, nullptr);
    const uint64_t mirror = mirror_offset(w.image);
    std::string mirror_before = testsupport::read_file_range(w.image, mirror, 4096);
    uint8_t *rec = ntfs_get_file(w.vol, index);
    ASSERT_NE(rec, nullptr);
    // A harmless change: the log sequence number.
    rec[8] ^= 0x5A;
    ASSERT_EQ(ntfs_write_file(rec), 0);
    uint64_t at = record_image_offset(w.vol, index);
    ntfs_release_file(rec);
    w.close();
    std::string mirror_after = testsupport::read_file_range(w.image, mirror, 4096);
    if (index == 2) {
      EXPECT_EQ(mirror_after.substr(2048, 1024), read_raw_record(w.image, at, 1024));
      EXPECT_NE(mirror_after, mirror_before);
    } else {
      EXPECT_TRUE(mirror_after == mirror_before);
    }
    expect_consistent(w.image);
  }
}

// ---------------------------------------------------------------------------
// Boot sector

TEST(NtfsBootSector, NewHiddenSectorsGeometryAndSerialAfterClose) {
  USE_FIXTURE(f, "c4096");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  EXPECT_FALSE(ntfs_boot_dirty(w.vol));
  EXPECT_EQ(ntfs_set_hidden_sectors(w.vol, 2048), 0);
  ntfs_set_geometry(w.vol, 32, 17);
  uint64_t old_serial = ntfs_serial_number(w.vol);
  EXPECT_EQ(ntfs_new_serial_number(w.vol), 0);
  uint64_t serial = ntfs_serial_number(w.vol);
  EXPECT_NE(serial, old_serial);
  EXPECT_TRUE(ntfs_boot_dirty(w.vol));
  const uint64_t backup = ntfs_backup_boot_offset(w.vol);
  EXPECT_EQ(backup, 16ull * 1024 * 1024 - 512) << "mkntfs leaves the last sector for the backup";
  w.close();

  std::string described = testsupport::run_tool_ok({"file", "-s", w.image});
  EXPECT_NE(described.find("hidden sectors 2048"), std::string::npos) << described;
  EXPECT_NE(described.find("sectors/track 17, heads 32"), std::string::npos) << described;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(serial));
  EXPECT_NE(described.find(std::string("serial number 0") + hex), std::string::npos) << described;
  std::string uuid = testsupport::run_tool_ok({"blkid", "-p", "-o", "value", "-s", "UUID", w.image});
  std::snprintf(hex, sizeof hex, "%016llX\n", static_cast<unsigned long long>(serial));
  EXPECT_EQ(uuid, hex);
  auto fix = testsupport::run_tool({"ntfsfix", "-n", w.image});
  EXPECT_EQ(fix.exitStatus, 0);
  EXPECT_NE(fix.output.find("Checking the alternate boot sector... OK"), std::string::npos) << fix.output;
  EXPECT_EQ(testsupport::read_file_range(w.image, 0, 512), testsupport::read_file_range(w.image, backup, 512));
}

TEST(NtfsBootSector, BackupPositionAndDirtyFlag) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  struct Case {
    uint64_t partition;
    uint64_t backup;
  } cases[] = {{32767ull * 512, (4095 / 2) * 4096ull}, {32768ull * 512, 32767ull * 512}, {40000ull * 512, 39999ull * 512}};
  for (const Case &k : cases) {
    ntfs_volume *vol = ntfs_alloc_volume();
    ASSERT_EQ(ntfs_open_volume(vol, c, 0, k.partition, "w"), 0);
    EXPECT_EQ(ntfs_backup_boot_offset(vol), k.backup) << k.partition;
    ntfs_free_volume(vol);
  }
  ntfs_volume *vol = open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(ntfs_get_volume_flags(vol) & 1, 0);
  EXPECT_EQ(ntfs_mark_volume_dirty(vol), 0);
  EXPECT_EQ(ntfs_get_volume_flags(vol) & 1, 1);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsBootSector, PresentValuesLeaveTheImageAlone) {
  USE_FIXTURE(f, "c4096");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint32_t heads = 0, sectors = 0;
  ntfs_get_geometry(w.vol, &heads, &sectors);
  ntfs_set_geometry(w.vol, heads, sectors);
  ntfs_set_hidden_sectors(w.vol, ntfs_get_hidden_sectors(w.vol));
  EXPECT_FALSE(ntfs_boot_dirty(w.vol));
  w.close();
  EXPECT_EQ(testsupport::run_tool({"cmp", f.image, w.image}).exitStatus, 0);
}

// A volume opened with "*" over a partition smaller than itself: its
// middle cluster is $MFTMirr's first on mkntfs volumes, so no backup boot
// sector is written there.
TEST(NtfsBootSector, ClampedVolumeKeepsItsMirror) {
  testsupport::TempDir dir;
  std::string image = dir.file("big.img");
  FormatOptions options;
  options.size = 64ull << 20;
  ASSERT_TRUE(make_volume(image, options));
  std::string boot = testsupport::read_file_range(image, 0, 512);
  const uint64_t cs = get_le(boot, 11, 2) * static_cast<uint8_t>(boot[13]);
  const uint64_t mirror = get_le(boot, 56, 8) * cs;
  EXPECT_EQ(get_le(boot, 56, 8), (get_le(boot, 40, 8) / static_cast<uint8_t>(boot[13])) / 2);
  std::string mirror_before = testsupport::read_file_range(image, mirror, cs);

  cache *c = open_image(image, true);
  ntfs_volume *vol = ntfs_alloc_volume();
  {
    LogCapture quiet;
    ASSERT_EQ(ntfs_open_volume(vol, c, 0, 48ull << 20, "w*"), 0);
  }
  ASSERT_EQ(ntfs_set_hidden_sectors(vol, 4096), 0);
  ntfs_close_volume(vol);
  cache_release(c);

  EXPECT_TRUE(testsupport::read_file_range(image, mirror, cs) == mirror_before);
  EXPECT_EQ(get_le(testsupport::read_file_range(image, 0, 512), 28, 4), 4096u);
  auto fix = testsupport::run_tool({"ntfsfix", "-n", image});
  EXPECT_NE(fix.output.find("Processing of $MFT and $MFTMirr completed successfully."), std::string::npos)
      << fix.output << fix.error;
}

// ---------------------------------------------------------------------------
// Runs

TEST(NtfsRuns, EncodeAndWriter) {
  struct Case {
    ntfs_run run;
    int64_t previous;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{0x60, 0x30}, 0, {0x11, 0x30, 0x60}},
      {{0x5634, 0x18}, 0, {0x21, 0x18, 0x34, 0x56}},
      {{NTFS_SPARSE, 16}, 5, {0x01, 0x10}},
      {{99, 1}, 100, {0x11, 0x01, 0xFF}},
      {{228, 1}, 100, {0x21, 0x01, 0x80, 0x00}},
      {{10, 200}, 0, {0x12, 0xC8, 0x00, 0x0A}},
  };
  for (const Case &k : cases) {
    uint8_t out[16] = {};
    size_t n = ntfs_encode_run(&k.run, out, sizeof out, k.previous);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), k.bytes);
    ntfs_run back{};
    int64_t delta = 0;
    out[n] = 0;
    ASSERT_EQ(ntfs_decode_run(out, out + n + 1, &back, &delta), static_cast<int>(n));
    EXPECT_EQ(back.count, k.run.count);
    if (k.run.offset != NTFS_SPARSE) {
      EXPECT_EQ(delta + k.previous, k.run.offset);
    }
    uint8_t small[3];
    EXPECT_EQ(ntfs_encode_run(&k.run, small, k.bytes.size(), k.previous), 0u) << "no room for the 0";
  }

  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  ntfs_run_writer *w = ntfs_new_run_writer(vol);
  ntfs_run runs[] = {{100, 10}, {110, 5}, {NTFS_SPARSE, 3}, {NTFS_SPARSE, 4}, {50, 2}};
  for (const ntfs_run &r : runs)
    ASSERT_EQ(ntfs_run_writer_add(w, &r), 0);
  ntfs_run flush{0, 0};
  ASSERT_EQ(ntfs_run_writer_add(w, &flush), 0);
  std::vector<uint8_t> got(w->buffer, w->buffer + w->used);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x0F, 0x64, 0x01, 0x07, 0x11, 0x02, 0xCE}));
  ntfs_free_run_writer(w);
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace
