// Test doubles and checks shared by the HFS support class's tests: a loop
// device as a disk, a recording operation delegate, an operation controller
// that answers the map controller's maps, our volume check, sleuthkit's
// listing with the files' sums, and small text helpers.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_wrapped.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/operations/PartOperation.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/shared/support/support_test_classes.h"

namespace hfssupporttest {

// The text after `label` up to the end of its line.
inline std::string lineAfter(const std::string &text, const std::string &label) {
  size_t at = text.find(label);
  if (at == std::string::npos)
    return "<missing " + label + ">";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

inline hfs_format_parameters params(uint32_t type, uint8_t flags, const char *name) {
  hfs_format_parameters p{};
  p.type = type;
  p.flags = flags;
  p.volume_name = name;
  p.partition_block_size = 512;
  return p;
}

// A loop device as a disk that makes its own caches, with the device's
// block size.
class LoopDisk : public KXDisk {
public:
  static std::shared_ptr<LoopDisk> make(const std::string &path, uint32_t blockSize, uint64_t size) {
    auto d = std::shared_ptr<LoopDisk>(new LoopDisk);
    d->path_ = path;
    d->blockSize_ = blockSize;
    d->size_ = size;
    return d;
  }
  uint64_t mediaSize() const override { return size_; }
  uint32_t mediaBlockSize() const override { return blockSize_; }
  std::string mediaName() const override { return path_; }
  std::string bestName() const override { return path_; }
  std::string identifier() const override { return path_; }
  KXImage mediaIcon() const override { return {}; }
  bool mediaIsEjectable() const override { return false; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &) override {}
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &) override {}
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &) override {}
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    cache *fd = kx_open(nullptr, path_.c_str(), options && options->writable() ? O_RDWR : O_RDONLY);
    if (!fd)
      return nullptr;
    auto dc = DiskCache::diskCacheWithCache(fd);
    cache_release(fd);
    return dc;
  }

private:
  LoopDisk() = default;
  std::string path_;
  uint32_t blockSize_ = 512;
  uint64_t size_ = 0;
};

// Our check of the volume `length` bytes at `offset` (of a wrapper: of its
// embedded volume too).
inline void expectVolumeChecks(const std::string &raw, uint64_t offset, uint64_t length) {
  hfstest::Image img(raw);
  HFSVolume *v = hfs_open(img.c, offset, offset, length, "r");
  ASSERT_TRUE(v) << hfstest::last_error_text();
  EXPECT_EQ(hfs_check_volume(v, false, false), 0) << hfstest::last_error_text();
  if (hfs_fs_is_wrapper(v)) {
    HFSVolume *e = hfs_fs_open_embedded(v, "r");
    ASSERT_TRUE(e) << hfstest::last_error_text();
    EXPECT_EQ(hfs_check_volume(e, false, false), 0) << hfstest::last_error_text();
    hfs_fs_close(e);
  }
  hfs_fs_close(v);
}

class RecordingDelegate : public PartOperationDelegate {
public:
  void willPerformSubOperation(const std::string &name) override { names.push_back(name); }
  void operationProgress(float progress) override { fractions.push_back(progress); }
  std::vector<std::string> names;
  std::vector<float> fractions;
};

inline std::string errorText(const Error &error) {
  return error.domain() + " " + std::to_string(error.code()) + ": " + error.localizedDescription();
}

// An operation controller that answers the map controller's maps.
class MapsOperationController : public KXOperationControllerServices {
public:
  explicit MapsOperationController(std::shared_ptr<PartMapController> c) : controller_(std::move(c)) {}
  std::shared_ptr<PartMapController> mapController() const override { return controller_; }
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, uint32_t) override {
    return controller_->partitionMapForDevice(device);
  }
  void setPartitionMap(const FrozenPartitionMapRef &, const KXDiskRef &) override {}
  std::optional<std::vector<std::shared_ptr<PartOperation>>> operationsFollowing(const std::shared_ptr<PartOperation> &) override {
    return std::nullopt;
  }
  bool willOverwritePartition(const PartitionObj &, const std::shared_ptr<PartOperation> &) override { return false; }

private:
  std::shared_ptr<PartMapController> controller_;
};

// fls's recursive listing and the MD5 of every regular user file's data
// (icat).
inline std::string listingWithSums(const std::string &raw, uint64_t sector) {
  const std::string off = std::to_string(sector);
  std::string listing = testsupport::run_tool_ok({"fls", "-r", "-p", "-o", off, raw});
  std::string out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    out += line;
    // The special files change with the size; the user's files must not.
    if (line.rfind("r/r ", 0) == 0 && line.find("\t$") == std::string::npos) {
      const std::string inode = line.substr(4, line.find(':') - 4);
      out += " " + testsupport::run_tool_ok({"sh", "-c", "icat -o " + off + " '" + raw + "' " + inode + " | md5sum"});
    } else {
      out += "\n";
    }
  }
  return out;
}

} // namespace hfssupporttest
