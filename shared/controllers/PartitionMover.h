// The partition mover: carries out a group move on the disk in numbered
// steps that never overwrite data still needed.  Before the first step the
// source map writes its progress marks; after every step that wrote, the
// step number (the counter) is made durable through the map, so that an
// interrupted move can be finished by running the same plan again from the
// same start: the steps up to the repair counter only rebuild the mover's
// lists, without any I/O.
//
// All positions and sizes are 512-byte blocks unless named bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/controllers/GPMRegion.h"
#include "shared/disk/DiskCache.h"
#include "shared/model/PartitionGroupMove.h"
#include "shared/model/PartitionMap.h"

class KXUsedBitmap;
class PartOperationDelegate;

// What the mover needs of the group move it carries out: the moves, the
// counter an interrupted move reached, and whom to tell of progress and bad
// blocks.  The group move operation implements it.
class PartitionMoverOperation {
public:
  virtual ~PartitionMoverOperation() = default;
  // Partition ID -> new base.
  virtual std::map<int64_t, int64_t> combinedMoves() const = 0;
  // The plan's "IgnoreReservedSpaces" entry.
  virtual bool ignoreReservedSpaces() const { return false; }
  // The counter reached before an interruption; 0 for a fresh move.
  virtual uint64_t repairCounter() const = 0;
  // Null when nobody listens.
  virtual PartOperationDelegate *operationDelegate() const = 0;
};

// Partition ID -> used-block bitmap of its filesystem (fast move).
using PartitionMoverBitmaps = std::map<int64_t, std::shared_ptr<KXUsedBitmap>>;

class PartitionMover : public PartitionGroupMove, public DiskCacheDelegate {
public:
  // Data held in memory at most (64 MiB); more is taken only while less
  // than this is held.
  static constexpr uint64_t kMemoryBudget = 0x20000;
  // A free extent larger than this is always filled at once.
  static constexpr uint64_t kLargeFreeExtent = 0xFFFF;
  // Free runs shorter than this many bitmap blocks do not split data.
  static constexpr uint64_t kMinimumFreeRun = 8;

  // initWithOperation:diskCache:startMap:usedBitmaps:.  `operation` is not
  // owned and must outlive the mover.  A plan the map refuses is the
  // assertion "Failed to move partitions!".
  PartitionMover(PartitionMoverOperation &operation, std::shared_ptr<DiskCache> diskCache,
                 const std::shared_ptr<const PartitionMap> &startMap, PartitionMoverBitmaps usedBitmaps = {});
  ~PartitionMover() override;
  PartitionMover(const PartitionMover &) = delete;
  PartitionMover &operator=(const PartitionMover &) = delete;

  // Performs the whole move; false with failureReason() set.  Exceptions
  // (failed assertions) pass through after being logged, the cache's
  // delegate restored.
  bool go();

  // ---- PartitionGroupMove (the map's marks hooks)
  MapDiskCache *diskCache() override { return diskCache_.get(); }
  std::shared_ptr<const PartitionMap> sourceMap() const override { return pmap_; }
  // While the map's start hook runs, taken again from the source map each
  // time it is asked for: the hook may rewrite the source map (and renumber
  // its entries) before it marks the destination's entries.
  std::shared_ptr<const PartitionMap> destMap() const override;
  const std::map<int64_t, int64_t> &moves() const override { return moves_; }
  uint64_t repairCounter() const override { return operation_.repairCounter(); }
  uint64_t counter() const override { return plan_.counter; }
  void setCounter(uint64_t counter) override { plan_.counter = counter; }
  void saveUserData(std::shared_ptr<void> data) override { userData_ = std::move(data); }
  std::shared_ptr<void> userData() const override { return userData_; }
  void setFailureReason(const std::string &reason) override { failureReason_ = reason; }

  const std::string &failureReason() const { return failureReason_; }
  const std::shared_ptr<DiskCache> &theDiskCache() const { return diskCache_; }
  void setDiskCache(std::shared_ptr<DiskCache> diskCache) { diskCache_ = std::move(diskCache); }
  PartitionMoverOperation &operation() const { return operation_; }

  // Set from any thread while the move runs; honoured at the next step
  // boundary when the rest of the move can be done without parking on disk
  // (else logged, and the safety stays on).  Never switched on again.
  void setSafetyDisabled(bool disabled);
  bool safetyDisabled() const { return safetyDisabled_.load(); }
  // The step at which the destination map was written (0 while the safety
  // is on).
  uint64_t counterWhenSafetyDisabled() const { return counterWhenSafetyDisabled_; }

  // ---- DiskCacheDelegate (while the block mover runs)
  int32_t progressed(int64_t blocksDone) override;
  int didEncounterBadBlock() override;

  // ---- the plan, exposed for tests of its pieces

  // The first piece of `r`, as a region of the source layout, with whether
  // it carries data; null for an empty r.  `source` says whether r is in
  // the source layout (else the destination's).
  GPMRegionRef getFirstSourceExtentWithin(const DiskRegion &r, bool source) const;
  uint64_t progress() const { return plan_.progress; }
  uint64_t total() const { return total_; }
  // Tests lower the memory budget to reach its limits on small disks.
  void setMemoryBudget(uint64_t blocks) { memoryBudget_ = blocks; }

private:
  // Everything a step changes; copied whole for a dry run.
  struct Plan {
    SizeSortedRegionList freeExtents;
    SizeSortedRegionList usableFreeExtents;
    std::vector<DiskRegionRef> completedExtents; // by base
    std::vector<GPMRegionRef> storedExtents;     // by base
    std::vector<GPMRegionRef> memoryChunks;      // by base
    uint64_t counter = 0;
    uint64_t memoryUsed = 0;
    uint64_t progress = 0;
    bool runningWithoutSafety = false;
    Plan deepCopy() const;
  };
  // How a step treats the disk: for real, replayed (lists only, nothing in
  // memory) or simulated (lists and memory counted, no I/O).
  enum class Mode { Real, Simulated };

  bool freeCountCheck();
  // A destination reaching below bootAreaEnd_: logged, the move refused.
  bool destinationsKeepTheBootArea();
  // freeExtents and completedExtents from the maps, and total; false when
  // nothing moves.
  bool setUpPlan();
  // Plays the rest of the plan without I/O; false (the plan's assertion
  // text in *why) when it cannot finish.
  bool dryRun(bool withoutSafety, std::string *why);
  bool runSteps();

  void markCompletedBetween(int64_t first, int64_t end);
  void progressDelta(uint64_t blocks);
  void reportProgress();
  bool makeHole();
  bool fillInRegion(const DiskRegion &f);
  bool fillFreeExtent();
  // The step boundary: honours a request to switch the safety off.
  bool switchOffSafetyIfAsked();
  // Makes the data that moveBlocks left unsynced durable.
  bool syncMovedData();
  // Syncs the step's data, then writes its counter through the map.
  bool updateCounter();
  // A block move of `count` blocks, each worth `factor` progress units.
  bool moveBlocks(int64_t from, int64_t to, uint64_t count, uint32_t factor);
  bool replaying() const;
  bool performsIO() const { return mode_ == Mode::Real && !replaying(); }

  // A boot record of the whole destination map (one the move ignores) that
  // lies on the old place of a partition that moves, or null.
  std::shared_ptr<PartitionObj> bootRecordOverMovingData() const;

  // The failure texts with errno and its text.
  bool failWithErrno(const char *format);

  PartitionMoverOperation &operation_;
  std::shared_ptr<DiskCache> diskCache_;
  std::shared_ptr<PartitionMap> pmap_;
  mutable std::shared_ptr<PartitionMap> pmapDest_;
  // The start hook is running (on the mover's thread).
  bool startingMove_ = false;
  // The destination map as it is written when the safety goes: with the
  // partitions the move ignores (the boot records of logical partitions).
  std::shared_ptr<PartitionMap> pmapDestWhole_;
  std::map<int64_t, int64_t> moves_;
  // Blocks below this one (the first partition's start on a disk with an
  // MBR) hold the boot loader: never parking space nor a destination.
  int64_t bootAreaEnd_ = 0;
  PartitionMoverBitmaps usedBitmaps_;
  std::string failureReason_;
  std::shared_ptr<void> userData_;
  Plan plan_;
  Mode mode_ = Mode::Real;
  uint64_t total_ = 0;
  uint64_t memoryBudget_ = kMemoryBudget;
  uint64_t progressAtStart_ = 0;
  uint64_t nextProgressPoint_ = 0;
  uint32_t progressFactor_ = 1;
  std::atomic<bool> safetyDisabled_{false};
  uint64_t counterWhenSafetyDisabled_ = 0;
  // Steps the last dry run of the plan took.
  uint64_t plannedSteps_ = 0;
  std::atomic<bool> counterWhenSafetyDisabledSet_{false};
  bool somethingDone_ = false;
  // A block move left its data unsynced (the step's end syncs it).
  bool movedDataUnsynced_ = false;
};
