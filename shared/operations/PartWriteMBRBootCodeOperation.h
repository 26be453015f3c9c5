// The boot-code operation: writes the program's master boot record loader
// over the first 440 bytes of block 0 (keeping the disk signature, or
// giving a disk without one a new one) and marks the map as carrying boot
// code.  Only maps that keep an MBR in block 0 (PC and GUID maps) take it.
// The map itself is not rewritten: the commit writes the loader and then
// only publishes the marked copy.
#pragma once

#include <memory>

#include "shared/operations/PartOperation.h"

class PartWriteMBRBootCodeOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartWriteMBRBootCodeOperation> writeMBRBootCodeOperationForDevice(const KXDiskRef &device);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartWriteMBRBootCodeOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::BootCode || PartDiskOperation::isKindOf(kind);
  }

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  bool needsToWritePartitionMap() const override { return false; }
  // Writes the loader through a writable whole-disk cache, then runs the
  // base flow; a failed write (or flush, or no cache) ends the commit.
  bool commitWithContext(KXOperationContext &context) override;
  std::string descriptiveName() const override;
  // "write-mbr-boot-code DEVICE".
  std::string command() const override;

protected:
  explicit PartWriteMBRBootCodeOperation(const KXDiskRef &device) : PartDiskOperation(device, -1) {}
  PartWriteMBRBootCodeOperation(const PartWriteMBRBootCodeOperation &source) = default;
};
