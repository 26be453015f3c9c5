/*
 * Renames a partition in two places: the entry in the partition map and, where possible, the
 * volume inside. applyWithContext() changes only a copy of the map and, in a preview, sets
 * renameFileSystem_. commitWithContext() reads that flag to tell whether a failed volume rename
 * stops the commit or is ignored, and then hands over to the base commit, whose flow comes back to
 * applyWithContext() for the entry. A preview therefore has to run before the commit, or the flag
 * is still false.
 */
#include "shared/operations/PartRenameOperation.h"

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"

const char *const PartRenameOperationErrorDomain = "PartRenameOperationErrorDomain";

namespace {

// Whether the class the partition's type chooses for it renames volumes.
bool supportClassRenames(PartitionObj &partition) {
  const PartitionSupportClass *cls = PartitionSupportClass::supportClassFor(partition);
  if (!cls)
    return false;
  // The capability is answered by an instance, not by the class, so a support object is built for
  // this one question and dropped on return. No class or no object counts as no renaming.
  std::unique_ptr<PartitionSupportObject> object = cls->makeSupportObject(partition);
  return object && object->supportsRenaming();
}

Error inconsistentAfterRenameError() {
  return Error(PartRenameOperationErrorDomain, kPartRenameOperationErrorInconsistent,
               {{kErrorLocalizedDescriptionKey,
                 KXLocalizedString("After attempting to rename the volume, an inconsistency was detected. Please "
                                   "check your volume for errors (using Disk Utility for example). As this is "
                                   "generally unexpected you should also contact our support team.")}});
}

} // namespace

std::shared_ptr<PartRenameOperation> PartRenameOperation::renameOperationForDevice(const KXDiskRef &device,
                                                                                  int64_t partitionID,
                                                                                  const std::string &targetName) {
  return std::shared_ptr<PartRenameOperation>(new PartRenameOperation(device, partitionID, targetName));
}

PartOperationRef PartRenameOperation::clone() const {
  return std::shared_ptr<PartRenameOperation>(new PartRenameOperation(*this));
}

std::string PartRenameOperation::descriptiveName() const { return KXLocalizedString("Rename"); }

std::string PartRenameOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  // Without a map before there is nothing to look the ID up in, and the log line shows index 0.
  // With identifier disk2, entry index 3 and the name Data, the line reads: rename disk2 3 "Data".
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "rename " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index) +
         " \"" + opName_ + "\"";
}

std::string PartRenameOperation::statusString() const {
  const std::string disk = device() ? device()->shortDisplayName() : std::string("(null)");
  if (partitionMapBefore())
    return substituteFormat(KXLocalizedString("Rename partition %@ on %@"), {partitionNames(), disk});
  return substituteFormat(KXLocalizedString("Rename partition on %@"), {disk});
}

plist::Dictionary PartRenameOperation::parameters() const {
  plist::Dictionary parameters;
  parameters["New name"] = opName_;
  return parameters;
}

std::optional<std::string> PartRenameOperation::formattedParameters() const {
  return substituteFormat(KXLocalizedString("New name: %@"), {opName_});
}

PartitionMapRef PartRenameOperation::applyWithContext(KXOperationContext &context) {
  // The partition, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  // An empty name is refused here, so a preview already fails on it.
  if (!before || opName_.empty())
    return nullptr;
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> p = copy->partitionByID(partition());
  if (!p)
    return nullptr;

  // A commit keeps what the last preview decided.
  if (!context.shouldCommit())
    renameFileSystem_ = p->filesystemValidity() == kFilesystemValidityValid && supportClassRenames(*p);

  // The entry takes the new name.
  if (!copy->renamePartition(partition(), opName_))
    return nullptr;
  return copy;
}

// Returning false before the base commit is reached leaves the map unwritten, which is why each
// check on the volume comes first.
bool PartRenameOperation::commitWithContext(KXOperationContext &context) {
  // The partition, as the map names it now.
  const auto &controller = context.operationController();
  if (!controller || !device())
    return false;
  // The base flow, which takes the device's current map, has not run yet at this point, so the map
  // is asked of the controller instead of partitionMapBefore().
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device(), kPMCMapOptionNoInteraction);
  if (!map || !map->partitionByID(partition()))
    return false;

  // The volume first.  The controller's map is frozen and shared: the
  // support object works on a private copy of it, whose partition
  // holds what the rename left of the filesystem's state.
  PartitionMapRef working = map->copy();
  std::shared_ptr<PartitionObj> p = working->partitionByID(partition());
  std::unique_ptr<PartitionSupportObject> support = p->supportObject();
  if (support && support->supportsRenaming()) {
    // The volume is renamed whenever its support object can do it, even if the preview decided
    // otherwise. The result counts only with renameFileSystem_ set: then a failure ends the
    // commit, while without it the entry is still renamed.
    const bool renamed = support->setVolumeName(opName_, context);
    if (renameFileSystem_) {
      if (!renamed)
        return false;
      // A rename that reports success may still have left the filesystem in another state, so the
      // validity is checked again on the working copy's partition.
      if (p->filesystemValidity() != kFilesystemValidityValid) {
        setFailureError(inconsistentAfterRenameError());
        return false;
      }
    }
  } else if (renameFileSystem_) {
    // The preview promised a new volume name, but the support object is now absent or cannot
    // rename. Going on would change the entry alone.
    return false;
  }

  // The entry, and the map write.
  return PartDiskOperation::commitWithContext(context);
}
