// The rename operation: a new name for a partition.  The map entry always
// takes it; the volume inside takes it too when the partition holds a valid
// filesystem whose support object can rename volumes.  Every preview
// decides that anew; a commit keeps the decision of the last preview and
// renames the volume first, so that a failed volume rename leaves the entry
// as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/operations/PartOperation.h"

// The rename's error domain and its code.
extern const char *const PartRenameOperationErrorDomain; // "PartRenameOperationErrorDomain"
enum PartRenameOperationErrorCode : long {
  kPartRenameOperationErrorInconsistent = 1, // the volume was found inconsistent after its rename
};

class PartRenameOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartRenameOperation> renameOperationForDevice(const KXDiskRef &device, int64_t partitionID,
                                                                      const std::string &targetName);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartRenameOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Rename || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // rename DISK INDEX "NAME": the partition's entry index in the map it
  // starts from.
  std::string command() const override;
  // "Rename partition NAMES on DISK"; without a map before, without the
  // partition's names.
  std::string statusString() const override;
  // {"New name"}.
  plist::Dictionary parameters() const override;
  // "New name: NAME".
  std::optional<std::string> formattedParameters() const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // The volume's rename, then the base commit (the entry and the map).
  bool commitWithContext(KXOperationContext &context) override;

  const std::string &targetName() const { return opName_; }
  // What the last preview decided: the volume takes the name too.
  bool renameFileSystem() const { return renameFileSystem_; }

protected:
  PartRenameOperation(const KXDiskRef &device, int64_t partitionID, std::string targetName)
      : PartDiskOperation(device, partitionID), opName_(std::move(targetName)) {}
  // initFromOperation: the name; the next preview decides about the volume.
  PartRenameOperation(const PartRenameOperation &source) : PartDiskOperation(source), opName_(source.opName_) {}

private:
  std::string opName_;
  bool renameFileSystem_ = false;
};
