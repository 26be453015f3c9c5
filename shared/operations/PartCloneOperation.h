// The clone operation: a create whose new partition, in the map of another
// disk or of the same one, takes a source partition's size, its type as the
// target scheme translates it, the name "<source> Clone" and the source's
// filesystem data.  At commit the create writes the target map first; then
// the source's bytes are copied into the new partition by two threads: the
// "Clone Reader" thread fills a ring of eight 8 MiB slots from the source
// while the committing thread writes full slots to the target and reports
// progress.  When the source's filesystem gives a map of its used blocks,
// only those (with short gaps) are copied.  Finally the target's support
// object may adjust the copy (finishCloningPartitionWithContext).
//
// The source partition is not claimed; a failed copy leaves the new
// partition in the map with incomplete contents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/disk/DiskCache.h"
#include "shared/operations/PartCreateOperation.h"

class KXRangeEnumerator;
class KXUsedBitmap;

class PartCloneOperation : public PartCreateOperation, public DiskCacheDelegate {
public:
  // Bytes of one ring slot, and the number of slots.
  static constexpr uint64_t kSlotSize = 0x800000;
  static constexpr unsigned kSlotCount = 8;
  // Gaps between used extents up to this many bytes are copied with them.
  static constexpr uint32_t kCoalesceGap = 8192;
  // Option bit: copy only the filesystem's metadata (handed to the used-block
  // bitmap).
  static constexpr uint32_t kCloneMetadataOnly = 1;

  // A new partition in `targetMap` (which must belong to a disk) copied from
  // `source` (which must belong to a map with a disk); its base is 0 until
  // the caller sets one.  Null when either has no disk.
  static std::shared_ptr<PartCloneOperation> cloneOperationWithSourcePartition(const PartitionObj &source,
                                                                              const PartitionMap &targetMap,
                                                                              uint32_t options);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartCloneOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Clone || PartCreateOperation::isKindOf(kind);
  }

  // "Clone".
  std::string descriptiveName() const override;
  // "Clone partition %@ to %@": the partition names and the target disk.
  std::string statusString() const override;
  // "clone SOURCE-DISK SOURCE-ID to TARGET-DISK".
  std::string command() const override;
  // "Source: %@" with the source's name.
  std::optional<std::string> formattedParameters() const override;
  // The unclean-source warning unless the last preview found the source's
  // filesystem valid.
  std::vector<std::string> warnings() const override;
  // Work queued on the new partition comes after the clone.
  bool shouldPrecede(const PartOperation &other) const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  bool commitWithContext(KXOperationContext &context) override;

  // What the delegate answers for an unreadable block (1 skip, 2 abort,
  // 3 retry); abort without a delegate.  Asked by the source cache from the
  // reader thread.
  int handleBadBlock();
  int didEncounterBadBlock() override { return handleBadBlock(); }

  const KXDiskRef &sourceDisk() const { return srcDisk_; }
  int64_t sourcePartitionID() const { return srcPartitionID_; }
  const MapDeviceRef &sourcePartitionDisk() const { return srcPartDisk_; }
  const std::optional<std::string> &sourcePartitionName() const { return srcPartName_; }
  bool safeClone() const { return safeClone_; }
  uint32_t options() const { return options_; }

  // The hand-over record of one commit and its ring (see the source).
  struct Slot;
  struct HandOver;

protected:
  PartCloneOperation(const KXDiskRef &targetDisk, const std::optional<std::string> &name,
                     const std::optional<std::string> &type, uint64_t size, const KXDiskRef &sourceDisk,
                     int64_t sourcePartitionID, uint32_t options);
  // initFromOperation: the source's disks, ID and name and the options;
  // safeClone is decided again by the next preview.
  PartCloneOperation(const PartCloneOperation &source);

private:
  // The body of the "Clone Reader" thread.
  void readThread(HandOver &handOver);
  // The source partition in the operation controller's current map of the
  // source disk, or null.
  std::shared_ptr<PartitionObj> sourcePartition(KXOperationContext &context) const;
  // The copy itself (commit steps 5 to 14), with `handOver` cleaned up by
  // the caller.
  bool copyPartition(KXOperationContext &context, const std::shared_ptr<PartitionObj> &source,
                     HandOver &handOver);

  KXDiskRef srcDisk_;
  MapDeviceRef srcPartDisk_;
  int64_t srcPartitionID_ = -1;
  bool safeClone_ = false;
  std::optional<std::string> srcPartName_;
  uint32_t options_ = 0;
};
