// Fixtures of the clone tests: a filesystem support double bound to the
// basic-data type (its validity, its used-block bitmap and its clone finish
// set by the test), bitmaps made from lists of used blocks, a delegate that
// notes progress and the thread that asks about bad blocks, and the fixture
// with previews and commits through fresh contexts.
#pragma once

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/log.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartCloneOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/operations/map_operation_test_support.h"

namespace clonetest {

using namespace mapoptest;

// The type the double is bound to (sgdisk's 0700 on a GUID disk).
inline constexpr const char *kDoubleType = "MS_Data_Partition";

// What the double answers; shared by every partition of its type.
struct DoubleState {
  std::mutex m;
  int32_t validity = 1;
  std::shared_ptr<KXUsedBitmap> bitmap; // null: no bitmap
  bool answersBitmap = false;           // whether the object has the capability at all
  std::vector<uint32_t> bitmapOptions;
  int finishes = 0;
  static DoubleState &shared() {
    static DoubleState s;
    return s;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(m);
    validity = 1;
    bitmap = nullptr;
    answersBitmap = false;
    bitmapOptions.clear();
    finishes = 0;
  }
};

class DoubleObject : public PartitionSupportObject, public PartitionSupportCloneFinishing {
public:
  explicit DoubleObject(PartitionObj &partition) : partition_(partition) {}
  void updateFileSystemData() override {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    partition_.setFilesystemValidity(DoubleState::shared().validity);
  }
  bool finishCloningPartitionWithContext(KXOperationContext &) override {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().finishes++;
    return true;
  }

private:
  PartitionObj &partition_;
};

class BitmapDoubleObject : public DoubleObject, public PartitionSupportUsedBitmap {
public:
  using DoubleObject::DoubleObject;
  std::shared_ptr<KXUsedBitmap> usedBitmapWithContext(KXOperationContext *, uint32_t options) override {
    std::lock_guard<std::mutex> lock(DoubleState::shared().m);
    DoubleState::shared().bitmapOptions.push_back(options);
    return DoubleState::shared().bitmap;
  }
};

class DoubleClass : public PartitionSupportClass {
public:
  std::string className() const override { return "CloneDoubleSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &partition) const override {
    bool bitmap;
    {
      std::lock_guard<std::mutex> lock(DoubleState::shared().m);
      bitmap = DoubleState::shared().answersBitmap;
    }
    if (bitmap)
      return std::make_unique<BitmapDoubleObject>(partition);
    return std::make_unique<DoubleObject>(partition);
  }
  static void install() {
    static DoubleClass cls;
    static std::once_flag once;
    std::call_once(once, [] { PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType(kDoubleType, &cls); });
  }
};

// A bitmap of `blocks` blocks of `blockSize` bytes with the given runs
// [first, end) marked used; `offsetSectors` 512-byte sectors before block 0.
inline std::shared_ptr<KXUsedBitmap> makeBitmap(uint64_t blocks, uint32_t blockSize,
                                                const std::vector<std::pair<uint64_t, uint64_t>> &used,
                                                uint64_t offsetSectors = 0) {
  auto bitmap = KXUsedBitmap::create();
  used_bitmap *r = bitmap->usedBitmap();
  r->offset = offsetSectors;
  r->sectorSize = 512;
  r->blockSize = blockSize;
  r->length = blocks;
  r->bitmap_bytes = (blocks + 7) / 8;
  r->bitmap = static_cast<uint8_t *>(std::calloc(r->bitmap_bytes, 1));
  uint64_t usedCount = 0;
  for (const auto &[first, end] : used)
    for (uint64_t b = first; b < end; b++) {
      r->bitmap[b / 8] |= uint8_t(0x80u >> (b % 8));
      usedCount++;
    }
  r->free = blocks - usedCount;
  return bitmap;
}

// Notes progress and, for bad blocks, the asking thread's name.
class CloneDelegate : public PartOperationDelegate {
public:
  void operationProgress(float progress) override {
    std::lock_guard<std::mutex> lock(m_);
    progress_.push_back(progress);
  }
  int badBlockHandling() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(m_);
      askers_.push_back(name);
    }
    if (onAsk)
      onAsk();
    return answer;
  }
  std::vector<float> progress() const {
    std::lock_guard<std::mutex> lock(m_);
    return progress_;
  }
  std::vector<std::string> askers() const {
    std::lock_guard<std::mutex> lock(m_);
    return askers_;
  }
  std::atomic<int> answer{2};
  // Runs at each question, before the answer (set before the commit).
  std::function<void()> onAsk;

private:
  mutable std::mutex m_;
  std::vector<float> progress_;
  std::vector<std::string> askers_;
};

// Threads of this process named `name` (from /proc/self/task/*/comm).
inline int threadsNamed(const std::string &name) {
  int count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(tasks)) {
      if (entry->d_name[0] == '.')
        continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name)
        count++;
    }
    closedir(tasks);
  }
  return count;
}

// The map with the partition's validity changed (as a later read would
// leave it).
inline FrozenPartitionMapRef withValidity(const FrozenPartitionMapRef &map, int64_t partitionID, int32_t validity) {
  PartitionMapRef copy = map->copy();
  copy->partitionByID(partitionID)->setFilesystemValidity(validity);
  return PartitionMap::freeze(copy);
}

class CloneTest : public MapOperationTest {
protected:
  void SetUp() override {
    MapOperationTest::SetUp();
    DoubleClass::install();
    DoubleState::shared().reset();
  }
  void TearDown() override {
    DoubleState::shared().reset();
    controller->releaseClaimedDisks();
    MapOperationTest::TearDown();
  }

  // The partition of the disk's map that starts at `base`.
  std::shared_ptr<PartitionObj> partitionAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  // A clone of the partition at `sourceBase` of `source` into `target` at
  // `targetBase`.
  std::shared_ptr<PartCloneOperation> cloneOf(const KXDiskRef &source, int64_t sourceBase, const KXDiskRef &target,
                                              int64_t targetBase, uint32_t options = 0) {
    std::shared_ptr<PartitionObj> p = partitionAt(source, sourceBase);
    FrozenPartitionMapRef targetMap = controller->partitionMapForDevice(target);
    EXPECT_TRUE(p && targetMap);
    if (!p || !targetMap)
      return nullptr;
    auto op = PartCloneOperation::cloneOperationWithSourcePartition(*p, *targetMap, options);
    EXPECT_TRUE(op);
    if (op)
      op->setBase(targetBase);
    return op;
  }
  // Preview then commit, each from the maps as read (both disks' entries
  // set); the preview's answer in `previewed`.
  bool previewAndCommit(const std::shared_ptr<PartCloneOperation> &op, const KXDiskRef &source,
                        const KXDiskRef &target, bool *previewed = nullptr, PartOperationDelegate *delegate = nullptr) {
    setEntries(source, target);
    const bool p = context(false)->performOperation(op);
    if (previewed)
      *previewed = p;
    if (!p)
      return false;
    setEntries(source, target);
    op->setDelegate(delegate);
    const bool committed = context(true)->performOperation(op);
    op->setDelegate(nullptr);
    return committed;
  }
  void setEntries(const KXDiskRef &source, const KXDiskRef &target) {
    table->setEntry(source, controller->partitionMapForDevice(source));
    table->setEntry(target, controller->partitionMapForDevice(target));
  }
};

} // namespace clonetest
