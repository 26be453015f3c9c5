/*
 * Marks a copy of the partition map as carrying boot code when the operation is applied, and puts
 * the loader on the disk only when it is committed. The commit writes through a whole-disk cache
 * and hands over to the base class once that cache has flushed, so the marked map is not published
 * after a failed write.
 */
#include "shared/operations/PartWriteMBRBootCodeOperation.h"

#include <cerrno>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/maps/pc/PCPartitionMap.h"

std::shared_ptr<PartWriteMBRBootCodeOperation> PartWriteMBRBootCodeOperation::writeMBRBootCodeOperationForDevice(
    const KXDiskRef &device) {
  // The constructor is protected, which rules out std::make_shared here.
  return std::shared_ptr<PartWriteMBRBootCodeOperation>(new PartWriteMBRBootCodeOperation(device));
}

PartOperationRef PartWriteMBRBootCodeOperation::clone() const {
  return std::shared_ptr<PartWriteMBRBootCodeOperation>(new PartWriteMBRBootCodeOperation(*this));
}

std::string PartWriteMBRBootCodeOperation::descriptiveName() const { return KXLocalizedString("Write MBR Boot Code"); }

std::string PartWriteMBRBootCodeOperation::command() const {
  return "write-mbr-boot-code " + (device() ? device()->identifier() : std::string("(null)"));
}

PartitionMapRef PartWriteMBRBootCodeOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  // The copy's own class decides: a map that does not implement this interface makes the apply
  // return null.
  auto *carrier = dynamic_cast<PartitionMapHasMBRBootCode *>(copy.get());
  if (!carrier)
    return nullptr;
  carrier->setHasMBRBootCode(true);
  return copy;
}

bool PartWriteMBRBootCodeOperation::commitWithContext(KXOperationContext &context) {
  // Writing the boot code cannot be measured.
  if (PartOperationDelegate *d = delegate())
    d->operationProgressIsIndeterminate();
  // The whole disk, written exclusively.
  std::shared_ptr<DiskCache> cache = context.cacheForDisk(device(), &kKXDiskCacheOptionsWritable);
  // The loader is written only once the flush has taken it to the disk.
  errno = 0;
  // Without shouldCommit the test stops at once, so nothing is written and the base flow still
  // runs. Otherwise a null cache, a failed write and a failed flush all fall through to the error
  // below.
  if (!context.shouldCommit() || (cache && PCPartitionMap::writeBootCode(*cache) && cache->flush()))
    return PartDiskOperation::commitWithContext(context);
  // A failure gives the write's error.
  const int error = errno != 0 ? errno : EIO;
  std::string reason = KXLocalizedString("Could not write MBR boot code to disk (error %d)");
  // A translation without the placeholder is kept as it is.
  if (size_t at = reason.find("%d"); at != std::string::npos)
    reason.replace(at, 2, std::to_string(error));
  setFailureReason(reason);
  log_printf("-[PartWriteMBRBootCode commitWithDiskCache]: write failed %d", error);
  return false;
}
