// Fixtures of the NTFS support class tests: volumes made by mkntfs in
// scratch files, filled by ntfscp and copied with dd into a partition of an
// sfdisk or sgdisk image behind a flat VMDK descriptor; a disk that reads
// and writes through a fault-injecting cache; the ntfs-3g judges of an
// extracted partition; and a fresh map controller with the application's
// support classes registered.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libntfs/ntfs.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/NTFSPartitionSupportClass.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/operations/operation_test_support.h"

namespace ntfssupporttest {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kBase = 2048;

enum class Scheme { PC, GPT };

// One volume in one partition of an image disk.
struct VolumeDisk {
  KXDiskRef disk;
  std::string raw;    // the raw image behind the descriptor
  std::string vmdk;
  int64_t base = kBase;
  uint64_t blocks = 0;
  // Files put in the volume: path -> SHA-256 of the bytes.
  std::map<std::string, std::string> files;
};

// A file to put in the volume before it is copied into the partition.
struct PutFile {
  std::string path;
  uint64_t bytes;
  uint32_t seed;
};

// Deterministic bytes.
inline std::string seededBytes(uint64_t length, uint32_t seed) {
  std::string s(length, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint64_t i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = char(x);
  }
  return s;
}

// Copies `length` bytes of `from` at `fromOffset` into `to` at `toOffset`
// with dd, leaving the rest of `to` as it is.
inline void ddCopy(const std::string &from, uint64_t fromOffset, const std::string &to, uint64_t toOffset,
                   uint64_t length) {
  testsupport::run_tool_ok({"dd", "if=" + from, "of=" + to, "bs=1M", "skip=" + std::to_string(fromOffset),
                            "seek=" + std::to_string(toOffset), "count=" + std::to_string(length),
                            "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "conv=notrunc", "status=none"});
}

// The partition's bytes as an image file of their own.
inline std::string extract(const testsupport::TempDir &dir, const std::string &name, const std::string &raw,
                           int64_t base, uint64_t blocks) {
  const std::string out = dir.file(name);
  testsupport::make_sparse_image(out, blocks * 512);
  ddCopy(raw, uint64_t(base) * 512, out, 0, blocks * 512);
  return out;
}

// ---------------------------------------------------------------- judges

// `ntfsfix -n`: exit 0, the alternate boot sector checked OK.
inline ::testing::AssertionResult ntfsfixClean(const std::string &image) {
  TaskResult r = testsupport::run_tool({"ntfsfix", "-n", image});
  if (r.succeeded() && r.output.find("Checking the alternate boot sector... OK") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ntfsfix -n exit " << r.exitStatus << ":\n" << r.output << r.error;
}

// `ntfsresize -i -f`: its exit status (0 consistent, 1 not), with its output.
inline int ntfsresizeInfo(const std::string &image, std::string *output = nullptr) {
  TaskResult r = testsupport::run_tool({"ntfsresize", "-i", "-f", image});
  if (output)
    *output = r.output + r.error;
  return r.exitStatus;
}

// SHA-256 of a file's bytes as ntfscat reads them.
inline std::string ntfscatSHA(const std::string &image, const std::string &path) {
  // -f: a resized volume carries the dirty flag (as ntfsresize leaves it),
  // which asks Windows to check it at its next start.
  TaskResult r = testsupport::run_tool({"ntfscat", "-f", image, path});
  return r.succeeded() ? ntfsfixtures::sha256(r.output) : "ntfscat failed: " + r.error;
}

// `ntfscluster -i`'s "bytes of free space".
inline uint64_t ntfsclusterFreeBytes(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"ntfscluster", "-i", image});
  std::smatch m;
  if (std::regex_search(out, m, std::regex("bytes of free space\\s*:\\s*([0-9]+)")))
    return std::stoull(m[1]);
  ADD_FAILURE() << "ntfscluster -i: " << out;
  return 0;
}

// A numeric field of `file -` of 512 bytes at `offset` ("hidden sectors",
// "heads", "sectors/track"), or -1.
inline int64_t fileField(const std::string &image, uint64_t offset, const std::string &field) {
  std::string sector = testsupport::read_file_range(image, offset, 512);
  std::string out = testsupport::run_tool({"file", "-"}, sector).output;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(field + " ([0-9]+)")))
    return std::stoll(m[1]);
  // file leaves out fields that are 0.
  return out.find("NTFS") != std::string::npos ? 0 : -1;
}

// ---------------------------------------------------------------- disks

// A disk that reads and writes through one in-memory fault cache holding a
// copy of an image.
class FaultDisk : public KXDisk {
public:
  static std::shared_ptr<FaultDisk> make(const std::string &vmdkPath, const std::string &raw) {
    auto d = std::shared_ptr<FaultDisk>(new FaultDisk);
    d->image = VMDKDisk::diskWithPath(vmdkPath);
    const std::string bytes = testsupport::read_file(raw);
    d->faults = storagefixtures::fault_cache_create(bytes.size());
    storagefixtures::fault_cache_fill(d->faults, 0, bytes);
    return d;
  }
  ~FaultDisk() override { cache_release(faults); }
  uint64_t mediaSize() const override { return storagefixtures::fault_cache_length(faults); }
  std::string mediaName() const override { return image->mediaName(); }
  std::string bestName() const override { return image->bestName(); }
  std::string identifier() const override { return image->identifier() + "-faults"; }
  KXImage mediaIcon() const override { return image->mediaIcon(); }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override { image->mountWithCallback(cb); }
  void unmountWithOptions(uint32_t o, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    image->unmountWithOptions(o, cb);
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override { image->ejectWithCallback(cb); }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *) override {
    return DiskCache::diskCacheWithCache(faults);
  }
  std::string description() const override { return "FaultDisk " + image->vmdkPath(); }

  std::shared_ptr<VMDKDisk> image;
  cache *faults = nullptr;

private:
  FaultDisk() = default;
};

// ---------------------------------------------------------------- the fixture

class NTFSSupportTest : public controllertest::ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    registerFilesystemSupportClasses();
    table = std::make_shared<optest::TableOperationController>(controller);
  }
  void TearDown() override {
    controller->waitForBackgroundJobsToFinish();
    controller->releaseClaimedDisks();
    ControllerTest::TearDown();
  }

  // A volume made by mkntfs with `options`, given `files`, patched by
  // `patch` (the scratch image's path), then copied into a partition at
  // block 2048 of a fresh image of `diskBytes`: an sfdisk PC map with the
  // MBR type `mbrType`, or an sgdisk GUID map (basic data).
  VolumeDisk volumeDisk(const std::string &name, const ntfsfixtures::FormatOptions &options, Scheme scheme = Scheme::PC,
                        const std::vector<PutFile> &files = {}, uint32_t mbrType = 0x07,
                        uint64_t diskBytes = 64 * kMiB, const std::function<void(const std::string &)> &patch = nullptr) {
    VolumeDisk v;
    const std::string volume = dir.file(name + ".ntfs");
    EXPECT_TRUE(ntfsfixtures::make_volume(volume, options));
    for (const PutFile &f : files) {
      const std::string bytes = seededBytes(f.bytes, f.seed);
      EXPECT_TRUE(ntfsfixtures::put_file(volume, f.path, bytes));
      v.files[f.path] = ntfsfixtures::sha256(bytes);
    }
    if (patch)
      patch(volume);
    v.blocks = options.size / 512;
    if (scheme == Scheme::PC) {
      char script[160];
      std::snprintf(script, sizeof script, "label: dos\nstart=%lld, size=%llu, type=%x\n", (long long)kBase,
                    (unsigned long long)v.blocks, mbrType);
      v.vmdk = controllertest::sfdiskImage(dir, name, diskBytes, script, &v.raw);
    } else {
      v.vmdk = controllertest::sgdiskImage(
          dir, name, diskBytes,
          {"-n", "1:" + std::to_string(kBase) + ":" + std::to_string(kBase + int64_t(v.blocks) - 1), "-t", "1:0700"},
          &v.raw);
    }
    ddCopy(volume, 0, v.raw, uint64_t(kBase) * 512, options.size);
    v.disk = VMDKDisk::diskWithPath(v.vmdk);
    return v;
  }

  std::shared_ptr<PartitionObj> partitionAt(const FrozenPartitionMapRef &map, int64_t base) {
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  // The disk's map as read now (details kept), and its partition at 2048.
  std::shared_ptr<PartitionObj> reread(const KXDiskRef &disk, FrozenPartitionMapRef *map = nullptr) {
    controller->flushPartitionMapsForDevice(disk, false);
    FrozenPartitionMapRef m = controller->partitionMapForDevice(disk);
    if (map)
      *map = m;
    return partitionAt(m, kBase);
  }
  // The partition after its background check: read, check, read again.
  std::shared_ptr<PartitionObj> checkedPartition(const KXDiskRef &disk, FrozenPartitionMapRef *map = nullptr) {
    controller->partitionMapForDevice(disk);
    controller->waitForBackgroundJobsToFinish();
    return reread(disk, map);
  }

  // A context over the disk's on-disk map, committing or not.
  std::shared_ptr<KXOperationContext> context(const KXDiskRef &disk, bool commit) {
    table->setEntry(disk, controller->partitionMapForDevice(disk));
    auto c = KXOperationContext::contextWithOperationController(table);
    c->setShouldCommit(commit);
    return c;
  }

  // Commits the queue on a worker while the main run loop turns.
  bool commit(const std::shared_ptr<KXOperationController> &ops) {
    return optest::commitOnWorker(*ops);
  }

  std::shared_ptr<optest::TableOperationController> table;
};

// The property of the key in a partition's filesystem properties, or null.
inline TMPropertyRef fsProperty(const PartitionObj &p, const std::string &key) {
  return TMProperty::find(p.filesystemProperties().get(), key);
}
inline std::vector<std::string> fsKeys(const PartitionObj &p) {
  std::vector<std::string> keys;
  if (p.filesystemProperties())
    for (const auto &prop : *p.filesystemProperties())
      keys.push_back(prop->key());
  return keys;
}

inline std::string errorText(const Error &e) {
  return e.domain() + " " + std::to_string(e.code()) + ": " + e.localizedDescription();
}

// Opens a scratch volume with the engine, runs `change` on it, closes it.
inline void withEngineVolume(const std::string &image, const std::function<void(ntfs_volume *)> &change) {
  cache *c = ntfsfixtures::open_image(image, true);
  ASSERT_TRUE(c);
  ntfs_volume *vol = ntfsfixtures::open_volume(c, "w!");
  ASSERT_TRUE(vol);
  change(vol);
  ntfs_close_volume(vol);
  cache_release(c);
}

// Leaves the volume as a system that did not shut down leaves it: both
// restart areas of $LogFile with a client in use and without the clean
// flag, which the engine (like ntfs-3g) calls dirty.  The pages are patched
// in the image: an engine write would reset the log at close.
inline void markDirty(const std::string &image) {
  uint64_t logOffset = 0;
  {
    cache *c = ntfsfixtures::open_image(image);
    ASSERT_TRUE(c);
    ntfs_volume *vol = ntfsfixtures::open_volume(c, "r");
    ASSERT_TRUE(vol);
    ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, "");
    ASSERT_TRUE(log);
    ntfs_run_iterator *runs = ntfs_runs_of_stream(log, 0);
    const ntfs_run *first = runs ? ntfs_next_run(runs) : nullptr;
    ASSERT_TRUE(first);
    logOffset = uint64_t(first->offset) * ntfs_cluster_size(vol);
    ntfs_free_run_iterator(runs);
    ntfs_close_stream(log);
    ntfs_free_volume(vol);
    cache_release(c);
  }
  // mkntfs leaves the log reset (all ones): write two equal restart pages
  // of 4096 bytes (version 1.1, restart area at 0x30, update sequence at
  // 0x1E over the eight sectors) whose area has one client in use.
  const uint32_t pageSize = 4096;
  std::string page(pageSize, '\0');
  page.replace(0, 4, "RSTR");
  ntfsfixtures::put_le(page, 4, 2, 0x1E);                // update sequence offset
  ntfsfixtures::put_le(page, 6, 2, pageSize / 512 + 1); // and count
  ntfsfixtures::put_le(page, 16, 4, pageSize);           // system page size
  ntfsfixtures::put_le(page, 20, 4, pageSize);           // log page size
  ntfsfixtures::put_le(page, 24, 2, 0x30);               // restart area
  ntfsfixtures::put_le(page, 26, 2, 1);                  // minor version
  ntfsfixtures::put_le(page, 28, 2, 1);                  // major version
  ntfsfixtures::put_le(page, 0x30 + 8, 2, 1);            // log clients
  ntfsfixtures::put_le(page, 0x30 + 10, 2, 0xFFFF);      // free list: none
  ntfsfixtures::put_le(page, 0x30 + 12, 2, 0);           // in use: client 0
  ntfsfixtures::put_le(page, 0x30 + 14, 2, 0);           // not cleanly shut down
  const uint16_t usn = 1;
  ntfsfixtures::put_le(page, 0x1E, 2, usn);
  for (uint32_t i = 0; i < pageSize / 512; i++) {
    const size_t tail = (i + 1) * 512 - 2;
    ntfsfixtures::put_le(page, 0x1E + 2 + 2 * i, 2, ntfsfixtures::get_le(page, tail, 2));
    ntfsfixtures::put_le(page, tail, 2, usn);
  }
  testsupport::write_file_range(image, logOffset, page + page);
  cache *c = ntfsfixtures::open_image(image);
  ntfs_error_code code = NTFS_OK;
  ntfs_volume *vol = ntfsfixtures::open_volume(c, "r", &code);
  EXPECT_FALSE(vol);
  EXPECT_EQ(code, NTFS_EDIRTY) << "the patched volume must be dirty";
  if (vol)
    ntfs_free_volume(vol);
  cache_release(c);
}

// Clears the $Bitmap bit of cluster 0 (the boot sector's, always in use).
inline void clearFirstBitmapBit(const std::string &image) {
  withEngineVolume(image, [](ntfs_volume *vol) {
    ntfs_stream *bitmap = ntfs_open_stream(vol, NTFS_FILE_BITMAP, NTFS_AT_DATA, nullptr);
    ASSERT_TRUE(bitmap);
    uint8_t byte = 0;
    ASSERT_EQ(ntfs_read_stream(bitmap, 0, &byte, 1), 1);
    ASSERT_TRUE(byte & 1);
    byte &= uint8_t(~1u);
    EXPECT_EQ(ntfs_write_stream(bitmap, 0, &byte, 1), 1);
    ntfs_close_stream(bitmap);
  });
}

} // namespace ntfssupporttest
