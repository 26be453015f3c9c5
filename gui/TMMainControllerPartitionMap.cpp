// The partition map panel's bar and joiner: the bar's data source (the
// current map's entries, free space among them, in bytes of the selected
// disk) and the selection reports of both views.
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "shared/model/Partition.h"

namespace gui {

// Without a selected disk the size is 0; the entries' start and size are given in bytes too, so
// they share its scale.
uint64_t TMMainController::diskSizeForPartitionMapView(TMPartitionMapView &) {
  return selectedDisk_ ? selectedDisk_->mediaSize() : 0;
}

// The rows are cached for the current map object and rebuilt when currentMap_ points to another
// one. The comparison is by object, so contents changed inside the same map are not noticed. The
// returned reference is refilled by the first call after a map change; do not carry it across one.
const std::vector<TMPartitionMapRow> &TMMainController::partitionMapRows() const {
  if (mapRowsOf_ != currentMap_) {
    mapRowsOf_ = currentMap_;
    // No map, or an unrecognised one, gives no rows, so callers that check the row count need no
    // check of the map.
    mapRows_ = currentMap_ && currentMap_->isRecognised() ? TMPartitionMapRowsForMap(*currentMap_)
                                                          : std::vector<TMPartitionMapRow>{};
  }
  return mapRows_;
}

size_t TMMainController::numberOfPartitionsInPartitionMapView(TMPartitionMapView &) {
  return partitionMapRows().size();
}

std::optional<plist::Dictionary> TMMainController::partitionMapViewPartitionInfoAtIndex(TMPartitionMapView &,
                                                                                        size_t index) {
  const auto &rows = partitionMapRows();
  // With no map there are no rows, so any index ends here and currentMap_ can be used below.
  if (index >= rows.size())
    return std::nullopt;
  const TMPartitionMapRow &row = rows[index];
  const uint64_t blockSize = currentMap_->blockSize();
  plist::Dictionary info;
  // The map counts in blocks and the bar in bytes: with 512-byte blocks, base 40 becomes 20480.
  info["Start"] = int64_t(uint64_t(row.region->base()) * blockSize);
  info["Size"] = int64_t(row.region->size() * blockSize);
  info["Type"] = row.isFree() ? "Free" : "Normal";
  info["Partition ID"] = row.partitionID;
  return info;
}

// The bar reports partition IDs, which need no conversion.
void TMMainController::partitionMapViewSelectionDidChange(const Notification &) {
  setSelectedPartitionByID(outlets_->partitionMapView->selectedPartition());
}

// The joiner reports a row of the map, free zones included, so it is turned into an ID first; a
// negative row means nothing is selected.
void TMMainController::bendyJoinerViewSelectionDidChange(const Notification &) {
  const int64_t row = outlets_->partitionJoinerView->selectedPartition();
  setSelectedPartitionByID(row >= 0 ? TMPartitionMapRowID(partitionMapRows(), size_t(row)) : -1);
}

} // namespace gui
