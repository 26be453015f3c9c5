// Making an HFSX volume case-insensitive (HFS Plus): the catalog B-tree is
// rebuilt in the case-folding key order without its thread records, which
// are written anew for every folder and file; a name that now equals an
// earlier one gets a number (" 1", " 2", ...); the folder counts are
// turned off and the header says 'H+' version 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"
#include "shared/operations/PartOperation.h"

// The bt_clone callbacks of the case-insensitive direction.
namespace caseinsens {
// Leaves out folder-thread and file-thread records.
int threadFilter(void *context, BTree *newTree, BTree *oldTree, const void *key, uint16_t keyLength,
                 const void *data, uint16_t dataLength);
// A key (parentID, name length, UTF-16 units) that already exists: the name
// with a number appended to its stem ("a.txt" -> "a 1.txt", "a 1.txt" ->
// "a 2.txt", ".profile" -> " 1.profile"); the new key length, or 0 when
// the name would pass 255 units.
int renameCollidingName(void *context, uint8_t **keyBuffer, size_t *bufferSize);
// A folder record loses its folder count; a folder or file record gets its
// thread record (naming the key just inserted) in the new tree.
int afterInsert(void *context, BTreeIterator *iterator, const void *key, uint16_t keyLength, const void *data,
                uint16_t dataLength);
} // namespace caseinsens

class PartMakeCaseInsensOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartMakeCaseInsensOperation> makeCaseInsensitiveOperationForDevice(const KXDiskRef &device,
                                                                                           int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartMakeCaseInsensOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::MakeCaseInsens || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // make-cinsens DISK INDEX: the partition's entry index in the map before.
  std::string command() const override;
  std::vector<std::string> warnings() const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // The volume's conversion, then the base commit (the entry and the map).
  bool commitWithContext(KXOperationContext &context) override;

protected:
  PartMakeCaseInsensOperation(const KXDiskRef &device, int64_t partitionID)
      : PartDiskOperation(device, partitionID) {}
  PartMakeCaseInsensOperation(const PartMakeCaseInsensOperation &source) = default;
};
