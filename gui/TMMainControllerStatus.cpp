// The warnings of the selected disk and the background-job status: the
// warnings text of the status bar (a count, and a link that opens the
// warnings panel when there is anything to see), the list the warnings
// table shows, and the "Analyzing…" group with its spinner while the map
// controller reads slow partition details.
#include <QComboBox>
#include <algorithm>
#include <any>
#include <QWidget>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXStatusBar.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXTableViewWithProgressIndicator.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "gui/core/TMFormat.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/notification.h"
#include "platform/ui/window_updates.h"

namespace gui {

KXImage TMMainController::okIcon() {
  static const KXImage icon{{}, programResourceFile("images/OK.svg"), 16, 16};
  return icon;
}

// ---- warnings

std::string TMMainController::warningsStatusString() const {
  const size_t n = currentWarnings_.size();
  if (n == 0)
    return KXLocalizedString("No warnings");
  if (n == 1)
    return KXLocalizedString("1 warning");
  if (n == 2)
    return KXLocalizedString("2 warnings");
  return TMLocalizedFormat("%u warnings", {std::to_string(n)});
}

void TMMainController::setCurrentWarnings(const std::vector<std::string> &warnings) {
  if (warnings == currentWarnings_)
    return;
  currentWarnings_ = warnings;
  // Observers of the list (the warnings panel's bindings) hear of it.
  NotificationCenter::defaultCenter().post(kTMCurrentWarningsDidChangeNotification, this);
  outlets_->warningsModel->reload();
}

void TMMainController::didUpdateWarningsForDevice(const KXDiskRef &device) {
  if (device && device != selectedDisk_)
    return;
  std::vector<std::string> warnings;
  if (selectedDisk_ && partMapController_)
    if (auto w = partMapController_->warningsForDevice(selectedDisk_))
      warnings = *w;
  // Then every warning the commit's confirmation will list, in its order.
  for (const PartOperationInfo &info : pendingOperations_) {
    auto it = info.find("Warnings");
    if (it == info.end())
      continue;
    if (const auto *list = std::any_cast<std::vector<std::string>>(&it->second))
      warnings.insert(warnings.end(), list->begin(), list->end());
  }
  setCurrentWarnings(warnings);
  statusChanged();
}

void TMMainController::statusChanged() {
  Outlets &o = *outlets_;
  KXStatusBarTextField *field = o.warningsStatusText;
  if (!field)
    return;
  const bool warns = !currentWarnings_.empty();
  field->setIcon(pixmapForImage(warns ? warningIcon() : okIcon(), QSizeF(16, 16), field->devicePixelRatioF()));
  TextAttributes attributes;
  attributes.font = TextFont::system(kKXSmallSystemFontSize);
  if (warns) {
    // The whole text is the link; the field runs its invocation on a click.
    attributes.link = TextLink::toInvocation([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->showWarningsPanel();
    });
    attributes.foregroundColor = TextColor{0, 0, 1, 1};
    attributes.underline = true;
  }
  field->setAttributedStringValue(AttributedText(warningsStatusString(), attributes));
  field->update();
  if (o.statusBar)
    o.statusBar->setNeedsTile(true);
  writeTestGeometry();
}

void TMMainController::showWarningsPanel() {
  Outlets &o = *outlets_;
  if (!o.warningsPanel)
    return;
  o.warningsPanel->show();
  o.warningsPanel->raise();
  o.warningsPanel->activateWindow();
  updateWarningsPanelState();
  KXFlashWindow *flash = KXFlashWindow::flashWindowForWindow(*o.warningsPanel);
  flash->addFlashBorder();
  flash->flashThenRelease();
  writeTestGeometry();
}

// ---- refused edits

void TMMainController::showEditRefusal(const std::string &text) {
  Outlets &o = *outlets_;
  KXStatusBarTextField *field = o.editRefusalText;
  if (!field)
    return;
  if (text.empty()) {
    if (field->isHidden())
      return;
    field->hide();
  } else {
    field->setIcon(pixmapForImage(warningIcon(), QSizeF(16, 16), field->devicePixelRatioF()));
    TextAttributes attributes;
    attributes.font = TextFont::system(kKXSmallSystemFontSize);
    field->setAttributedStringValue(AttributedText(text, attributes));
    field->show();
    field->update();
  }
  if (o.statusBar)
    o.statusBar->setNeedsTile(true);
  writeTestGeometry();
}

std::string TMMainController::editRefusalText() const {
  const KXStatusBarTextField *field = outlets_->editRefusalText;
  return field && !field->isHidden() ? field->attributedStringValue().utf8() : std::string();
}

std::string TMMainController::sizeRangeText(size_t row, const PartitionObj &partition) {
  const uint64_t low = std::max<uint64_t>(1, partition.minimumSize());
  uint64_t high = partition.maximumSize();
  if (currentMap_)
    high = std::min(high, partition.size() + currentMap_->freeSpaceAfter(partition.end()));
  high = std::max(high, low);
  // The row's own cell: its unit, its rounding and its decimals.
  const KXUnitFormatter &formatter = outlets_->sizeTableColumn->dataCellForRow(int(row)).formatter();
  auto text = [&](uint64_t blocks) {
    return formatter.stringForObjectValue(ObjectValue(blocks), true, true, true).value_or(std::to_string(blocks));
  };
  return TMLocalizedFormat("Size must be between %@ and %@", {text(low), text(high)});
}

// ---- background jobs

void TMMainController::backgroundJobsRunning() {
  Outlets &o = *outlets_;
  if (o.statusBarProgressView && o.statusBarProgressView->isHidden()) {
    o.statusBarProgressView->show();
    o.statusBar->setNeedsTile(true);
  }
  backgroundJobsShown_ = true;
  if (o.statusBarProgressText)
    o.statusBarProgressText->setStringValue(KXLocalizedString("Analyzing…"));
  if (o.statusBar) {
    o.statusBar->update();
    o.statusBar->repaint();
  }
  if (o.statusBarProgressIndicator)
    o.statusBarProgressIndicator->startAnimation();
  // The disk is not writable while jobs run.
  if (o.diskScheme)
    o.diskScheme->setEnabled(diskSchemeEnabled());
  ui::setNeedsWindowUpdate();
}

void TMMainController::backgroundJobsFinished() {
  Outlets &o = *outlets_;
  if (o.statusBarProgressView && !o.statusBarProgressView->isHidden()) {
    o.statusBarProgressView->hide();
    if (o.statusBarProgressIndicator)
      o.statusBarProgressIndicator->stopAnimation();
    o.statusBar->setNeedsTile(true);
  }
  backgroundJobsShown_ = false;
  // The views are reloaded now that the disk is writable again.
  pendingOperationsDidChange();
  ui::setNeedsWindowUpdate();
}

} // namespace gui
