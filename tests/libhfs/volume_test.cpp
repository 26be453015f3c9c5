// Opening and reading HFS Plus volumes made by xorriso and classic HFS
// volumes made by hfsutils, judged by sleuthkit and hfsutils.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;

// Two xorriso volumes (512- and 2048-byte blocks) of one 3000-file tree with
// names from many scripts, made once for the suite.
// Two xorriso volumes (512- and 2048-byte blocks) of one 3000-file tree with
// names from many scripts.  CTest runs every test in a process of its own,
// so the volumes are made once per build tree and shared under a lock.
class XorrisoVolumes : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!tool_exists("xorriso") || !tool_exists("fls"))
      return;
    const char *bin = getenv("TAMSEL_BINARY_DIR");
    if (!bin)
      bin = getenv("TMPDIR");
    // Keyed by the generator and builder, so that changing either remakes it.
    std::string scripts = testsupport::read_file(hfsrig::rig_dir() + "/gen-tree.py") +
                          testsupport::read_file(hfsrig::rig_dir() + "/make-hfsplus.sh");
    std::string base = std::string(bin ? bin : "/tmp") + "/test-fixtures/hfs-xorriso-3000-5-" +
                       hfsrig::md5_hex(scripts.data(), scripts.size()).substr(0, 12);
    std::filesystem::create_directories(base);
    int lock = ::open((base + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0)
      flock(lock, LOCK_EX);
    if (!std::filesystem::exists(base + "/done")) {
      std::filesystem::remove_all(base + "/src");
      hfsrig::TreeOptions o;
      o.files = 3000;
      o.seed = 5;
      o.maxSize = 6000;
      hfsrig::generate_tree(base + "/src", o);
      for (unsigned bs : {512u, 2048u})
        hfsrig::make_hfsplus(base + "/src", base + "/vol" + std::to_string(bs) + ".img", bs);
      std::ofstream(base + "/done") << "1\n";
    }
    for (unsigned bs : {512u, 2048u})
      hfsrig::find_apm_partition(base + "/vol" + std::to_string(bs) + ".img", "Apple_HFS", &volumes_[bs]);
    if (lock >= 0)
      ::close(lock);
    dir_ = base;
  }
  static void TearDownTestSuite() { volumes_.clear(); }
  void SetUp() override {
    if (dir_.empty())
      TAMSEL_SKIP("xorriso or sleuthkit is not installed");
    ASSERT_EQ(2u, volumes_.size());
    hfs_clear_errors();
  }
  static std::string src() { return dir_ + "/src"; }
  static std::string dir_;
  static std::map<unsigned, hfsrig::Volume> volumes_;
};
std::string XorrisoVolumes::dir_;
std::map<unsigned, hfsrig::Volume> XorrisoVolumes::volumes_;

TEST_F(XorrisoVolumes, EveryNameAndChecksumMatchesSleuthkit) {
  for (auto &[bs, vol] : volumes_) {
    SCOPED_TRACE("block size " + std::to_string(bs));
    Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(bs, hfs_fs_block_size(v));
    std::string failure;
    hfsrig::Listing ours = hfstest::walk_volume(v, &failure);
    EXPECT_EQ("", failure);
    hfs_fs_close(v);
    hfsrig::Listing judge = hfsrig::sleuthkit_list(vol);
    EXPECT_GE(ours.size(), 3000u);
    auto d = hfsrig::compare_listings(judge, ours, true);
    EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
    // And what we read is what the generator wrote.
    auto d2 = hfsrig::compare_listings(hfsrig::nfc_listing(hfsrig::list_tree(src())),
                                       hfsrig::nfc_listing(ours));
    EXPECT_TRUE(d2.empty()) << hfstest::first_lines(d2);
  }
}

TEST_F(XorrisoVolumes, AdjacentCatalogKeysAreInOrder) {
  for (auto &[bs, vol] : volumes_) {
    SCOPED_TRACE("block size " + std::to_string(bs));
    Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    BTreeIterator *it = bti_create(hfs_fs_catalog_btree(v));
    ASSERT_NE(nullptr, it);
    hfs_fs_lock_real(v);
    ASSERT_GE(bti_goto_first_record_unsafe(it), 0);
    std::vector<uint8_t> prev;
    size_t pairs = 0, bad = 0;
    do {
      uint16_t kl = 0;
      const uint8_t *k = bti_key(it, &kl);
      ASSERT_NE(nullptr, k);
      std::vector<uint8_t> cur(k, k + kl);
      if (!prev.empty()) {
        pairs++;
        if (hfs_plus_catalog_key_compare(prev.data(), uint16_t(prev.size()), cur.data(), uint16_t(cur.size()),
                                         nullptr) >= 0)
          bad++;
      }
      prev = cur;
    } while (bti_next_unsafe(it) >= 0);
    hfs_fs_unlock_real(v);
    bti_release(it);
    EXPECT_GT(pairs, 6000u);
    EXPECT_EQ(0u, bad);
    hfs_fs_close(v);
  }
}

TEST_F(XorrisoVolumes, PathsAndLookupsAgree) {
  auto &vol = volumes_[2048];
  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  hfsrig::Listing ours = hfstest::walk_volume(v, &failure);
  size_t checked = 0;
  for (auto &[path, e] : ours) {
    if (checked++ > 300)
      break;
    EXPECT_EQ(e.inode, hfs_path_to_cnid(v, path.c_str())) << path;
    char built[4096];
    ASSERT_EQ(0, hfs_get_filesystem_path(v, uint32_t(e.inode), built, sizeof built)) << path;
    EXPECT_EQ(path, built);
    if (e.kind == 'f') {
      HFSFile *f = hfs_open_with_path(v, ("//" + path.substr(1) + "").c_str(), "r");
      ASSERT_NE(nullptr, f) << path << hfstest::last_error_text();
      EXPECT_EQ(e.inode, hfs_file_cnid(f));
      hfs_close(f);
    }
  }
  // Path buffers: one byte too short fails; the root folder has no path.
  {
    auto &[path, e] = *ours.begin();
    std::vector<char> exact(path.size() + 1);
    EXPECT_EQ(0, hfs_get_filesystem_path(v, uint32_t(e.inode), exact.data(), exact.size()));
    EXPECT_EQ(-1, hfs_get_filesystem_path(v, uint32_t(e.inode), exact.data(), exact.size() - 1));
    char root[64];
    EXPECT_EQ(-1, hfs_get_filesystem_path(v, kHFSRootFolderID, root, sizeof root));
  }
  // The root: an empty path resolves to the root folder, which is no file.
  EXPECT_EQ(kHFSRootFolderID, hfs_path_to_cnid(v, "/"));
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open_with_path(v, "/", "r"));
  EXPECT_EQ(96u, hfs_last_error());
  // A missing file, quietly and loudly.
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open_with_path(v, "/no such file", "r?"));
  EXPECT_EQ(0u, hfs_last_error());
  EXPECT_EQ(nullptr, hfs_open_with_path(v, "/no such file", "r"));
  EXPECT_EQ(97u, hfs_last_error());
  EXPECT_EQ(0u, hfs_path_to_cnid(v, std::string(1025, 'a').c_str()));
  // Bad modes and writing on a read-only volume.
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open_by_cnid(v, 16, "x"));
  EXPECT_EQ(125u, hfs_last_error());
  EXPECT_EQ(nullptr, hfs_open_by_cnid(v, 16, "r+"));
  EXPECT_EQ(95u, hfs_last_error());
  // The same CNID opened twice is one object.
  HFSFile *a = nullptr;
  for (auto &[path, e] : ours)
    if (e.kind == 'f' && (a = hfs_open_by_cnid(v, uint32_t(e.inode), "r")))
      break;
  ASSERT_NE(nullptr, a);
  HFSFile *b = hfs_open_by_cnid(v, hfs_file_cnid(a), "r");
  EXPECT_EQ(a, b);
  // Reads at and across the end of the fork; files are caches too.
  uint64_t size = hfs_file_fork(a, HFSDataFork)->logicalSize;
  char buf[64];
  EXPECT_EQ(0, hfs_read(a, HFSDataFork, int64_t(size), buf, sizeof buf));
  if (size > 4) {
    EXPECT_EQ(4, hfs_read(a, HFSDataFork, int64_t(size) - 4, buf, sizeof buf));
  }
  EXPECT_EQ(-1, hfs_read(a, HFSDataFork, 0, buf, 1ull << 31));
  EXPECT_EQ(size, cache_size(hfs_file_cache(a)));
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_write(a, HFSDataFork, 0, "x", 1));
  EXPECT_EQ(88u, hfs_last_error());
  // The extent dump shows the fork's one extent and no complaint.
  ::testing::internal::CaptureStderr();
  hfs_dump_file_extents(v, hfs_file_cnid(a));
  std::string dump = ::testing::internal::GetCapturedStderr();
  if (hfs_file_fork(a, HFSDataFork)->totalBlocks) {
    EXPECT_NE(std::string::npos,
              dump.find("  " + std::to_string(hfs_file_fork(a, HFSDataFork)->extents[0].startBlock) + ", " +
                        std::to_string(hfs_file_fork(a, HFSDataFork)->extents[0].blockCount) + "\n"))
        << dump;
  }
  EXPECT_EQ(std::string::npos, dump.find('!')) << dump;
  hfs_close(b);
  hfs_close(a);
  hfs_fs_close(v);
}

TEST_F(XorrisoVolumes, VolumeNameAndUuid) {
  auto &vol = volumes_[2048];
  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  char name[256];
  ASSERT_GT(hfs_fs_get_volume_name(v, name, sizeof name), 0);
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(vol.offset / 512), vol.image});
  EXPECT_NE(std::string::npos, fs.find(std::string("Volume Name: ") + name)) << name;
  // Give the volume an identifier and compare the UUID with an independent
  // computation of the same name-based version 3 UUID.
  hfs_fs_new_volume_id(v);
  char hex[17];
  for (int i = 0; i < 8; i++)
    snprintf(hex + 2 * i, 3, "%02x", hfs_fs_header_bytes(v)[104 + i]);
  uint8_t uuid[16];
  hfs_fs_get_uuid(v, uuid);
  std::string ours;
  for (int i = 0; i < 16; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", uuid[i]);
    ours += b;
  }
  std::string py = testsupport::run_tool_ok(
      {"python3", "-c",
       "import hashlib,uuid,sys\n"
       "ns=bytes.fromhex('B3E20F39F29211D697A400306543ECAC')\n"
       "d=hashlib.md5(ns+bytes.fromhex(sys.argv[1])).digest()\n"
       "print(uuid.UUID(bytes=d[:16],version=3).hex)\n",
       hex});
  EXPECT_EQ(py.substr(0, 32), ours);
  hfs_fs_close(v);
}

TEST_F(XorrisoVolumes, WithoutAnAttributesFileAttributesAreNotThere) {
  auto &vol = volumes_[2048];
  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ASSERT_EQ(0u, hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_ATTRIBUTES), HFSDataFork)->totalBlocks);
  LogCapture capture;
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_find_attr(v, 16, "com.apple.decmpfs", nullptr));
  EXPECT_EQ(157u, hfs_last_error());
  EXPECT_TRUE(capture.lines().empty()) << "recorded, not logged";
  hfs_attr_iter_handle *h = nullptr;
  EXPECT_EQ(-1, hfs_attr_iter(v, 16, &h));
  uint64_t size = 0;
  EXPECT_EQ(-1, hfs_get_compressed_size(v, 16, &size, nullptr));
  // No private folders on these volumes: nothing is inside them.
  EXPECT_EQ(0u, hfs_fs_file_links_folder(v));
  EXPECT_EQ(0u, hfs_fs_dir_links_folder(v));
  hfs_fs_close(v);
}

TEST_F(XorrisoVolumes, WritableOpenAndCloseMarkTheHeaders) {
  auto &vol = volumes_[2048];
  testsupport::TempDir tmp;
  std::string copy = tmp.file("w.img");
  testsupport::run_tool_ok({"cp", "--sparse=always", vol.image, copy});
  auto header = [&](uint64_t at) { return testsupport::read_file_range(copy, at, 512); };
  auto be32 = [](const std::string &h, int off) { return load_be32(reinterpret_cast<const uint8_t *>(h.data()) + off); };
  uint32_t writes = be32(header(vol.offset + 1024), 68);
  {
    Image img(copy, O_RDWR);
    HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    // While open the volume is marked in use.
    cache_flush(hfs_fs_provider(v));
    uint32_t attributes = be32(header(vol.offset + 1024), 4);
    EXPECT_TRUE(attributes & kHFSVolumeInconsistentMask);
    EXPECT_FALSE(attributes & kHFSVolumeUnmountedMask);
    hfs_fs_close(v);
  }
  std::string primary = header(vol.offset + 1024);
  EXPECT_EQ(primary, header(vol.offset + vol.length - 1024));
  EXPECT_EQ(writes + 2, be32(primary, 68));
  EXPECT_EQ(kHFSLastMountedVersion, be32(primary, 8));
  uint32_t attributes = be32(primary, 4);
  EXPECT_TRUE(attributes & kHFSVolumeUnmountedMask);
  EXPECT_FALSE(attributes & kHFSVolumeInconsistentMask);
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(vol.offset / 512), copy});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  // Marked journaled without a journal info block (block 0 holds no
  // in-volume flag): the journal is looked for on another device, which is
  // not there, and both opens are refused.
  std::string journaled(4, '\0');
  store_be32(reinterpret_cast<uint8_t *>(journaled.data()), attributes | kHFSVolumeJournaledMask);
  testsupport::write_file_range(copy, vol.offset + 1024 + 4, journaled);
  Image img(copy, O_RDWR);
  for (const char *mode : {"w", "r"}) {
    hfs_clear_errors();
    EXPECT_EQ(nullptr, hfs_open(img.c, vol.offset, 0, vol.length, mode)) << mode;
    EXPECT_EQ(10u, hfs_last_error()) << mode;
  }
}

TEST_F(XorrisoVolumes, ExtentsPastTheVolumeAreRefused) {
  // Copy the volume and point a file's first extent past the volume's end.
  auto &vol = volumes_[2048];
  testsupport::TempDir tmp;
  std::string copy = tmp.file("bad.img");
  testsupport::run_tool_ok({"cp", "--sparse=always", vol.image, copy});
  uint64_t recordAt = 0;
  uint32_t cnid = 0;
  {
    Image img(copy);
    HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
    ASSERT_NE(nullptr, v);
    std::string failure;
    auto ours = hfstest::walk_volume(v, &failure);
    std::string path;
    for (auto &[p, e] : ours)
      if (e.kind == 'f' && e.size > 0) {
        path = p;
        cnid = uint32_t(e.inode);
        break;
      }
    BTreeIterator *it = hfs_lookup_path(v, path.c_str());
    ASSERT_NE(nullptr, it);
    uint16_t len = 0;
    const uint8_t *rec = bti_data(it, &len);
    ASSERT_EQ(248, len);
    uint64_t inNode = uint64_t(rec - bti_node_buffer(it));
    uint64_t nodeSize = bt_header(hfs_fs_catalog_btree(v))->nodeSize;
    HFSFile *cat = hfs_fs_special_file(v, HFS_SPECIAL_CATALOG);
    HFSPlusExtentDescriptor e;
    uint32_t within = 0;
    uint64_t byte = uint64_t(it->node) * nodeSize;
    ASSERT_EQ(0, hfs_map_file_block(cat, HFSDataFork, uint32_t(byte / hfs_fs_block_size(v)), &e, &within));
    recordAt =
        vol.offset + (uint64_t(e.startBlock) + within) * hfs_fs_block_size(v) + byte % hfs_fs_block_size(v) + inNode;
    bti_release(it);
    hfs_fs_close(v);
  }
  std::string big(4, '\0');
  store_be32(reinterpret_cast<uint8_t *>(big.data()), 0xFFFFFF00u);
  testsupport::write_file_range(copy, recordAt + 88 + 16, big); // first extent's start block
  Image img(copy);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v);
  HFSFile *f = hfs_open_by_cnid(v, cnid, "r");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  char buf[16];
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_read(f, HFSDataFork, 0, buf, sizeof buf));
  EXPECT_EQ(86u, hfs_last_error());
  ASSERT_NE(nullptr, hfs_error_at(1));
  EXPECT_EQ(29u, hfs_error_at(1)->code);
  hfs_close(f);
  hfs_fs_close(v);
}

// ---- refusals --------------------------------------------------------------

class OpenRefusals : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("hformat");
    hfs_clear_errors();
    path_ = tmp_.file("hfs.img");
    hfsrig::make_hfs(tmp_.file("empty"), path_, 4 << 20);
  }
  uint32_t open_error(const std::string &mode, uint64_t length = 4 << 20) {
    hfs_clear_errors();
    Image img(path_, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, length, mode.c_str());
    if (v) {
      hfs_fs_close(v);
      return 0;
    }
    return hfs_last_error();
  }
  void patch(uint64_t at, std::initializer_list<uint8_t> bytes) {
    testsupport::write_file_range(path_, at, std::string(bytes.begin(), bytes.end()));
  }
  testsupport::TempDir tmp_;
  std::string path_;
};

TEST_F(OpenRefusals, Modes) {
  for (const char *m : {"", "r", "w", "r+", "rv", "w{"})
    EXPECT_EQ(0u, open_error(m)) << m;
  for (const char *m : {"rw", "wr", "rr", "+r", "x"})
    EXPECT_EQ(3u, open_error(m)) << m;
}

TEST_F(OpenRefusals, HeaderChecks) {
  EXPECT_EQ(7u, open_error("r", 1 << 20));
  patch(1024 + 20, {0, 0, 0x06, 0x00}); // drAlBlkSiz 1536: a multiple of 512, accepted...
  uint32_t e = open_error("r");
  EXPECT_TRUE(e == 0 || e == 7 || e == 28) << e; // ...as far as the header goes
  patch(1024 + 20, {0, 0, 0x01, 0x00}); // 256: too small
  EXPECT_EQ(164u, open_error("r"));
  patch(1024, {'X', 'Y'});
  EXPECT_EQ(5u, open_error("r"));
  patch(1024, {'H', '+', 0, 9});
  EXPECT_EQ(6u, open_error("r"));
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open(nullptr, 0, 0, 0, "r"));
  EXPECT_EQ(173u, hfs_last_error());
}

TEST_F(OpenRefusals, EmbeddedExtentMustLieInsideTheWrapper) {
  patch(1024 + 124, {'H', '+', 0x00, 0x10, 0x7F, 0xFF}); // drEmbedSigWord, drEmbedExtent
  Image img(path_);
  HFSVolume *w = hfs_open(img.c, 0, 0, 4 << 20, "r");
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_fs_open_embedded(w, "r"));
  EXPECT_EQ(29u, hfs_last_error());
  hfs_fs_close(w);
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open(img.c, 0, 0, 4 << 20, "{r"));
  EXPECT_EQ(29u, hfs_last_error());
}

// ---- classic HFS -------------------------------------------------------------

TEST(HfsClassic, LookupsFindEveryRecordHlsLists) {
  REQUIRE_TOOL("hformat");
  REQUIRE_TOOL("hls");
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 100;
  o.seed = 9;
  o.macroman = true;
  o.maxSize = 3000;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume vol = hfsrig::make_hfs(tmp.file("src"), tmp.file("hfs.img"), 8 << 20);
  std::string home = tmp.file("home");
  std::filesystem::create_directory(home);
  TaskOptions to;
  to.environment = std::map<std::string, std::string>{{"HOME", home}, {"PATH", getenv("PATH")}};
  ASSERT_TRUE(run_task({"hmount", vol.image}, to).succeeded());
  TaskResult ls = run_task({"hls", "-R", "-1", "-a"}, to);
  run_task({"humount"}, to);
  ASSERT_TRUE(ls.succeeded()) << ls.error;
  size_t listed = 0;
  std::istringstream in(ls.output);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.back() != ':')
      listed++;

  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_FALSE(hfs_fs_is_hfs_plus(v));
  auto expected = hfsrig::list_tree(tmp.file("src"));
  EXPECT_EQ(expected.size(), listed);
  size_t found = 0;
  for (auto &[rawPath, e] : expected) {
    // Walk the path component by component with catalog look-ups.
    uint32_t parent = kHFSRootFolderID;
    bool ok = true;
    std::istringstream parts(rawPath.substr(1));
    std::string comp;
    std::vector<std::string> comps;
    while (std::getline(parts, comp, '/'))
      comps.push_back(comp);
    for (size_t i = 0; i < comps.size() && ok; i++) {
      uint8_t pstr[32] = {uint8_t(comps[i].size())};
      memcpy(pstr + 1, comps[i].data(), comps[i].size());
      char utf8[200];
      pstring_to_utf8(pstr, utf8, sizeof utf8);
      for (char *c = utf8; *c; c++)
        if (*c == '/')
          *c = ':';
      uint8_t rec[248];
      if (hfs_catalog_get_record(v, parent, utf8, rec, false) < 0) {
        ok = false;
        ADD_FAILURE() << "no record for " << rawPath << ": " << hfstest::last_error_text();
        break;
      }
      uint16_t type;
      memcpy(&type, rec, 2);
      if (i + 1 < comps.size())
        memcpy(&parent, rec + 6, 4);
      else if (e.kind == 'f') {
        EXPECT_EQ(kHFSFileRecord, type);
        HFSFile *f = hfs_open_in_folder(v, parent, utf8, "r");
        ASSERT_NE(nullptr, f) << hfstest::last_error_text();
        std::string data(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
        EXPECT_EQ(int64_t(data.size()), hfs_read(f, HFSDataFork, 0, data.data(), data.size()));
        EXPECT_EQ(e.md5, hfsrig::md5_hex(data.data(), data.size())) << rawPath;
        hfs_close(f);
      }
    }
    found += ok;
  }
  EXPECT_EQ(expected.size(), found);
  // Files of legacy volumes cannot be opened by CNID.
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open_by_cnid(v, 16, "r"));
  EXPECT_EQ(178u, hfs_last_error());
  hfs_fs_close(v);
}

TEST(HfsClassic, WritableOpenAndCloseMarkTheVolume) {
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  std::filesystem::create_directory(tmp.file("src"));
  hfsrig::Volume vol = hfsrig::make_hfs(tmp.file("src"), tmp.file("hfs.img"), 4 << 20);
  auto be32 = [&](uint64_t at) {
    std::string s = testsupport::read_file_range(vol.image, at, 4);
    return load_be32(reinterpret_cast<const uint8_t *>(s.data()));
  };
  uint32_t before = be32(1024 + 70);
  {
    Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    // While open for writing the disk says the volume is in use.
    std::string open_atrb = testsupport::read_file_range(vol.image, 1024 + 10, 2);
    EXPECT_FALSE(load_be16(reinterpret_cast<const uint8_t *>(open_atrb.data())) & kHFSVolumeUnmountedMask);
    hfs_fs_close(v);
  }
  EXPECT_EQ(before + 2, be32(1024 + 70)); // drWrCnt: one write at open, one at close
  std::string atrb = testsupport::read_file_range(vol.image, 1024 + 10, 2);
  uint16_t a = load_be16(reinterpret_cast<const uint8_t *>(atrb.data()));
  EXPECT_TRUE(a & kHFSVolumeUnmountedMask);
  EXPECT_FALSE(a & kHFSVolumeInconsistentMask);
  // The alternate MDB matches, and hfsutils still mounts the volume.
  EXPECT_EQ(testsupport::read_file_range(vol.image, 1024, 162),
            testsupport::read_file_range(vol.image, vol.length - 1024, 162));
  std::string home = tmp.file("home");
  std::filesystem::create_directory(home);
  TaskOptions to;
  to.environment = std::map<std::string, std::string>{{"HOME", home}, {"PATH", getenv("PATH")}};
  EXPECT_TRUE(run_task({"hmount", vol.image}, to).succeeded());
  run_task({"humount"}, to);
}

} // namespace
