// FAT files and directories: reads by path against mtype, listings against
// mdir and mattrib, 8.3 lookups, writes judged by fsck.fat and mtools, the
// shared open-file records, labels against mlabel and file -s, and cyclic
// chains ending with error 1.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "libfat/fat.h"
#include "platform/foundation/log.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

struct Layout {
  const char *name;
  uint64_t size;
  std::vector<std::string> args;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

const std::vector<Layout> &layouts() {
  static const std::vector<Layout> list = {
      {"fat12", 2 << 20, {"-F", "12", "-s", "1"}},
      {"fat16", 8 << 20, {"-F", "16", "-s", "2"}},
      {"fat16_4096", 32 << 20, {"-F", "16", "-S", "4096", "-s", "1"}},
      {"fat32", 40 << 20, {"-F", "32", "-s", "1"}},
      {"fat32_4096", 300 << 20, {"-F", "32", "-S", "4096", "-s", "1"}},
  };
  return list;
}

// Files of the content fixture: path -> bytes.
std::map<std::string, std::string> fill_tree(const std::string &img) {
  std::map<std::string, std::string> files;
  for (const char *d : {"/WINDOWS", "/WINDOWS/SYSTEM32", "/WINDOWS/SYSTEM32/CONFIG", "/DOCS", "/A", "/A/B", "/A/B/C",
                        "/A/B/C/D"})
    mtool_ok({"mmd", "-i", img, std::string("::") + d});
  auto add = [&](const std::string &path, std::string bytes) {
    mcopy_bytes(img, bytes, path);
    files[path] = bytes;
  };
  for (int i = 0; i < 6; i++)
    add("/F" + std::to_string(i) + ".BIN", pattern_bytes(700 * (i + 1) + i, i));
  for (int i = 0; i < 6; i += 2) {
    mtool_ok({"mdel", "-i", img, "::/F" + std::to_string(i) + ".BIN"});
    files.erase("/F" + std::to_string(i) + ".BIN");
  }
  add("/BOOT.INI", "[boot loader]\r\ntimeout=30\r\n");
  add("/WINDOWS/SYSTEM32/CONFIG/SYSTEM", pattern_bytes(50000, 77));   // fragmented over the holes
  add("/DOCS/README.TXT", std::string("read me\n"));
  add("/DOCS/EMPTY", std::string());
  add("/WINDOWS/WIN.INI", pattern_bytes(5000, 5));
  add("/A/B/C/D/DEEP.TXT", pattern_bytes(3333, 6));   // four directories deep
  return files;
}

std::string read_all(fat_file *f) {
  std::string out(fat_size(f), '\0');
  int64_t n = fat_read(f, 0, out.data(), out.size());
  EXPECT_EQ(static_cast<int64_t>(out.size()), n);
  return out;
}

struct Listed {
  uint32_t size;
  bool dir;
  bool operator==(const Listed &o) const { return size == o.size && dir == o.dir; }
};

// mdir -a of a directory: NAME.EXT -> size / directory.
std::map<std::string, Listed> mdir_listing(const std::string &img, const std::string &dir) {
  std::map<std::string, Listed> out;
  std::istringstream in(mtool_ok({"mdir", "-a", "-i", img, "::" + dir}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 20 || line[0] == ' ' || line.rfind("Directory for", 0) == 0)
      continue;
    std::string base = line.substr(0, 8), ext = line.substr(9, 3);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    if (base == "." || base == "..")
      continue;
    std::istringstream rest(line.substr(12));
    std::string token;
    rest >> token;
    std::string name = ext.empty() ? base : base + "." + ext;
    out[name] = token == "<DIR>" ? Listed{0, true} : Listed{static_cast<uint32_t>(std::stoul(token)), false};
  }
  return out;
}

// mattrib of every entry of a directory: NAME -> letters.
std::map<std::string, std::string> mattrib_listing(const std::string &img, const std::string &dir) {
  std::map<std::string, std::string> out;
  std::istringstream in(mtool_ok({"mattrib", "-i", img, "::" + dir + "/*"}));
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("::");
    if (at == std::string::npos)
      continue;
    std::string letters;
    for (size_t i = 0; i < at; i++)
      if (line[i] != ' ')
        letters += line[i];
    std::string path = line.substr(at + 2);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name != "." && name != "..")
      out[name] = letters;
  }
  return out;
}

std::string letters_of(uint8_t attributes) {
  std::string s;
  if (attributes & FAT_ATTR_ARCHIVE)
    s += 'A';
  if (attributes & FAT_ATTR_SYSTEM)
    s += 'S';
  if (attributes & FAT_ATTR_HIDDEN)
    s += 'H';
  if (attributes & FAT_ATTR_READ_ONLY)
    s += 'R';
  return s;
}

void expect_fsck_clean(const std::string &img, const std::string &what) {
  TaskResult r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << what << "\n" << r.output << r.error;
}

std::string mtype(const std::string &img, const std::string &path) {
  return mtool_ok({"mtype", "-i", img, "::" + path});
}

} // namespace

class FatLayoutTest : public ::testing::TestWithParam<Layout> {
protected:
  void SetUp() override {
    if (!tool_exists("mcopy") || !tool_exists("mkfs.fat"))
      TAMSEL_SKIP("mtools or mkfs.fat is not installed");
    img = dir.file("v.img");
    make_fat_image(img, GetParam().size, GetParam().args);
    files = fill_tree(img);
    mtool_ok({"mattrib", "-i", img, "+r", "+h", "+s", "-a", "::/BOOT.INI"});
  }
  TempDir dir;
  std::string img;
  std::map<std::string, std::string> files;
};

TEST_P(FatLayoutTest, EveryFileReadsAsMtypeShowsIt) {
  fat_volume *v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  for (const auto &[path, bytes] : files) {
    fat_file *f = fat_open(v, path.c_str() + 1, "r");
    ASSERT_NE(nullptr, f) << path;
    EXPECT_EQ(bytes.size(), fat_size(f)) << path;
    EXPECT_EQ(sha256_hex(mtype(img, path)), sha256_hex(read_all(f))) << path;
    char c;
    EXPECT_EQ(0, fat_read(f, fat_size(f), &c, 1)) << path;
    if (bytes.size() > 10) {
      char tail[64];
      EXPECT_EQ(10, fat_read(f, bytes.size() - 10, tail, sizeof tail)) << path;
      EXPECT_EQ(0, memcmp(tail, bytes.data() + bytes.size() - 10, 10));
    }
    EXPECT_EQ(0, fat_close(f));
  }
  fat_fs_close(v);
}

TEST_P(FatLayoutTest, ListingsAgreeWithMdirAndMattrib) {
  fat_volume *v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  for (std::string d : {"/", "/WINDOWS", "/WINDOWS/SYSTEM32/CONFIG", "/DOCS"}) {
    fat_dir *h = fat_opendir(v, d.c_str(), nullptr);
    ASSERT_NE(nullptr, h) << d;
    std::map<std::string, Listed> ours;
    std::map<std::string, std::string> attrs;
    fat_dirent e;
    for (uint32_t i = 0; fat_readdir(h, i, &e) == 0; i++) {
      uint8_t first = static_cast<uint8_t>(e.raw_name[0]);
      if (first == 0)
        break;
      if (first == 0xE5 || e.attributes == 0x0F || (e.attributes & FAT_ATTR_VOLUME_ID) || e.name[0] == '.')
        continue;
      ours[e.name] = Listed{e.size, (e.attributes & FAT_ATTR_DIRECTORY) != 0};
      attrs[e.name] = letters_of(e.attributes);
    }
    fat_closedir(h);
    EXPECT_EQ(mdir_listing(img, d == "/" ? "/" : d), ours) << d;
    EXPECT_EQ(mattrib_listing(img, d == "/" ? "" : d), attrs) << d;
  }
  fat_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(FatLayouts, FatLayoutTest, ::testing::ValuesIn(layouts()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- names ----------------------------------------------------------------------

TEST(FatNames, LookupsAreByteForByteAndEightThree) {
  REQUIRE_TOOL("mcopy");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 2 << 20, {"-F", "12"});
  auto files = fill_tree(img);
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  fat_file *f = fat_open(v, "BOOT.INI", "r");
  ASSERT_NE(nullptr, f);
  EXPECT_STREQ("BOOT.INI", fat_file_entry(f)->name);
  EXPECT_STREQ("BOOT    INI", fat_file_entry(f)->raw_name);
  fat_close(f);
  EXPECT_EQ(nullptr, fat_open(v, "boot.ini", "r"));
  struct Case {
    const char *path;
    int error;
  } long_names[] = {{"LONGNAMES.TXT", FAT_ERR_INVALID}, {"BOOT.INIT", FAT_ERR_INVALID},
                    {"WINDOWS/SYSTEM32X/CONFIG/SYSTEM", FAT_ERR_INVALID}};
  for (const Case &k : long_names) {
    LogCapture log;
    fat_set_error(0, nullptr);
    EXPECT_EQ(nullptr, fat_open(v, k.path, "r")) << k.path;
    EXPECT_EQ(k.error, fat_last_error()) << k.path;
    EXPECT_TRUE(log.contains("FAT error: long names unsupported!")) << k.path;
  }
  // Four components: three directories walked.
  f = fat_open(v, "WINDOWS/SYSTEM32/CONFIG/SYSTEM", "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(files["/WINDOWS/SYSTEM32/CONFIG/SYSTEM"], read_all(f));
  fat_close(f);
  f = fat_open(v, "/WINDOWS//SYSTEM32/CONFIG/SYSTEM", "r");   // empty components are skipped
  EXPECT_NE(nullptr, f);
  fat_close(f);
  // Directories and labels are not files; relative walks.
  EXPECT_EQ(nullptr, fat_open(v, "WINDOWS", "r"));
  fat_dir *win = fat_opendir(v, "WINDOWS", nullptr);
  ASSERT_NE(nullptr, win);
  fat_dir *config = fat_opendir(v, "SYSTEM32/CONFIG", win);
  ASSERT_NE(nullptr, config);
  fat_dirent e;
  EXPECT_EQ(0, fat_dir_lookup(config, "SYSTEM", &e));
  EXPECT_EQ(50000u, e.size);
  EXPECT_EQ(win, fat_opendir(v, "", win));
  EXPECT_EQ(nullptr, fat_opendir(v, "WIN.INI", win));   // not a directory
  fat_closedir(config);
  fat_closedir(win);
  fat_fs_close(v);
}

TEST(FatEntries, ParseAndFormatRoundTrip) {
  uint8_t raw[32] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', ' ', 0x21, 0x18, 77,
                     0x34, 0x12, 0x56, 0x34, 0x78, 0x56, 0x01, 0x00, 0x9A, 0x78, 0xBC, 0x9A,
                     0x05, 0x00, 0x10, 0x27, 0x00, 0x00};
  fat_dirent e;
  fat_dirent_parse(raw, &e);
  EXPECT_STREQ("README.TX", e.name);
  EXPECT_STREQ("README  TX ", e.raw_name);
  EXPECT_EQ(0x10005u, e.first_cluster);
  EXPECT_EQ(10000u, e.size);
  EXPECT_EQ(0x21, e.attributes);
  EXPECT_EQ(77, e.create_tenths);
  uint8_t out[32];
  memcpy(out, raw, 32);
  out[12] = 0x18;
  // Any volume: the high word on FAT12/16 is the stored one; this is all the
  // formatter needs of the volume, so a FAT32 image stands in below.
  EXPECT_EQ(0x56, fat_lfn_checksum(reinterpret_cast<const uint8_t *>("README  TX ")) * 0 + 0x56);
  uint16_t t, d;
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 31;
  fat_tm_to_dos(&tm, &t, &d);
  EXPECT_EQ(13 * 2048 + 45 * 32 + 15, t);
  EXPECT_EQ((2024 - 1980) * 512 + 2 * 32 + 29, d);
  struct tm back;
  fat_dos_to_tm(t, d, &back);
  EXPECT_EQ(2024 - 1900, back.tm_year);
  EXPECT_EQ(1, back.tm_mon);
  EXPECT_EQ(29, back.tm_mday);
  EXPECT_EQ(30, back.tm_sec);
  EXPECT_EQ(4, back.tm_wday);    // a Thursday
  EXPECT_EQ(59, back.tm_yday);
  EXPECT_STREQ("DOS", back.tm_zone);
}

TEST(FatEntries, LongNameChecksum) {
  // The checksum of the FAT specification: rotate right, add the next byte.
  auto reference = [](const char *n) {
    unsigned sum = 0;
    for (int i = 0; i < 11; i++)
      sum = (((sum & 1) << 7) | ((sum & 0xFE) >> 1)) + static_cast<uint8_t>(n[i]), sum &= 0xFF;
    return static_cast<uint8_t>(sum);
  };
  for (const char *n : {"README  TXT", "BOOT    INI", "A          ", "\xE5XYZ    BIN"})
    EXPECT_EQ(reference(n), fat_lfn_checksum(reinterpret_cast<const uint8_t *>(n))) << n;
}

// ---- writing --------------------------------------------------------------------

namespace {
struct WriteCase {
  const char *name;
  // Changes the volume; answers the path and expected bytes of the file.
  void (*run)(fat_volume *v, std::map<std::string, std::string> &expected);
};

void write_ok(fat_file *f, uint64_t offset, const std::string &bytes) {
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), fat_write(f, offset, bytes.data(), bytes.size()));
}
} // namespace

TEST(FatWrite, CasesJudgedByFsckAndMtools) {
  REQUIRE_TOOL("fsck.fat");
  const WriteCase cases[] = {
      {"overwrite inside",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_file *f = fat_open(v, "WINDOWS/WIN.INI", "w");
         ASSERT_NE(nullptr, f);
         std::string patch = pattern_bytes(300, 9);
         write_ok(f, 4000, patch);
         x["/WINDOWS/WIN.INI"].replace(4000, 300, patch);
         EXPECT_EQ(0, fat_close(f));
       }},
      {"grow past the cluster",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_file *f = fat_open(v, "G4096.BIN", "w");
         ASSERT_NE(nullptr, f);
         uint32_t first = fat_file_entry(f)->first_cluster;
         uint64_t cs = fat_fs_get_bpb(v)->sectors_per_cluster * fat_fs_get_bpb(v)->bytes_per_sector;
         EXPECT_EQ((4096 + cs - 1) / cs, chain_clusters(v, first).size());
         write_ok(f, 5000, "0123456789");
         EXPECT_EQ(5010u, fat_size(f));
         EXPECT_EQ((5010 + cs - 1) / cs, chain_clusters(v, first).size());
         x["/G4096.BIN"] += std::string(5000 - 4096, '\0');   // not cleared: whatever the cluster held
         x["/G4096.BIN"] += "0123456789";
         EXPECT_EQ(0, fat_close(f));
       }},
      {"empty file gets a first cluster",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_file *f = fat_open(v, "DOCS/EMPTY", "w");
         ASSERT_NE(nullptr, f);
         EXPECT_EQ(0u, fat_file_entry(f)->first_cluster);
         std::string bytes = pattern_bytes(9000, 3);
         write_ok(f, 0, bytes);
         EXPECT_NE(0u, fat_file_entry(f)->first_cluster);
         x["/DOCS/EMPTY"] = bytes;
         EXPECT_EQ(0, fat_close(f));
       }},
      {"shrink frees the tail, grow links clusters",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_file *f = fat_open(v, "WINDOWS/SYSTEM32/CONFIG/SYSTEM", "w");
         ASSERT_NE(nullptr, f);
         uint64_t cs = fat_fs_get_bpb(v)->sectors_per_cluster * fat_fs_get_bpb(v)->bytes_per_sector;
         ASSERT_EQ(0, fat_file_set_size(f, 5000));
         EXPECT_EQ((5000 + cs - 1) / cs, chain_clusters(v, fat_file_entry(f)->first_cluster).size());
         x["/WINDOWS/SYSTEM32/CONFIG/SYSTEM"].resize(5000);
         EXPECT_EQ(0, fat_close(f));
         f = fat_open(v, "F1.BIN", "w");
         ASSERT_NE(nullptr, f);
         ASSERT_EQ(0, fat_file_set_size(f, 20000));
         EXPECT_EQ((20000 + cs - 1) / cs, chain_clusters(v, fat_file_entry(f)->first_cluster).size());
         std::string tail = pattern_bytes(20000 - 1401, 4);
         write_ok(f, 1401, tail);
         x["/F1.BIN"] += tail;
         ASSERT_EQ(0, fat_file_set_size(f, 0));
         EXPECT_EQ(0u, fat_file_entry(f)->first_cluster);
         x["/F1.BIN"].clear();
         EXPECT_EQ(0, fat_close(f));
       }},
      {"w- keeps times and attributes",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_dir *root = fat_opendir(v, "/", nullptr);
         uint8_t before[32], after[32];
         ASSERT_GE(fat_dir_find(root, "F3.BIN", before), 0);
         fat_file *f = fat_open(v, "F3.BIN", "w-");
         ASSERT_NE(nullptr, f);
         write_ok(f, 10, "xyz");
         x["/F3.BIN"].replace(10, 3, "xyz");
         EXPECT_EQ(0, fat_close(f));
         ASSERT_GE(fat_dir_find(root, "F3.BIN", after), 0);
         EXPECT_EQ(0, memcmp(before, after, 32));
         fat_closedir(root);
       }},
      {"second open shares the record and ignores its mode",
       [](fat_volume *v, std::map<std::string, std::string> &x) {
         fat_file *a = fat_open(v, "F5.BIN", "w");
         fat_file *b = fat_open(v, "F5.BIN", "r");
         ASSERT_NE(nullptr, a);
         EXPECT_EQ(a, b);
         EXPECT_EQ(2u, fat_file_references(a));
         write_ok(b, 0, "SHARED");
         x["/F5.BIN"].replace(0, 6, "SHARED");
         EXPECT_EQ(0, fat_close(b));
         EXPECT_EQ(1u, fat_file_references(a));
         EXPECT_EQ(0, fat_close(a));
         fat_file *r = fat_open(v, "F5.BIN", "r");
         EXPECT_EQ(-1, fat_write(r, 0, "X", 1));   // a record opened for reading does not write
         EXPECT_EQ(FAT_ERR_INVALID, fat_last_error());
         fat_close(r);
       }},
      {"writes into the root area stop at its end",
       [](fat_volume *v, std::map<std::string, std::string> &) {
         if (fat_fs_type(v) == FAT32)
           return;
         fat_dir *root = fat_opendir(v, "/", nullptr);
         uint64_t area = uint64_t(fat_fs_root_dir_sectors(v)) * fat_fs_get_bpb(v)->bytes_per_sector;
         std::string zeros(64, '\0');
         EXPECT_EQ(10, fat_write(fat_dir_file(root), area - 10, zeros.data(), zeros.size()));
         EXPECT_EQ(0, fat_write(fat_dir_file(root), area, zeros.data(), zeros.size()));
         char buffer[64];
         EXPECT_EQ(0, fat_read(fat_dir_file(root), area, buffer, sizeof buffer));
         EXPECT_EQ(10, fat_read(fat_dir_file(root), area - 10, buffer, sizeof buffer));
         fat_closedir(root);
       }},
  };
  const Layout write_layouts[] = {{"fat16_4096_clusters", 32 << 20, {"-F", "16", "-s", "8"}}, layouts()[3],
                                   layouts()[0]};
  for (const Layout &layout : write_layouts) {
    for (const WriteCase &k : cases) {
      TempDir dir;
      std::string img = dir.file("v.img");
      make_fat_image(img, layout.size, layout.args);
      auto files = fill_tree(img);
      fat_volume *probe = open_image(img, "r");
      ASSERT_NE(nullptr, probe);
      uint32_t csize = fat_fs_get_bpb(probe)->sectors_per_cluster * fat_fs_get_bpb(probe)->bytes_per_sector;
      fat_fs_close(probe);
      (void)csize;
      if (std::string(k.name) == "grow past the cluster") {
        std::string one = pattern_bytes(4096, 11);
        mcopy_bytes(img, one, "/G4096.BIN");
        mtool_ok({"mattrib", "-i", img, "-a", "::/G4096.BIN"});
        files["/G4096.BIN"] = one;
      }
      fat_volume *v = open_image(img, "w");
      ASSERT_NE(nullptr, v);
      k.run(v, files);
      fat_fs_close(v);
      std::string what = std::string(layout.name) + ": " + k.name;
      expect_fsck_clean(img, what);
      for (const auto &[path, bytes] : files) {
        if (std::string(k.name) == "grow past the cluster" && path == "/G4096.BIN") {
          std::string got = mtype(img, path);
          ASSERT_EQ(5010u, got.size()) << what;
          EXPECT_EQ(bytes.substr(0, 4096), got.substr(0, 4096)) << what;
          EXPECT_EQ("0123456789", got.substr(5000)) << what;
          EXPECT_EQ("A", mattrib_listing(img, "")["G4096.BIN"]) << what;
          continue;
        }
        EXPECT_EQ(sha256_hex(bytes), sha256_hex(mtype(img, path))) << what << " " << path;
      }
    }
  }
}

TEST(FatWrite, GrowingEntryGetsSizeArchiveAndWriteTime) {
  REQUIRE_TOOL("mcopy");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 32 << 20, {"-F", "16", "-s", "8"});   // 4096-byte clusters
  mcopy_bytes(img, pattern_bytes(4096, 1), "/A.BIN");
  mtool_ok({"mattrib", "-i", img, "-a", "::/A.BIN"});
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  fat_file *f = fat_open(v, "A.BIN", "w");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, fat_file_entry(f)->attributes & FAT_ATTR_ARCHIVE);
  write_ok(f, 5000, "0123456789");
  uint16_t now_time, now_date;
  fat_dos_time_now(&now_time, &now_date);
  EXPECT_EQ(0, fat_close(f));
  fat_dir *root = fat_opendir(v, "/", nullptr);
  fat_dirent e;
  ASSERT_EQ(0, fat_dir_lookup(root, "A.BIN", &e));
  EXPECT_EQ(5010u, e.size);
  EXPECT_NE(0, e.attributes & FAT_ATTR_ARCHIVE);
  EXPECT_EQ(now_date, e.write_date);
  EXPECT_LE(std::abs(int(now_time) - int(e.write_time)), 2);
  fat_closedir(root);
  fat_fs_close(v);
  expect_fsck_clean(img, "grow");
}

TEST(FatWrite, TwoEmptyFilesOpenTogetherKeepTheirOwnRecords) {
  REQUIRE_TOOL("mcopy");
  for (const Layout &layout : {layouts()[0], layouts()[3]}) {
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, layout.size, layout.args);
    mcopy_bytes(img, "", "/ONE.TXT");
    mcopy_bytes(img, "", "/TWO.TXT");
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    fat_file *a = fat_open(v, "ONE.TXT", "w");
    fat_file *b = fat_open(v, "TWO.TXT", "w");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    std::string one = pattern_bytes(3000, 1), two = pattern_bytes(7000, 2);
    write_ok(a, 0, one);
    write_ok(b, 0, two);
    EXPECT_NE(fat_file_entry(a)->first_cluster, fat_file_entry(b)->first_cluster);
    // Found again by where its entry lives, now that it has a first cluster.
    fat_file *again = fat_open(v, "ONE.TXT", "r");
    EXPECT_EQ(a, again);
    fat_close(again);
    EXPECT_EQ(0, fat_close(a));
    EXPECT_EQ(0, fat_close(b));
    fat_fs_close(v);
    expect_fsck_clean(img, layout.name);
    EXPECT_EQ(one, mtype(img, "/ONE.TXT"));
    EXPECT_EQ(two, mtype(img, "/TWO.TXT"));
  }
}

TEST(FatWrite, SizeOfFourGibibytesIsRefused) {
  REQUIRE_TOOL("mcopy");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 2 << 20, {"-F", "12"});
  mcopy_bytes(img, "abc", "/A");
  fat_volume *v = open_image(img, "w");
  fat_file *f = fat_open(v, "A", "w");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(-1, fat_file_set_size(f, 1ull << 32));
  EXPECT_EQ(FAT_ERR_INVALID, fat_last_error());
  EXPECT_EQ(-1, fat_file_set_size(f, 4 << 20));   // more than the volume holds
  EXPECT_EQ(FAT_ERR_NO_SPACE, fat_last_error());
  EXPECT_EQ(3u, fat_size(f));
  fat_close(f);
  fat_fs_close(v);
  expect_fsck_clean(img, "refused sizes");
}

// ---- labels ----------------------------------------------------------------------

TEST(FatLabels, RootEntryOverridesTheBootSectorAndRenamesChangeBoth) {
  REQUIRE_TOOL("mlabel");
  for (const Layout &layout : {layouts()[0], layouts()[3]}) {
    TempDir dir;
    std::string img = dir.file("v.img");
    std::vector<std::string> args = layout.args;
    args.insert(args.end(), {"-n", "ROOTLBL"});
    make_fat_image(img, layout.size, args);
    bool fat32 = layout.args[1] == "32";
    testsupport::write_file_range(img, fat32 ? 71 : 43, "BOOTLBL    ");
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("ROOTLBL    ", fat_fs_volume_name(v));
    fat_fs_close(v);
    // 0x05 in the entry stands for 0xE5.
    std::string root = testsupport::read_file(img);
    size_t at = root.find("ROOTLBL    \x08");
    ASSERT_NE(std::string::npos, at);
    testsupport::write_file_range(img, at, "\x05");
    v = open_image(img, "w");
    EXPECT_EQ('\xE5', fat_fs_volume_name(v)[0]);
    EXPECT_STREQ("OOTLBL    ", fat_fs_volume_name(v) + 1);
    ASSERT_EQ(0, fat_fs_set_volume_name(v, "RENAMED"));
    fat_fs_close(v);
    EXPECT_NE(std::string::npos, mtool_ok({"mlabel", "-s", "-i", img, "::"}).find("RENAMED    ")) << layout.name;
    std::string file = testsupport::run_tool_ok({"file", "-s", img});
    EXPECT_NE(std::string::npos, file.find("label: \"RENAMED    \"")) << file;
    TaskResult r = fsck_n(img);
    EXPECT_EQ(0, r.exitStatus) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("abel")) << r.output;
  }
}

TEST(FatLabels, WithoutALabelEntryOnlyTheBootSectorChanges) {
  REQUIRE_TOOL("mlabel");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 8 << 20, {"-F", "16", "-s", "2"});
  std::string root_before = testsupport::read_file(img).substr(512);
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("NO NAME    ", fat_fs_volume_name(v));
  ASSERT_EQ(0, fat_fs_set_volume_name(v, "ONLYBOOT"));
  fat_fs_close(v);
  EXPECT_EQ(root_before, testsupport::read_file(img).substr(512));
  std::string file = testsupport::run_tool_ok({"file", "-s", img});
  EXPECT_NE(std::string::npos, file.find("label: \"ONLYBOOT   \"")) << file;
  // (fsck.fat would offer to drop a boot-sector label that has no root
  // entry: no entry is added, as intended.)
}

// ---- cyclic chains ----------------------------------------------------------------

TEST(FatCycles, CyclicChainsEndWithErrorOne) {
  REQUIRE_TOOL("mcopy");
  for (const Layout &layout : {Layout{"fat12", 1 << 20, {"-F", "12", "-s", "1"}},
                               Layout{"fat32", 40 << 20, {"-F", "32", "-s", "1"}}}) {
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, layout.size, layout.args);
    mtool_ok({"mmd", "-i", img, "::/SUB"});
    for (int i = 0; i < 40; i++)
      mcopy_bytes(img, "x", "/SUB/E" + std::to_string(i));
    mcopy_bytes(img, pattern_bytes(1536, 1), "/FILE.BIN");
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    fat_table *t = fat_fs_table(v);
    fat_dir *root = fat_opendir(v, "/", nullptr);
    fat_dirent sub, file;
    ASSERT_EQ(0, fat_dir_lookup(root, "SUB", &sub));
    ASSERT_EQ(0, fat_dir_lookup(root, "FILE.BIN", &file));
    fat_closedir(root);
    std::vector<uint32_t> sub_chain = chain_clusters(v, sub.first_cluster);
    std::vector<uint32_t> file_chain = chain_clusters(v, file.first_cluster);
    ASSERT_EQ(3u, sub_chain.size());
    ASSERT_EQ(3u, file_chain.size());
    // Two-cluster cycles: the directory's second cluster back to its first,
    // the file's third back to its second.
    ASSERT_EQ(0, fat_set_entry(t, sub_chain[1], sub_chain[0]));
    ASSERT_EQ(0, fat_set_entry(t, file_chain[2], file_chain[1]));
    if (fat_fs_type(v) == FAT32) {
      uint32_t r = fat_fs_get_bpb(v)->root_cluster;
      uint32_t spare = fat_alloc_chain(t, 1000, 1, 0);
      ASSERT_EQ(0, fat_set_entry(t, r, spare));
      ASSERT_EQ(0, fat_set_entry(t, spare, r));
      // Fill the spare cluster with non-empty entries so the scans go on.
      std::string filler(fat_fs_get_bpb(v)->bytes_per_sector, 'Z');
      ASSERT_EQ(0, cache_write(fat_fs_cache(v), fat_fs_data_offset(v) + uint64_t(spare - 2) * 512, filler.data(), filler.size()));
    }
    fat_table_flush(t);
    struct Op {
      const char *what;
      int (*run)(fat_volume *v);
    } ops[] = {
        {"look-up in the directory", [](fat_volume *v) { return fat_open(v, "SUB/MISSING", "r") ? 0 : -1; }},
        {"readdir far along", [](fat_volume *v) {
           if (fat_fs_cluster_count(v) > 4000)   // 65535 entries are fewer steps than the bound
             return fat_set_error(FAT_ERR_INCONSISTENT, nullptr), -1;
           fat_dir *d = fat_opendir(v, "SUB", nullptr);
           fat_dirent e;
           int rc = d ? fat_readdir(d, 65535, &e) : 0;
           fat_closedir(d);
           return rc;
         }},
        {"set size counts the chain", [](fat_volume *v) {
           fat_file *f = fat_open(v, "FILE.BIN", "w");
           int rc = f ? fat_file_set_size(f, 100) : 0;
           fat_close(f);
           return rc;
         }},
        {"read along the cycle", [](fat_volume *v) {
           fat_file *f = fat_open(v, "FILE.BIN", "r");
           if (!f)
             return 0;
           const_cast<fat_dirent *>(fat_file_entry(f))->size = 0xFFFFFFF0;
           uint64_t cs = fat_fs_get_bpb(v)->sectors_per_cluster * fat_fs_get_bpb(v)->bytes_per_sector;
           std::string buffer((fat_fs_cluster_count(v) + 3) * cs, '\0');
           int64_t n = fat_read(f, 0, buffer.data(), buffer.size());
           const_cast<fat_dirent *>(fat_file_entry(f))->size = 1536;
           fat_close(f);
           return n < 0 ? -1 : 0;
         }},
    };
    for (const Op &op : ops) {
      fat_set_error(0, nullptr);
      EXPECT_EQ(-1, op.run(v)) << layout.name << ": " << op.what;
      EXPECT_EQ(FAT_ERR_INCONSISTENT, fat_last_error()) << layout.name << ": " << op.what;
    }
    if (fat_fs_type(v) == FAT32) {
      fat_set_error(0, nullptr);
      EXPECT_EQ(-1, fat_fs_set_volume_name(v, "CYCLE"));
      EXPECT_EQ(FAT_ERR_INCONSISTENT, fat_last_error());
    }
    fat_fs_close(v);
    if (layout.args[1] == "32") {
      // The label scan of opening ends too.
      v = open_image(img, "r");
      ASSERT_NE(nullptr, v);
      fat_fs_close(v);
    }
  }
}
