// Catalogs the kernel's hfsplus driver filled, rebuilt in the other key
// order and compacted, judged by the kernel itself, sleuthkit and the
// consistency checks.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "libhfs/btree/btcheck.h"
// Internals: this file replaces the catalog through its tree slot and sets the signature.
#include "libhfs/hfs_internal.h"
#include "libhfs/rebuild.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;

void format(const hfsrig::Volume &vol, const char *name) {
  testsupport::make_sparse_image(vol.image, vol.length);
  Image img(vol.image, O_RDWR);
  hfs_format_parameters p{};
  p.volume_name = name;
  HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
}

// Names in several scripts, each spelled with its own mix of cases; no two
// equal without regard to case.
std::vector<std::string> names(int count) {
  static const char *stems[] = {"Alpha", "beta", "GAMMA", "Ωμεγα", "Жёлтый", "日本語", "Éte", "naïve"};
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    char b[64];
    snprintf(b, sizeof b, "%s_%04d", stems[i % 8], i);
    std::string dir = i % 5 == 0 ? "" : "d" + std::to_string(i % 5) + "/";
    out.push_back(dir + b);
  }
  return out;
}

std::string name_list(const std::vector<std::string> &list) {
  std::string s;
  for (auto &n : list)
    s += n + "\n";
  return s;
}

int replace_catalog(const hfsrig::Volume &vol, bool to_case_sensitive) {
  Image img(vol.image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  if (!v)
    return -1;
  int rc = to_case_sensitive ? hfs_replace_btree(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), &v->catalog_tree, 0xBC,
                                                 hfsx_catalog_key_compare, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, true)
                             : hfs_replace_btree(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), &v->catalog_tree, 0xCF,
                                                 hfs_plus_catalog_key_compare, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, true);
  EXPECT_EQ(0, rc) << hfstest::last_error_text();
  if (rc == 0) {
    // What the case-sensitivity operations do with the header.
    v->info.signature = to_case_sensitive ? kHFSXSigWord : kHFSPlusSigWord;
    v->info.version = to_case_sensitive ? kHFSXVersion : kHFSPlusVersion;
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
  }
  hfs_fs_close(v);
  return rc;
}

TEST(HfsRebuildKernel, KernelFilledCatalogBecomesCaseSensitiveAndBack) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 64 * MiB};
  format(vol, "Case Judge");
  hfsrig::KernelOptions ko;
  ko.writable = true;
  auto list = names(3000);
  auto run = hfsrig::run_kernel(vol,
                                "rig_mount rw\n"
                                "mkdir /mnt/d1 /mnt/d2 /mnt/d3 /mnt/d4\n"
                                "cat > /tmp/names <<'EOF'\n" +
                                    name_list(list) +
                                    "EOF\n"
                                    "cd /mnt && xargs touch < /tmp/names && cd /\n"
                                    "echo first > /mnt/Alpha_0000 && echo data > /mnt/d1/beta_0001\n"
                                    "umount /mnt && echo FILLED\n",
                                ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  ASSERT_NE(std::string::npos, run.output.find("FILLED")) << run.output;
  auto original = hfsrig::nfc_listing(hfsrig::sleuthkit_list(vol));
  for (auto &n : list) {
    if (!original.count("/" + hfsrig::nfc(n))) {
      for (auto &[path, e] : original)
        if (path.find(n.substr(n.size() - 4)) != std::string::npos)
          ADD_FAILURE() << "listed: " << path;
    }
    ASSERT_TRUE(original.count("/" + hfsrig::nfc(n))) << n;
  }

  ASSERT_EQ(0, replace_catalog(vol, true));
  auto d = hfsrig::compare_listings(original, hfsrig::nfc_listing(hfsrig::sleuthkit_list(vol)));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);

  // The kernel mounts it as HFSX: every name is there, a name in other
  // cases is not, and it can be created beside the first.
  run = hfsrig::run_kernel(vol,
                           "rig_mount rw\n"
                           "rig_list /mnt\n"
                           "[ -e /mnt/ALPHA_0000 ] || echo MISSED-CASE-VARIANT\n"
                           "echo other > /mnt/alpha_0000 && echo CREATED\n"
                           "echo COUNT $(ls /mnt | grep -ci '^alpha_0000$')\n"
                           "cat /mnt/Alpha_0000\n"
                           "rm /mnt/alpha_0000 && umount /mnt && echo DONE\n",
                           ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  auto kernel = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(run.output));
  auto expected = original;
  for (auto *l : {&expected, &kernel})
    for (auto it = l->begin(); it != l->end();)
      it = it->first.find("HFS+ Private Data") != std::string::npos ? l->erase(it) : std::next(it);
  d = hfsrig::compare_listings(expected, kernel);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_NE(std::string::npos, run.output.find("MISSED-CASE-VARIANT")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("CREATED")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("COUNT 2")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("first")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("DONE")) << run.output;

  // Back to case-insensitive names: the listing we began with.
  ASSERT_EQ(0, replace_catalog(vol, false));
  d = hfsrig::compare_listings(original, hfsrig::nfc_listing(hfsrig::sleuthkit_list(vol)));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

struct HalfWay {
  uint32_t calls = 0;
};
int stop_half_way(void *context, uint32_t used, uint32_t visited) {
  static_cast<HalfWay *>(context)->calls++;
  return visited < used / 2;
}

TEST(HfsRebuildKernel, SparseKernelCatalogIsCompacted) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 64 * MiB};
  format(vol, "Sparse");
  hfsrig::KernelOptions ko;
  ko.writable = true;
  std::string job = "rig_mount rw\ncat > /tmp/names <<'EOF'\n";
  for (int i = 0; i < 4000; i++) {
    char b[32];
    snprintf(b, sizeof b, "file number %04d\n", i);
    job += b;
  }
  job += "EOF\n"
         "cd /mnt && tr '\\n' '\\0' < /tmp/names | xargs -0 touch && cd /\n"
         "echo kept > '/mnt/file number 3999'\n"
         "grep -v '^file number 3999$' /tmp/names | tr '\\n' '\\0' | (cd /mnt && xargs -0 rm)\n"
         "umount /mnt && echo SPARSE\n";
  auto run = hfsrig::run_kernel(vol, job, ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  ASSERT_NE(std::string::npos, run.output.find("SPARSE")) << run.output;
  auto before = hfsrig::nfc_listing(hfsrig::sleuthkit_list(vol));
  ASSERT_TRUE(before.count("/file number 3999"));
  for (auto &[path, entry] : before)
    ASSERT_TRUE(path == "/file number 3999" || entry.kind == 'd') << path; // the rest are folders
  hfsrig::Volume half{tmp.file("half.img"), 0, vol.length};
  std::filesystem::copy_file(vol.image, half.image);

  uint32_t used = 0;
  {
    Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    BTreeHeaderRecord h = *bt_header(hfs_fs_catalog_btree(v));
    used = h.totalNodes - h.freeNodes;
    ASSERT_GT(h.totalNodes, used * 2) << "the kernel left a dense catalog";
    ASSERT_EQ(0, bt_compact(hfs_fs_catalog_btree(v), nullptr, nullptr)) << hfstest::last_error_text();
    BTreeHeaderRecord *after = bt_header(hfs_fs_catalog_btree(v));
    EXPECT_EQ(used, after->totalNodes);
    EXPECT_EQ(h.leafRecords, after->leafRecords);
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  auto d = hfsrig::compare_listings(before, hfsrig::nfc_listing(hfsrig::sleuthkit_list(vol)));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  {
    Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(used, bt_header(hfs_fs_catalog_btree(v))->totalNodes);
    hfs_fs_close(v);
  }
  auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(vol));
  // The judges spell the private folder's leading NULs each their own way.
  auto visible = before;
  for (auto *l : {&visible, &kernel})
    for (auto it = l->begin(); it != l->end();)
      it = it->first.find("HFS+ Private Data") != std::string::npos ? l->erase(it) : std::next(it);
  d = hfsrig::compare_listings(visible, kernel);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ(hfsrig::md5_hex("kept\n", 5), kernel["/file number 3999"].md5);

  // Stopped half-way: valid and uncut.
  {
    Image img(half.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, half.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    uint32_t total = bt_header(hfs_fs_catalog_btree(v))->totalNodes;
    HalfWay hw;
    ASSERT_EQ(0, bt_compact(hfs_fs_catalog_btree(v), &hw, stop_half_way));
    EXPECT_GT(hw.calls, 1u);
    EXPECT_EQ(total, bt_header(hfs_fs_catalog_btree(v))->totalNodes);
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  d = hfsrig::compare_listings(before, hfsrig::nfc_listing(hfsrig::sleuthkit_list(half)));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

} // namespace
