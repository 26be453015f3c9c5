#include "shared/operations/RepairOperation.h"

#include <mutex>

#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/model/PartitionGroupMoveFactory.h"
#include "shared/operations/GroupPartMoveOperation.h"

namespace {

// The group move a map's repair drives.
class HiddenGroupMove : public PartitionGroupMoveOperation {
public:
  explicit HiddenGroupMove(std::shared_ptr<GroupPartMoveOperation> operation) : operation_(std::move(operation)) {}
  void setRepairCounter(uint64_t counter) override { operation_->setRepairCounter(counter); }
  void setPartitionMapBefore(std::shared_ptr<const PartitionMap> map) override {
    operation_->setPartitionMapBefore(std::move(map));
  }
  void announceTo(PartOperationDelegate &delegate) override { delegate.willPerformHiddenOperation(operation_); }
  void setDelegate(PartOperationDelegate *delegate) override { operation_->setDelegate(delegate); }
  bool performWithContext(KXOperationContext &context) override {
    const bool done = context.performOperation(operation_);
    operation_->setDelegate(nullptr);
    return done;
  }

private:
  std::shared_ptr<GroupPartMoveOperation> operation_;
};

class GroupMoveFactory : public PartitionGroupMoveFactory {
public:
  std::unique_ptr<PartitionGroupMoveOperation> groupMoveOperationForDevice(
      const MapDeviceRef &device, const std::map<int64_t, int64_t> &moves) override {
    KXDiskRef disk = kxDiskFromMapDevice(device);
    if (!disk)
      return nullptr;
    return std::make_unique<HiddenGroupMove>(
        GroupPartMoveOperation::groupMoveOperationForDevice(disk, moves, std::nullopt));
  }
};

} // namespace

std::shared_ptr<RepairOperation> RepairOperation::repairOperationForDevice(const KXDiskRef &device) {
  return std::shared_ptr<RepairOperation>(new RepairOperation(device));
}

RepairOperation::RepairOperation(const KXDiskRef &device) : PartDiskOperation(device, -1) {}

PartOperationRef RepairOperation::clone() const {
  return std::shared_ptr<RepairOperation>(new RepairOperation(*this));
}

void RepairOperation::installGroupMoveFactory() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!PartitionGroupMoveFactory::shared())
      PartitionGroupMoveFactory::setShared(std::make_shared<GroupMoveFactory>());
  });
}

std::string RepairOperation::descriptiveName() const { return KXLocalizedString("Repair"); }

std::string RepairOperation::command() const {
  return substituteFormat("repair %@", {device() ? device()->identifier() : std::string()});
}

std::string RepairOperation::statusString() const {
  return substituteFormat(KXLocalizedString("Repair %@"), {device() ? device()->shortDisplayName() : std::string()});
}

PartitionMapRef RepairOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  copy->setRepairStateTo(2);
  return copy;
}

bool RepairOperation::commitWithContext(KXOperationContext &context) {
  // 1. The map as read, with its marks, in repair state 2 as the device's
  //    current map: the hidden group move runs on it.  Published maps are
  //    frozen, so the state goes on a copy, and the copy repairs.
  const auto &controller = context.operationController();
  FrozenPartitionMapRef current = controller && device() ? controller->partitionMapForDevice(device(), 0) : nullptr;
  if (!current)
    return false;
  PartitionMapRef live = current->copy();
  live->setRepairStateTo(2);
  controller->setPartitionMap(live, device());
  const FrozenPartitionMapRef published = controller->partitionMapForDevice(device(), 0);
  // 2., 3. The replay; its failure error stands.
  mapWrittenByMove_ = false;
  if (!live->repairDiskWithContext(&context, delegate()))
    return false;
  // 4. The finished layout, as the operation controller now has it: a group
  //    move that ran has published (and written) it in place of the map
  //    read; a repair that moved nothing leaves that map to be written here.
  mapWrittenByMove_ = controller->partitionMapForDevice(device(), 0) != published;
  const bool done = PartDiskOperation::commitWithContext(context);
  mapWrittenByMove_ = false;
  return done;
}
