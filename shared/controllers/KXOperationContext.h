// The operation context: what every replay of the queue and every commit
// hands each operation.  It says whether the operation must touch the disk
// (shouldCommit), serves the disk caches and claims the operation asks for,
// and records each such request as a requirement.  A preview's requests
// leave a merged list of requirements (which whole disks and partitions will
// be opened, how, and which partitions must be claimed), which the commit
// satisfies in one pass before its first write (checkRequirements).
//
// A context is used by one thread at a time: the one that holds the
// operation controller's owner lock.  The map controller and the current
// operation are atomic; the rest is plain.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/KXDisk.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"

class KXOperationContext;
class PartOperation;

// The context's error domain and its codes.
extern const char *const KXOperationContextErrorDomain; // "KXOperationContextErrorDomain"
enum KXOperationContextErrorCode : long {
  kKXOperationContextErrorWriteAccess = 1,     // a cache could not be opened for writing
  kKXOperationContextErrorExclusiveAccess = 2, // a claim failed
};

// What the context and the operations ask of the operation controller (the
// queue).  The operation controller implements it; tests use a double.
class KXOperationControllerServices {
public:
  virtual ~KXOperationControllerServices() = default;
  // The map controller the queue's contexts serve caches and claims from.
  virtual std::shared_ptr<PartMapController> mapController() const = 0;
  // The device's current map as the operations queued so far leave it
  // (options as the queue's reader takes them; bit 0: no user interaction).
  virtual FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, uint32_t options) = 0;
  // The map the next operation on the device starts from.
  virtual void setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) = 0;
  // The queued operations after `operation` (found by identity); nothing
  // when it is not queued.
  virtual std::optional<std::vector<std::shared_ptr<PartOperation>>>
  operationsFollowing(const std::shared_ptr<PartOperation> &operation) = 0;
  // Whether an operation queued after `operation` overwrites the partition.
  virtual bool willOverwritePartition(const PartitionObj &partition, const std::shared_ptr<PartOperation> &operation) = 0;
};

// ---------------------------------------------------------------- requirements

class KXBaseRequirement : public std::enable_shared_from_this<KXBaseRequirement> {
public:
  virtual ~KXBaseRequirement() = default;
  // The requirement that covers both this one and `other` (this one or
  // `other`), or null when they do not merge.
  virtual std::shared_ptr<KXBaseRequirement> mergeWith(const std::shared_ptr<KXBaseRequirement> &other) = 0;
  // Opens or claims what the requirement stands for; false with the
  // failure error recorded.
  virtual bool checkRequirementWithContext(KXOperationContext &context) = 0;
  virtual std::string description() const = 0;
};

using KXRequirementRef = std::shared_ptr<KXBaseRequirement>;

// The kept options absorb new ones: a read-only request changes nothing, a
// writable one replaces read-only options entirely, and between writable
// ones only the lock grows (shared < non-shared < exclusive).
void KXMergeCacheOptions(KXDiskCacheOptions &kept, const KXDiskCacheOptions &added);

// A whole-disk cache.  Its options always carry allowInteraction and
// uncached besides what was asked.
class KXDiskRequirement : public KXBaseRequirement {
public:
  static std::shared_ptr<KXDiskRequirement> requirementWithDisk(const KXDiskRef &disk,
                                                                const KXDiskCacheOptions *options);
  KXDiskRequirement(KXDiskRef disk, const KXDiskCacheOptions *options);

  KXRequirementRef mergeWith(const KXRequirementRef &other) override;
  bool checkRequirementWithContext(KXOperationContext &context) override;
  std::string description() const override;

  const KXDiskRef &disk() const { return disk_; }
  const KXDiskCacheOptions &options() const { return options_; }
  // The cache opened by the check, held for the rest of the commit.
  const std::shared_ptr<DiskCache> &diskCache() const { return diskCache_; }

private:
  KXDiskRef disk_;
  KXDiskCacheOptions options_;
  std::shared_ptr<DiskCache> diskCache_;
};

// A cache over one partition.  Its options always carry uncached.
class KXPartitionRequirement : public KXBaseRequirement {
public:
  static std::shared_ptr<KXPartitionRequirement> requirementWithPartition(const std::shared_ptr<PartitionObj> &partition,
                                                                          const KXDiskCacheOptions *options);
  KXPartitionRequirement(std::shared_ptr<PartitionObj> partition, const KXDiskCacheOptions *options);

  bool writable() const { return options_.writable(); }
  KXRequirementRef mergeWith(const KXRequirementRef &other) override;
  bool checkRequirementWithContext(KXOperationContext &context) override;
  std::string description() const override;

  std::shared_ptr<PartitionObj> partition() const;
  void setPartition(const std::shared_ptr<PartitionObj> &partition);
  const KXDiskCacheOptions &options() const { return options_; }
  const std::shared_ptr<DiskCache> &diskCache() const { return diskCache_; }

private:
  mutable std::mutex partitionLock_;
  std::shared_ptr<PartitionObj> partition_;
  // The map the partition belongs to, kept while the partition is.
  std::shared_ptr<const PartitionMap> partitionMap_;
  KXDiskCacheOptions options_;
  std::shared_ptr<DiskCache> diskCache_;
};

// Exclusive use of a partition's disk.
class KXPartitionClaimRequirement : public KXBaseRequirement {
public:
  static std::shared_ptr<KXPartitionClaimRequirement> requirementWithPartition(
      const std::shared_ptr<PartitionObj> &partition);
  explicit KXPartitionClaimRequirement(std::shared_ptr<PartitionObj> partition);

  KXRequirementRef mergeWith(const KXRequirementRef &other) override;
  bool checkRequirementWithContext(KXOperationContext &context) override;
  std::string description() const override;

  const std::shared_ptr<PartitionObj> &partition() const { return partition_; }

private:
  std::shared_ptr<PartitionObj> partition_;
  std::shared_ptr<const PartitionMap> partitionMap_;
};

// ---------------------------------------------------------------- the context

class KXOperationContext : public std::enable_shared_from_this<KXOperationContext> {
public:
  // A context that does not commit, with the controller's map controller
  // (none without a controller) and no requirements.
  static std::shared_ptr<KXOperationContext> contextWithOperationController(
      std::shared_ptr<KXOperationControllerServices> controller);
  explicit KXOperationContext(std::shared_ptr<KXOperationControllerServices> controller);
  KXOperationContext(const KXOperationContext &) = delete;
  KXOperationContext &operator=(const KXOperationContext &) = delete;

  // Records a requirement, merged with the one recorded that covers it.
  void addRequirement(const KXRequirementRef &requirement);
  // Record only.
  void willRequireCacheForDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options);
  void willRequireCacheForPartition(const std::shared_ptr<PartitionObj> &partition, const KXDiskCacheOptions *options);
  // Record, then serve: a writable request answers null in a preview and
  // claims the disk when committing (claim option 1 for a non-shared or
  // exclusive lock, 0 for a shared one); read-only requests are served in a
  // preview too.
  std::shared_ptr<DiskCache> cacheForDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options);
  // Record, then serve: a writable request answers null in a preview; when
  // committing it claims the partition first and answers null when that
  // claim has already failed (logged and recorded as claimPartition does).
  std::shared_ptr<DiskCache> cacheForPartition(const std::shared_ptr<PartitionObj> &partition,
                                               const KXDiskCacheOptions *options);

  // Makes the operation current around its performWithContext(); after an
  // outermost committed success the map controller closes everything.
  bool performOperation(const std::shared_ptr<PartOperation> &operation);
  // Satisfies every recorded requirement in order, committing for the
  // duration; false at the first that fails (its error recorded).
  bool checkRequirements();

  void setFailureError(const Error &error);
  std::optional<Error> failureError() const;
  // Records a claim; in a preview YES.  When committing the map controller
  // claims the partition: a claim under way or done is YES, a failed one
  // is logged, recorded (code 2) and NO.  Null: NO.
  bool claimPartition(const std::shared_ptr<PartitionObj> &partition);
  // The map controller's claim of the disk; its error becomes the failure
  // error.
  bool claimDisk(const KXDiskRef &disk, int options);
  void closeAllCaches();
  // The queued operations after the current one.
  std::optional<std::vector<std::shared_ptr<PartOperation>>> followingOperations();

  std::shared_ptr<PartMapController> mapController() const { return std::atomic_load(&mapController_); }
  void setMapController(std::shared_ptr<PartMapController> controller) {
    std::atomic_store(&mapController_, std::move(controller));
  }
  const std::shared_ptr<KXOperationControllerServices> &operationController() const { return operationController_; }
  bool shouldCommit() const { return shouldCommit_; }
  void setShouldCommit(bool commit) { shouldCommit_ = commit; }
  std::shared_ptr<PartOperation> currentOperation() const { return std::atomic_load(&currentOperation_); }
  void setCurrentOperation(std::shared_ptr<PartOperation> operation) {
    std::atomic_store(&currentOperation_, std::move(operation));
  }

  // The merged requirements, in the order first recorded.
  std::vector<KXRequirementRef> requirements() const { return requirements_; }

  // The errors of the requirements' checks.
  static Error diskWriteAccessError(const KXDisk &disk);
  static Error partitionWriteAccessError(PartitionObj &partition, std::shared_ptr<const Error> underlying);
  static Error diskExclusiveAccessError(PartitionObj &partition, std::shared_ptr<const Error> underlying);
  static Error partitionClaimError(std::shared_ptr<const Error> underlying);

private:
  friend class KXPartitionRequirement;
  // cacheForPartition(), with the error of a claim that failed.
  std::shared_ptr<DiskCache> cacheForPartition(const std::shared_ptr<PartitionObj> &partition,
                                               const KXDiskCacheOptions *options,
                                               std::shared_ptr<const Error> *claimError);
  // Logs and records a failed claim of the partition (code 2).
  void recordFailedClaim(PartitionObj &partition, const std::shared_ptr<const Error> &error);

  const std::shared_ptr<KXOperationControllerServices> operationController_;
  std::shared_ptr<PartMapController> mapController_;
  bool shouldCommit_ = false;
  std::shared_ptr<PartOperation> currentOperation_;
  std::vector<KXRequirementRef> requirements_;
};
