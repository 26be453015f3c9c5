// Setting stream lengths on volumes made by mkntfs and ntfscp, judged by
// ntfscat, ntfsinfo, ntfsresize -i, ntfsfix -n and ntfsls; the volume name
// (ntfslabel) and the dirty flag (ntfsinfo -m).
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sstream>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A fresh 16 MiB volume (4 KiB clusters) holding the given files.
struct Volume : OpenVolume {
  testsupport::TempDir dir;
  std::string image;
  bool made = false;
  explicit Volume(const Files &files) {
    image = dir.path() + "/v.img";
    FormatOptions options;
    if (!make_volume(image, options))
      return;
    for (const auto &[path, bytes] : files)
      if (!put_file(image, path, bytes))
        return;
    made = true;
  }
  bool open(const char *mode = "w") {
    c = open_image(image, true);
    vol = c ? open_volume(c, mode) : nullptr;
    return vol != nullptr;
  }
  // The volume is closed before its folder goes.
  ~Volume() { close(); }
};

std::string ntfscat(const std::string &image, const std::string &path) {
  return testsupport::run_tool({"ntfscat", "-f", image, path}).output;
}

void expect_consistent(const std::string &image) {
  auto fix = testsupport::run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  auto resize = testsupport::run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
  auto ls = testsupport::run_tool({"ntfsls", "-R", "-f", image});
  EXPECT_EQ(ls.exitStatus, 0);
  EXPECT_EQ(ls.error, "");
}

// The number in an ntfsinfo line "Label:\t\t N (0x..)".
uint64_t number_after(const std::string &line) {
  size_t colon = line.find(':');
  return colon == std::string::npos ? UINT64_MAX : std::strtoull(line.c_str() + colon + 1, nullptr, 10);
}

// "Allocated Size" / "Data Size" of every $FILE_NAME or index entry named
// `name` in an ntfsinfo dump.
std::vector<std::pair<uint64_t, uint64_t>> name_sizes(const std::string &dump, const std::string &name) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(dump);
  std::string line;
  uint64_t allocated = UINT64_MAX, data = UINT64_MAX;
  while (std::getline(in, line)) {
    if (line.find("Allocated Size:") != std::string::npos)
      allocated = number_after(line);
    else if (line.find("Data Size:") != std::string::npos)
      data = number_after(line);
    else if (line.find("Filename:") != std::string::npos && line.find("'" + name + "'") != std::string::npos)
      out.push_back({allocated, data});
  }
  return out;
}

// $DATA's sizes and runs from ntfsinfo -v -i N.
struct DataInfo {
  uint64_t allocated = UINT64_MAX, data = UINT64_MAX, initialized = UINT64_MAX;
  bool resident = false;
};
DataInfo data_info(const std::string &image, uint64_t inode) {
  auto r = testsupport::run_tool({"ntfsinfo", "-f", "-v", "-i", std::to_string(inode), image});
  DataInfo info;
  size_t at = r.output.find("Dumping attribute $DATA");
  if (at == std::string::npos)
    return info;
  std::istringstream in(r.output.substr(at));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Resident:") != std::string::npos)
      info.resident = line.find("Yes") != std::string::npos;
    else if (line.find("Allocated size:") != std::string::npos)
      info.allocated = number_after(line);
    else if (line.find("Data size:") != std::string::npos)
      info.data = number_after(line);
    else if (line.find("Initialized size:") != std::string::npos)
      info.initialized = number_after(line);
  }
  return info;
}

uint64_t used_clusters(ntfs_volume *vol) {
  ntfs_stream *bitmap = ntfs_open_stream(vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
  if (!bitmap)
    return 0;
  uint64_t n = ntfs_num_clusters(vol), used = 0;
  std::string bytes((n + 7) / 8, '\0');
  ntfs_read_stream(bitmap, 0, bytes.data(), bytes.size());
  ntfs_close_stream(bitmap);
  for (uint64_t i = 0; i < n; ++i)
    used += (static_cast<uint8_t>(bytes[i / 8]) >> (i % 8)) & 1;
  return used;
}

struct TruncateCase {
  const char *label;
  size_t initial;                // bytes of the file
  std::vector<uint64_t> sizes;   // set one after the other
  int64_t cluster_change;        // used clusters after minus before
  bool resident_after;
};

void PrintTo(const TruncateCase &c, std::ostream *os) { *os << c.label; }
struct SparseCase;
void PrintTo(const SparseCase &c, std::ostream *os);

class NtfsTruncate : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(NtfsTruncate, SizesContentAndNamesFollow) {
  const TruncateCase &tc = GetParam();
  std::string content = pseudo_random(tc.initial, 77);
  Volume v(Files{{"/file.bin", content}});
  ASSERT_TRUE(v.made);
  uint64_t inode = 0;
  {
    auto streams = fls_streams(v.image);
    ASSERT_TRUE(streams.count("file.bin"));
    inode = std::stoull(streams["file.bin"]);
  }
  ASSERT_TRUE(v.open());
  uint64_t used_before = used_clusters(v.vol);
  ntfs_stream *s = ntfs_open_stream(v.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  std::string expected = content;
  for (uint64_t size : tc.sizes) {
    ASSERT_EQ(ntfs_truncate_stream(s, size), 0) << tc.label << " to " << size << ": " << ntfs_last_error(v.vol);
    EXPECT_EQ(ntfs_stream_size(s), size);
    expected.resize(size, '\0');
  }
  ntfs_close_stream(s);
  EXPECT_EQ(static_cast<int64_t>(used_clusters(v.vol) - used_before), tc.cluster_change);
  v.close();

  expect_consistent(v.image);
  EXPECT_TRUE(ntfscat(v.image, "/file.bin") == expected) << "content kept, zeros beyond the old size";
  DataInfo info = data_info(v.image, inode);
  EXPECT_EQ(info.resident, tc.resident_after);
  uint64_t final_size = tc.sizes.back();
  EXPECT_EQ(info.data, final_size);
  uint64_t allocated = tc.resident_after ? (final_size + 7) / 8 * 8 : (final_size + 4095) / 4096 * 4096;
  if (!tc.resident_after) {
    EXPECT_EQ(info.allocated, allocated);
    EXPECT_EQ(info.initialized, final_size);
  }
  // The record's $FILE_NAME and the root's index entry carry the new sizes.
  auto own = name_sizes(testsupport::run_tool({"ntfsinfo", "-f", "-v", "-F", "/file.bin", v.image}).output,
                        "file.bin");
  auto entries = name_sizes(testsupport::run_tool({"ntfsinfo", "-f", "-vv", "-F", "/", v.image}).output,
                            "file.bin");
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(entries.empty());
  for (const auto &sizes : own)
    EXPECT_EQ(sizes, std::make_pair(allocated, final_size)) << "$FILE_NAME";
  for (const auto &sizes : entries)
    EXPECT_EQ(sizes, std::make_pair(allocated, final_size)) << "index entry";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NtfsTruncate,
    ::testing::Values(TruncateCase{"ten clusters cut to one byte", 40960, {1}, -9, false},
                      TruncateCase{"cut to one byte and back to ten clusters", 40960, {1, 40960}, 0, false},
                      TruncateCase{"cut to zero", 40960, {0}, -10, false},
                      TruncateCase{"cut inside a cluster then grown past it", 40960, {10000, 50000}, 3, false},
                      TruncateCase{"resident grown and cut", 13, {300, 5}, 0, true}),
    [](const auto &info) {
      std::string n = info.param.label;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return n;
    });

TEST(NtfsTruncateLimits, ResidentValueWithoutRoomStaysResident) {
  Volume v(Files{{"/small.txt", "small value"}});
  ASSERT_TRUE(v.made);
  uint64_t inode = std::stoull(fls_streams(v.image)["small.txt"]);
  ASSERT_TRUE(v.open());
  ntfs_stream *s = ntfs_open_stream(v.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ntfs_truncate_stream(s, 2000), -1);
  EXPECT_EQ(ntfs_last_error(v.vol), NTFS_ENOTSUP);
  EXPECT_EQ(ntfs_stream_size(s), 11u);
  ntfs_close_stream(s);
  v.close();
  expect_consistent(v.image);
  EXPECT_EQ(ntfscat(v.image, "/small.txt"), "small value");
  EXPECT_TRUE(data_info(v.image, inode).resident);
}

TEST(NtfsTruncateLimits, GrowthWithoutOneFreeRunLeavesTheFileAlone) {
  std::string content = pseudo_random(8192, 5);
  Volume v(Files{{"/grow.bin", content}});
  ASSERT_TRUE(v.made);
  uint64_t inode = std::stoull(fls_streams(v.image)["grow.bin"]);
  ASSERT_TRUE(v.open());
  // Every other cluster used: no free run of two clusters anywhere.
  ntfs_stream *bitmap = ntfs_open_stream(v.vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
  ASSERT_NE(bitmap, nullptr);
  uint64_t nbytes = (ntfs_num_clusters(v.vol) + 7) / 8;
  std::string original(nbytes, '\0'), now(nbytes, '\0');
  ASSERT_EQ(ntfs_read_stream(bitmap, 0, original.data(), nbytes), static_cast<int64_t>(nbytes));
  std::string sparse = original;
  for (char &b : sparse)
    b = static_cast<char>(static_cast<uint8_t>(b) | 0x55);
  ASSERT_EQ(ntfs_write_stream(bitmap, 0, sparse.data(), nbytes), static_cast<int64_t>(nbytes));
  ntfs_stream *s = ntfs_open_stream(v.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ntfs_truncate_stream(s, 8192 + 2 * 4096), -1);
  EXPECT_EQ(ntfs_last_error(v.vol), NTFS_ENOSPC);
  EXPECT_EQ(ntfs_stream_size(s), 8192u);
  ASSERT_EQ(ntfs_read_stream(bitmap, 0, now.data(), nbytes), static_cast<int64_t>(nbytes));
  EXPECT_TRUE(now == sparse) << "nothing taken";
  ntfs_close_stream(s);
  ASSERT_EQ(ntfs_write_stream(bitmap, 0, original.data(), nbytes), static_cast<int64_t>(nbytes));
  ntfs_close_stream(bitmap);
  v.close();
  expect_consistent(v.image);
  EXPECT_TRUE(ntfscat(v.image, "/grow.bin") == content);
  DataInfo info = data_info(v.image, inode);
  EXPECT_EQ(info.data, 8192u);
  EXPECT_EQ(info.allocated, 8192u);
}

TEST(NtfsVolumeName, LongNamesAreCutAndNonAsciiSurvives) {
  struct Case {
    std::string name, expected;
  };
  std::string long_name(200, 'n');
  for (const Case &c : {Case{long_name, long_name.substr(0, 128)}, Case{"Vol\u00e9 \u65e5\u672c", "Vol\u00e9 \u65e5\u672c"}}) {
    Volume v(Files{});
    ASSERT_TRUE(v.made);
    ASSERT_TRUE(v.open());
    ASSERT_EQ(ntfs_set_volume_name(v.vol, c.name.c_str()), 0) << ntfs_last_error(v.vol);
    char buffer[1024];
    ASSERT_EQ(ntfs_get_volume_name(v.vol, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), c.expected);
    v.close();
    expect_consistent(v.image);
    auto label = testsupport::run_tool({"ntfslabel", "-f", v.image});
    EXPECT_EQ(label.output, c.expected + "\n");
  }
  Volume v(Files{});
  ASSERT_TRUE(v.made);
  ASSERT_TRUE(v.open());
  EXPECT_EQ(ntfs_set_volume_name(v.vol, ""), -1);
  EXPECT_EQ(ntfs_last_error(v.vol), NTFS_EINVAL);
}

TEST(NtfsVolumeFlags, DirtyFlagShowsAndDoesNotBlockOurOpen) {
  Volume v(Files{});
  ASSERT_TRUE(v.made);
  ASSERT_TRUE(v.open());
  ASSERT_EQ(ntfs_mark_volume_dirty(v.vol), 0);
  v.close();
  auto info = testsupport::run_tool({"ntfsinfo", "-f", "-m", v.image});
  EXPECT_NE(info.output.find("Volume Flags: 0x0001 DIRTY"), std::string::npos) << info.output;
  ASSERT_TRUE(v.open("r")) << "the dirty flag is not the $LogFile check";
  EXPECT_EQ(ntfs_get_volume_flags(v.vol) & 1, 1);
}

std::string fixture_bytes(const Fixture &f, const std::string &path, const std::string &stream = "") {
  for (const FileSpec &fs : f.files)
    if (fs.path == path && fs.stream == stream)
      return fs.bytes;
  return {};
}

struct SparseCase {
  const char *label;
  uint64_t size;
  bool same_clusters;   // a growth through the sparse run takes no cluster
};

void PrintTo(const SparseCase &c, std::ostream *os) { *os << c.label; }

class NtfsTruncateSparse : public ::testing::TestWithParam<SparseCase> {};

TEST_P(NtfsTruncateSparse, SparseFileKeepsItsHoles) {
  const SparseCase &tc = GetParam();
  USE_FIXTURE(f, "fuse");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = std::stoull(fls_streams(w.image)["sparse.bin"]);
  uint64_t used_before = used_clusters(w.vol);
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ntfs_truncate_stream(s, tc.size), 0) << ntfs_last_error(w.vol);
  ntfs_close_stream(s);
  if (tc.same_clusters)
    EXPECT_EQ(used_clusters(w.vol), used_before);
  else
    EXPECT_LT(used_clusters(w.vol), used_before);
  w.close();
  expect_consistent(w.image);
  std::string expected = fixture_bytes(f, "/sparse.bin");
  expected.resize(tc.size, '\0');
  EXPECT_TRUE(ntfscat(w.image, "/sparse.bin") == expected);
  DataInfo info = data_info(w.image, inode);
  EXPECT_EQ(info.data, tc.size);
  EXPECT_EQ(info.allocated, (tc.size + 4095) / 4096 * 4096);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsTruncateSparse,
                         ::testing::Values(SparseCase{"extended_by_a_hole", 2u << 20, true},
                                           SparseCase{"cut_inside_its_data", 350000, false}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(NtfsTruncateFuse, StreamOverExtensionRecordsIsRefused) {
  USE_FIXTURE(f, "fuse");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = std::stoull(fls_streams(w.image)["fill/big.bin"]);
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  uint64_t size = ntfs_stream_size(s);
  {
    LogCapture log;
    EXPECT_EQ(ntfs_truncate_stream(s, 4096), -1);
    EXPECT_TRUE(log.contains("ntfs: truncating extended attribute is not supported"));
  }
  EXPECT_EQ(ntfs_last_error(w.vol), NTFS_ENOTSUP);
  EXPECT_EQ(ntfs_stream_size(s), size);
  ntfs_close_stream(s);
  w.close();
  expect_consistent(w.image);
  EXPECT_TRUE(ntfscat(w.image, "/fill/big.bin") == fixture_bytes(f, "/fill/big.bin"));
}

TEST(NtfsTruncateFuse, NamedStreamLeavesTheNamesAlone) {
  USE_FIXTURE(f, "fuse");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t inode = std::stoull(fls_streams(w.image)["streams.txt"]);
  auto names = [&] {
    return name_sizes(testsupport::run_tool({"ntfsinfo", "-f", "-v", "-F", "/streams.txt", w.image}).output,
                      "streams.txt");
  };
  auto entries = [&] {
    return name_sizes(testsupport::run_tool({"ntfsinfo", "-f", "-vv", "-F", "/", w.image}).output, "streams.txt");
  };
  w.close();
  auto names_before = names(), entries_before = entries();
  ASSERT_FALSE(names_before.empty());
  w.c = open_image(w.image, true);
  w.vol = open_volume(w.c, "w");
  ASSERT_NE(w.vol, nullptr);
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, "meta");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ntfs_truncate_stream(s, 100), 0) << ntfs_last_error(w.vol);
  ntfs_close_stream(s);
  w.close();
  expect_consistent(w.image);
  EXPECT_EQ(names(), names_before);
  EXPECT_EQ(entries(), entries_before);
  auto meta = testsupport::run_tool({"ntfscat", "-f", "-n", "meta", w.image, "/streams.txt"}).output;
  EXPECT_TRUE(meta == fixture_bytes(f, "/streams.txt", "meta").substr(0, 100));
}

TEST(NtfsTruncateFuse, EntryInsideAnIndexBlockFollows) {
  USE_FIXTURE(f, "names64k");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  std::vector<std::string> all = big_directory_names(400);
  const std::string name = all[200];   // "Zeta-200.TXT": ASCII, so its units are its bytes
  uint64_t dir = ntfs_lookup_name(w.vol, NTFS_FILE_ROOT, "names");
  ASSERT_NE(dir, NTFS_NO_REFERENCE);
  uint64_t inode = ntfs_lookup_name(w.vol, ntfs_ref_index(dir), name.c_str());
  ASSERT_NE(inode, NTFS_NO_REFERENCE);
  inode = ntfs_ref_index(inode);
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ntfs_truncate_stream(s, 100), 0) << ntfs_last_error(w.vol);
  ntfs_close_stream(s);
  w.close();
  expect_consistent(w.image);
  std::string expected = name;
  expected.resize(100, '\0');
  EXPECT_TRUE(ntfscat(w.image, "/names/" + name) == expected);
  auto dump = testsupport::run_tool({"ntfsinfo", "-f", "-vv", "-F", "/names", w.image}).output;
  ASSERT_NE(dump.find("Dumping attribute $INDEX_ALLOCATION"), std::string::npos) << "the directory has index blocks";
  // ntfsinfo does not list the entries of index blocks: they are read back
  // through a fresh open (ntfsls -R above has read every block's fix-ups).
  w.c = open_image(w.image, false);
  ASSERT_NE(w.c, nullptr);
  w.vol = open_volume(w.c, "r");
  ASSERT_NE(w.vol, nullptr);
  std::vector<uint16_t> units(name.begin(), name.end());
  ntfs_index_position *pos = ntfs_index_lookup(w.vol, ntfs_ref_index(dir), units.data(), units.size());
  ASSERT_NE(pos, nullptr);
  const uint8_t *key = ntfs_index_position_key(pos);
  uint64_t allocated = 0, data = 0;
  std::memcpy(&allocated, key + 40, 8);
  std::memcpy(&data, key + 48, 8);
  EXPECT_EQ(allocated, 104u);
  EXPECT_EQ(data, 100u);
  ntfs_close_index_position(pos, false);
}

TEST(NtfsTruncateFuse, Win32AndDosNamesBothFollow) {
  std::string why = why_no_fuse();
  if (!why.empty())
    TAMSEL_SKIP("FUSE unavailable: " + why);
  const std::string long_name = "LongFileName.dat", dos_name = "LONGFI~1.DAT";
  Volume v(Files{{"/" + long_name, pseudo_random(40960, 3)}});
  ASSERT_TRUE(v.made);
  {
    std::string mnt = v.dir.path() + "/mnt";
    ::mkdir(mnt.c_str(), 0700);
    FuseMount m(v.image, mnt);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(::setxattr((mnt + "/" + long_name).c_str(), "system.ntfs_dos_name", dos_name.data(), dos_name.size(), 0),
              0)
        << std::strerror(errno);
    ASSERT_TRUE(m.unmount());
  }
  ASSERT_TRUE(v.open());
  uint64_t inode = ntfs_ref_index(ntfs_lookup_name(v.vol, NTFS_FILE_ROOT, long_name.c_str()));
  ntfs_stream *s = ntfs_open_stream(v.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ntfs_truncate_stream(s, 5000), 0) << ntfs_last_error(v.vol);
  ntfs_close_stream(s);
  v.close();
  expect_consistent(v.image);
  auto own = testsupport::run_tool({"ntfsinfo", "-f", "-v", "-F", "/" + long_name, v.image}).output;
  auto root = testsupport::run_tool({"ntfsinfo", "-f", "-vv", "-F", "/", v.image}).output;
  for (const std::string &name : {long_name, dos_name}) {
    auto names = name_sizes(own, name), entries = name_sizes(root, name);
    ASSERT_EQ(names.size(), 1u) << name;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(names[0], std::make_pair(uint64_t{8192}, uint64_t{5000})) << name;
    EXPECT_EQ(entries[0], std::make_pair(uint64_t{8192}, uint64_t{5000})) << name;
  }
}

TEST(NtfsResidentValue, BytesReplacedInsideTheValueAndNoRoomChangesNothing) {
  Volume v(Files{{"/value.txt", "0123456789"}});
  ASSERT_TRUE(v.made);
  ASSERT_TRUE(v.open());
  uint64_t inode = ntfs_ref_index(ntfs_lookup_name(v.vol, NTFS_FILE_ROOT, "value.txt"));
  uint8_t *record = ntfs_get_file(v.vol, inode);
  ASSERT_NE(record, nullptr);
  struct Case {
    uint32_t position, removed;
    std::string inserted, expected;
  };
  for (const Case &c : {Case{2, 3, "XYZW", "01XYZW56789"}, Case{0, 11, "", ""}, Case{0, 0, "abc", "abc"}}) {
    uint8_t *attr = ntfs_find_attr_utf8(record, NTFS_AT_DATA, nullptr, 0);
    ASSERT_NE(attr, nullptr);
    uint32_t in_use = ntfs_record_bytes_in_use(record), length = ntfs_attr_length(attr);
    uint32_t room = 0;
    ASSERT_EQ(ntfs_resize_resident_value(record, attr, c.position, c.removed, c.inserted.data(),
                                         static_cast<uint32_t>(c.inserted.size()), &room),
              0);
    attr = ntfs_find_attr_utf8(record, NTFS_AT_DATA, nullptr, 0);
    ASSERT_NE(attr, nullptr) << "the record still parses";
    uint32_t value_length = 0;
    std::memcpy(&value_length, attr + 16, 4);
    uint16_t value_offset = 0;
    std::memcpy(&value_offset, attr + 20, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(attr + value_offset), value_length), c.expected);
    EXPECT_EQ(room, (value_offset + value_length + 7) / 8 * 8 - value_offset);
    EXPECT_EQ(ntfs_record_bytes_in_use(record), in_use - length + ntfs_attr_length(attr));
  }
  uint8_t *attr = ntfs_find_attr_utf8(record, NTFS_AT_DATA, nullptr, 0);
  std::string before(reinterpret_cast<char *>(record), ntfs_mft_record_size(v.vol));
  EXPECT_EQ(ntfs_resize_resident_value(record, attr, 0, 0, nullptr, ntfs_mft_record_size(v.vol), nullptr), -1);
  EXPECT_TRUE(std::string(reinterpret_cast<char *>(record), ntfs_mft_record_size(v.vol)) == before);
  ntfs_release_file(record);
}

TEST(NtfsTruncateFuse, CompressedStreamIsRefused) {
  USE_FIXTURE(f, "compressed");
  Writable w(f);
  ASSERT_NE(w.vol, nullptr);
  uint64_t dir = ntfs_lookup_name(w.vol, NTFS_FILE_ROOT, "z");
  ASSERT_NE(dir, NTFS_NO_REFERENCE);
  uint64_t inode = ntfs_ref_index(ntfs_lookup_name(w.vol, ntfs_ref_index(dir), "text.txt"));
  ntfs_stream *s = ntfs_open_stream(w.vol, inode, NTFS_AT_DATA, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ntfs_truncate_stream(s, 5000), -1);
  EXPECT_EQ(ntfs_last_error(w.vol), NTFS_ENOTSUP);
  ntfs_close_stream(s);
  w.close();
  expect_consistent(w.image);
  EXPECT_TRUE(ntfscat(w.image, "/z/text.txt") == fixture_bytes(f, "/z/text.txt"));
}

} // namespace
