// The case-sensitivity conversions on HFS Plus volumes our format made in
// partitions of sgdisk GUID images and parted Apple maps: the header bytes
// (dd), the catalog's compare type (icat), our check, sleuthkit's listing
// and checksums, the folder counts against fls, the kernel's view where the
// rig runs, the map entry's type and the properties read back; the way back
// with colliding names renamed; the rename rule as a table; the refusals and
// failure texts; progress; the queue rule; the texts.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/endian.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_format.h"
#include "platform/foundation/log.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/shared/operations/map_operation_test_support.h"

using namespace controllertest;
using namespace edittest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 48 * kMiB;
constexpr int64_t kBase = 2048;
constexpr uint64_t kOffset = kBase * 512;
constexpr uint64_t kLength = 32 * kMiB;

enum class Scheme { GPT, Apple };

const char *const kRebuildFailure = "Unable to rebuild catalog B-Tree; HFS errors:\n\n";

// ---------------------------------------------------------------- judges

// The four bytes at 1024 of the volume (signature and version), by dd.
std::string headerBytes(const std::string &raw) {
  return testsupport::run_tool_ok({"dd", "if=" + raw, "bs=1", "skip=" + std::to_string(kOffset + 1024), "count=4",
                                   "status=none"});
}
// The catalog B-tree header's key compare type: byte 51 of CNID 4, by icat.
int catalogCompareType(const std::string &raw) {
  std::string catalog =
      testsupport::run_tool_ok({"icat", "-f", "hfs", "-o", std::to_string(kBase), raw, "4"});
  return catalog.size() > 51 ? uint8_t(catalog[51]) : -1;
}
hfsrig::Volume volumeOf(const std::string &raw) { return {raw, kOffset, kLength}; }

// sleuthkit's listing without the hard-link folders.
hfsrig::Listing sleuthkit(const std::string &raw) {
  hfsrig::Listing l = hfsrig::nfc_listing(hfsrig::sleuthkit_list(volumeOf(raw)));
  for (auto it = l.begin(); it != l.end();)
    it = it->first.find("HFS+ Private") != std::string::npos ? l.erase(it) : std::next(it);
  return l;
}

// What the catalog holds of its folder records.
struct FolderRecord {
  uint32_t parent = 0;
  uint16_t flags = 0;
  uint32_t folderCount = 0;
};
struct CatalogScan {
  std::map<uint32_t, FolderRecord> folders; // by folderID
  std::map<uint32_t, int> directoryLinks;   // by parent
  size_t threads = 0, records = 0;
};
int scanRecord(BTreeIterator *it, void *context) {
  auto *scan = static_cast<CatalogScan *>(context);
  uint16_t kl = 0, dl = 0;
  const uint8_t *k = bti_key(it, &kl);
  const uint8_t *d = bti_data(it, &dl);
  if (!k || !d || dl < 2)
    return 1;
  const uint16_t type = load_be16(d);
  if (type == kHFSPlusFolderRecord && dl >= hfs_folder::kSize) {
    scan->folders[load_be32(d + hfs_folder::folderID)] = {load_be32(k), load_be16(d + hfs_folder::flags),
                                                          load_be32(d + hfs_folder::folderCount)};
    scan->records++;
  } else if (type == kHFSPlusFileRecord) {
    scan->records++;
    if (hfs_is_directory_hard_link(d, dl))
      scan->directoryLinks[load_be32(k)]++;
  } else if (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord) {
    scan->threads++;
  }
  return 0;
}

// Opens the volume read-only, runs our check and scans the catalog; the
// paths of `cnids` by their thread records.
struct VolumeReport {
  bool opened = false;
  int check = -1;
  uint8_t compareType = 0;
  CatalogScan scan;
  std::map<uint32_t, std::string> paths;
};
VolumeReport examine(const std::string &raw, const std::vector<uint32_t> &cnids = {}) {
  VolumeReport r;
  hfstest::Image img(raw, O_RDONLY);
  HFSVolume *v = img.c ? hfs_open(img.c, kOffset, 0, kLength, "r") : nullptr;
  if (!v)
    return r;
  r.opened = true;
  r.check = hfs_check_volume(v, false, false);
  r.compareType = hfs_fs_catalog_key_compare_type(v);
  bt_read_fast(hfs_fs_catalog_btree(v), scanRecord, &r.scan, nullptr, false);
  for (uint32_t cnid : cnids) {
    char path[1024] = {};
    if (hfs_get_filesystem_path(v, cnid, path, sizeof path) >= 0)
      r.paths[cnid] = path;
  }
  hfs_fs_close(v);
  return r;
}

// The subfolders of each folder in a listing, by the folder's CNID (the
// root is CNID 2).
std::map<uint32_t, uint32_t> subfolders(const hfsrig::Listing &listing) {
  std::map<std::string, uint32_t> cnidOfPath{{"", kHFSRootFolderID}};
  for (const auto &[path, e] : listing)
    if (e.kind == 'd')
      cnidOfPath[path] = uint32_t(e.inode);
  std::map<uint32_t, uint32_t> counts;
  for (const auto &[path, e] : listing)
    if (e.kind == 'd')
      counts[cnidOfPath[path.substr(0, path.rfind('/'))]]++;
  return counts;
}

// ---------------------------------------------------------------- filling volumes

void format(const std::string &raw, bool caseSensitive, uint32_t type = HFS_FORMAT_HFSPLUS, uint8_t flags = 0) {
  hfstest::Image img(raw, O_RDWR);
  ASSERT_TRUE(img.c);
  hfs_format_parameters p{};
  p.type = caseSensitive ? HFS_FORMAT_HFSX : type;
  p.flags = uint8_t(flags | (caseSensitive ? HFS_FORMAT_CASE_SENSITIVE : 0));
  p.volume_name = "Cases";
  p.partition_block_size = 512;
  HFSVolume *v = hfs_fs_create(img.c, kOffset, kLength, &p);
  ASSERT_TRUE(v) << hfstest::last_error_text();
  hfs_fs_close(v);
}

// Files (path -> contents, folders made on the way) written by the engine.
void engineFill(const std::string &raw, const std::vector<std::pair<std::string, std::string>> &files) {
  hfstest::Image img(raw, O_RDWR);
  HFSVolume *v = hfs_open(img.c, kOffset, 0, kLength, "w");
  ASSERT_TRUE(v) << hfstest::last_error_text();
  std::map<std::string, uint32_t> folders{{"", kHFSRootFolderID}};
  for (const auto &[path, contents] : files) {
    uint32_t parent = kHFSRootFolderID;
    std::string at;
    size_t from = 1;
    for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
      at = path.substr(0, slash);
      if (!folders.count(at)) {
        uint32_t cnid = 0;
        ASSERT_EQ(0, hfs_mkdir(v, parent, at.substr(at.rfind('/') + 1).c_str(), &cnid)) << at;
        folders[at] = cnid;
      }
      parent = folders[at];
    }
    const std::string name = path.substr(from);
    if (name.empty())
      continue; // a folder alone
    HFSFile *f = hfs_open_in_folder(v, parent, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_TRUE(f) << path << ": " << hfstest::last_error_text();
    EXPECT_EQ(int64_t(contents.size()), hfs_write(f, HFSDataFork, 0, contents.data(), contents.size()));
    hfs_close(f);
  }
  hfs_fs_close(v);
}

// ---------------------------------------------------------------- fixture

class CaseConversionTest : public EditTest {
protected:
  void SetUp() override {
    EditTest::SetUp();
    registerFilesystemSupportClasses();
  }

  // One 32 MiB partition at 2048 of an HFS type.
  KXDiskRef makeDisk(Scheme scheme, const std::string &name, bool hfsx = false) {
    if (scheme == Scheme::GPT)
      return ImageDisk::make(
          sgdiskImage(dir, name, kImageBytes, {"-n", "1:2048:+32M", "-t", "1:af00", "-c", "1:Cases"}, &raw));
    return ImageDisk::make(partedImage(dir, name, kImageBytes,
                                       {"mklabel", "mac", "mkpart", "Cases", hfsx ? "hfsx" : "hfs+", "1MiB", "33MiB"},
                                       &raw));
  }

  // The partition as the map controller reads it now.
  std::shared_ptr<PartitionObj> reread(const KXDiskRef &disk) {
    controller->flushPartitionMapsForDevice(disk, true);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    keptMaps.push_back(map);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(kBase) : nullptr;
    return p && p->base() == kBase ? p : nullptr;
  }
  static TMValue propertyValue(const std::shared_ptr<PartitionObj> &p, const char *key) {
    TMPropertyRef property = p ? TMProperty::find(p->filesystemProperties().get(), key) : nullptr;
    return property ? property->value() : TMValue();
  }
  // The map entry's type string, by mmls (Apple) or sgdisk (GUID).
  std::string entryType(Scheme scheme) {
    if (scheme == Scheme::Apple) {
      std::istringstream in(testsupport::run_tool_ok({"mmls", "-t", "mac", raw}));
      for (std::string line; std::getline(in, line);)
        if (line.find(" 0000002048 ") != std::string::npos)
          return line.substr(line.find_last_of(' ') + 1);
      return "<none>";
    }
    std::string out = testsupport::run_tool_ok({"sgdisk", "-i", "1", raw});
    size_t at = out.find("Partition GUID code: ");
    return at == std::string::npos ? "<none>" : out.substr(at + 21, 36);
  }

  bool queue(const PartOperationRef &op) {
    bool added = ops->addOperation(op);
    endOfAction();
    return added;
  }
  // The queue without the hidden tie-downs the replay adds.
  std::vector<PartOperationRef> visibleOperations() const {
    std::vector<PartOperationRef> visible;
    for (const auto &op : ops->operations())
      if (op->shouldBeVisible())
        visible.push_back(op);
    return visible;
  }
  int64_t partitionID(const KXDiskRef &disk) {
    auto p = partitionAt(disk, kBase);
    return p ? p->partitionID() : -1;
  }

  std::string raw;
};

// A map scheme, and whether the kernel fills the volume (with hard links
// to files) or the engine does (judged by sleuthkit).
struct FillCase {
  Scheme scheme;
  bool kernel;
};
class CaseConversionSchemes : public CaseConversionTest, public ::testing::WithParamInterface<FillCase> {};

// ---------------------------------------------------------------- to case-sensitive

TEST_P(CaseConversionSchemes, ToCaseSensitiveCommitted) {
  const Scheme scheme = GetParam().scheme;
  const bool rig = GetParam().kernel;
  if (rig)
    REQUIRE_KERNEL_RIG();
  KXDiskRef disk = makeDisk(scheme, "sens");
  format(raw, false);
  if (rig) {
    hfsrig::KernelOptions o;
    o.writable = true;
    auto run = hfsrig::run_kernel(volumeOf(raw),
                                  "rig_mount rw\n"
                                  "mkdir -p /mnt/a/b/c /mnt/a/d /mnt/e /mnt/a/b/c/x/y\n"
                                  "echo readme > /mnt/Readme\n"
                                  "echo one > /mnt/a/f1 && echo two > /mnt/a/b/f2\n"
                                  "dd if=/dev/urandom of=/mnt/a/b/c/big bs=1k count=300 2>/dev/null\n"
                                  "ln /mnt/a/f1 /mnt/e/hard1 && ln /mnt/a/b/f2 /mnt/hard2\n"
                                  "umount /mnt && echo FILLED\n",
                                  o);
    ASSERT_TRUE(run.ok) << run.error << run.output;
    ASSERT_NE(std::string::npos, run.output.find("FILLED")) << run.output;
  } else {
    engineFill(raw, {{"/Readme", "readme\n"},
                     {"/a/f1", "one\n"},
                     {"/a/b/f2", "two\n"},
                     {"/a/b/c/big", hfstest::random_bytes(300 * 1024, 7)},
                     {"/a/d/", ""},
                     {"/e/", ""},
                     {"/a/b/c/x/y/", ""}});
  }
  // sleuthkit cannot walk a catalog holding the kernel's hard links: where
  // the kernel filled the volume, it lists it too.
  auto listing = [&] {
    if (!rig)
      return sleuthkit(raw);
    hfsrig::Listing l = hfsrig::nfc_listing(hfsrig::kernel_list(volumeOf(raw)));
    for (auto it = l.begin(); it != l.end();)
      it = it->first.find("HFS+ Private") != std::string::npos ? l.erase(it) : std::next(it);
    return l;
  };
  const hfsrig::Listing before = listing();
  ASSERT_GE(before.size(), 9u);

  auto p = reread(disk);
  ASSERT_TRUE(p);
  EXPECT_EQ(4, propertyValue(p, kCaseConversionVersionKey).int64Value());
  EXPECT_FALSE(propertyValue(p, kCaseConversionCaseSensitiveKey).boolValue());
  const std::string typeBefore = entryType(scheme);

  ASSERT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, partitionID(disk))));
  ASSERT_TRUE(commit()) << failure();

  EXPECT_EQ(std::string("HX\0\5", 4), headerBytes(raw));
  EXPECT_EQ(0xBC, catalogCompareType(raw));
  VolumeReport r = examine(raw);
  ASSERT_TRUE(r.opened) << hfstest::last_error_text();
  EXPECT_EQ(0, r.check) << hfstest::last_error_text();
  const hfsrig::Listing after = listing();
  auto d = hfsrig::compare_listings(before, after, true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);

  // Folder counts: every folder has one, equal to its subfolders as the
  // judge lists them plus its directory hard links (the root also counts
  // the hard links' private folder, which the listings leave out).
  std::map<uint32_t, uint32_t> expected = subfolders(after);
  for (const auto &[parent, links] : r.scan.directoryLinks)
    expected[parent] += links;
  ASSERT_GE(r.scan.folders.size(), 7u);
  for (const auto &[cnid, folder] : r.scan.folders) {
    EXPECT_TRUE(folder.flags & 0x0010) << cnid;
    const bool listed = cnid == kHFSRootFolderID ||
                        std::any_of(after.begin(), after.end(), [&](const auto &e) { return e.second.inode == cnid; });
    if (!listed) // the private folder: files only
      EXPECT_EQ(0u, folder.folderCount) << "unlisted folder " << cnid;
    else if (cnid == kHFSRootFolderID && rig)
      EXPECT_EQ(expected[cnid] + 1, folder.folderCount) << "the root";
    else
      EXPECT_EQ(expected[cnid], folder.folderCount) << "folder " << cnid;
  }

  if (rig) {
    hfsrig::KernelOptions o;
    o.writable = true;
    auto run = hfsrig::run_kernel(volumeOf(raw),
                                  "rig_mount rw\n"
                                  "[ -e /mnt/Readme ] && echo FOUND-Readme\n"
                                  "[ -e /mnt/README ] || echo NO-README\n"
                                  "echo upper > /mnt/README && echo COUNT $(ls /mnt | grep -ci '^readme$')\n"
                                  "cat /mnt/Readme\n"
                                  "umount /mnt && echo DONE\n",
                                  o);
    ASSERT_TRUE(run.ok) << run.error << run.output;
    for (const char *want : {"FOUND-Readme", "NO-README", "COUNT 2", "readme", "DONE"})
      EXPECT_NE(std::string::npos, run.output.find(want)) << want << "\n" << run.output;
  }

  // The entry and the properties read back.
  if (scheme == Scheme::Apple)
    EXPECT_EQ("Apple_HFSX", entryType(scheme));
  else
    EXPECT_EQ(typeBefore, entryType(scheme)); // GUID maps have one type for HFS Plus and HFSX
  p = reread(disk);
  ASSERT_TRUE(p);
  EXPECT_EQ(5, propertyValue(p, kCaseConversionVersionKey).int64Value());
  EXPECT_TRUE(propertyValue(p, kCaseConversionCaseSensitiveKey).boolValue());
}

INSTANTIATE_TEST_SUITE_P(Schemes, CaseConversionSchemes,
                         ::testing::Values(FillCase{Scheme::GPT, false}, FillCase{Scheme::Apple, false},
                                           FillCase{Scheme::GPT, true}, FillCase{Scheme::Apple, true}),
                         [](const auto &info) {
                           return std::string(info.param.scheme == Scheme::GPT ? "GPT" : "Apple") +
                                  (info.param.kernel ? "_kernel" : "_engine");
                         });

// A directory hard link (a file record marked as one, no inode behind it:
// only the counting is judged here) counts in its folder like a subfolder.
TEST_F(CaseConversionTest, ADirectoryHardLinkCountsInItsFolder) {
  KXDiskRef disk = makeDisk(Scheme::GPT, "dirlink");
  format(raw, false);
  engineFill(raw, {{"/a/sub/", ""}, {"/a/link", ""}, {"/b/link", ""}});
  {
    hfstest::Image img(raw, O_RDWR);
    HFSVolume *v = hfs_open(img.c, kOffset, 0, kLength, "w");
    ASSERT_TRUE(v);
    for (const char *folderName : {"a", "b"}) {
      BTreeIterator *folder = hfs_catalog_lookup(v, kHFSRootFolderID, folderName, nullptr, nullptr);
      ASSERT_TRUE(folder);
      uint16_t length = 0;
      const uint32_t cnid = load_be32(bti_data(folder, &length) + hfs_folder::folderID);
      bti_release(folder);
      BTreeIterator *it = hfs_catalog_lookup(v, cnid, "link", nullptr, nullptr);
      ASSERT_TRUE(it);
      auto *record = const_cast<uint8_t *>(bti_data(it, &length));
      store_be16(record + hfs_file::flags, uint16_t(load_be16(record + hfs_file::flags) | 0x0020));
      store_be32(record + 48, 0x66647270); // 'fdrp'
      store_be32(record + 52, 0x4D414353); // 'MACS'
      bti_mark_dirty(it);
      bti_release(it);
    }
    hfs_fs_close(v);
  }
  const hfsrig::Listing listing = sleuthkit(raw);
  ASSERT_TRUE(reread(disk));
  ASSERT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, partitionID(disk))));
  ASSERT_TRUE(commit()) << failure();
  VolumeReport r = examine(raw);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(2u, r.scan.directoryLinks.size());
  EXPECT_EQ(2u, r.scan.folders[uint32_t(listing.at("/a").inode)].folderCount); // "sub" and the link
  EXPECT_EQ(1u, r.scan.folders[uint32_t(listing.at("/b").inode)].folderCount);
  EXPECT_EQ(0u, r.scan.folders[uint32_t(listing.at("/a/sub").inode)].folderCount);
  EXPECT_EQ(2u, r.scan.folders[kHFSRootFolderID].folderCount);
}

// ---------------------------------------------------------------- back to case-insensitive

TEST_F(CaseConversionTest, BackToCaseInsensitiveRenamesCollidingNames) {
  KXDiskRef disk = makeDisk(Scheme::Apple, "insens", true);
  format(raw, true);
  const std::vector<std::pair<std::string, std::string>> files{
      {"/docs/README", "upper\n"},       {"/docs/Readme", "mixed\n"},       {"/docs/readme", "lower\n"},
      {"/pics/Photo 9.jpg", "P9"},       {"/pics/photo 9.jpg", "p9"},       {"/more/Photo 10.jpg", "P10"},
      {"/more/photo 10.jpg", "p10"},     {"/home/.PROFILE", "PROFILE"},     {"/home/.profile", "profile"},
      {"/home/deeper/alone", "alone\n"}, {"/home/deeper/Alone", "Alone\n"}, {"/empty/", ""}};
  engineFill(raw, files);
  const hfsrig::Listing before = sleuthkit(raw);
  ASSERT_EQ(before.size(), 17u);
  const std::map<std::string, std::string> renamed{{"/docs/Readme", "/docs/Readme 1"},
                                                   {"/docs/readme", "/docs/readme 2"},
                                                   {"/pics/photo 9.jpg", "/pics/photo 10.jpg"},
                                                   {"/more/photo 10.jpg", "/more/photo 11.jpg"},
                                                   {"/home/.profile", "/home/ 1.profile"},
                                                   {"/home/deeper/alone", "/home/deeper/alone 1"}};
  hfsrig::Listing expected;
  std::vector<uint32_t> cnids;
  for (const auto &[path, e] : before) {
    auto it = renamed.find(path);
    expected[it == renamed.end() ? path : it->second] = e;
    cnids.push_back(uint32_t(e.inode));
  }

  auto p = reread(disk);
  ASSERT_TRUE(p);
  EXPECT_TRUE(propertyValue(p, kCaseConversionCaseSensitiveKey).boolValue());
  ASSERT_TRUE(queue(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, partitionID(disk))));
  ASSERT_TRUE(commit()) << failure();

  EXPECT_EQ(std::string("H+\0\4", 4), headerBytes(raw));
  EXPECT_EQ(0xCF, catalogCompareType(raw));
  VolumeReport r = examine(raw, cnids);
  ASSERT_TRUE(r.opened) << hfstest::last_error_text();
  EXPECT_EQ(0, r.check) << hfstest::last_error_text();
  // One thread per file and folder (the root's included), each naming the
  // new name.
  EXPECT_EQ(r.scan.records, r.scan.threads);
  for (const auto &[path, e] : expected)
    EXPECT_EQ(path, r.paths[uint32_t(e.inode)]) << e.inode;
  for (const auto &[cnid, folder] : r.scan.folders) {
    EXPECT_FALSE(folder.flags & 0x0010) << cnid;
    EXPECT_EQ(0u, folder.folderCount) << cnid;
  }
  auto d = hfsrig::compare_listings(expected, sleuthkit(raw));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ("Apple_HFS", entryType(Scheme::Apple));
  p = reread(disk);
  ASSERT_TRUE(p);
  EXPECT_EQ(4, propertyValue(p, kCaseConversionVersionKey).int64Value());
  EXPECT_FALSE(propertyValue(p, kCaseConversionCaseSensitiveKey).boolValue());

  if (hfsrig::why_no_kernel_rig().empty()) {
    auto run = hfsrig::run_kernel(volumeOf(raw), "rig_mount ro\n"
                                                 "cat /mnt/docs/readme /mnt/docs/Readme\\ 1 /mnt/docs/README\\ 2\n"
                                                 "umount /mnt && echo DONE\n");
    ASSERT_TRUE(run.ok) << run.error << run.output;
    EXPECT_NE(std::string::npos, run.output.find("upper\nmixed\nlower\nDONE")) << run.output;
  }
}

// A colliding name of 254 units cannot take " 1": the rebuild fails, the
// volume keeps its case-sensitive catalog and the map is not written.
TEST_F(CaseConversionTest, ANameThatCannotTakeANumberFailsTheRebuild) {
  KXDiskRef disk = makeDisk(Scheme::Apple, "long", true);
  format(raw, true);
  engineFill(raw, {{"/" + std::string(254, 'N'), "upper"}, {"/" + std::string(254, 'n'), "lower"}});
  const hfsrig::Listing before = sleuthkit(raw);
  ASSERT_EQ(2u, before.size());
  ASSERT_TRUE(queue(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, partitionID(disk))));
  EXPECT_FALSE(commit());
  EXPECT_NE(std::string::npos, failure().find(kRebuildFailure)) << failure();
  EXPECT_EQ(std::string("HX\0\5", 4), headerBytes(raw));
  EXPECT_EQ(0xBC, catalogCompareType(raw));
  VolumeReport r = examine(raw);
  EXPECT_EQ(0, r.check) << hfstest::last_error_text();
  auto d = hfsrig::compare_listings(before, sleuthkit(raw));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ("Apple_HFSX", entryType(Scheme::Apple));
}

// ---------------------------------------------------------------- the rename rule

std::string renameOnce(const std::string &name) {
  size_t size = 6 + 2 * name.size() + 32;
  auto *key = static_cast<uint8_t *>(malloc(size));
  store_be32(key, 77);
  store_be16(key + 4, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); i++)
    store_be16(key + 6 + 2 * i, uint8_t(name[i]));
  int n = caseinsens::renameCollidingName(nullptr, &key, &size);
  std::string out;
  if (n > 0) {
    EXPECT_EQ(77u, load_be32(key));
    EXPECT_EQ(size_t(n), 6 + 2 * size_t(load_be16(key + 4)));
    for (int i = 6; i < n; i += 2)
      out += char(load_be16(key + i));
  } else {
    out = "<gives up>";
  }
  free(key);
  return out;
}

TEST(CaseRenameRule, NamesTakeTheNextNumber) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Readme", "Readme 1"},                   // no dot
      {"Readme 1", "Readme 2"},                 // its own number replaced
      {"a.txt", "a 1.txt"},                     // an extension
      {"a 1.txt", "a 2.txt"},                   //
      {"photo 9.jpg", "photo 10.jpg"},          //
      {"photo 10.jpg", "photo 11.jpg"},         //
      {"archive.tar.gz", "archive.tar 1.gz"},   // the last dot
      {".profile", " 1.profile"},               // the number in front of a leading dot
      {" 1.profile", " 2.profile"},             // ... whose space starts the stem
      {"2024", "2024 2025"},                    // a stem of digits only
      {"2024.txt", "2024 2025.txt"},            //
      {"take5", "take5 6"},                     // no space before the digits
      {"v 123456789", "v 123456790"},           // nine digits
      {"v 1234567890", "v 1234567890 234567891"}, // ten: the last nine read, nothing removed
      {std::string(253, 'x'), std::string(253, 'x') + " 1"}, // 255 units exactly
      {std::string(254, 'x'), "<gives up>"},    // 256 units
      {std::string(250, 'x') + " 99", std::string(250, 'x') + " 100"},
  };
  for (const auto &[name, want] : cases)
    EXPECT_EQ(want, renameOnce(name)) << name;
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  const char *name;
  bool toCaseSensitive;
  bool hfsx;      // format HFSX case-sensitive
  uint32_t type;  // HFS_FORMAT_*
  uint8_t flags;  // HFS_FORMAT_WRAPPED, ...
  bool unformatted;
};

class CaseConversionRefusals : public CaseConversionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CaseConversionRefusals, ApplyRefuses) {
  const RefusalCase &c = GetParam();
  KXDiskRef disk = makeDisk(Scheme::GPT, c.name);
  if (!c.unformatted)
    format(raw, c.hfsx, c.type, c.flags);
  auto p = reread(disk);
  ASSERT_TRUE(p);
  PartOperationRef op =
      c.toCaseSensitive
          ? PartOperationRef(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, p->partitionID()))
          : PartOperationRef(
                PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, p->partitionID()));
  EXPECT_FALSE(queue(op));
  EXPECT_TRUE(visibleOperations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaseConversionRefusals,
    ::testing::Values(RefusalCase{"no_volume", true, false, HFS_FORMAT_HFSPLUS, 0, true},
                      RefusalCase{"legacy_hfs", true, false, HFS_FORMAT_HFS, 0, false},
                      RefusalCase{"wrapped", true, false, HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, false},
                      RefusalCase{"already_sensitive", true, true, HFS_FORMAT_HFSX, 0, false},
                      RefusalCase{"no_volume_insens", false, false, HFS_FORMAT_HFSPLUS, 0, true},
                      RefusalCase{"hfsplus_insens", false, false, HFS_FORMAT_HFSPLUS, 0, false},
                      RefusalCase{"wrapped_insens", false, false, HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A map whose partition carries the given properties in place of its own.
FrozenPartitionMapRef withProperties(const FrozenPartitionMapRef &map, int64_t id,
                                     const std::vector<TMPropertyRef> &properties) {
  PartitionMapRef copy = map->copy();
  auto list = std::make_shared<TMPropertyList>(properties);
  copy->partitionByID(id)->setFilesystemProperties(list);
  return PartitionMap::freeze(copy);
}

TEST_F(CaseConversionTest, CommitsGiveTheirReasons) {
  KXDiskRef disk = makeDisk(Scheme::GPT, "reasons");
  format(raw, false);
  auto p = reread(disk);
  ASSERT_TRUE(p);
  const int64_t id = p->partitionID();
  FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
  auto version = [](uint64_t v) {
    return TMProperty::propertyWithKey(kCaseConversionVersionKey, "Version", kTMPropertyTypeNumber, TMValue(v));
  };
  auto wrapped = TMProperty::boolPropertyWithKey(kCaseConversionWrappedKey, "Has wrapper", true);
  struct Case {
    bool toCaseSensitive;
    std::vector<TMPropertyRef> properties;
    std::string reason;
  };
  const std::vector<Case> cases{
      {true, {}, "Only HFS+/HFSX filesystems can be converted to case-sensitive form."},
      {true, {version(0)}, "Only HFS+/HFSX filesystems can be converted to case-sensitive form."},
      {false, {version(3)}, "Only HFS+/HFSX filesystems can be converted to case-insensitive form."},
      {true, {version(4), wrapped},
       "You must remove the wrapper from an HFS+ filesystem before making it case sensitive."},
  };
  for (const Case &c : cases) {
    PartOperationRef op = c.toCaseSensitive
                              ? PartOperationRef(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id))
                              : PartOperationRef(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, id));
    EXPECT_FALSE(perform(disk, op, true, withProperties(map, id, c.properties)));
    EXPECT_NE(std::string::npos, failure().find(c.reason)) << c.reason << "\n" << failure();
    controller->releaseClaimedDisks();
  }
  EXPECT_EQ(std::string("H+\0\4", 4), headerBytes(raw));

  // A volume that no longer opens.
  testsupport::write_file_range(raw, kOffset + 1024, std::string(512, '\0'));
  testsupport::write_file_range(raw, kOffset + kLength - 1024, std::string(512, '\0'));
  for (bool toCaseSensitive : {true, false}) {
    PartOperationRef op = toCaseSensitive
                              ? PartOperationRef(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id))
                              : PartOperationRef(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, id));
    EXPECT_FALSE(perform(disk, op, true, map));
    EXPECT_NE(std::string::npos, failure().find("Unable to open filesystem; HFS errors:\n\n")) << failure();
    EXPECT_NE(std::string::npos, failure().find("Unrecognised volume header")) << failure();
    controller->releaseClaimedDisks();
  }
}

// ---------------------------------------------------------------- faults

// Where a catalog lies: its first extent, in bytes of the image.
struct CatalogPlace {
  uint64_t start = 0, bytes = 0;
  uint32_t nodeSize = 0;
};
CatalogPlace catalogPlace(HFSVolume *v) {
  const HFSPlusForkData *fork = hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork);
  return {kOffset + uint64_t(fork->extents[0].startBlock) * hfs_fs_block_size(v),
          uint64_t(fork->extents[0].blockCount) * hfs_fs_block_size(v), bt_header(hfs_fs_catalog_btree(v))->nodeSize};
}

class CaseConversionFaults : public CaseConversionTest {
protected:
  // A GUID disk in memory over a fault cache, its partition formatted and
  // filled by the engine.
  void SetUp() override {
    CaseConversionTest::SetUp();
    makeDisk(Scheme::GPT, "faults");
    format(raw, false);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 400; i++)
      files.push_back({"/d" + std::to_string(i % 7) + "/file number " + std::to_string(i), std::to_string(i)});
    engineFill(raw, files);
    ASSERT_EQ(0, examine(raw).check) << hfstest::last_error_text();
  }
  // Writes the fault disk's bytes to a file for the judges.
  std::string snapshot(const mapoptest::FaultDisk &disk, const std::string &name) {
    std::string out = dir.file(name);
    testsupport::make_sparse_image(out, kImageBytes);
    testsupport::write_file_range(out, 0, disk.contents());
    return out;
  }
  bool convert(const KXDiskRef &disk) {
    const int64_t id = partitionID(disk);
    EXPECT_GE(id, 0);
    EXPECT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id)));
    return commit();
  }
};

// The rebuild cannot read a leaf node of the old catalog (one the open does
// not need): the old signature is put back, the volume passes our check.
TEST_F(CaseConversionFaults, AFailedRebuildPutsTheOldSignatureBack) {
  uint64_t leaf = 0;
  {
    hfstest::Image img(raw, O_RDONLY);
    HFSVolume *v = hfs_open(img.c, kOffset, 0, kLength, "r");
    ASSERT_TRUE(v);
    const CatalogPlace place = catalogPlace(v);
    BTreeIterator *d4 = hfs_catalog_lookup(v, kHFSRootFolderID, "d4", nullptr, nullptr);
    ASSERT_TRUE(d4);
    uint16_t length = 0;
    const uint32_t folder = load_be32(bti_data(d4, &length) + hfs_folder::folderID);
    bti_release(d4);
    BTreeIterator *it = hfs_catalog_lookup(v, folder, "file number 200", nullptr, nullptr);
    ASSERT_TRUE(it);
    leaf = place.start + uint64_t(it->node) * place.nodeSize;
    bti_release(it);
    hfs_fs_close(v);
  }
  mapoptest::FaultDisk faulty(raw, "faulty");
  storagefixtures::fault_cache_fail_reads_at(faulty.faults, leaf, 512);
  EXPECT_FALSE(convert(faulty.disk));
  EXPECT_NE(std::string::npos, failure().find(kRebuildFailure)) << failure();
  storagefixtures::fault_cache_clear_rules(faulty.faults);
  const std::string image = snapshot(faulty, "after.img");
  EXPECT_EQ(std::string("H+\0\4", 4), headerBytes(image));
  EXPECT_EQ(0xCF, catalogCompareType(image));
  VolumeReport r = examine(image);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(0, r.check) << hfstest::last_error_text();
  auto d = hfsrig::compare_listings(sleuthkit(raw), sleuthkit(image));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

// The folder-count pass cannot read the new catalog back: the failure is
// logged and the user is told to check the disk.
TEST_F(CaseConversionFaults, AFailedFolderCountPassAsksForACheck) {
  // Where the new catalog goes: the same conversion on a copy.
  CatalogPlace place;
  {
    mapoptest::FaultDisk rehearsal(raw, "rehearsal");
    ASSERT_TRUE(convert(rehearsal.disk)) << failure();
    ops->cancelAllOperations();
    controller->releaseClaimedDisks();
    const std::string image = snapshot(rehearsal, "rehearsal.img");
    hfstest::Image img(image, O_RDONLY);
    HFSVolume *v = hfs_open(img.c, kOffset, 0, kLength, "r");
    ASSERT_TRUE(v);
    place = catalogPlace(v);
    hfs_fs_close(v);
  }
  mapoptest::FaultDisk faulty(raw, "faulty");
  storagefixtures::fault_cache_fail_reads_at(faulty.faults, place.start + place.nodeSize, place.bytes - place.nodeSize);
  LogCapture log;
  EXPECT_FALSE(convert(faulty.disk));
  // Tree error 12: a read of the pass failed.
  EXPECT_TRUE(log.contains("Failed to fix folder counts (error 12)"));
  EXPECT_NE(std::string::npos,
            failure().find(
                "Tamsel encountered a problem in the last stages of conversion. Please check your disk for errors."))
      << failure();
  storagefixtures::fault_cache_clear_rules(faulty.faults);
  EXPECT_EQ(std::string("HX\0\5", 4), headerBytes(snapshot(faulty, "after.img")));
}

// ---------------------------------------------------------------- progress

class RecordingDelegate : public PartOperationDelegate {
public:
  void operationProgress(float progress) override { reports.push_back(progress); }
  std::vector<float> reports;
};

TEST(CaseConversionProgressTest, StepsOfAtLeastOneHundredth) {
  for (uint32_t records : {1u, 7u, 150u, 100000u}) {
    RecordingDelegate delegate;
    PartCaseConversionProgress state{&delegate, -1.0};
    for (uint32_t i = 0; i < records; i++)
      EXPECT_EQ(1, casesens::progress(&state, records, i));
    ASSERT_FALSE(delegate.reports.empty());
    EXPECT_EQ(0.0f, delegate.reports.front());
    EXPECT_LE(delegate.reports.size(), 101u) << records;
    for (size_t i = 1; i < delegate.reports.size(); i++)
      EXPECT_GE(delegate.reports[i] - delegate.reports[i - 1], 0.0099f) << records;
  }
  PartCaseConversionProgress none{nullptr, -1.0};
  EXPECT_EQ(1, casesens::progress(&none, 10, 5));
  EXPECT_EQ(0.5, none.lastFraction);
}

TEST_F(CaseConversionTest, ACommitReportsRisingProgress) {
  KXDiskRef disk = makeDisk(Scheme::GPT, "progress");
  format(raw, false);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; i++)
    files.push_back({"/f" + std::to_string(i % 5) + "/n" + std::to_string(i), ""});
  engineFill(raw, files);
  ASSERT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, partitionID(disk))));
  ASSERT_TRUE(commit()) << failure();
  std::vector<float> progress = recorder.progress();
  ASSERT_GE(progress.size(), 50u);
  EXPECT_LE(progress.size(), 101u);
  for (size_t i = 1; i < progress.size(); i++)
    EXPECT_GE(progress[i] - progress[i - 1], 0.0099f);
}

// ---------------------------------------------------------------- the queue rule

TEST_F(CaseConversionTest, OppositeConversionsCancelOut) {
  KXDiskRef disk = makeDisk(Scheme::GPT, "queue");
  format(raw, false);
  ASSERT_TRUE(reread(disk));
  const int64_t id = partitionID(disk);
  ASSERT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id)));
  ASSERT_EQ(1u, visibleOperations().size());
  EXPECT_EQ("PartMakeCaseSensOperation", visibleOperations()[0]->className());
  // The entry's index in the map before (GUID entries count from 0).
  EXPECT_EQ("make-csens " + disk->identifier() + " 0", visibleOperations()[0]->command());
  // The previewed volume is case-sensitive now: the way back applies and
  // cancels the first.
  auto previewed = partitionAt(disk, kBase);
  EXPECT_TRUE(propertyValue(previewed, kCaseConversionCaseSensitiveKey).boolValue());
  EXPECT_EQ(5, propertyValue(previewed, kCaseConversionVersionKey).int64Value());
  ASSERT_TRUE(queue(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, id)));
  EXPECT_TRUE(visibleOperations().empty());
  // A second case-sensitive conversion of a previewed HFSX volume is refused.
  ASSERT_TRUE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id)));
  EXPECT_FALSE(queue(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id)));
  EXPECT_EQ(1u, visibleOperations().size());
}

// After a queued HFS format of the partition a conversion changes the
// format's "Case Sensitive" instead, or answers NO when the format already
// makes that kind of volume; nothing else is queued.
TEST_F(CaseConversionTest, AConversionAfterAnHFSFormatChangesTheFormat) {
  struct Case {
    const char *name;
    std::optional<FormatValue> caseSensitive; // in the queued format
    bool toCaseSensitive;
    bool answer;
    bool after; // the format's "Case Sensitive" afterwards
  };
  const std::vector<Case> cases{
      {"sensitive format, made insensitive", FormatValue(true), false, true, false},
      {"sensitive format, made sensitive", FormatValue(true), true, false, true},
      {"insensitive format, made sensitive", FormatValue(false), true, true, true},
      {"insensitive format, made insensitive", FormatValue(false), false, false, false},
      {"format without the key, made sensitive", std::nullopt, true, true, true},
      {"format without the key, made insensitive", std::nullopt, false, false, false},
      // Read as the format reads the flag: the null object and a number YES
      // count as set, a string never does.
      {"a number 1 counts as set: made sensitive", FormatValue(1), true, false, true},
      {"a number 1 counts as set: made insensitive", FormatValue(1), false, true, false},
      {"the null object counts as set: made insensitive", FormatValue(FormatNull{}), false, true, false},
      {"a string YES is no flag: made insensitive", FormatValue("YES"), false, false, false},
      {"a string YES is no flag: made sensitive", FormatValue("YES"), true, true, true},
  };
  KXDiskRef disk = makeDisk(Scheme::GPT, "formats");
  format(raw, false);
  ASSERT_TRUE(reread(disk));
  const int64_t id = partitionID(disk);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ops->cancelAllOperations();
    endOfAction();
    FormatParameters parameters{{kFormatFilesystemSupportClass, FormatValue(&HFSPartitionSupportClass::shared())},
                                {kFormatVolumeName, "New"}};
    if (c.caseSensitive)
      parameters.set("Case Sensitive", *c.caseSensitive);
    ASSERT_TRUE(queue(PartFormatOperation::formatOperationForDevice(disk, id, parameters)));
    ASSERT_EQ(1u, visibleOperations().size());
    PartOperationRef conversion =
        c.toCaseSensitive
            ? PartOperationRef(PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, id))
            : PartOperationRef(PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, id));
    EXPECT_EQ(c.answer, queue(conversion));
    std::vector<PartOperationRef> queued = visibleOperations();
    ASSERT_EQ(1u, queued.size());
    auto format = std::dynamic_pointer_cast<PartFormatOperation>(queued[0]);
    ASSERT_TRUE(format);
    const FormatValue *value = format->formatParameters().find("Case Sensitive");
    // The preview promises the volume the format will make.
    auto previewed = partitionAt(disk, kBase);
    EXPECT_EQ(c.after, propertyValue(previewed, kCaseConversionCaseSensitiveKey).boolValue());
    EXPECT_EQ(c.after ? 5 : 4, propertyValue(previewed, kCaseConversionVersionKey).int64Value());
    if (c.answer) {
      ASSERT_TRUE(value);
      EXPECT_EQ(FormatValue(c.after), *value);
      EXPECT_EQ("New", format->formatParameters().find(kFormatVolumeName)->stringValue());
      EXPECT_EQ(kHFSPartitionSupportClassName, format->filesystemSupportClass()->className());
    } else if (c.caseSensitive) {
      ASSERT_TRUE(value);
      EXPECT_EQ(*c.caseSensitive, *value);
    } else {
      EXPECT_FALSE(value);
    }
  }
}

// ---------------------------------------------------------------- texts

TEST(CaseConversionTexts, NamesCommandsAndWarnings) {
  auto disk = ScriptedDisk::make("disk7");
  auto sens = PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(disk, 3);
  auto insens = PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(disk, 3);
  EXPECT_EQ("Make Case-sensitive", sens->descriptiveName());
  EXPECT_EQ("Make Case-insensitive", insens->descriptiveName());
  EXPECT_EQ("make-csens " + disk->identifier() + " 0", sens->command());
  EXPECT_EQ("make-cinsens " + disk->identifier() + " 0", insens->command());
  EXPECT_EQ((std::vector<std::string>{"Case sensitive filesystems are not supported by OS X 10.2 and earlier",
                                      "Case sensitive filesystems require special arrangements to make them bootable",
                                      "Some applications are not compatible with case sensitive filesystems"}),
            sens->warnings());
  EXPECT_EQ(std::vector<std::string>{"Files with names differing only in case will be renamed"}, insens->warnings());
  EXPECT_TRUE(sens->clone()->isKindOf(PartOperationKind::MakeCaseSens));
  EXPECT_TRUE(insens->clone()->isKindOf(PartOperationKind::MakeCaseInsens));
}

} // namespace
