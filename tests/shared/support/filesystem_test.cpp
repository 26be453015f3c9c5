// Files inside volumes: FAT, NTFS, HFS Plus and legacy HFS volumes in a
// partition of an sgdisk image behind a flat VMDK descriptor open with their
// class, name themselves as mlabel, ntfslabel and fsstat do, and give the
// bytes mtype, ntfscat and icat read; writes change exactly the bytes
// written and leave volumes fsck.fat, ntfsfix, ntfsresize and our HFS check
// accept.  Whole images holding one volume become maps without a scheme.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "libfsutils/vmdk-cache.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/KXFileSystem.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/shared/support/ntfs_support_test_support.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

// Each test builds a VolumeDisk, whose make functions format a volume with external tools or our
// HFS code and record its label and the files put in. The test then opens a window cache over the
// partition, hands it to KXFileSystem, and compares names and bytes with that record and with what
// independent readers report. Those readers work on the raw image, not on the cache, so the caches
// are closed, which flushes them, before a tool judges what was written. The last tests skip the
// partition table and pass whole images to PartitionMapDetector.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kStart = 2048;                 // sectors
constexpr uint64_t kPartitionBytes = 48 * kMiB;
// Larger than the partition's end at 1 + 48 = 49 MiB, which leaves room behind it for the backup
// GPT at the end of the disk.
constexpr uint64_t kDiskBytes = 64 * kMiB;

enum class Kind { FAT, NTFS, HFSPlus, HFS };

std::string sha(const std::string &bytes) { return ntfsfixtures::sha256(bytes); }
std::string text(const std::optional<std::vector<uint8_t>> &data) {
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

// Deterministic bytes.
std::string pattern(size_t length, uint32_t seed) {
  // The unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. Bits
  // 16 to 23 of the state are used because the low bits of such a generator repeat after very
  // short periods.
  std::string s(length, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < length; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// The zero-length image comes first so that a file exists even when there are no bytes to write.
// makeFAT reuses one host name for files of different lengths, so nothing of the previous contents
// may remain.
void writeHostFile(const std::string &path, const std::string &bytes) {
  testsupport::make_sparse_image(path, 0);
  testsupport::write_file_range(path, 0, bytes);
}

// Copies a volume image into the partition.
void copyIn(const std::string &volume, const std::string &raw) {
  // notrunc keeps what lies behind the partition, including the backup GPT. sparse skips blocks of
  // zeros instead of writing them, so the target range must still be zero: copying over an older
  // volume would leave its bytes in the gaps.
  run_tool_ok({"dd", "if=" + volume, "of=" + raw, "bs=512", "seek=" + std::to_string(kStart), "conv=notrunc,sparse",
               "status=none"});
}

// The partition copied out to an image of its own.
std::string extract(const testsupport::TempDir &dir, const std::string &raw, const std::string &name) {
  const std::string out = dir.file(name);
  // Without notrunc dd truncates the output first, so a name such as "judged.img" can be used
  // again. The result starts at the volume's first sector and holds 48 MiB / 512 = 98304 sectors.
  run_tool_ok({"dd", "if=" + raw, "of=" + out, "bs=512", "skip=" + std::to_string(kStart),
               "count=" + std::to_string(kPartitionBytes / 512), "conv=sparse", "status=none"});
  return out;
}

// Returns the rest of the line that follows the first occurrence of the label. A missing label
// gives a visible marker rather than an empty string, so the later comparison fails with its
// cause. If no newline follows, the oversized count is clamped by substr and the text runs to the
// end.
std::string lineAfter(const std::string &output, const std::string &label) {
  size_t at = output.find(label);
  if (at == std::string::npos)
    return "<missing " + label + ">";
  at += label.size();
  return output.substr(at, output.find('\n', at) - at);
}

// What sleuthkit reads of the file at `path` (no leading "/") of the HFS
// volume in the partition: fls finds its inode, icat its bytes.
std::string icat(const std::string &raw, const std::string &path) {
  // fls takes the partition's start in sectors, and -r -p make it list full paths without a
  // leading slash. For the line "r/r 23:<tab>notes.txt" the colon is at index 6, so substr(4, 2)
  // yields the inode "23" for icat. Only regular file entries whose whole path matches are taken.
  const std::string off = std::to_string(kStart);
  std::string listing = run_tool_ok({"fls", "-r", "-p", "-o", off, raw});
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos)
      end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    size_t tab = line.find('\t');
    if (line.rfind("r/r ", 0) == 0 && tab != std::string::npos && line.substr(tab + 1) == path)
      return run_tool_ok({"icat", "-o", off, raw, line.substr(4, line.find(':') - 4)});
  }
  return "<" + path + " not listed>";
}

// One image with a GPT partition at kStart holding a volume, and the caches
// a test opens on it.
struct VolumeDisk {
  // Declared first and therefore destroyed last, after the caches that lie on files in this
  // directory.
  testsupport::TempDir dir;
  std::string raw, vmdk;
  // What each file put in the volume holds, by path.
  std::map<std::string, std::string> files;
  // The name as an outside tool reads it back after formatting, not the string given to the
  // formatter. Each make function sets it.
  std::string label;
  std::shared_ptr<DiskCache> whole, partition;

  VolumeDisk() {
    raw = dir.file("disk.raw");
    vmdk = dir.file("disk.vmdk");
    testsupport::make_sparse_image(raw, kDiskBytes);
    // A fatal assertion returns from the enclosing function without a value, which gtest does not
    // allow in a constructor or in a function that returns something. So the checks here and in
    // open() are EXPECTs.
    EXPECT_EQ(vmdk_write_flat_descriptor(vmdk.c_str(), raw.c_str()), 0);
    // The last sector is inclusive: 2048 + 98304 - 1 = 100351.
    run_tool_ok({"sgdisk", "-o", "-n",
                 "1:" + std::to_string(kStart) + ":" + std::to_string(kStart + kPartitionBytes / 512 - 1), "-t",
                 "1:0700", raw});
  }
  ~VolumeDisk() { close(); }

  // The partition's cache, over the VMDK disk's whole-disk cache.
  MapDiskCache &open(bool writable = true) {
    // Earlier caches are closed first, so each call starts from what is in the image. The returned
    // reference lasts only until the next open() or close(), and a file system built on it must be
    // finished with by then.
    close();
    KXDiskCacheOptions options;
    options.setWritable(writable);
    whole = VMDKDisk::diskWithPath(vmdk)->diskCacheWithOptions(&options);
    EXPECT_TRUE(whole);
    partition = DiskCache::windowCacheWithCache(*whole, kStart * 512, kPartitionBytes);
    EXPECT_TRUE(partition);
    return *partition;
  }
  void close() {
    // The window lies over the whole-disk cache, so it is flushed and closed first; in the other
    // order its pending writes would have nowhere to go. Resetting both pointers lets the
    // destructor and the tests call this repeatedly.
    if (partition) {
      partition->flush();
      partition->close();
    }
    if (whole) {
      whole->flush();
      whole->close();
    }
    partition = whole = nullptr;
  }

  void makeFAT() {
    label = "TAMSEL FAT";
    // The size argument is in 1 KiB blocks, 49152 here, while --offset is in sectors. Without an
    // explicit size the volume would not be held to the partition.
    run_tool_ok({"mkfs.fat", "-F", "32", "-n", label, "--offset", std::to_string(kStart), raw,
                 std::to_string(kPartitionBytes / 1024)});
    // mtools takes the byte offset of the volume after "@@", here 1048576.
    const std::string image = raw + "@@" + std::to_string(kStart * 512);
    run_tool_ok({"mmd", "-i", image, "::/BOOT", "::/BOOT/SUB"});
    files = {{"/BOOT/SUB/BCD", pattern(150000, 1)}, {"/BOOT.INI", pattern(700, 2)}, {"/EMPTY.TXT", ""}};
    for (const auto &[path, bytes] : files) {
      const std::string host = dir.file("put");
      writeHostFile(host, bytes);
      run_tool_ok({"mcopy", "-o", "-i", image, host, "::" + path});
    }
    // mlabel's view of the label.
    std::string out = run_tool_ok({"mlabel", "-s", "-i", image, "::"});
    label = lineAfter(out, "Volume label is ");
    while (!label.empty() && label.back() == ' ')
      label.pop_back();
  }

  void makeNTFS(bool withFolders) {
    const std::string image = dir.file("ntfs.img");
    ntfsfixtures::FormatOptions o;
    o.size = kPartitionBytes;
    o.label = "Tamsel NTFS";
    ASSERT_TRUE(ntfsfixtures::make_volume(image, o));
    // The sizes matter: 200 bytes can be stored inside a file's MFT record, while 300000 bytes
    // need clusters of their own. The write cases use both files.
    files = {{"/big.bin", pattern(300000, 3)}, {"/small.ini", pattern(200, 4)}, {"/empty.txt", ""}};
    if (withFolders) {
      // Folders are made through a FUSE mount, so a caller passing true must have checked that
      // FUSE is available. The extra files join the map before the loop, which then writes all of
      // them through the mount.
      ntfsfixtures::FuseMount mount(image, dir.file("mnt"));
      ASSERT_TRUE(mount.ok()) << mount.error();
      run_tool_ok({"mkdir", "-p", mount.path() + "/Boot/Sub"});
      files["/Boot/Sub/BCD"] = pattern(40000, 5);
      files["/Boot/bootstat.dat"] = pattern(300, 6);
      for (const auto &[path, bytes] : files)
        writeHostFile(mount.path() + path, bytes);
      // The unmount must succeed before the image is read again: until then the driver may hold
      // changes that ntfslabel and copyIn would miss.
      ASSERT_TRUE(mount.unmount());
    } else {
      for (const auto &[path, bytes] : files)
        ASSERT_TRUE(ntfsfixtures::put_file(image, path, bytes));
    }
    label = lineAfter(run_tool_ok({"ntfslabel", "-f", image}), "");
    copyIn(image, raw);
  }

  void makeHFSPlus() {
    hfs_format_parameters p{};
    p.type = HFS_FORMAT_HFSPLUS;
    p.flags = HFS_FORMAT_JOURNALED;
    p.volume_name = "Tamsel HFS+";
    p.partition_block_size = 512;
    hfstest::Image img(raw, O_RDWR);
    ASSERT_TRUE(img.c);
    // This volume is created in place at the partition's byte offset, so unlike NTFS and HFS it
    // needs no copyIn.
    HFSVolume *v = hfs_fs_create(img.c, kStart * 512, kPartitionBytes, &p);
    ASSERT_TRUE(v) << hfstest::last_error_text();
    uint32_t folder = 0, sub = 0;
    ASSERT_EQ(hfs_mkdir(v, kHFSRootFolderID, "Docs", &folder), 0);
    ASSERT_EQ(hfs_mkdir(v, folder, "Inner", &sub), 0);
    files = {{"/Docs/Inner/report.bin", pattern(90000, 7)}, {"/notes.txt", pattern(1000, 8)}, {"/empty", ""}};
    // `where` and `paths` run in parallel: entry i of both must mean the same file, and `paths`
    // must name keys of `files`. A new fixture file has to be added to all three, and to the
    // loop's count.
    const std::pair<uint32_t, const char *> where[] = {
        {sub, "report.bin"}, {kHFSRootFolderID, "notes.txt"}, {kHFSRootFolderID, "empty"}};
    const char *paths[] = {"/Docs/Inner/report.bin", "/notes.txt", "/empty"};
    for (int i = 0; i < 3; i++) {
      HFSFile *f = hfs_open_in_folder(v, where[i].first, where[i].second, "w", 0u, 0u, 0);
      ASSERT_TRUE(f) << hfstest::last_error_text();
      const std::string &bytes = files[paths[i]];
      EXPECT_EQ(hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()), int64_t(bytes.size()));
      hfs_close(f);
    }
    hfs_fs_close(v);
    label = lineAfter(run_tool_ok({"fsstat", "-o", std::to_string(kStart), raw}), "Volume Name: ");
  }

  void makeHFS() {
    const std::string image = dir.file("hfs.img");
    testsupport::make_sparse_image(image, kPartitionBytes);
    // hfsutils remembers the mounted volume in a file in the home directory. Pointing HOME at the
    // test's own directory lets hmount, hvol and humount share that state without touching the
    // user's or that of a test running in parallel.
    const std::string home = "HOME=" + dir.path();
    run_tool_ok({"env", home, "hformat", "-l", "Tamsel HFS", image});
    copyIn(image, raw);
    // sleuthkit reads no legacy HFS: hfsutils names it.
    run_tool_ok({"env", home, "hmount", image});
    const std::string vol = run_tool_ok({"env", home, "hvol"});
    run_tool_ok({"env", home, "humount"});
    label = lineAfter(vol, "Volume name is \"");
    // lineAfter leaves the name with its closing quote, as in `Tamsel HFS"`; cutting at the last
    // quote drops it and anything behind it. No files are put in this volume, so `files` stays
    // empty and only the recognition test uses this kind.
    label = label.substr(0, label.rfind('"'));
  }

  // Callers wrap this in ASSERT_NO_FATAL_FAILURE, because a fatal assertion in a make function
  // only returns from that function and the test would carry on with a half-made disk. NTFS is
  // built without folders here, so FUSE is not needed.
  void make(Kind kind) {
    switch (kind) {
    case Kind::FAT:
      return makeFAT();
    case Kind::NTFS:
      return makeNTFS(false);
    case Kind::HFSPlus:
      return makeHFSPlus();
    case Kind::HFS:
      return makeHFS();
    }
  }
};

class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerFilesystemSupportClasses();
    for (const char *tool : {"sgdisk", "mkfs.fat", "mtype", "mkntfs", "ntfscat", "fsstat", "fls", "icat", "hformat", "hvol"})
      REQUIRE_TOOL(tool);
  }
};

// ---------------------------------------------------------------- recognition

struct RecognitionCase {
  const char *name;
  Kind kind;
  const char *type;
  const char *supportClass;
  const char *fileClass;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of the bytes of
// the struct.
void PrintTo(const RecognitionCase &c, std::ostream *os) { *os << c.name; }

class FileSystemRecognition : public FileSystemTest, public ::testing::WithParamInterface<RecognitionCase> {};

TEST_P(FileSystemRecognition, EachVolumeOpensWithItsClassAndNamesItself) {
  const RecognitionCase &c = GetParam();
  VolumeDisk disk;
  ASSERT_NO_FATAL_FAILURE(disk.make(c.kind));
  ASSERT_FALSE(disk.label.empty());
  MapDiskCache &cache = disk.open(false);

  std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(cache, kKXFileSystemReadOnly);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->partitionType(), c.type);
  EXPECT_EQ(fs->volumeName().value_or("<none>"), disk.label);
  EXPECT_EQ(fs->supportClass().className(), c.supportClass);
  EXPECT_EQ(fs->fileClass().className(), c.fileClass);
  // The file system is closed before the loop below opens others on the same cache.
  fs->closeFileSystem();
  EXPECT_FALSE(fs->volumeName()) << "a closed file system has no name";

  // Each concrete class tries its own engine only.
  const std::pair<const KXFileSystemClass *, Kind> classes[] = {
      {&KXHFSFileSystem::fileSystemClass(), Kind::HFSPlus},
      {&KXFATFileSystem::fileSystemClass(), Kind::FAT},
      {&KXNTFSFileSystem::fileSystemClass(), Kind::NTFS}};
  for (const auto &[cls, kind] : classes) {
    // Legacy HFS belongs to the HFS class as well. For an HFS volume the first entry must
    // therefore open it although its kind reads HFSPlus, while the FAT and NTFS classes must
    // refuse.
    const bool own = kind == c.kind || (kind == Kind::HFSPlus && c.kind == Kind::HFS);
    std::shared_ptr<KXFileSystem> alone = cls->fileSystemWithDiskCache(cache, kKXFileSystemReadOnly);
    EXPECT_EQ(bool(alone), own) << cls->className();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FileSystemRecognition,
    ::testing::Values(
        RecognitionCase{"fat", Kind::FAT, "Windows_FAT_32", "FATPartitionSupportClass", "KXFATFile"},
        RecognitionCase{"ntfs", Kind::NTFS, "Windows_NTFS", "NTFSPartitionSupportClass", "KXNTFSFile"},
        RecognitionCase{"hfsplus", Kind::HFSPlus, "Apple_HFS", "HFSPartitionSupportClass", "KXHFSFile"},
        RecognitionCase{"hfs", Kind::HFS, "Apple_HFS", "HFSPartitionSupportClass", "KXHFSFile"}),
    [](const ::testing::TestParamInfo<RecognitionCase> &info) { return std::string(info.param.name); });

TEST_F(FileSystemTest, ZerosAndRandomBytesAreNoVolume) {
  VolumeDisk disk;
  for (bool random : {false, true}) {
    // The order of the passes matters: the first sees the untouched zeros of the sparse image, the
    // second the random bytes, which stay in the file. The partition is filled behind the cache's
    // back, so each pass closes its caches and the next opens new ones.
    if (random)
      testsupport::write_file_range(disk.raw, kStart * 512, pattern(4 * kMiB, 9));
    MapDiskCache &cache = disk.open(false);
    LogCapture log;
    EXPECT_FALSE(KXFileSystem::fileSystemWithDiskCache(cache, kKXFileSystemReadOnly));
    EXPECT_TRUE(log.contains("Unrecognised volume format")) << random;
    disk.close();
  }
}

// ---------------------------------------------------------------- reading

class FileSystemReading : public FileSystemTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(FileSystemReading, FilesReadBackAsTheToolsReadThem) {
  const Kind kind = GetParam();
  VolumeDisk disk;
  if (kind == Kind::NTFS) {
    REQUIRE_FUSE();
    ASSERT_NO_FATAL_FAILURE(disk.makeNTFS(true));
  } else {
    ASSERT_NO_FATAL_FAILURE(disk.make(kind));
  }
  // ntfscat is given an image that starts with the volume, so the partition is copied out before
  // the cache is opened. mtype, fls and icat can be pointed at an offset inside the disk image.
  const std::string part = kind == Kind::NTFS ? extract(disk.dir, disk.raw, "part.img") : "";
  MapDiskCache &cache = disk.open(false);
  std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(cache, kKXFileSystemReadOnly);
  ASSERT_TRUE(fs);

  for (const auto &[path, bytes] : disk.files) {
    // The independent reader's view first: it must agree with what was put.
    std::string judged;
    if (kind == Kind::FAT)
      judged = run_tool_ok({"mtype", "-i", disk.raw + "@@" + std::to_string(kStart * 512), "::" + path});
    else if (kind == Kind::NTFS)
      judged = run_tool_ok({"ntfscat", part, path});
    else
      judged = icat(disk.raw, path.substr(1));
    ASSERT_EQ(sha(judged), sha(bytes)) << path;

    std::shared_ptr<KXFile> file = fs->fileForReadingAtPath(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->size(), int64_t(bytes.size())) << path;
    if (bytes.empty()) {
      // The loop must go on to the next file here: for an empty file substr(5, 10) would throw,
      // and bytes.size() - 1 would wrap around to a huge offset.
      EXPECT_FALSE(file->contents()) << "an empty file's contents are none";
      continue;
    }
    EXPECT_EQ(sha(text(file->contents())), sha(bytes)) << path;
    EXPECT_EQ(text(file->readDataOfLength(10, 5)), bytes.substr(5, 10)) << path;
    // A read past the end is short: none.
    EXPECT_FALSE(file->readDataOfLength(bytes.size() + 1, 0)) << path;
    // One byte too many from the last offset: in a file of 700 bytes this asks for bytes 699 and
    // 700, and the last is 699. The result must be none, not the single byte available.
    EXPECT_FALSE(file->readDataOfLength(2, bytes.size() - 1)) << path;
    // A read of no bytes succeeds with empty data, which differs from contents() of an empty file.
    EXPECT_TRUE(file->readDataOfLength(0, 0)) << path;
  }

  // NTFS and FAT names are found in any case.
  if (kind != Kind::HFSPlus) {
    const std::string nested = kind == Kind::FAT ? "/BOOT/SUB/BCD" : "/Boot/Sub/BCD";
    // The last spelling also lacks the leading slash, which must not matter.
    for (const char *path : {"/BOOT/SUB/BCD", "/boot/sub/bcd", "boot/Sub/bcd"}) {
      std::shared_ptr<KXFile> file = fs->fileForReadingAtPath(path);
      ASSERT_TRUE(file) << path;
      EXPECT_EQ(sha(text(file->contents())), sha(disk.files.at(nested))) << path;
    }
  }

  // A missing component, a missing leaf, and a folder are no file.
  for (const char *missing : {"/NOSUCH/BCD", "/BOOT/NOSUCH", "/Docs/nosuch/report.bin", "/nosuch.txt"})
    EXPECT_FALSE(fs->fileForReadingAtPath(missing)) << missing;
  // Each name is a folder that exists in that fixture, so the refusal comes from its being a
  // folder and not from a failed lookup.
  EXPECT_FALSE(fs->fileForReadingAtPath(kind == Kind::FAT ? "/BOOT" : kind == Kind::NTFS ? "/Boot" : "/Docs"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileSystemReading, ::testing::Values(Kind::FAT, Kind::NTFS, Kind::HFSPlus),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique within the suite.
                           return std::string(info.param == Kind::FAT    ? "fat"
                                              : info.param == Kind::NTFS ? "ntfs"
                                                                         : "hfsplus");
                         });

// ---------------------------------------------------------------- writing

struct WriteCase {
  const char *name;
  Kind kind;
  const char *path; // a file of the fixture
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class FileSystemWriting : public FileSystemTest, public ::testing::WithParamInterface<WriteCase> {
protected:
  // The file's bytes as the independent reader sees them now.
  std::string judged(VolumeDisk &disk, const std::string &path) {
    // Closing flushes the writes into the raw image that the tools read. It also ends the caches,
    // so the test must have closed its file and file system first.
    disk.close();
    switch (GetParam().kind) {
    case Kind::FAT:
      return run_tool_ok({"mtype", "-i", disk.raw + "@@" + std::to_string(kStart * 512), "::" + path});
    case Kind::NTFS:
      return run_tool_ok({"ntfscat", extract(disk.dir, disk.raw, "judged.img"), path});
    default:
      return icat(disk.raw, path.substr(1));
    }
  }
  // The volume checkers' verdict on the partition.
  void expectClean(VolumeDisk &disk) {
    disk.close();
    const std::string part = extract(disk.dir, disk.raw, "checked.img");
    switch (GetParam().kind) {
    case Kind::FAT: {
      TaskResult r = run_tool({"fsck.fat", "-n", part});
      EXPECT_EQ(r.exitStatus, 0) << r.output << r.error;
      break;
    }
    case Kind::NTFS: {
      TaskResult fix = run_tool({"ntfsfix", "-n", part});
      EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
      TaskResult resize = run_tool({"ntfsresize", "-i", "-f", part});
      EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
      break;
    }
    default: {
      hfstest::Image img(part, O_RDONLY);
      ASSERT_TRUE(img.c);
      // The offset is 0 because the extracted image begins with the volume.
      HFSVolume *v = hfs_open(img.c, 0, 0, kPartitionBytes, "r");
      ASSERT_TRUE(v) << hfstest::last_error_text();
      EXPECT_EQ(hfs_check_volume(v, false, false), 0) << hfstest::last_error_text();
      hfs_fs_close(v);
    }
    }
  }
};

TEST_P(FileSystemWriting, WritesChangeExactlyTheBytesWritten) {
  const WriteCase &c = GetParam();
  VolumeDisk disk;
  ASSERT_NO_FATAL_FAILURE(disk.make(c.kind));
  std::string expected = disk.files.at(c.path);
  // Keeps the two patches apart and inside the file. The first covers bytes 3 to 22; at 100 bytes
  // the second would start at 100 - 17 - 1 = 82.
  ASSERT_GE(expected.size(), 100u);

  const std::string patch1 = "patched by writeData", patch2 = "and by writeBytes";
  {
    std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(disk.open(), 0);
    ASSERT_TRUE(fs);
    std::shared_ptr<KXFile> file = fs->fileForWritingAtPath(c.path);
    ASSERT_TRUE(file);
    // Both offsets avoid the file's ends, so bytes that must not change lie on either side of each
    // patch. In the 200-byte file the second patch covers 182 to 198 and byte 199 stays.
    const uint64_t at1 = 3, at2 = expected.size() - patch2.size() - 1;
    EXPECT_TRUE(file->writeData(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(patch1.data()), patch1.size()),
                                at1));
    EXPECT_TRUE(file->writeBytes(patch2.data(), uint32_t(patch2.size()), at2));
    expected.replace(at1, patch1.size(), patch1);
    expected.replace(at2, patch2.size(), patch2);
    EXPECT_EQ(file->size(), int64_t(expected.size()));
    EXPECT_EQ(sha(text(file->contents())), sha(expected));
    file->closeFile();
    fs->closeFileSystem();
  }
  EXPECT_EQ(sha(judged(disk, c.path)), sha(expected));
  expectClean(disk);

  // Read-only: the write fails and the image stays as it was.
  const std::string before = disk.dir.file("before.raw");
  // expectClean has closed the caches, so this copy holds everything written so far and can serve
  // as the reference for cmp.
  run_tool_ok({"cp", "--sparse=always", disk.raw, before});
  {
    // The cache itself is opened writable, so it is the file system's read-only option that has to
    // stop the write.
    std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(disk.open(), kKXFileSystemReadOnly);
    ASSERT_TRUE(fs);
    std::shared_ptr<KXFile> file = fs->fileForWritingAtPath(c.path);
    // Either outcome is accepted: no file for writing at all, or a file whose writes fail while
    // reads still work.
    if (file) {
      EXPECT_FALSE(file->writeBytes("nope", 4, 0));
      EXPECT_EQ(sha(text(file->contents())), sha(expected));
    }
    fs->closeFileSystem();
  }
  disk.close();
  EXPECT_EQ(run_tool({"cmp", "-s", before, disk.raw}).exitStatus, 0) << "a read-only volume changed";
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileSystemWriting,
                         ::testing::Values(WriteCase{"fat_nested", Kind::FAT, "/BOOT/SUB/BCD"},
                                           WriteCase{"fat_root", Kind::FAT, "/BOOT.INI"},
                                           WriteCase{"ntfs_nonresident", Kind::NTFS, "/big.bin"},
                                           WriteCase{"ntfs_resident", Kind::NTFS, "/small.ini"},
                                           WriteCase{"hfsplus", Kind::HFSPlus, "/Docs/Inner/report.bin"}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

TEST_F(FileSystemTest, ADirtyNTFSVolumeOpensOnlyForWritingWhenAllowed) {
  VolumeDisk disk;
  const std::string image = disk.dir.file("ntfs.img");
  ntfsfixtures::FormatOptions o;
  o.size = kPartitionBytes;
  ASSERT_TRUE(ntfsfixtures::make_volume(image, o));
  ASSERT_NO_FATAL_FAILURE(ntfssupporttest::markDirty(image));
  copyIn(image, disk.raw);
  // Tries every combination of the two lowest option bits. Only 1 may open the dirty volume; 3
  // sets the same bit together with the next one and must fail. The file system of one pass is
  // released before the next open() closes its caches.
  for (uint32_t options : {0u, 1u, 2u, 3u}) {
    std::shared_ptr<KXFileSystem> fs = KXNTFSFileSystem::fileSystemWithDiskCache(disk.open(), options);
    EXPECT_EQ(bool(fs), options == 1) << "options " << options;
  }
}

// ---------------------------------------------------------------- closing

TEST_F(FileSystemTest, ClosingTwiceOrReleasingAfterClosingDoesNothingMore) {
  for (Kind kind : {Kind::FAT, Kind::NTFS, Kind::HFSPlus}) {
    VolumeDisk disk;
    ASSERT_NO_FATAL_FAILURE(disk.make(kind));
    std::shared_ptr<KXFileSystem> fs = KXFileSystem::fileSystemWithDiskCache(disk.open(), 0);
    ASSERT_TRUE(fs);
    // The first path in map order, which is a file with contents in all three fixtures. That makes
    // the missing contents below a result of closing and not of an empty file. Legacy HFS is left
    // out of the loop because its fixture has no files.
    const std::string path = disk.files.begin()->first;
    std::shared_ptr<KXFile> file = fs->fileForReadingAtPath(path);
    ASSERT_TRUE(file) << path;
    file->closeFile();
    file->closeFile();
    EXPECT_EQ(file->size(), -1);
    EXPECT_FALSE(file->contents());
    EXPECT_FALSE(file->writeBytes("x", 1, 0));
    file.reset();

    // A file still open when its file system closes is closed with it; the
    // file system outlives the last reference to it held by the caller.
    std::shared_ptr<KXFile> open = fs->fileForReadingAtPath(path);
    ASSERT_TRUE(open);
    // Observes the file system's lifetime without extending it, so what keeps it alive after
    // fs.reset() can only be the open file.
    std::weak_ptr<KXFileSystem> weak = fs;
    fs->closeFileSystem();
    EXPECT_FALSE(open->isOpen());
    fs->closeFileSystem();
    fs.reset();
    EXPECT_FALSE(weak.expired()) << "the file keeps its file system";
    open.reset();
    EXPECT_TRUE(weak.expired());
  }
}

// ---------------------------------------------------------------- disks without a map

struct WholeDiskCase {
  const char *name;
  Kind kind;
  const char *type;
  const char *supportClass;
  const char *label;
};

void PrintTo(const WholeDiskCase &c, std::ostream *os) { *os << c.name; }

class WholeDiskFileSystems : public FileSystemTest, public ::testing::WithParamInterface<WholeDiskCase> {};

TEST_P(WholeDiskFileSystems, AWholeDiskVolumeIsAMapWithoutAScheme) {
  const WholeDiskCase &c = GetParam();
  testsupport::TempDir dir;
  const std::string image = dir.file("whole.img");
  // 41944676 bytes, which is 81923 whole sectors and 100 bytes left over.
  const uint64_t bytes = 40 * kMiB + 3 * 512 + 100; // not a whole number of blocks
  testsupport::make_sparse_image(image, bytes);
  switch (c.kind) {
  case Kind::FAT:
    run_tool_ok({"mkfs.fat", "-F", "32", "-n", c.label, image});
    break;
  case Kind::NTFS:
    // The volume is given 81920 sectors, three fewer than the image holds, as is the HFS Plus one
    // below. The partition must still span the whole disk and not just the volume.
    run_tool_ok({"mkntfs", "-F", "-f", "-q", "-L", c.label, image, std::to_string(40 * kMiB / 512)});
    break;
  default: {
    hfs_format_parameters p{};
    p.type = HFS_FORMAT_HFSPLUS;
    p.volume_name = c.label;
    p.partition_block_size = 512;
    // The image handle lives in this block only, so it is gone before the cache below opens the
    // same file.
    hfstest::Image img(image, O_RDWR);
    ASSERT_TRUE(img.c);
    HFSVolume *v = hfs_fs_create(img.c, 0, 40 * kMiB, &p);
    ASSERT_TRUE(v) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  }
  modeltest::FileDiskCache cache(image, 512);
  ASSERT_TRUE(cache.ok());
  std::shared_ptr<PartitionMap> map =
      PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache, modeltest::makeDevice(512, bytes));
  ASSERT_TRUE(map);
  ASSERT_TRUE(dynamic_cast<KXNoPartitionMap *>(map.get())) << map->className();
  ASSERT_EQ(map->partitions().size(), 1u);
  const PartitionObj &p = *map->partitions().front();
  EXPECT_EQ(p.base(), 0);
  // The division rounds down: the incomplete last sector is not part of the partition.
  EXPECT_EQ(p.size(), bytes / 512);
  EXPECT_EQ(p.type(), c.type);
  EXPECT_EQ(p.name(), c.label);
  ASSERT_TRUE(p.supportClass());
  EXPECT_EQ(p.supportClass()->className(), c.supportClass);
  // The partition stands for the disk itself and there is no table to record a change in, so none
  // of these operations may be offered.
  EXPECT_FALSE(p.couldDestroy());
  EXPECT_FALSE(p.couldResize());
  EXPECT_FALSE(p.couldMove());
}

INSTANTIATE_TEST_SUITE_P(
    Disks, WholeDiskFileSystems,
    ::testing::Values(WholeDiskCase{"fat", Kind::FAT, "Windows_FAT_32", "FATPartitionSupportClass", "WHOLEFAT"},
                      WholeDiskCase{"ntfs", Kind::NTFS, "Windows_NTFS", "NTFSPartitionSupportClass", "Whole NTFS"},
                      WholeDiskCase{"hfsplus", Kind::HFSPlus, "Apple_HFS", "HFSPartitionSupportClass", "Whole HFS+"}),
    [](const ::testing::TestParamInfo<WholeDiskCase> &info) { return std::string(info.param.name); });

// The counterpart to the test above: with no volume at the start of the disk, detection must not
// fall back to a map without a scheme. Zeros give the unrecognised map, and a partition table
// gives its own map even though its partition holds no volume.
TEST_F(FileSystemTest, BlankAndPartitionedDisksKeepTheirMaps) {
  testsupport::TempDir dir;
  const std::string blank = dir.file("blank.img"), gpt = dir.file("gpt.img");
  testsupport::make_sparse_image(blank, 16 * kMiB);
  testsupport::make_sparse_image(gpt, 16 * kMiB);
  run_tool_ok({"sgdisk", "-o", "-n", "1:2048:+4M", "-t", "1:0700", gpt});
  {
    modeltest::FileDiskCache cache(blank, 512);
    auto map = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(
        cache, modeltest::makeDevice(512, 16 * kMiB));
    ASSERT_TRUE(map);
    EXPECT_TRUE(dynamic_cast<UnrecognisedPartitionMap *>(map.get())) << map->className();
    EXPECT_FALSE(map->isRecognised());
  }
  modeltest::FileDiskCache cache(gpt, 512);
  auto map =
      PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache, modeltest::makeDevice(512, 16 * kMiB));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->className(), "GPTPartitionMap");
}

} // namespace
