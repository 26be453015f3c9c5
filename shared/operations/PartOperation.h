// The operation model: the two base classes every queued change derives
// from (PartOperation, and PartDiskOperation for a change to one disk's
// map), the record by which an operation names the partitions it touches
// (KXAffectedPartition), and the delegate a running operation reports its
// progress to (PartOperationDelegate).
//
// A queued operation is never changed in place: the queue replaces it by a
// modified copy made by clone().  A disk operation's change runs through one
// flow, doWithContext(), in a preview (on copies of the maps, recording what
// it will need of the disk) and in a commit (on the disk): take the device's
// current map, apply the change to a copy, write the new map when
// committing, and publish it to the operation controller.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/plist/plist.h"
#include "shared/disk/KXDisk.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionRef.h"

class KXOperationContext;
class PartOperation;

// The operations' error domain and its codes.
extern const char *const kPartOperationErrorDomain; // "com.osgrove-systems.Tamsel.PartOperation"

// The format with each "%@" filled in turn by `values` (extra values are
// ignored, extra "%@" kept).
std::string substituteFormat(std::string format, const std::vector<std::string> &values);
enum PartOperationErrorCode : long {
  kPartOperationErrorFailureReason = 1, // the description is the reason given
  kPartOperationErrorDiskIO = 2,        // an input or output error ended the operation
};

// What a running operation tells whoever shows its progress.  Every call has
// a default: nothing, and abort on an unreadable block.
class PartOperationDelegate {
public:
  virtual ~PartOperationDelegate() = default;
  // A named step of the running operation begins.
  virtual void willPerformSubOperation(const std::string &name) { (void)name; }
  // An operation the user never queued (repair, tie-down, group move) runs.
  virtual void willPerformHiddenOperation(const std::shared_ptr<PartOperation> &operation) { (void)operation; }
  // Fraction done, 0 to 1.
  virtual void operationProgress(float progress) { (void)progress; }
  // Progress cannot be measured from now on.
  virtual void operationProgressIsIndeterminate() {}
  // What to do on an unreadable block: 1 skip, 2 abort, 3 retry.
  virtual int badBlockHandling() { return 2; }
};

// ---------------------------------------------------------------- affected partitions

// Change flags of KXAffectedPartition.
enum : uint32_t {
  KXMovesPartition = 1,      // the partition is moved
  KXResizesPartition = 2,    // the partition is resized
  KXOverwritesPartition = 4, // the old contents do not survive
  KXWipesPartition = 8,      // the partition is wiped
};

// One partition an operation touches, and how.
class KXAffectedPartition {
public:
  static std::shared_ptr<KXAffectedPartition> affectedPartitionWithPartition(std::shared_ptr<PartitionRef> partition,
                                                                            uint32_t changes);
  KXAffectedPartition(std::shared_ptr<PartitionRef> partition, uint32_t changes);

  const std::shared_ptr<PartitionRef> &partition() const { return partition_; }
  uint32_t changes() const { return changes_; }
  // "<KXAffectedPartition: 0x... reference flags>": the names of the set
  // flags in the order of their values, joined by " | ".
  std::string description() const;

private:
  std::shared_ptr<PartitionRef> partition_;
  uint32_t changes_;
};

using KXAffectedPartitions = std::vector<std::shared_ptr<KXAffectedPartition>>;

// ---------------------------------------------------------------- kinds

// The operation classes, for the ordering rules' class tests.  A class is a
// kind of itself and of every class it derives from (a clone is a create),
// which each class answers through isKindOf().
enum class PartOperationKind {
  Operation,     // PartOperation
  Disk,          // PartDiskOperation
  Resize,        // PartResizeOperation
  Create,        // PartCreateOperation
  Destroy,       // PartDestroyOperation
  GroupMove,     // GroupPartMoveOperation
  Repair,        // PartRepairOperation
  MakeMap,       // PartMakeMapOperation
  SetProperty,   // PartSetPropertyOperation
  Wipe,          // PartWipeOperation
  Format,        // PartFormatOperation
  Rename,        // PartRenameOperation
  ChangeType,    // PartChangeTypeOperation
  Reorder,       // PartReorderOperation
  Sort,          // PartSortOperation
  ExpandMap,     // PartExpandMapOperation
  BootCode,      // PartBootCodeOperation
  MapConvert,    // PartMapConvertOperation
  Clone,         // PartCloneOperation
  Wrap,          // PartWrapOperation
  Unwrap,        // PartUnwrapOperation
  MakeCaseSens,  // PartMakeCaseSensOperation
  MakeCaseInsens // PartMakeCaseInsensOperation
};

// What the pending-operations list and the confirmation sheet show of an
// operation: "Operation", "Partitions", "Warnings" (std::vector<std::string>),
// "Parameters" (plist::Dictionary), "Operation Object"
// (std::shared_ptr<PartOperation>), "Formatted Parameters" and "Disk"
// (texts).
using PartOperationInfo = std::map<std::string, std::any>;

// ---------------------------------------------------------------- PartOperation

class PartOperation : public std::enable_shared_from_this<PartOperation> {
public:
  virtual ~PartOperation() = default;
  PartOperation &operator=(const PartOperation &) = delete;

  // A copy of the same class (copyWithZone: through initFromOperation:).
  virtual std::shared_ptr<PartOperation> clone() const = 0;

  // The class's name ("PartCreateOperation").
  virtual std::string className() const { return "PartOperation"; }
  virtual bool isKindOf(PartOperationKind kind) const { return kind == PartOperationKind::Operation; }

  // Hand the reason a commit stopped to the shared map controller, which
  // keeps one such error.  A reason becomes an error of this domain, code
  // 1; none is replaced by "Unspecified" (logged).
  void setFailureError(const Error &error);
  void setFailureReason(const std::optional<std::string> &reason);

  // The kind of the operation as a name: the class name unless a class
  // answers a virtual name.
  virtual std::string operationName() const { return className(); }
  // A short localized verb ("Create").
  virtual std::string descriptiveName() const = 0;
  // "PartOperation { Operation Type: ..., Partitions: ..., Parameters: ... }"
  virtual std::string description() const;
  // "%@ partition(s) %@": the descriptive name and the partition names.
  virtual std::string statusString() const;
  // Localized texts shown before a commit.
  virtual std::vector<std::string> warnings() const { return {}; }
  virtual plist::Dictionary parameters() const { return {}; }
  // A localized line of the parameters for the list; none when a class has
  // no such line.
  virtual std::optional<std::string> formattedParameters() const { return std::nullopt; }
  virtual PartOperationInfo info() const;
  // Runs the operation; committing when the context says so.  Called only
  // through the context's performOperation().
  virtual bool performWithContext(KXOperationContext &context) = 0;
  // One line for the commit log.
  virtual std::string command() const = 0;

  // Not retained.  Set only while the commit runs the operation.
  PartOperationDelegate *delegate() const { return opDelegate_; }
  void setDelegate(PartOperationDelegate *delegate) { opDelegate_ = delegate; }

  void setPartitionNames(const std::optional<std::string> &names) { partitionNames_ = names; }
  // The stored names, else "n/a".
  virtual std::string partitionNames() const;
  const std::optional<std::string> &storedPartitionNames() const { return partitionNames_; }

  // Listed to the user and announced during the commit.
  virtual bool shouldBeVisible() const { return true; }
  // The partitions the operation touches, and how (none here).
  virtual std::optional<KXAffectedPartitions> affectedPartitions() const { return std::nullopt; }
  virtual std::optional<KXAffectedPartitions> overwrittenPartitions() const { return std::nullopt; }
  // Whether an affected partition refers to `partition` with
  // KXOverwritesPartition set.
  bool willOverwritePartition(const PartitionObj &partition) const;
  // Whether this operation must come before `other` in the queue (never,
  // here; see the classes' rules).
  virtual bool shouldPrecede(const PartOperation &other) const {
    (void)other;
    return false;
  }

  // Code 2: the error of operations that give up after an I/O error.
  static Error diskIOError();

protected:
  PartOperation() = default;
  // initFromOperation: the names as the source answers them (a computed
  // default is frozen into the copy); the delegate is not copied.
  PartOperation(const PartOperation &source);

private:
  PartOperationDelegate *opDelegate_ = nullptr;
  std::optional<std::string> partitionNames_;
};

using PartOperationRef = std::shared_ptr<PartOperation>;

// ---------------------------------------------------------------- PartDiskOperation

class PartDiskOperation : public PartOperation {
public:
  std::string className() const override { return "PartDiskOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Disk || PartOperation::isKindOf(kind);
  }

  // The common apply flow of a preview and a commit (see the source).
  bool doWithContext(KXOperationContext &context);
  // commitWithContext() when the context commits, else doWithContext().
  bool performWithContext(KXOperationContext &context) override;
  // doWithContext(); classes with disk work of their own override it and
  // end by calling this one.
  virtual bool commitWithContext(KXOperationContext &context);
  // The change itself: a changed copy of partitionMapBefore(), or null when
  // the change cannot be made.  In a preview it must not touch the disk but
  // declares through the context what it will need.
  virtual PartitionMapRef applyWithContext(KXOperationContext &context) = 0;

  // Hooks of the flow.
  virtual bool needsToWritePartitionMap() const { return true; }
  // Write the map through a non-shared writable cache.
  virtual bool requiresExclusiveAccess() const { return false; }
  // Allowed on a disk whose map records an interrupted group move.
  virtual bool worksOnDiskThatNeedsRepairing() const { return false; }

  // A new reference to (device, partition ID).
  std::shared_ptr<PartitionRef> partitionRef() const;
  const FrozenPartitionMapRef &partitionMapBefore() const { return mapBefore_; }
  void setPartitionMapBefore(FrozenPartitionMapRef map) { mapBefore_ = std::move(map); }
  const FrozenPartitionMapRef &partitionMapAfter() const { return mapAfter_; }
  void setPartitionMapAfter(FrozenPartitionMapRef map) { mapAfter_ = std::move(map); }
  // For a partition ID other than -1: the partition's name becomes the
  // partition names and its disk the partition device.
  virtual void cacheDescriptiveDetails(const PartitionMap &map);

  // "PartOperation { Operation Type: ..., Device: ..., ... } before: ..., after: ..."
  std::string description() const override;
  // "%@ partition(s) %@ on %@": with the device's short display name.
  std::string statusString() const override;
  // The base's info plus "Disk": the device's identifier.
  PartOperationInfo info() const override;
  // The stored names; else "n/a" for partition -1, else the ID.
  std::string partitionNames() const override;

  const KXDiskRef &device() const { return opDevice_; }
  const MapDeviceRef &partitionDevice() const { return partitionDevice_; }
  int64_t partition() const { return opPartition_; }
  void setPartition(int64_t partitionID) { opPartition_ = partitionID; }

protected:
  // initWithDevice:partition: (the disk is its own copy).
  PartDiskOperation(KXDiskRef device, int64_t partitionID);
  // initFromOperation: device, partition ID and the same two map objects;
  // not the partition device.
  PartDiskOperation(const PartDiskOperation &source);

private:
  FrozenPartitionMapRef mapBefore_;
  FrozenPartitionMapRef mapAfter_;
  KXDiskRef opDevice_;
  MapDeviceRef partitionDevice_;
  int64_t opPartition_ = -1;
};

// The text of a parameters dictionary in the log: "{key = value; ...}".
std::string describePlistDictionary(const plist::Dictionary &dictionary);
