// The consistency check on clean volumes (mkntfs, ntfs-3g over FUSE, our own
// writes) with used clusters judged by blkls; damaged copies judged by
// ntfsresize -i -f and ntfsfix -n before and after fix mode; the middle
// cluster; the used-block bitmap against blkls; the index verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "libfsutils/used-bitmap.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// Rows of blkls -l -e: true for an allocated cluster.
std::vector<bool> blkls_allocated(const std::string &image) {
  std::vector<bool> rows;
  std::istringstream in(testsupport::run_tool({"blkls", "-l", "-e", image}).output);
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.find('|');
    if (bar == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
      continue;
    uint64_t addr = std::stoull(line.substr(0, bar));
    if (rows.size() <= addr)
      rows.resize(addr + 1);
    rows[addr] = line.substr(bar + 1) == "a";
  }
  return rows;
}

int exit_of(const std::vector<std::string> &argv) { return testsupport::run_tool(argv).exitStatus; }
int ntfsresize_verdict(const std::string &image) { return exit_of({"ntfsresize", "-i", "-f", image}); }
int ntfsfix_verdict(const std::string &image) { return exit_of({"ntfsfix", "-n", image}); }

// An image file opened through the engine.
struct Opened : OpenVolume {
  Opened(const std::string &image, bool writable, const char *mode = "r", uint64_t partition = 0) {
    c = open_image(image, writable);
    if (!c)
      return;
    vol = ntfs_alloc_volume();
    uint64_t size = partition ? partition : cache_size(c);
    if (ntfs_open_volume(vol, c, 0, size, mode) != 0) {
      ntfs_free_volume(vol);
      vol = nullptr;
    }
  }
};

// The check's answer with its log lines; the record dumps it prints on
// standard output are kept apart.
struct CheckResult {
  int answer = 0;
  uint64_t used = 0;
  std::vector<std::string> lines;
  std::string dump;
  ntfs_error_code code = NTFS_OK;   // the volume's last error after the check
  bool has(const std::string &text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
  }
  std::string all() const {
    std::string s;
    for (const std::string &l : lines)
      s += l + "\n";
    return s;
  }
};

CheckResult run_check(ntfs_volume *vol, int fix) {
  CheckResult r;
  {
    LogCapture capture;
    testing::internal::CaptureStdout();
    r.answer = ntfs_check_volume(vol, fix);
    r.code = ntfs_last_error(vol);
    r.dump = testing::internal::GetCapturedStdout();
    r.lines = capture.lines();
  }
  // A volume the check found inconsistent has no count to answer.
  LogCapture again;
  testing::internal::CaptureStdout();
  r.used = ntfs_used_clusters(vol);
  testing::internal::GetCapturedStdout();
  return r;
}

CheckResult check_image(const std::string &image, int fix = 0, const char *mode = "r", uint64_t partition = 0) {
  Opened o(image, fix != 0, mode, partition);
  EXPECT_NE(o.vol, nullptr) << image;
  if (!o.vol)
    return {-2, 0, {}, {}};
  return run_check(o.vol, fix);
}

uint64_t count_true(const std::vector<bool> &v) { return static_cast<uint64_t>(std::count(v.begin(), v.end(), true)); }

// ---------------------------------------------------------------------------
// Clean volumes

class NtfsCheckClean : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsCheckClean, AnswersZeroAndCountsWhatBlklsMarksAllocated) {
  USE_FIXTURE(f, GetParam());
  CheckResult r = check_image(f.image);
  EXPECT_EQ(r.answer, 0) << r.all();
  EXPECT_TRUE(r.lines.empty()) << r.all();
  EXPECT_EQ(r.used, count_true(blkls_allocated(f.image)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsCheckClean,
                         ::testing::ValuesIn([] {
                           auto names = plain_fixture_names();
                           for (const std::string &n : fuse_fixture_names())
                             names.push_back(n);
                           return names;
                         }()),
                         [](const auto &info) { return info.param; });


struct FormatCase {
  uint32_t cluster;
  uint32_t sector;
};
void PrintTo(const FormatCase &c, std::ostream *os) { *os << "c" << c.cluster << "_s" << c.sector; }

class NtfsCheckFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NtfsCheckFormats, FreshMkntfsVolumesCheckClean) {
  testsupport::TempDir dir;
  std::string image = dir.file("v.img");
  FormatOptions options;
  options.cluster = GetParam().cluster;
  options.sector = GetParam().sector;
  options.size = 24ull << 20;
  ASSERT_TRUE(make_volume(image, options));
  CheckResult r = check_image(image);
  EXPECT_EQ(r.answer, 0) << r.all();
  EXPECT_TRUE(r.lines.empty()) << r.all();
  EXPECT_EQ(r.used, count_true(blkls_allocated(image)));
}

INSTANTIATE_TEST_SUITE_P(ClusterAndSectorSizes, NtfsCheckFormats,
                         ::testing::Values(FormatCase{512, 512}, FormatCase{1024, 512}, FormatCase{2048, 512},
                                           FormatCase{4096, 512}, FormatCase{8192, 512}, FormatCase{16384, 512},
                                           FormatCase{32768, 512}, FormatCase{65536, 512}, FormatCase{1024, 1024},
                                           FormatCase{2048, 2048}, FormatCase{4096, 4096}, FormatCase{65536, 4096}),
                         [](const auto &info) {
                           return "c" + std::to_string(info.param.cluster) + "_s" + std::to_string(info.param.sector);
                         });

// ---------------------------------------------------------------------------
// Damaged copies

// What the tests need to know about a copy before they patch its bytes.
struct Layout {
  uint64_t clusters = 0;
  uint32_t cluster_size = 0;
  uint32_t record_size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> bitmap_runs;   // $Bitmap's (lcn, count)
  std::vector<std::pair<uint64_t, uint64_t>> mirror_runs;   // $MFTMirr's
  std::map<std::string, uint64_t> records;                  // root name -> record index
  std::map<uint64_t, uint64_t> record_offsets;              // record index -> image offset
  std::vector<std::pair<uint64_t, uint64_t>> data_runs;     // big.bin's unnamed $DATA
};

std::vector<std::pair<uint64_t, uint64_t>> runs_of(ntfs_volume *vol, uint64_t ref, const char *name) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  ntfs_stream *s = ntfs_open_stream(vol, ref, NTFS_AT_DATA, name);
  if (!s)
    return out;
  ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
  while (const ntfs_run *r = ntfs_next_run(it))
    out.push_back({static_cast<uint64_t>(r->offset), r->count});
  ntfs_free_run_iterator(it);
  ntfs_close_stream(s);
  return out;
}

Layout layout_of(const std::string &image, const std::vector<std::string> &names) {
  Layout l;
  Opened o(image, false);
  EXPECT_NE(o.vol, nullptr);
  if (!o.vol)
    return l;
  l.clusters = ntfs_num_clusters(o.vol);
  l.cluster_size = ntfs_cluster_size(o.vol);
  l.record_size = ntfs_mft_record_size(o.vol);
  l.bitmap_runs = runs_of(o.vol, NTFS_FILE_BITMAP, "");
  l.mirror_runs = runs_of(o.vol, NTFS_FILE_MFTMIRR, "");
  for (uint64_t i = 0; i < 16; ++i)
    l.record_offsets[i] = record_image_offset(o.vol, i);
  for (const std::string &n : names) {
    uint64_t ref = ntfs_lookup_name(o.vol, NTFS_FILE_ROOT, n.c_str());
    EXPECT_NE(ref, NTFS_NO_REFERENCE) << n;
    l.records[n] = ntfs_ref_index(ref);
    l.record_offsets[ntfs_ref_index(ref)] = record_image_offset(o.vol, ntfs_ref_index(ref));
    if (n == "big.bin")
      l.data_runs = runs_of(o.vol, ref, nullptr);
  }
  return l;
}

// Image offset of byte `at` of a stream laid out in `runs`.
uint64_t offset_in_runs(const Layout &l, const std::vector<std::pair<uint64_t, uint64_t>> &runs, uint64_t at) {
  uint64_t vcn = at / l.cluster_size;
  for (const auto &[lcn, count] : runs) {
    if (vcn < count)
      return (lcn + vcn) * l.cluster_size + at % l.cluster_size;
    vcn -= count;
  }
  ADD_FAILURE() << "offset " << at << " outside the runs";
  return 0;
}

void flip_bitmap_bit(const std::string &image, const Layout &l, uint64_t cluster) {
  uint64_t at = offset_in_runs(l, l.bitmap_runs, cluster / 8);
  std::string byte = testsupport::read_file_range(image, at, 1);
  byte[0] = static_cast<char>(byte[0] ^ (1 << (cluster % 8)));
  testsupport::write_file_range(image, at, byte);
}

// A record with its update sequence removed, changed, and protected again
// with the same sequence number.
void patch_protected(const std::string &image, uint64_t at, uint32_t size,
                     const std::function<void(std::string &)> &change) {
  std::string rec = testsupport::read_file_range(image, at, size);
  const size_t usa = get_le(rec, 4, 2), count = get_le(rec, 6, 2);
  const size_t stride = size / (count - 1);
  for (size_t i = 1; i < count; ++i)
    put_le(rec, i * stride - 2, 2, get_le(rec, usa + 2 * i, 2));
  change(rec);
  const uint64_t usn = get_le(rec, usa, 2);
  for (size_t i = 1; i < count; ++i) {
    put_le(rec, usa + 2 * i, 2, get_le(rec, i * stride - 2, 2));
    put_le(rec, i * stride - 2, 2, usn);
  }
  testsupport::write_file_range(image, at, rec);
}

void patch_record(const std::string &image, const Layout &l, uint64_t index,
                  const std::function<void(std::string &)> &change) {
  patch_protected(image, l.record_offsets.at(index), l.record_size, change);
}

// The offset of the attribute of `type` with `name` ("" unnamed) in record
// bytes, or -1.
int attr_at(const std::string &rec, uint32_t type, const std::string &name) {
  size_t at = get_le(rec, 20, 2);
  while (at + 16 <= rec.size()) {
    uint32_t t = static_cast<uint32_t>(get_le(rec, at, 4));
    uint32_t length = static_cast<uint32_t>(get_le(rec, at + 4, 4));
    if (t == NTFS_AT_END || length == 0)
      return -1;
    if (t == type) {
      size_t units = static_cast<uint8_t>(rec[at + 9]);
      size_t off = get_le(rec, at + 10, 2);
      std::string own;
      for (size_t i = 0; i < units; ++i)
        own += static_cast<char>(rec[at + off + 2 * i]);
      if (own == name)
        return static_cast<int>(at);
    }
    at += length;
  }
  return -1;
}

// Replaces the runs of a non-resident attribute by one run.
void set_single_run(std::string &rec, int attr, int64_t lcn, uint64_t count) {
  ASSERT_GE(attr, 0);
  size_t pairs = get_le(rec, attr + 32, 2);
  size_t room = get_le(rec, attr + 4, 4) - pairs;
  uint8_t encoded[32] = {};
  ntfs_run run{lcn, count};
  size_t n = ntfs_encode_run(&run, encoded, sizeof encoded, 0);
  ASSERT_GT(n, 0u);
  ASSERT_LE(n + 1, room);
  for (size_t i = 0; i < room; ++i)
    rec[attr + pairs + i] = i < n ? static_cast<char>(encoded[i]) : '\0';
}

enum class Judge { ntfsresize, ntfsfix };

struct DamageCase {
  const char *label;
  std::function<void(const std::string &image, const Layout &l)> damage;
  std::string message;        // a line of the check contains it
  Judge judge;
  int judge_before;           // the judge's exit status on the damaged copy
  bool fixable;               // fix mode repairs it: a second check answers 0, the judge exits 0
  std::string fixed_message;  // a line of the fixing run contains it ("" for none)
  bool record_dumped;
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }

const std::vector<std::string> kNames = {"big.bin", "hello.txt"};

std::vector<DamageCase> damage_cases() {
  return {
      {"bitmap_bit_cleared_under_file",
       [](const std::string &image, const Layout &l) { flip_bitmap_bit(image, l, l.data_runs.at(0).first + 1); },
       "ntfs: bitmap inconsistent at offset", Judge::ntfsresize, 1, true, "", false},
      {"free_bitmap_bit_set",
       [](const std::string &image, const Layout &l) {
         std::vector<bool> rows = blkls_allocated(image);
         uint64_t free = l.clusters - 1;
         while (rows.at(free))
           --free;
         flip_bitmap_bit(image, l, free);
       },
       "ntfs: bitmap inconsistent at offset", Judge::ntfsresize, 1, true, "", false},
      {"mirror_byte_flipped",
       [](const std::string &image, const Layout &l) {
         // A byte inside record 3's standard information (its times).
         uint64_t at = offset_in_runs(l, l.mirror_runs, 3ull * l.record_size + 0x60);
         std::string b = testsupport::read_file_range(image, at, 1);
         b[0] = static_cast<char>(b[0] ^ 0x5A);
         testsupport::write_file_range(image, at, b);
       },
       "ntfs: MFT mirror inconsistent", Judge::ntfsfix, 1, true, "", false},
      {"two_files_share_a_cluster",
       [](const std::string &image, const Layout &l) {
         patch_record(image, l, l.records.at("big.bin"), [&](std::string &rec) {
           set_single_run(rec, attr_at(rec, NTFS_AT_DATA, "meta"), static_cast<int64_t>(l.data_runs.at(0).first), 5);
         });
       },
       "ntfs: overlapping extent", Judge::ntfsresize, 1, false, "", true},
      {"run_past_last_cluster",
       [](const std::string &image, const Layout &l) {
         patch_record(image, l, l.records.at("big.bin"), [&](std::string &rec) {
           set_single_run(rec, attr_at(rec, NTFS_AT_DATA, "meta"), static_cast<int64_t>(l.clusters - 2), 5);
         });
       },
       "ntfs: data beyond end of disk", Judge::ntfsresize, 1, false, "", true},
      {"end_vcn_one_too_large",
       [](const std::string &image, const Layout &l) {
         patch_record(image, l, l.records.at("big.bin"), [&](std::string &rec) {
           int a = attr_at(rec, NTFS_AT_DATA, "");
           put_le(rec, a + 24, 8, get_le(rec, a + 24, 8) + 1);
         });
       },
       "ntfs: attribute end vcn inconsistent, should be 73 (is 74)", Judge::ntfsresize, 1, true,
       "ntfs: attribute end vcn inconsistent, should be 73 (is 74) (fixed)", true},
      {"used_size_past_end_marker",
       [](const std::string &image, const Layout &l) {
         patch_record(image, l, l.records.at("big.bin"),
                      [&](std::string &rec) { put_le(rec, 24, 4, get_le(rec, 24, 4) + 8); });
       },
       "ntfs: MFT record size incorrect", Judge::ntfsresize, 0, false, "", true},
      {"broken_update_sequence",
       [](const std::string &image, const Layout &l) {
         // The end of the record's second sector no longer carries the
         // update sequence number.
         uint64_t at = l.record_offsets.at(l.records.at("big.bin")) + 2 * 512 - 2;
         std::string b = testsupport::read_file_range(image, at, 2);
         b[0] = static_cast<char>(b[0] ^ 0xFF);
         testsupport::write_file_range(image, at, b);
       },
       "ntfs: bitmap inconsistent at offset", Judge::ntfsresize, 1, false, "", false},
      {"attribute_longer_than_the_record",
       [](const std::string &image, const Layout &l) {
         patch_record(image, l, l.records.at("big.bin"), [&](std::string &rec) {
           int a = attr_at(rec, NTFS_AT_DATA, "");
           put_le(rec, a + 4, 4, 0x10000);
         });
       },
       "has invalid attribute", Judge::ntfsresize, 1, false, "", true},
      {"boot_sector_names_another_mirror_cluster",
       [](const std::string &image, const Layout &l) {
         std::string boot = testsupport::read_file_range(image, 0, 512);
         put_le(boot, 56, 8, get_le(boot, 56, 8) + 1);
         testsupport::write_file_range(image, 0, boot);
         (void)l;
       },
       "ntfs: MFT inconsistent with boot file for mirror MFT", Judge::ntfsfix, 1, false, "", true},
  };
}

class NtfsCheckDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(NtfsCheckDamage, ReportedLikeTheJudgeAndFixedWhereFixable) {
  const DamageCase &dc = GetParam();
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, kNames);
  ASSERT_FALSE(l.data_runs.empty());
  dc.damage(image, l);
  auto judge = [&] { return dc.judge == Judge::ntfsresize ? ntfsresize_verdict(image) : ntfsfix_verdict(image); };
  EXPECT_EQ(judge(), dc.judge_before);

  CheckResult before = check_image(image);
  EXPECT_EQ(before.answer, -1);
  EXPECT_TRUE(before.has(dc.message)) << before.all();
  // Records in error are dumped; bitmap and mirror differences are not.
  EXPECT_EQ(before.dump.find("Record Number") != std::string::npos, dc.record_dumped) << before.dump;

  std::string bitmap_before = testsupport::read_file_range(image, l.bitmap_runs.at(0).first * l.cluster_size,
                                                           l.bitmap_runs.at(0).second * l.cluster_size);
  CheckResult fixing = check_image(image, 1, "w");
  EXPECT_EQ(fixing.answer, -1) << "the fixing run still answers -1";
  if (!dc.fixed_message.empty()) {
    EXPECT_TRUE(fixing.has(dc.fixed_message)) << fixing.all();
  }
  CheckResult after = check_image(image);
  if (dc.fixable) {
    EXPECT_EQ(after.answer, 0) << after.all();
    EXPECT_EQ(judge(), 0);
  } else {
    EXPECT_EQ(after.answer, -1);
  }
  const std::string label = dc.label;
  if (label == "broken_update_sequence" || label == "attribute_longer_than_the_record") {
    // The clusters of a record that could not be read (or walked to its
    // end) are still its own: fix mode reports them but does not mark them
    // free.
    EXPECT_EQ(testsupport::read_file_range(image, l.bitmap_runs.at(0).first * l.cluster_size,
                                           l.bitmap_runs.at(0).second * l.cluster_size),
              bitmap_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Mutations, NtfsCheckDamage, ::testing::ValuesIn(damage_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// With clusters above 4 KiB the mirror holds a whole cluster of records;
// a difference in any of them (past the first four too) fails the check
// as it fails ntfsfix, and fix mode rewrites them all.
struct MirrorCase {
  const char *label;
  uint32_t cluster;
  uint64_t record;   // the mirrored record patched
};
void PrintTo(const MirrorCase &c, std::ostream *os) { *os << c.label; }

class NtfsCheckLargeClusterMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(NtfsCheckLargeClusterMirror, RecordPastTheFourthDiffers) {
  const MirrorCase &mc = GetParam();
  testsupport::TempDir dir;
  std::string image = dir.file("v.img");
  FormatOptions options;
  options.cluster = mc.cluster;
  options.size = 48ull << 20;
  ASSERT_TRUE(make_volume(image, options));
  ASSERT_EQ(check_image(image).answer, 0);
  Layout l = layout_of(image, {});
  ASSERT_GT(static_cast<uint64_t>(l.cluster_size) / l.record_size, mc.record);
  // A byte of the record's standard information (its times), inside the
  // bytes in use that ntfs-3g compares.
  uint64_t at = offset_in_runs(l, l.mirror_runs, mc.record * l.record_size + 0x60);
  std::string b = testsupport::read_file_range(image, at, 1);
  b[0] = static_cast<char>(b[0] ^ 0x5A);
  testsupport::write_file_range(image, at, b);
  EXPECT_EQ(ntfsfix_verdict(image), 1);

  CheckResult before = check_image(image);
  EXPECT_EQ(before.answer, -1);
  EXPECT_TRUE(before.has("ntfs: MFT mirror inconsistent")) << before.all();
  EXPECT_EQ(check_image(image, 1, "w").answer, -1);
  CheckResult after = check_image(image);
  EXPECT_EQ(after.answer, 0) << after.all();
  EXPECT_EQ(ntfsfix_verdict(image), 0);
}

INSTANTIATE_TEST_SUITE_P(Mirrors, NtfsCheckLargeClusterMirror,
                         ::testing::Values(MirrorCase{"c8192_record5", 8192, 5},
                                           MirrorCase{"c8192_record7", 8192, 7},
                                           MirrorCase{"c65536_record11", 65536, 11}),
                         [](const auto &info) { return std::string(info.param.label); });


TEST(NtfsCheckMessages, SixtyRecordProblemsPrintFiftyAndCountTheRest) {
  USE_FIXTURE(f, "c512");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i)
    names.push_back("f" + std::to_string(i));
  Layout l = layout_of(image, names);
  for (const std::string &n : names)
    patch_record(image, l, l.records.at(n), [](std::string &rec) { put_le(rec, 24, 4, get_le(rec, 24, 4) + 8); });
  CheckResult r = check_image(image);
  EXPECT_EQ(r.answer, -1);
  ASSERT_EQ(r.lines.size(), 51u) << r.all();
  for (size_t i = 0; i < 50; ++i)
    EXPECT_EQ(r.lines[i].rfind("ntfs: MFT record size incorrect (", 0), 0u) << r.lines[i];
  EXPECT_EQ(r.lines[50], "ntfs: there were an additional 10 messages that have not been reported");
  // Every record in error is dumped, reported or not.
  size_t dumps = 0;
  for (size_t at = r.dump.find("-- Attributes --"); at != std::string::npos; at = r.dump.find("-- Attributes --", at + 1))
    ++dumps;
  EXPECT_EQ(dumps, 60u);
}

// ---------------------------------------------------------------------------
// Volumes after our own writes

TEST(NtfsCheckOurWrites, WritesGrowthAndCutsToNothingCheckClean) {
  testsupport::TempDir dir;
  std::string image = dir.file("v.img");
  ASSERT_TRUE(make_volume(image, FormatOptions{}));
  ASSERT_TRUE(put_file(image, "/cut.bin", pseudo_random(50000, 1)));
  ASSERT_TRUE(put_file(image, "/grow.bin", pseudo_random(9000, 2)));
  ASSERT_TRUE(put_file(image, "/write.bin", pseudo_random(30000, 3)));
  {
    Opened o(image, true, "w");
    ASSERT_NE(o.vol, nullptr);
    auto open = [&](const char *name) {
      return ntfs_open_stream(o.vol, ntfs_lookup_name(o.vol, NTFS_FILE_ROOT, name), NTFS_AT_DATA, nullptr);
    };
    ntfs_stream *cut = open("cut.bin");
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(ntfs_truncate_stream(cut, 0), 0);
    // The cut leaves an attribute without clusters whose end VCN is 0.
    uint8_t *holder = nullptr;
    uint8_t *attr = ntfs_stream_find_attr(cut, 0, &holder);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(ntfs_attr_end_vcn(attr), 0u);
    ntfs_release_file(holder);
    ntfs_close_stream(cut);
    ntfs_stream *grow = open("grow.bin");
    ASSERT_NE(grow, nullptr);
    ASSERT_EQ(ntfs_truncate_stream(grow, 200000), 0);
    ntfs_close_stream(grow);
    ntfs_stream *w = open("write.bin");
    ASSERT_NE(w, nullptr);
    std::string bytes = pseudo_random(10000, 4);
    ASSERT_EQ(ntfs_write_stream(w, 5000, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ntfs_close_stream(w);
  }
  EXPECT_EQ(ntfsresize_verdict(image), 0);
  EXPECT_EQ(ntfsfix_verdict(image), 0);
  CheckResult r = check_image(image);
  EXPECT_EQ(r.answer, 0) << r.all();
  EXPECT_EQ(r.used, count_true(blkls_allocated(image)));
}

// ---------------------------------------------------------------------------
// The middle cluster

// Moves $MFTMirr out of the middle cluster, which stays marked in use, as
// where a volume that fills its partition keeps its backup boot sector.
void move_mirror_out_of_middle(const std::string &image) {
  Opened o(image, true, "w");
  ASSERT_NE(o.vol, nullptr);
  const uint64_t cs = ntfs_cluster_size(o.vol);
  uint8_t *rec = ntfs_get_file(o.vol, NTFS_FILE_MFTMIRR);
  ASSERT_NE(rec, nullptr);
  uint8_t *attr = ntfs_find_attr(rec, NTFS_AT_DATA, nullptr, 0, -1, 0, nullptr);
  ASSERT_NE(attr, nullptr);
  ntfs_run_iterator *it = ntfs_runs_of_attr(attr);
  ntfs_run old = *ntfs_next_run(it);
  ntfs_free_run_iterator(it);
  ASSERT_EQ(static_cast<uint64_t>(old.offset), ntfs_num_clusters(o.vol) / 2);
  ntfs_run fresh{0, old.count};
  ASSERT_EQ(ntfs_allocate_run(o.vol, &fresh), 0);
  ASSERT_EQ(ntfs_mark_run_used(o.vol, &fresh), 0);
  std::string bytes(old.count * cs, '\0');
  ASSERT_EQ(cache_read(o.c, old.offset * cs, bytes.data(), bytes.size()), 0);
  ASSERT_GE(cache_write(o.c, fresh.offset * cs, bytes.data(), bytes.size()), 0);
  ntfs_run_writer *w = ntfs_new_run_writer(o.vol);
  ASSERT_EQ(ntfs_run_writer_add(w, &fresh), 0);
  ASSERT_EQ(ntfs_run_writer_commit(w, rec, attr), 0);
  ntfs_free_run_writer(w);
  ntfs_release_file(rec);
}

TEST(NtfsCheckMiddleCluster, AVolumeFillingItsPartitionReservesTheMiddleCluster) {
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  uint64_t volume_bytes = 0;
  {
    Opened o(image, false);
    ASSERT_NE(o.vol, nullptr);
    volume_bytes = ntfs_total_sectors(o.vol) * ntfs_sector_size(o.vol);
  }
  ASSERT_LT(volume_bytes, testsupport::read_file(image).size());
  // mkntfs puts $MFTMirr in the middle: a partition that the volume fills
  // would have its backup boot sector written over it.
  CheckResult filled = check_image(image, 0, "r", volume_bytes);
  EXPECT_EQ(filled.answer, -1);
  EXPECT_TRUE(filled.has("ntfs: middle cluster in use by file")) << filled.all();
  // Under "*" over a partition smaller than the volume, the boot sector's
  // own count does not fill it: no reservation, nothing reported.
  CheckResult clamped = check_image(image, 0, "r*", volume_bytes - 8192);
  EXPECT_EQ(clamped.answer, 0) << clamped.all();
  EXPECT_FALSE(clamped.has("middle cluster"));

  move_mirror_out_of_middle(image);
  EXPECT_EQ(ntfsfix_verdict(image), 0);
  CheckResult reserved = check_image(image, 0, "r", volume_bytes);
  EXPECT_EQ(reserved.answer, 0) << reserved.all();
  EXPECT_EQ(reserved.used, count_true(blkls_allocated(image)));
  // With a sector to spare after the volume the middle cluster is free
  // again, and its set bit is a difference.
  CheckResult spare = check_image(image);
  EXPECT_EQ(spare.answer, -1);
  EXPECT_TRUE(spare.has("ntfs: bitmap inconsistent at offset")) << spare.all();
  EXPECT_EQ(spare.used + 1, reserved.used);
}

// ---------------------------------------------------------------------------
// Used-block bitmap

class NtfsUsedBitmap : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsUsedBitmap, BitKIsRowKOfBlkls) {
  USE_FIXTURE(f, GetParam());
  std::vector<bool> rows = blkls_allocated(f.image);
  Opened o(f.image, false);
  ASSERT_NE(o.vol, nullptr);
  used_bitmap map{};
  ASSERT_EQ(ntfs_get_used_bitmap(o.vol, &map), 0);
  const uint64_t clusters = ntfs_num_clusters(o.vol);
  EXPECT_EQ(map.offset, 0u);
  EXPECT_EQ(map.sectorSize, ntfs_sector_size(o.vol));
  EXPECT_EQ(map.blockSize, ntfs_cluster_size(o.vol));
  EXPECT_EQ(map.length, clusters);
  ASSERT_EQ(rows.size(), clusters);
  uint64_t mismatches = 0;
  for (uint64_t k = 0; k < clusters; ++k)
    mismatches += used_bitmap_test(&map, k) != rows[k];
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(map.free, clusters - count_true(rows));
  EXPECT_EQ(map.bitmap_bytes, ((clusters + 7) / 8 + 7) / 8 * 8);
  used_bitmap_release(&map);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsUsedBitmap, ::testing::ValuesIn(plain_fixture_names()),
                         [](const auto &info) { return info.param; });

TEST(NtfsUsedBitmapSmall, TheSmallestVolumeGetsAWordOfBitmapWithTheRestZero) {
  // mkntfs makes nothing smaller than 19 clusters of 64 KiB: 3 bytes of
  // bitmap in an 8-byte buffer.
  testsupport::TempDir dir;
  std::string image = dir.file("tiny.img");
  FormatOptions options;
  options.size = 1310720;
  options.cluster = 65536;
  ASSERT_TRUE(make_volume(image, options));
  Opened o(image, false);
  ASSERT_NE(o.vol, nullptr);
  ASSERT_EQ(ntfs_num_clusters(o.vol), 19u);
  used_bitmap map{};
  ASSERT_EQ(ntfs_get_used_bitmap(o.vol, &map), 0);
  ASSERT_EQ(map.bitmap_bytes, 8u);
  std::vector<bool> rows = blkls_allocated(image);
  for (uint64_t k = 0; k < 19; ++k)
    EXPECT_EQ(used_bitmap_test(&map, k), rows.at(k)) << k;
  for (size_t i = 3; i < 8; ++i)
    EXPECT_EQ(map.bitmap[i], 0) << i;
  EXPECT_EQ(map.free, 19 - count_true(rows));
  used_bitmap_release(&map);
}

TEST(NtfsUsedBitmapSmall, AnInconsistentVolumeGivesNoBitmap) {
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, kNames);
  flip_bitmap_bit(image, l, l.data_runs.at(0).first);
  Opened o(image, false);
  ASSERT_NE(o.vol, nullptr);
  used_bitmap map{};
  LogCapture quiet;
  EXPECT_EQ(ntfs_get_used_bitmap(o.vol, &map), -1);
  EXPECT_EQ(map.bitmap, nullptr);
  EXPECT_EQ(ntfs_used_clusters(o.vol), 0u) << "a second call answers no count either";
}


// ---------------------------------------------------------------------------
// Index verifier

std::vector<uint64_t> directories(ntfs_volume *vol) {
  std::vector<uint64_t> out;
  LogCapture quiet;
  for (uint64_t i = 0; i < ntfs_num_mft_records(vol); ++i) {
    uint8_t *rec = ntfs_get_file(vol, i);
    if (!rec)
      continue;
    if ((ntfs_record_flags(rec) & 0x3) == 0x3 && ntfs_record_base_ref(rec) == 0)
      out.push_back(i);
    ntfs_release_file(rec);
  }
  return out;
}

class NtfsIndexVerifier : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsIndexVerifier, EveryDirectoryVerifies) {
  USE_FIXTURE(f, GetParam());
  Opened o(f.image, false);
  ASSERT_NE(o.vol, nullptr);
  std::vector<uint64_t> dirs = directories(o.vol);
  ASSERT_FALSE(dirs.empty());
  for (uint64_t d : dirs) {
    LogCapture capture;
    EXPECT_EQ(ntfs_verify_index(o.vol, d, false), 0) << "record " << d;
    EXPECT_TRUE(capture.lines().empty()) << "record " << d << ": " << capture.lines().front();
  }
  // The view indexes of 32-bit words under $Extend.
  for (const char *name : {"$ObjId", "$Reparse"}) {
    uint64_t ref = ntfs_lookup_name(o.vol, 11, name);
    ASSERT_NE(ref, NTFS_NO_REFERENCE) << name;
    LogCapture capture;
    EXPECT_EQ(ntfs_verify_index(o.vol, ntfs_ref_index(ref), false), 0) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(SectorsOf512, NtfsIndexVerifier,
                         ::testing::Values("c4096", "c512", "c65536", "fuse", "compressed", "names64k"),
                         [](const auto &info) { return info.param; });

TEST(NtfsIndexVerifierUnits, BlocksSmallerThanAClusterCount512ByteUnitsWhateverTheSectorSize) {
  // 4096-byte index blocks in 64 KiB clusters on 4096-byte sectors: the
  // root says 8 blocks of 512 bytes (as ntfsinfo shows), not 8 sectors.
  testsupport::TempDir dir;
  std::string image = dir.file("v.img");
  FormatOptions options;
  options.cluster = 65536;
  options.sector = 4096;
  options.size = 24ull << 20;
  ASSERT_TRUE(make_volume(image, options));
  EXPECT_NE(testsupport::run_tool({"ntfsinfo", "-f", "-v", "-i", "5", image}).output.find("512-byte Units Per Block:\t 8"),
            std::string::npos);
  Opened o(image, false);
  ASSERT_NE(o.vol, nullptr);
  LogCapture capture;
  EXPECT_EQ(ntfs_verify_index(o.vol, NTFS_FILE_ROOT, false), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(NtfsIndexVerifierDamage, KeysOutOfOrderInABlock) {
  USE_FIXTURE(f, "compressed");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  uint64_t names = 0, block_at = 0;
  uint32_t block_size = 4096;
  {
    Opened o(image, false);
    ASSERT_NE(o.vol, nullptr);
    names = ntfs_ref_index(ntfs_lookup_name(o.vol, NTFS_FILE_ROOT, "names"));
    ASSERT_EQ(ntfs_verify_index(o.vol, names, false), 0);
    ntfs_stream *alloc = ntfs_open_stream(o.vol, names, NTFS_AT_INDEX_ALLOCATION, "$I30");
    ASSERT_NE(alloc, nullptr);
    ntfs_run_iterator *it = ntfs_runs_of_stream(alloc, 0);
    const ntfs_run *r = ntfs_next_run(it);
    ASSERT_NE(r, nullptr);
    block_at = static_cast<uint64_t>(r->offset) * ntfs_cluster_size(o.vol);
    ntfs_free_run_iterator(it);
    ntfs_close_stream(alloc);
  }
  // The second entry's name starts with U+0001, below every other name.
  patch_protected(image, block_at, block_size, [](std::string &b) {
    size_t node = 24;
    size_t e = node + get_le(b, node, 4);
    e += get_le(b, e + 8, 2);
    ASSERT_GE(get_le(b, e + 10, 2), 68u);
    put_le(b, e + 16 + 66, 2, 1);
  });
  Opened o(image, false);
  ASSERT_NE(o.vol, nullptr);
  LogCapture capture;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ntfs_verify_index(o.vol, names, true), -1);
  std::string dumped = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capture.contains("keys out of order")) << capture.lines().size();
  EXPECT_NE(dumped.find("**\n"), std::string::npos);
}


struct BitmapSizeCase {
  const char *label;
  uint64_t size;      // $Bitmap's data and initialised size
  const char *message;
  ntfs_error_code code = NTFS_OK;   // the code the refusal leaves (OK: none asked)
};

class NtfsCheckBitmapSize : public ::testing::TestWithParam<BitmapSizeCase> {};

TEST_P(NtfsCheckBitmapSize, RefusedBeforeTheRecordPass) {
  USE_FIXTURE(f, "c4096");   // 4095 clusters: 512 bytes of bitmap
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, {});
  ASSERT_EQ(l.clusters, 4095u);
  patch_record(image, l, NTFS_FILE_BITMAP, [&](std::string &rec) {
    int a = attr_at(rec, NTFS_AT_DATA, "");
    put_le(rec, a + 48, 8, GetParam().size);
    put_le(rec, a + 56, 8, GetParam().size);
  });
  CheckResult r = check_image(image);
  EXPECT_EQ(r.answer, -1);
  ASSERT_EQ(r.lines.size(), 1u) << r.all();
  EXPECT_EQ(r.lines[0], GetParam().message);
  if (GetParam().code != NTFS_OK) {
    EXPECT_EQ(r.code, GetParam().code);
  }
  EXPECT_EQ(r.dump, "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, NtfsCheckBitmapSize,
                         ::testing::Values(BitmapSizeCase{"one_byte_short", 511, "ntfs: bitmap too small"},
                                           BitmapSizeCase{"not_whole_words", 516, "ntfs: bitmap not multiple of 8 bytes"},
                                           // More than the 4096 clusters of the 16 MiB partition need,
                                           // in whole clusters.
                                           BitmapSizeCase{"one_cluster_more", 4104, "ntfs: bitmap too large", NTFS_EINCONSISTENT},
                                           BitmapSizeCase{"gigabytes", 4ull << 30, "ntfs: bitmap too large", NTFS_EINCONSISTENT}),
                         [](const auto &info) { return std::string(info.param.label); });


// Volumes filled by ntfs-3g (attribute lists, compressed and sparse files,
// big directories): fix mode finds every record readable and repairs $Bitmap.
class NtfsCheckFixFilled : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsCheckFixFilled, AFreeBitSetIsCleared) {
  USE_FIXTURE(f, GetParam());
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, {});
  std::vector<bool> rows = blkls_allocated(image);
  uint64_t free = l.clusters / 3;
  while (rows.at(free))
    ++free;
  flip_bitmap_bit(image, l, free);
  EXPECT_EQ(ntfsresize_verdict(image), 1);
  CheckResult fixing = check_image(image, 1, "w");
  EXPECT_EQ(fixing.answer, -1);
  EXPECT_TRUE(fixing.has("ntfs: bitmap inconsistent at offset " + std::to_string(free / 8))) << fixing.all();
  CheckResult after = check_image(image);
  EXPECT_EQ(after.answer, 0) << after.all();
  EXPECT_EQ(ntfsresize_verdict(image), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsCheckFixFilled, ::testing::ValuesIn(fuse_fixture_names()),
                         [](const auto &info) { return info.param; });


// ---------------------------------------------------------------------------
// Record dump

std::string dump_of(ntfs_volume *vol, uint64_t ref, bool mirror, std::vector<std::string> *log = nullptr) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  ntfs_dump_info(vol, ref, mirror, 0);
  std::string out = testing::internal::GetCapturedStdout();
  if (log)
    *log = capture.lines();
  return out;
}

TEST(NtfsDumpInfo, HeaderAttributesRunsAndSecurityIdentifiers) {
  USE_FIXTURE(f, "c4096");
  Opened o(f.image, false);
  ASSERT_NE(o.vol, nullptr);
  std::string volume = dump_of(o.vol, NTFS_FILE_VOLUME, false);
  EXPECT_EQ(volume.rfind("Update Sequence Offset   : 48\n", 0), 0u) << volume;
  for (const char *line : {"Sequence Number          : 3\n", "Record Number            : 3\n", "-- Attributes --\n",
                           "0056: Standard Info (0) (flags: 0000)\n", " (indexed)\n", "Volume Name (",
                           "    Owner: S-1-5-18\n", "    Group: S-1-5-32-544\n"})
    EXPECT_NE(volume.find(line), std::string::npos) << line << "\n" << volume;
  // The mirror holds the same record.
  EXPECT_EQ(dump_of(o.vol, NTFS_FILE_VOLUME, true), volume);

  // $MFT's runs as ntfsinfo shows them.
  std::string mft = dump_of(o.vol, NTFS_FILE_MFT, false);
  bool dumped = false;
  for (const ToolAttr &a : ntfsinfo_attrs(f.image, 0, &dumped)) {
    if (a.type != NTFS_AT_DATA)
      continue;
    ASSERT_FALSE(a.runs.empty());
    std::string run = "    vcn " + std::to_string(a.runs[0].vcn) + ": " + std::to_string(a.runs[0].length) +
                      " clusters at " + std::to_string(a.runs[0].lcn) + "\n";
    EXPECT_NE(mft.find(run), std::string::npos) << run << mft;
  }
  EXPECT_TRUE(dumped);

  std::vector<std::string> log;
  EXPECT_EQ(dump_of(o.vol, ntfs_num_mft_records(o.vol) + 10, false, &log), "");
  EXPECT_EQ(log, std::vector<std::string>{"ntfs: failed to read MFT record"});
  EXPECT_EQ(dump_of(o.vol, 5, true, &log), "") << "the mirror holds four records";
  EXPECT_EQ(log, std::vector<std::string>{"ntfs: error reading MFT mirror file"});
}


// Warnings: printed, but the record is not in error (no dump, and no
// answer of -1 on their account).
TEST(NtfsCheckWarnings, ASystemRecordOfAnotherSequenceIsOnlyAWarning) {
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, {});
  patch_record(image, l, 10, [](std::string &rec) { put_le(rec, 16, 2, 77); });
  CheckResult r = check_image(image);
  EXPECT_EQ(r.answer, 0) << r.all();
  EXPECT_EQ(r.lines, std::vector<std::string>{"ntfs: unexpected sequence number (77) for 10"});
  EXPECT_EQ(r.dump, "");
}

TEST(NtfsCheckWarnings, SparseRunsWithoutTheSparseFlag) {
  USE_FIXTURE(f, "c4096");
  testsupport::TempDir dir;
  std::string image = copy_image(f, dir.path());
  Layout l = layout_of(image, kNames);
  const uint64_t big = l.records.at("big.bin");
  patch_record(image, l, big, [&](std::string &rec) {
    // The named stream's five clusters become a hole.
    int a = attr_at(rec, NTFS_AT_DATA, "meta");
    ASSERT_GE(a, 0);
    ASSERT_EQ(get_le(rec, a + 12, 2) & 0x8001, 0u);
    size_t pairs = get_le(rec, a + 32, 2);
    rec[a + pairs] = 0x01;
    rec[a + pairs + 1] = 0x05;
    rec[a + pairs + 2] = 0x00;
  });
  CheckResult r = check_image(image);
  EXPECT_TRUE(r.has("ntfs: attribute 80 of " + std::to_string(big) +
                    " has sparse runs but not marked as sparse or compressed")) << r.all();
  EXPECT_EQ(r.dump, "");
  // The clusters it held are now free by the records' account.
  EXPECT_EQ(r.answer, -1);
  EXPECT_TRUE(r.has("ntfs: bitmap inconsistent at offset"));
}

} // namespace
