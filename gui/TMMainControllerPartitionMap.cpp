// The partition map panel's bar and joiner: the bar's data source (the
// current map's entries, free space among them, in bytes of the selected
// disk) and the selection reports of both views.
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "shared/model/Partition.h"

namespace gui {

uint64_t TMMainController::diskSizeForPartitionMapView(TMPartitionMapView &) {
  return selectedDisk_ ? selectedDisk_->mediaSize() : 0;
}

size_t TMMainController::numberOfPartitionsInPartitionMapView(TMPartitionMapView &) {
  return currentMap_ ? currentMap_->partitions().size() : 0;
}

std::optional<plist::Dictionary> TMMainController::partitionMapViewPartitionInfoAtIndex(TMPartitionMapView &,
                                                                                        size_t index) {
  if (!currentMap_ || !currentMap_->isRecognised() || index >= currentMap_->partitions().size())
    return std::nullopt;
  const auto &p = currentMap_->partitions()[index];
  const uint64_t blockSize = currentMap_->blockSize();
  plist::Dictionary info;
  info["Start"] = int64_t(uint64_t(p->base()) * blockSize);
  info["Size"] = int64_t(p->size() * blockSize);
  info["Type"] = p->isFree() ? "Free" : "Normal";
  info["Partition ID"] = p->partitionID();
  return info;
}

void TMMainController::partitionMapViewSelectionDidChange(const Notification &) {
  setSelectedPartitionByID(outlets_->partitionMapView->selectedPartition());
}

void TMMainController::bendyJoinerViewSelectionDidChange(const Notification &) {
  const int64_t row = outlets_->partitionJoinerView->selectedPartition();
  setSelectedPartitionByID(row >= 0 && currentMap_ ? currentMap_->IDFromIndex(size_t(row)) : -1);
}

} // namespace gui
