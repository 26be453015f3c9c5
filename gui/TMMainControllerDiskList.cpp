// The disk list: the known disks in step with Disk Arbitration's reports,
// rebuilt at most once per burst of reports, and disk images opened by the
// user.
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QTableView>
#include <algorithm>

#include "app-common/KXDiskArbitration/KXDADisk.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "gui/core/TMDiskImage.h"
#include "gui/core/TMDiskList.h"
#include "gui/core/TMFormat.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/sheet.h"
#include "shared/disk/DescriptorHolder.h"
#include "shared/disk/DiskCache.h"

namespace gui {

namespace {

// Builds the row's text in two styles: the name in bold and, on a second line, the raw device name
// when the disk has one. The row also holds the disk itself, which lets the rebuild find the
// selected one again.
TMDiskRow rowForDisk(const KXDiskRef &disk) {
  TMDiskRow row;
  TextAttributes bold, plain;
  bold.font = TextFont::boldSystem(10);
  plain.font = TextFont::system(10);
  row.detail = AttributedText(disk->bestName(), bold);
  const std::string raw = disk->rawDiskDeviceName();
  if (!raw.empty())
    row.detail.append(std::string("\n") + raw, plain);
  row.icon = disk->mediaIconOfSize32By32();
  row.disk = disk;
  return row;
}

// True only for a part of the selected disk, not for the disk itself. With disk1 selected, disk1s2
// gives true, while disk1 and disk2s1 give false. Callers use it to refresh the details when
// something on the selected disk changes.
bool sameWholeDisk(const KXDiskRef &disk, const KXDiskRef &selected) {
  if (!disk || !selected)
    return false;
  KXDiskRef whole = disk->wholeDisk();
  return whole && whole.get() != disk.get() && whole->isEqual(*selected);
}

} // namespace

unsigned TMMainController::answers() const {
  return kAnswersDiskAppeared | kAnswersDiskDisappeared | kAnswersPropertiesChanged;
}

bool TMMainController::shouldShowDisk(const KXDisk &disk) const {
  return TMShouldShowDisk(disk, runningFromCD(), TMLeadingInteger(kernelVersion()));
}

// Rebuilds the visible rows from disks_, which also keeps the disks that are not shown, and then
// restores the selection. Before launching has finished it does nothing; disks reported by then
// stay in disks_ for a later rebuild.
void TMMainController::refreshDiskDeviceList() {
  updateTimer_.reset();
  if (!finishedLaunching_)
    return;
  diskListRebuilds_++;
  Outlets &o = *outlets_;
  // Set while the rows are replaced and the same disk is selected again, which is no change of
  // selection by the user. It is cleared before the fallback to row 0 below, since that one is a
  // real change.
  ignoreDiskSelectionChange_ = true;
  // Compares the numbers in the names, so disk2 comes before disk10. The sort is stable, so images
  // without a BSD name keep the order in which they were added.
  std::stable_sort(disks_.begin(), disks_.end(), [](const KXDiskRef &a, const KXDiskRef &b) {
    return TMNumericLess(a->mediaBSDName(), b->mediaBSDName());
  });
  visibleDiskList_.clear();
  for (const auto &disk : disks_)
    if (shouldShowDisk(*disk))
      visibleDiskList_.push_back(rowForDisk(disk));
  o.diskModel->reload();
  bool found = false;
  for (size_t i = 0; i < visibleDiskList_.size(); i++) {
    if (selectedDisk_ && visibleDiskList_[i].disk.get() == selectedDisk_.get()) {
      selectRow(o.drawerDiskTable, int64_t(i));
      found = true;
    }
  }
  ignoreDiskSelectionChange_ = false;
  // The selected disk is gone or no longer shown, or there was none, so the first row takes over.
  // An empty list has no row to select.
  if (!visibleDiskList_.empty() && !found) {
    selectRow(o.drawerDiskTable, 0);
    // "Internal tableViewSelectionDidChange: notification"
    tableViewSelectionDidChange(o.drawerDiskTable);
  }
  performScheduledReload();
  writeTestGeometry();
}

// Each call cancels the waiting timer and starts a new one of 0.1 seconds, so a burst ends in a
// single rebuild. Reports at 0, 0.05 and 0.08 seconds give one rebuild at about 0.18. The weak
// reference lets the controller go away while a timer is waiting.
void TMMainController::runDeviceListRefreshTimer() {
  if (updateTimer_)
    updateTimer_->invalidate();
  updateTimer_ = Timer::create(0.1, false, [weak = weak_from_this()](Timer &) {
    if (auto self = weak.lock())
      self->refreshDiskDeviceList();
  });
  RunLoop::main().addTimer(updateTimer_);
}

void TMMainController::diskArbitrationDiskAppeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) {
  // Reports may arrive on another thread, but the disk list and the views belong to the main
  // thread. The call repeats itself there with the same arguments, and is dropped if the
  // controller is gone by then.
  if (!RunLoop::isMainThread()) {
    performOnMainThread([weak = weak_from_this(), arbitration, disk] {
      if (auto self = weak.lock())
        self->diskArbitrationDiskAppeared(arbitration, disk);
    });
    return;
  }
  if (!disk)
    return;
  // Only whole disks enter the list. A partition matters only if it lies on the selected disk,
  // whose cached information is then out of date and must be flushed before the details are read
  // again.
  if (disk->mediaIsWhole()) {
    disks_.push_back(disk);
    runDeviceListRefreshTimer();
  } else if (sameWholeDisk(disk, selectedDisk_)) {
    selectedDisk_->flushCachedInformation();
    updateDiskDetails();
  }
}

void TMMainController::removeDiskFromList(const KXDiskRef &disk) {
  // By BSD name when the disk has one, else (an image) by identity.
  const std::string name = disk->mediaBSDName();
  auto gone = [&](const KXDiskRef &d) { return name.empty() ? d.get() == disk.get() : d->mediaBSDName() == name; };
  // The size tells whether anything was removed. A partition's name matches none of the whole
  // disks in the list, so its disappearance causes no rebuild.
  const size_t before = disks_.size();
  disks_.erase(std::remove_if(disks_.begin(), disks_.end(), gone), disks_.end());
  if (disks_.size() != before)
    runDeviceListRefreshTimer();
  // A raw image's private descriptor folder goes with it.
  for (auto it = imageFolders_.begin(); it != imageFolders_.end();) {
    auto held = it->first.lock();
    // The record holds the image weakly and does not keep it alive. An entry whose image no longer
    // exists is therefore cleared out here too, whichever disk is being removed.
    if (!held || held.get() == disk.get()) {
      TMRemovePrivateImageFolder(it->second);
      it = imageFolders_.erase(it);
    } else {
      ++it;
    }
  }
}

void TMMainController::diskArbitrationDiskDisappeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) {
  if (!RunLoop::isMainThread()) {
    performOnMainThread([weak = weak_from_this(), arbitration, disk] {
      if (auto self = weak.lock())
        self->diskArbitrationDiskDisappeared(arbitration, disk);
    });
    return;
  }
  if (!disk)
    return;
  if (sameWholeDisk(disk, selectedDisk_)) {
    selectedDisk_->flushCachedInformation();
    updateDiskDetails();
  }
  removeDiskFromList(disk);
}

void TMMainController::diskArbitrationDiskPropertiesChanged(KXDiskArbitration *arbitration, const KXDiskRef &disk,
                                                            const std::vector<std::string> &keys) {
  if (!RunLoop::isMainThread()) {
    performOnMainThread([weak = weak_from_this(), arbitration, disk, keys] {
      if (auto self = weak.lock())
        self->diskArbitrationDiskPropertiesChanged(arbitration, disk, keys);
    });
    return;
  }
  if (!disk)
    return;
  if (sameWholeDisk(disk, selectedDisk_)) {
    selectedDisk_->flushCachedInformation();
    updateDiskDetails();
  }
  const std::string name = disk->mediaBSDName();
  bool matched = false;
  for (const auto &d : disks_) {
    // Images without a BSD name are passed over; otherwise a report without a name would match all
    // of them.
    if (name.empty() || d->mediaBSDName() != name)
      continue;
    matched = true;
    d->flushCachedInformation();
    if (d.get() == selectedDisk_.get()) {
      // A new volume name, icon or mount path leaves the selection alone. Any other key drops it:
      // a report of only the volume name keeps the selection, while one with the volume name and
      // the media size does not.
      const bool other = std::any_of(keys.begin(), keys.end(), [](const std::string &k) {
        return k != diskarb::kDescriptionVolumeNameKey && k != diskarb::kDescriptionMediaIconKey &&
               k != diskarb::kDescriptionVolumePathKey;
      });
      if (other)
        deselectAll(outlets_->drawerDiskTable);
      updateDiskDetails();
    }
  }
  // The rows hold copies of the name and icon made by rowForDisk, so they show the change only
  // after a rebuild.
  if (matched)
    runDeviceListRefreshTimer();
}

void TMMainController::diskChanged(const Notification &notification) {
  auto disk = notification.sharedObjectAs<KXDisk>();
  if (!RunLoop::isMainThread()) {
    performOnMainThread([weak = weak_from_this(), notification] {
      if (auto self = weak.lock())
        self->diskChanged(notification);
    });
    return;
  }
  // Without a disk in the notification no maps are flushed, but the partition information is still
  // reloaded. The flush comes first so that the reload does not find the old map.
  if (disk && partMapController_)
    partMapController_->flushPartitionMapsForDevice(disk);
  reloadPartitionInformation();
}

void TMMainController::willEjectDisk(const KXDiskRef &disk) {
  if (disk && selectedDisk_ && disk.get() == selectedDisk_.get() && partMapController_ &&
      partMapController_->backgroundJobsRunning())
    performOnMainThread([this, disk] { willEjectDiskOnMainThread(disk); }, true);
  // Done for every disk about to be ejected, selected or not, because a descriptor left open can
  // keep the device busy.
  if (disk)
    DescriptorHolder::closeDescriptorForDevice(disk);
}

// Tests the same conditions as willEjectDisk once more, since the selection or the background jobs
// may have changed before the main thread got here.
void TMMainController::willEjectDiskOnMainThread(const KXDiskRef &disk) {
  if (selectedDisk_ && disk.get() == selectedDisk_.get() && partMapController_ &&
      partMapController_->backgroundJobsRunning()) {
    selectRow(outlets_->drawerDiskTable, 0);
    partMapController_->flushPartitionMapsForDevice(disk);
  }
}

// Accepts either the raw or the ordinary device name, and gives null when no known disk has it.
KXDiskRef TMMainController::diskForDeviceName(const std::string &deviceName) const {
  for (const auto &disk : disks_)
    if (disk->rawDiskDeviceName() == deviceName || disk->diskDeviceName() == deviceName)
      return disk;
  return nullptr;
}

void TMMainController::openVMDK() {
  auto *dialog = new QFileDialog(mainWindow_, QString::fromStdString(KXLocalizedString("Open Disk Image")));
  dialog->setObjectName("openVMDKPanel");
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Turns null if the dialog is destroyed first, which the completion below checks before each
  // use.
  QPointer<QFileDialog> guard(dialog);
  ui::beginSheet(mainWindow_, dialog, [this, guard](int code) {
    std::string path;
    if (guard && code == QDialog::Accepted && !guard->selectedFiles().isEmpty())
      path = guard->selectedFiles().front().toStdString();
    if (guard) {
      // The file name's completion list can be shown again by the very
      // completion that ended the dialog (a folder listing that arrives
      // late).  Left open until the dialog goes, it keeps the application
      // in popup mode, where another window's activation is ignored: the
      // partition map panel could then get the keyboard without ever
      // becoming active, and its editors would drop what is typed.
      for (QCompleter *completer : guard->findChildren<QCompleter *>())
        if (completer->popup()->isVisible())
          completer->popup()->hide();
      // Deleted later rather than at once, as this runs inside the dialog's own completion. The
      // path was copied out before.
      guard->deleteLater();
    }
    if (!path.empty())
      openDiskImageAtPath(path);
  });
}

// Adds an image only after a trial opening has worked. A failure in preparing or in opening ends
// in the same alert, with the path and the reason, and leaves the disk list as it was.
bool TMMainController::openDiskImageAtPath(const std::string &path) {
  std::string reason;
  auto prepared = TMPrepareDiskImage(path, &reason);
  std::shared_ptr<VMDKDisk> disk;
  if (prepared) {
    disk = VMDKDisk::diskWithPath(prepared->descriptorPath, prepared->imagePath);
    KXDiskCacheOptions options; // read-only, non-shared
    // Cleared so that a failure that sets no error is not explained by one left over from an
    // earlier call.
    errno = 0;
    auto cache = disk->diskCacheWithOptions(&options);
    if (cache) {
      // The cache was opened only to see whether the image can be read.
      cache->close();
    } else {
      // errno has to be read first, since releasing the disk and removing the folder may change
      // it.
      reason = TMReasonImageDidNotOpen(errno);
      disk.reset();
      TMRemovePrivateImageFolder(prepared->privateFolder);
    }
  }
  if (!disk) {
    showAlertSheet(KXLocalizedString("Unable to open disk image"), TMLocalizedFormat("%@ %@", {path, reason}));
    return false;
  }
  if (!prepared->privateFolder.empty())
    imageFolders_.emplace_back(disk, prepared->privateFolder);
  disks_.push_back(disk);
  // Rebuilt at once instead of through the timer, so that the image is in the list before it is
  // selected.
  refreshDiskDeviceList();
  setSelectedDisk(disk);
  return true;
}

void TMMainController::removePrivateImageFolders() {
  for (const auto &entry : imageFolders_)
    TMRemovePrivateImageFolder(entry.second);
  // With the records gone, a second call has nothing to delete.
  imageFolders_.clear();
}

} // namespace gui
