// The format operation: a new, empty filesystem in one partition.  It does
// no filesystem work of its own: it hands its format request to a support
// object of the class the request names, and writes onto its map copy what
// the partition will look like after the format (filesystem properties,
// size bounds, name, support class, validity), so that the preview already
// shows the formatted partition.  A queued rename may fold into it
// (setName).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartOperation.h"

class PartFormatOperation : public PartDiskOperation, public FormatOperationFacts {
public:
  static std::shared_ptr<PartFormatOperation> formatOperationForDevice(const KXDiskRef &device, int64_t partitionID,
                                                                      const FormatParameters &parameters);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartFormatOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Format || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "format DISK INDEX", then " KEY" for a key whose value is the null
  // object and " KEY=VALUE" for every other, in the request's order.
  std::string command() const override;
  // "Partition will be formatted.", the empty-name warning for a volume
  // name of length 0, then the support class's own.
  std::vector<std::string> warnings() const override;
  // The request as plain values, for the list and the log: a class as its
  // name, a partition reference as its description, the null object as an
  // empty string.
  plist::Dictionary parameters() const override;
  // The support class's text of the request; none without a class.
  std::optional<std::string> formattedParameters() const override;
  // The partition, overwritten.
  std::optional<KXAffectedPartitions> affectedPartitions() const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // Formats, refreshes the partition's filesystem data and schedules the
  // disk's mount (whatever the format answered), then the base commit,
  // whose apply formats once more and writes the map.
  bool commitWithContext(KXOperationContext &context) override;

  // The format request (the operation's own copy).
  const FormatParameters &formatParameters() const override { return parameters_; }
  void setFormatParameters(const FormatParameters &parameters) { parameters_ = parameters; }
  // The request with kFormatVolumeName set to `name`; answers YES.
  bool setName(const std::string &name);
  // The partition's size in bytes as the last apply found it.
  uint64_t partitionSizeInBytes() const override { return partitionSize_; }
  // The class under kFormatFilesystemSupportClass, or null.
  const PartitionSupportClass *filesystemSupportClass() const { return parameters_.supportClass(); }

protected:
  PartFormatOperation(const KXDiskRef &device, int64_t partitionID, FormatParameters parameters)
      : PartDiskOperation(device, partitionID), parameters_(std::move(parameters)) {}
  // initFromOperation: the request and the recorded size.
  PartFormatOperation(const PartFormatOperation &source) = default;

private:
  FormatParameters parameters_;
  uint64_t partitionSize_ = 0;
};
