/*
 * Resizes a partition to a size in blocks, together with its filesystem where the support object
 * can do so, otherwise in the map entry alone. Each preview classifies the resize as safe or
 * destructive in cachedKind_, and the warnings, the log line, the affected partitions and the
 * following commit all go by that. origSize_ is the size compared against to tell a shrink from a
 * grow, and it is refreshed from the map before. A safe resize must respect the filesystem's
 * bounds and stops on failure, while a destructive one falls back on the entry.
 */
#include "shared/operations/PartResizeOperation.h"

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/BlockFormatter.h"

namespace {

// Option words of the support object's resize.
constexpr uint32_t kSafeResizeOptions = kPartitionSupportResizeKeepEmbeddedInPlace;
// Differs from the safe options only by the force flag.
constexpr uint32_t kDestructiveResizeOptions =
    kPartitionSupportResizeKeepEmbeddedInPlace | kPartitionSupportResizeForce;

// Validity at commit for which a safe resize cannot go on: the filesystem's
// state is not known yet.
constexpr int32_t kValidityNotYetKnown = 2;

// Two null devices count as the same; one null and one set do not.
bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

} // namespace

std::shared_ptr<PartResizeOperation> PartResizeOperation::resizeOperationForDevice(const KXDiskRef &device,
                                                                                  const PartitionObj &partition,
                                                                                  uint64_t size) {
  const PartitionMap *map = partition.partitionMap();
  const uint64_t blockSize = map ? map->blockSize() : 0;
  // A partition outside a map has no block size, and the division below would be by zero. Callers
  // must expect null.
  if (blockSize == 0)
    return nullptr;
  // The size comes in as blocks, but the rounding works in bytes. With 512-byte blocks, 1000
  // blocks go in as 512000 bytes; if 516096 came back, the operation would hold 1008 blocks.
  const uint64_t rounded = partition.roundSizeInBytes(size * blockSize) / blockSize;
  auto op = resizeOperationForDevice(device, partition.partitionID(), rounded, false);
  // Lets the operation tell a shrink from a grow before its first preview. The factory below
  // leaves the original size unset and takes the size unrounded.
  op->setOrigSize(partition.size());
  return op;
}

std::shared_ptr<PartResizeOperation> PartResizeOperation::resizeOperationForDevice(const KXDiskRef &device,
                                                                                  int64_t partitionID, uint64_t size,
                                                                                  bool forceUnsafe) {
  return std::shared_ptr<PartResizeOperation>(new PartResizeOperation(device, partitionID, size, forceUnsafe));
}

PartResizeOperation::PartResizeOperation(const KXDiskRef &device, int64_t partitionID, uint64_t size,
                                         bool forceUnsafe)
    : PartDiskOperation(device, partitionID), opSize_(size), forceUnsafe_(forceUnsafe) {}

PartResizeOperation::PartResizeOperation(const PartResizeOperation &source)
    : PartDiskOperation(source), opSize_(source.opSize_), origSize_(source.origSize_),
      cachedKind_(source.cachedKind_), forceUnsafe_(source.forceUnsafe_) {}

PartOperationRef PartResizeOperation::clone() const {
  return std::shared_ptr<PartResizeOperation>(new PartResizeOperation(*this));
}

void PartResizeOperation::setForceUnsafe(bool force) {
  forceUnsafe_ = force;
  // Forcing shows in the warnings at once, without waiting for a preview. Clearing the flag leaves
  // the cached kind as it is until the next preview decides again.
  if (force)
    cachedKind_ = kKindDestructive;
}

std::optional<std::string> PartResizeOperation::formattedParameters() const {
  std::string format = KXLocalizedString("New size %@ (%llu block%s)");
  // substituteFormat() fills only "%@", so the two printf placeholders are turned into it first.
  // The values go in by position, so a translation must keep the order size, count, plural ending.
  // One block ends in "(1 block)", eight in "(8 blocks)".
  for (const char *placeholder : {"%llu", "%s"})
    if (size_t at = format.find(placeholder); at != std::string::npos)
      format.replace(at, std::char_traits<char>::length(placeholder), "%@");
  return substituteFormat(format, {blockFormatterString(opSize_), std::to_string(opSize_), opSize_ == 1 ? "" : "s"});
}

std::string PartResizeOperation::descriptiveName() const {
  return opSize_ < origSize_ ? KXLocalizedString("Shrink") : KXLocalizedString("Grow");
}

std::string PartResizeOperation::command() const {
  return "resize " + (device() ? device()->identifier() : std::string("(null)")) + " " +
         std::to_string(partition()) + " " + std::to_string(opSize_) + " blocks" +
         (isDestructive() ? " (DESTRUCTIVE)" : "");
}

std::vector<std::string> PartResizeOperation::warnings() const {
  // Any kind other than safe brings the warning.
  if (cachedKind_ == kKindSafe)
    return {};
  return {KXLocalizedString("Partition will be destructively resized.")};
}

plist::Dictionary PartResizeOperation::parameters() const {
  plist::Dictionary parameters;
  parameters["Size"] = int64_t(opSize_);
  return parameters;
}

std::optional<KXAffectedPartitions> PartResizeOperation::affectedPartitions() const {
  // Both flags are set for every resize, even when only the end of the partition changes. The
  // overwrite flag is what makes willOverwritePartition() answer yes for this partition.
  uint32_t changes = KXMovesPartition | KXResizesPartition;
  if (isDestructive())
    changes |= KXOverwritesPartition;
  return KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(partitionRef(), changes)};
}

std::string PartResizeOperation::operationName() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (before && before->isRecognised()) {
    std::shared_ptr<PartitionObj> p = before->partitionByID(partition());
    if (!p)
      return "PartGrowOperation";
    // A const query that still updates origSize_, so the answer follows the current map before.
    // Without a recognised map the last known size is used. An equal size counts as a grow: 100
    // against 100 gives PartGrowOperation.
    origSize_ = p->size();
  }
  return opSize_ < origSize_ ? "PartShrinkOperation" : "PartGrowOperation";
}

bool PartResizeOperation::isShrinkFacing(const PartDiskOperation &groupMove) const {
  // The operation's own original size is preferred. Until one is known, the size is taken from the
  // map the group move starts from, and a partition missing there is no shrink.
  if (origSize_ != kUnsetSize)
    return opSize_ < origSize_;
  const FrozenPartitionMapRef &map = groupMove.partitionMapBefore();
  std::shared_ptr<PartitionObj> p = map ? map->partitionByID(partition()) : nullptr;
  return p && opSize_ < p->size();
}

// Precedence is claimed only on the same disk: before a format or wrap of the same partition, and
// before a group move if this is a shrink, whichever partition it concerns. A grow makes no claim
// against a group move.
bool PartResizeOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !sameDevice(device(), disk->device()))
    return false;
  if ((other.isKindOf(PartOperationKind::Format) || other.isKindOf(PartOperationKind::Wrap)) &&
      disk->partition() == partition())
    return true;
  return other.isKindOf(PartOperationKind::GroupMove) && isShrinkFacing(*disk);
}

PartitionMapRef PartResizeOperation::applyWithContext(KXOperationContext &context) {
  // The partition, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> p = copy->partitionByID(partition());
  if (!p)
    return nullptr;
  // Recorded before the early return below, so that shrink or grow is judged against this map even
  // when nothing changes.
  origSize_ = p->size();

  // Nothing to do at the same size.
  if (p->size() == opSize_)
    return copy;

  // A commit keeps the kind of the last preview.
  const bool committing = context.shouldCommit();
  // The choice is destructive if either the force flag is set or the controller says the partition
  // will be overwritten; without a controller only the flag counts. Being overwritten makes
  // keeping the contents pointless, so the bounds below no longer apply.
  if (!committing) {
    const auto &controller = context.operationController();
    const bool overwritten = controller && controller->willOverwritePartition(*p, shared_from_this());
    cachedKind_ = forceUnsafe_ || overwritten ? kKindDestructive : kKindSafe;
  }

  // Both limits are inclusive: with a minimum of 100 and a maximum of 500 blocks, 100 and 500
  // pass, while 99 and 501 give null.
  if (!isDestructive()) {
    // The new size must lie within the filesystem's bounds.
    if (opSize_ < p->realMinimumSize() || opSize_ > p->realMaximumSize())
      return nullptr;
    // A commit needs the filesystem's validity known.
    if (committing && p->filesystemValidity() == kValidityNotYetKnown)
      return nullptr;
  }

  // The filesystem is resized first, where its support class can.
  std::unique_ptr<PartitionSupportObject> support = p->supportObject();
  bool resized = false;
  if (PartitionSupportResizing *resizing = resizingSupport(support.get())) {
    Error error;
    resized = resizing->resizeVolumeToSize(opSize_, context, delegate(),
                                           isDestructive() ? kDestructiveResizeOptions : kSafeResizeOptions, &error);
    // Only a safe commit stops here, before the map is written, and passes the error on. In a
    // preview or a destructive resize the error is dropped and the entry is resized alone below.
    if (!resized && committing && !isDestructive()) {
      context.setFailureError(error);
      return nullptr;
    }
  }

  // The map entry alone.
  if (!resized) {
    // Changing the entry without the filesystem makes the resize destructive, whatever was decided
    // above. When this happens in a preview, the kind stays for the commit, which then skips the
    // bounds check and uses the force option.
    cachedKind_ = kKindDestructive;
    if (!copy->resizePartitionWithID(partition(), opSize_))
      return nullptr;
  }

  // The filesystem's details are read again, on a private copy of the
  // last replay's map (which is frozen and shared).
  if (committing)
    if (const FrozenPartitionMapRef &after = partitionMapAfter()) {
      PartitionMapRef refreshed = after->copy();
      if (std::shared_ptr<PartitionObj> q = refreshed->partitionByID(partition()))
        q->updateFileSystemData();
    }
  return copy;
}
