// The partition list that feeds the partition table and the pie chart,
// the free-space text, and the one selected partition in every view.
#include <QTableView>

#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "platform/foundation/localized.h"
#include "shared/model/Partition.h"

namespace gui {

// Refills partitionList_ and has everything that reads it reload: the partition table's model and
// the pie. The free-space text comes first because it is needed in both cases, with "n/a" when no
// recognised map is there.
void TMMainController::updatePartitionList() {
  Outlets &o = *outlets_;
  // Free-space text.
  TextAttributes small;
  small.font = TextFont::system(11);
  AttributedText freeText(KXLocalizedString("Free space: "), small);
  if (currentMap_ && currentMap_->isRecognised()) {
    if (auto formatted = blockFormatter_.attributedStringForObjectValue(ObjectValue(currentMap_->freeSpace()), small))
      freeText.append(*formatted);
  } else {
    freeText.append(KXLocalizedString("n/a"), small);
  }
  o.freeSpaceText->setAttributedStringValue(freeText);
  o.freeSpaceText->update();

  // The list is emptied before the reloads so that both views come up blank. The selection is not
  // touched on this path.
  if (!currentMap_ || !currentMap_->isRecognised()) {
    partitionList_.clear();
    o.pieChart->setEmptyLabel(std::nullopt);
    o.partitionModel->reload();
    o.pieChart->reloadData();
    writeTestGeometry();
    return;
  }
  // Kept as an ID because positions in the list change with the rebuild; -1 stands for no
  // partition.
  const int64_t selectedID = selectedPartition_ ? selectedPartition_->partitionID() : -1;
  partitionList_ = TMBuildPartitionList(TMPartitionListInputForMap(*currentMap_, displaysSystemPartitions_),
                                        blockFormatter_, TMColorMemory::shared(), totalPieSize_, freeSpaceSize_);
  o.pieChart->setEmptyLabel(pieLabelForPartition(KXLocalizedString("Free space"), "Apple_Free", currentMap_->freeSpace()));
  o.partitionModel->reload();
  o.pieChart->reloadData();
  // The same partition may now be another row and another slice. When this method runs inside
  // setSelectedPartitionByID the guard turns this call away, and the outer call sets the selection
  // itself from the new list.
  setSelectedPartitionByID(selectedID);
  writeTestGeometry();
}

AttributedText TMMainController::pieLabelForPartition(const std::optional<std::string> &name, const std::string &type,
                                                      uint64_t size) const {
  return TMPieLabel(blockFormatter_, name, type, size);
}

// Every view's selection report ends here, and from here the selection goes out to every view.
// Setting a view's selection can make it report back; the guard drops those echoes, which would
// otherwise recurse. Nothing changes while a message covers the pie.
void TMMainController::setSelectedPartitionByID(int64_t x) {
  if (selectionGuard_ || bezelViewCoversPie())
    return;
  Outlets &o = *outlets_;
  selectionGuard_ = true;
  // Read before the reload below, which replaces the map and may lose the selected partition.
  const int64_t earlier = selectedPartition_ ? selectedPartition_->partitionID() : -1;
  // A pending reload would replace the map right after this selection, so it is done first and the
  // ID is looked up in the newest map.
  performScheduledReload();
  selectedPartition_.reset();
  // r is the row in the map table and l the position in partitionList_. They differ as soon as the
  // list leaves out something the map has.
  int64_t r = -1, l = -1;
  if (currentMap_ && currentMap_->isRecognised()) {
    selectedPartition_ = currentMap_->partitionByID(x);
    // The row in the partition map panel (free space has rows too).
    const auto &rows = partitionMapRows();
    const size_t index = TMPartitionMapRowIndexFromID(rows, x);
    r = index < rows.size() ? int64_t(index) : -1;
    for (size_t i = 0; i < partitionList_.size(); i++)
      if (partitionList_[i].partitionID == x)
        l = int64_t(i);
    // The map's rows have the last word: an ID that has no row there clears the selection
    // everywhere, even if the list still held it.
    if (r < 0) {
      deselectAll(o.partitionMapTableView);
      deselectAll(o.partitionTable);
      x = r = l = -1;
    } else {
      selectRow(o.partitionMapTableView, r);
      // A partition can be in the map without being listed, as a hidden system partition is; its
      // map row is selected and the partition table shows none.
      if (l >= 0)
        selectRow(o.partitionTable, l);
      else
        deselectAll(o.partitionTable);
    }
  } else {
    deselectAll(o.partitionMapTableView);
    deselectAll(o.partitionTable);
    x = r = l = -1;
  }
  // Each view counts in its own terms: the map bar takes an ID, the joiner a map row, the pie a
  // slice. With IDs 1 and 2 in the map and 1 not listed, selecting 2 gives x = 2, r = 1 and l = 0.
  o.partitionMapView->setSelectedPartition(x);
  o.partitionJoinerView->setSelectedPartition(r);
  o.pieChart->setSelectedSlice(l);
  // Set when the selection really moved, so that selecting the same partition again, as each list
  // rebuild does, does not ask for a new unit.
  shouldUpdateUnitInInspector_ = x != earlier;
  updateInspector();
  selectionGuard_ = false;
  writeTestGeometry();
}

// ---- the pie chart's data source

uint64_t TMMainController::pieViewNumberOfSlices(PieCore &) { return partitionList_.size(); }

// A slice index past the end of the list is answered with a neutral value here and in the other
// slice methods.
float TMMainController::pieViewSizeOfSlice(PieCore &, uint64_t i) {
  return i < partitionList_.size() ? partitionList_[i].pieSize : 0;
}

KXColor TMMainController::pieViewColorOfSlice(PieCore &, uint64_t i) {
  return i < partitionList_.size() && partitionList_[i].color ? *partitionList_[i].color : KXColor{};
}

// Names the optional data source methods implemented here: label, minimum size and maximum size.
bool TMMainController::respondsTo(KXFancyPieViewDataSource::Operation operation) const {
  using Op = KXFancyPieViewDataSource::Operation;
  return operation == Op::LabelForSlice || operation == Op::MinimumSizeForSlice || operation == Op::MaximumSizeForSlice;
}

std::optional<AttributedText> TMMainController::pieViewLabelForSlice(PieCore &, uint64_t i) {
  if (i >= partitionList_.size())
    return std::nullopt;
  return partitionList_[i].pieLabel;
}

float TMMainController::pieViewMinimumSizeForSlice(PieCore &, uint64_t i) {
  return i < partitionList_.size() ? partitionList_[i].pieMinSize : 0;
}

float TMMainController::pieViewMaximumSizeForSlice(PieCore &, uint64_t i) {
  return i < partitionList_.size() ? partitionList_[i].pieMaxSize : 0;
}

bool TMMainController::respondsTo(KXFancyPieViewDelegate::Operation operation) const {
  return operation == KXFancyPieViewDelegate::Operation::SelectionDidChange;
}

// A slice is a position in partitionList_ and has to be turned into an ID. No slice, or one past
// the list, clears the selection.
void TMMainController::pieViewSelectionDidChange(const Notification &) {
  const int64_t slice = outlets_->pieChart->selectedSlice();
  setSelectedPartitionByID(slice >= 0 && size_t(slice) < partitionList_.size() ? partitionList_[size_t(slice)].partitionID
                                                                              : -1);
}

} // namespace gui
