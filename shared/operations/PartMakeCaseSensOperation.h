// Making an HFS Plus volume case-sensitive (HFSX): the catalog B-tree is
// rebuilt in the binary key order, the header says 'HX' version 5, every
// folder gets an HFSX folder count (filled by a pass over the new catalog),
// and the map entry takes the HFSX type.  The way back is
// PartMakeCaseInsensOperation; both share the apply, the progress
// reporting and the property keys declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "shared/operations/PartOperation.h"

// The filesystem properties the conversions read and write (those of the
// HFS support class).
inline constexpr const char *kCaseConversionVersionKey = "FS Version";
inline constexpr const char *kCaseConversionWrappedKey = "Wrapped";
inline constexpr const char *kCaseConversionCaseSensitiveKey = "Case Sensitive";

// What the rebuild's progress callback works with: the operation's delegate
// and the last fraction reported (-1 before the first).
struct PartCaseConversionProgress {
  PartOperationDelegate *delegate = nullptr;
  double lastFraction = -1.0;
};

// The bt_clone callbacks of the case-sensitive direction (the context of the
// first two is a PartCaseConversionProgress, of the folder-count pass the
// volume).
namespace casesens {
// Reports index / leafRecords when it is at least 0.01 above the last
// fraction reported; always goes on.
int progress(void *context, uint32_t leafRecords, uint32_t index);
// A folder record just inserted gets the has-folder-count flag and a count
// of 0; -1 for a folder record too short to hold them.
int afterInsert(void *context, BTreeIterator *iterator, const void *key, uint16_t keyLength, const void *data,
                uint16_t dataLength);
// One leaf record of the new catalog: a folder or a directory hard link
// adds one to its parent's folder count.  Non-zero stops the pass.
int fixFolderCount(BTreeIterator *iterator, void *volume);
} // namespace casesens

class PartMakeCaseSensOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartMakeCaseSensOperation> makeCaseSensitiveOperationForDevice(const KXDiskRef &device,
                                                                                       int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartMakeCaseSensOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::MakeCaseSens || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // make-csens DISK INDEX: the partition's entry index in the map before.
  std::string command() const override;
  std::vector<std::string> warnings() const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // The volume's conversion, then the base commit (the entry and the map).
  bool commitWithContext(KXOperationContext &context) override;

  // The apply of both directions: the copy of the map before with the
  // partition's version, "Case Sensitive" and type changed, or null.
  static PartitionMapRef applyCaseConversion(const PartDiskOperation &operation, bool toCaseSensitive);

protected:
  PartMakeCaseSensOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}
  PartMakeCaseSensOperation(const PartMakeCaseSensOperation &source) = default;
};
