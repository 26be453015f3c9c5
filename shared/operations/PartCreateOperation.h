// The create operation: adds a partition of a type, a base and a size (in
// 512-byte blocks), an entry name and an ID to a disk's map, with optional
// extra map properties applied at creation.  Only the map is written (the
// base flow); the new partition's space is not touched.
//
// The partition has its final ID from the moment the operation is made, so
// that later operations can name it.  The scheme the type was chosen for is
// recorded at the first apply; when the queue later changes the disk's
// scheme, the type is translated to the new scheme's counterpart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/model/TMProperty.h"
#include "shared/operations/PartOperation.h"

class PartitionMapScheme;

extern const char *const PartCreateOperationErrorDomain; // "PartCreateOperationErrorDomain"
enum PartCreateOperationErrorCode : long {
  kPartCreateOperationErrorMapRefused = 1, // the map refused the partition
};

class PartCreateOperation : public PartDiskOperation {
public:
  // An ID of -1 takes the next ID of the process-wide allocator at once.
  static std::shared_ptr<PartCreateOperation> createOperationForDevice(const KXDiskRef &device,
                                                                      const std::optional<std::string> &name,
                                                                      const std::optional<std::string> &type,
                                                                      int64_t base, uint64_t size,
                                                                      int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartCreateOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Create || PartDiskOperation::isKindOf(kind);
  }

  // "Size %@ (%llu %@), name "%@", type "%@", start block %llu".
  std::optional<std::string> formattedParameters() const override;
  std::string descriptiveName() const override;
  // "Create partition %@ on %@".
  std::string statusString() const override;
  // create ID DEVICE "TYPE" SIZE blocks BASE "NAME"
  std::string command() const override;
  // A warning for an empty name.
  std::vector<std::string> warnings() const override;
  // {"Type", "Base", "Size", "Name", "ID"}, up to the first missing value.
  plist::Dictionary parameters() const override;
  // The name.
  std::string partitionNames() const override;

  // Accessors; the queue changes them only on copies.
  const std::optional<std::string> &name() const { return opPartitionName_; }
  bool setName(const std::optional<std::string> &name);
  const std::optional<std::string> &type() const { return opPartitionType_; }
  // Also forgets the recorded scheme.
  void setType(const std::optional<std::string> &type);
  int64_t base() const { return opBase_; }
  void setBase(int64_t base) { opBase_ = base; }
  // The base given at creation.
  int64_t origBase() const { return origBase_; }
  uint64_t size() const { return opSize_; }
  void setSize(uint64_t size) { opSize_ = size; }
  // The extra properties (none until the first).
  const std::optional<TMPropertyList> &properties() const { return properties_; }
  // The scheme the type was chosen for; null until the first apply.
  const PartitionMapScheme *scheme() const { return scheme_; }

  // The type, translated when the map before is of another scheme than the
  // recorded one; none when the type has no counterpart there.
  std::optional<std::string> typeToUse() const;
  // Replaces a held property of the same key (YES); else appends it when
  // the map before's scheme accepts it at creation.
  bool addProperty(const TMPropertyRef &property);

  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartCreateOperation(const KXDiskRef &device, const std::optional<std::string> &name,
                      const std::optional<std::string> &type, int64_t base, uint64_t size, int64_t partitionID);
  // initFromOperation: type, name, base, size, origBase, a copy of the
  // property list and the scheme.
  PartCreateOperation(const PartCreateOperation &source);

private:
  std::optional<std::string> opPartitionType_;
  std::optional<std::string> opPartitionName_;
  int64_t opBase_ = 0;
  uint64_t opSize_ = 0;
  int64_t origBase_ = 0;
  std::optional<TMPropertyList> properties_;
  const PartitionMapScheme *scheme_ = nullptr;
};
