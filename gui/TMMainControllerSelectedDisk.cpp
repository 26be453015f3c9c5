// The selected disk, the reading of its map, and the view that shows it:
// the partitions, or a message view over the pie chart that says why they
// cannot be shown.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXUnitTextField.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMAlertSheet.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/TMTableModel.h"
#include "gui/core/TMFormat.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/runloop.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/Partition.h"

namespace gui {

// Switches everything to another disk. The new disk is stored first because the methods called
// afterwards read selectedDisk_, and the old map is dropped before the views are told to deselect,
// so that a selection report on the way does not look into the old disk's map. Choosing the same
// disk object again does nothing.
void TMMainController::setSelectedDisk(const KXDiskRef &disk) {
  if (ignoreDiskSelectionChange_ || disk.get() == selectedDisk_.get())
    return;
  selectedDisk_ = disk;
  selectDiskRow(disk);
  updateDiskDetails();
  currentMap_.reset();
  deselectAll(outlets_->partitionMapTableView);
  // Done before the views are set up, because diskIsWritable says no while background jobs run.
  if (partMapController_)
    partMapController_->cancelBackgroundJobs();
  sortOutViewsAfterDiskChange();
  shouldUpdateUnitInInspector_ = true;
  showEditRefusal({});
  didUpdateWarningsForDevice(disk);
  writeTestGeometry();
}

// Brings the drawer's row in line with the disk. A null disk, or one not in the visible list,
// leaves the row as it is.
void TMMainController::selectDiskRow(const KXDiskRef &disk) {
  for (size_t i = 0; i < visibleDiskList_.size(); i++) {
    if (disk && visibleDiskList_[i].disk.get() == disk.get()) {
      // The old value is put back instead of false, so a caller that had already switched
      // selection changes off keeps them off. While it is true, setSelectedDisk ignores the report
      // that selecting the row causes.
      const bool ignoring = ignoreDiskSelectionChange_;
      ignoreDiskSelectionChange_ = true;
      selectRow(outlets_->drawerDiskTable, int64_t(i));
      ignoreDiskSelectionChange_ = ignoring;
      return;
    }
  }
}

// Replaces the map and carries over what the user would miss: the selected partition and the unit
// shown in each size cell. Both are remembered by partition ID, since rows may differ in the new
// map.
void TMMainController::reloadPartitionInformation() {
  Outlets &o = *outlets_;
  std::optional<int64_t> selectedID;
  if (selectedPartition_)
    selectedID = selectedPartition_->partitionID();
  // The unit each map-table row's size shows, by the row's partition ID (a
  // row without a cell of its own shows the data cell's unit, as it will
  // again after the flush below).
  std::map<int64_t, int64_t> units;
  // Has to happen before currentMap_ changes, because partitionMapRows follows it and would pair
  // the old cells with the new rows.
  if (currentMap_ && currentMap_->isRecognised()) {
    const int rows = o.partitionMapModel->rowCount();
    for (int row = 0; row < rows && size_t(row) < partitionMapRows().size(); row++)
      if (o.sizeTableColumn->hasCellForRow(row))
        units[TMPartitionMapRowID(partitionMapRows(), size_t(row))] = o.sizeTableColumn->dataCellForRow(row).unit();
  }
  // The partition object belongs to the old map, so it is let go before that map is replaced and
  // looked up again by ID in the new one.
  selectedPartition_.reset();
  currentMap_ = selectedDisk_ && operationController_ ? operationController_->partitionMapForDevice(selectedDisk_, 1)
                                                      : nullptr;
  if (selectedID && currentMap_ && currentMap_->isRecognised())
    selectedPartition_ = currentMap_->partitionByID(*selectedID);
  // A map that is missing, unrecognised or in need of repair is not offered for selection: the
  // views reload, the table is deselected and the saved units are dropped.
  if (!currentMap_ || !currentMap_->isRecognised() || currentMap_->repairState() != 0) {
    o.partitionMapView->reloadData();
    o.partitionMapModel->reload();
    o.partitionJoinerView->update();
    deselectAll(o.partitionMapTableView);
  } else {
    o.diskSize->setRoundingMultiple(512);
    o.sizeTableColumn->dataCell().setRoundingMultiple(currentMap_->blockSize());
    // Throws away the cells made for single rows, and their units with them, which is why the
    // units were saved above.
    o.sizeTableColumn->flushCellCache();
    o.partitionMapModel->reload();
    o.partitionMapView->reloadData();
    o.partitionJoinerView->update();
    o.pieChart->reloadData();
    if (selectedID)
      setSelectedPartitionByID(*selectedID);
    const int rows = o.partitionMapModel->rowCount();
    // Looked up by ID: a partition that went from row 2 to row 3 because another was put before it
    // still finds its unit. Rows with new IDs keep the unit of the data cell.
    for (int row = 0; !units.empty() && row < rows && size_t(row) < partitionMapRows().size(); row++) {
      auto it = units.find(TMPartitionMapRowID(partitionMapRows(), size_t(row)));
      if (it != units.end())
        o.sizeTableColumn->dataCellForRow(row).setUnit(it->second);
    }
  }
  updatePartitionList();
  updateInspector();
}

// Lists the schemes the map can be converted to and then its own, each with the scheme's address
// as item data. Without a map the pop-up stays empty, and an unrecognised map gives a single entry
// without data.
void TMMainController::fillSchemePopUp() {
  QComboBox *popUp = outlets_->diskScheme;
  popUp->clear();
  if (!currentMap_)
    return;
  if (!currentMap_->isRecognised()) {
    popUp->addItem(QString::fromStdString(KXLocalizedString("Unknown")));
    return;
  }
  const auto &listed = PartitionMapDetector::sharedPartitionMapDetector().schemes();
  for (const PartitionMapScheme *scheme : currentMap_->convertSchemes()) {
    // A scheme the detector does not list is not offered, even if the map says it could be
    // converted to it.
    if (std::find(listed.begin(), listed.end(), scheme) == listed.end())
      continue;
    popUp->addItem(QString::fromStdString(scheme->userVisibleName()),
                   QVariant::fromValue(static_cast<const void *>(scheme)));
  }
  // The map's own scheme is added without that test, so the pop-up can show what the disk has now.
  const QString own = QString::fromStdString(currentMap_->scheme().userVisibleName());
  popUp->addItem(own, QVariant::fromValue(static_cast<const void *>(&currentMap_->scheme())));
  popUp->setCurrentIndex(popUp->findText(own));
}

// Chooses what the user sees from the result of the read: partitions, a repair message, an
// unrecognised map, a missing permission or an unreadable disk. It runs both after a change of
// disk and after each reload of the operations.
void TMMainController::sortOutViewsAfterDiskChange() {
  Outlets &o = *outlets_;
  // Comes first because it sets currentMap_, on which all the choices below depend.
  reloadPartitionInformation();
  if (currentMap_) {
    if (currentMap_->isRecognised()) {
      if (currentMap_->repairState() != 0) {
        displayViewInBezelView(o.repairView);
        // The repair can be added in repair state 1 and on a writable disk; in any other non-zero
        // state the message is shown with the button disabled.
        o.repairViewAddRepairOpButton->setEnabled(currentMap_->repairState() == 1 && selectedDisk_ &&
                                                  selectedDisk_->mediaIsWritable());
      } else {
        displayViewInBezelView(nullptr);
      }
    } else {
      displayViewInBezelView(selectedDisk_ && selectedDisk_->mediaIsWritable() ? o.notRecognisedView
                                                                                : o.notRecognisedROView);
    }
    fillSchemePopUp();
    o.diskScheme->show();
    o.diskSchemeWhenUnauthorised->hide();
    // Here the map could be read, so the state is 1 with authorised access and 2 without; 0 is set
    // further down, when reading was not permitted.
    setDiskLockState(selectedDisk_ && haveAuthorisedAccessFor(selectedDisk_) ? 1 : 2);
  } else if (selectedDisk_) {
    // There is a disk but no map, so the reason is asked for. With no controller to ask, the error
    // is 0 and the disk counts as unreadable.
    const int error = partMapController_ ? partMapController_->lastErrorForDevice(selectedDisk_) : 0;
    if (error == EPERM || error == EACCES) {
      // Access was granted and the read was still refused. The user is told, and the grant is
      // given up, so that the lock view shown next starts out locked.
      if (haveAuthorisedAccessFor(selectedDisk_)) {
        showAlertSheet(KXLocalizedString("Unable to read disk"),
                       KXLocalizedString("Tamsel was unable to read the disk, despite being granted authorization.  "
                                         "This probably indicates that Tamsel has only been run from a "
                                         "write-protected medium (such as the installation disk or disk image)."));
        deauthoriseAccessTo(selectedDisk_, false);
      }
      // The right names the raw device, so the lock view has to get a new string for each disk
      // before its status is updated.
      const std::string right = "sys.openfile.read." + selectedDisk_->rawDiskDeviceName();
      o.lockView->setString(right.c_str());
      o.lockView->updateStatus();
      displayViewInBezelView(o.notAuthorisedView);
      setDiskLockState(0);
    } else {
      displayViewInBezelView(o.unreadableView);
    }
    o.diskScheme->clear();
    o.diskScheme->hide();
    o.diskSchemeWhenUnauthorised->show();
  } else {
    displayViewInBezelView(nullptr);
    o.diskScheme->clear();
  }
  // The scheme pop-up is enabled exactly when the scheme may change.
  o.diskScheme->setEnabled(diskSchemeEnabled());
  writeTestGeometry();
}

// Shows one message view over the pie, or uncovers the pie when given null. The pie is disabled
// for as long as a message is meant to cover it. Running animations are finished first, so the pie
// is at rest in either case.
void TMMainController::displayViewInBezelView(QWidget *view) {
  Outlets &o = *outlets_;
  o.pieChart->finishAnimationsNow();
  if (!view) {
    for (QObject *child : o.bezelView->children())
      if (auto *w = qobject_cast<QWidget *>(child))
        w->hide();
    o.bezelView->fadeOut();
    o.pieChart->setEnabled(true);
    return;
  }
  // The other messages are hidden explicitly, because bezelMessageView returns the first one it
  // finds that is not hidden.
  for (QObject *child : o.bezelView->children())
    if (auto *w = qobject_cast<QWidget *>(child); w && w != view)
      w->hide();
  o.pieChart->setEnabled(false);
  // The view takes its natural size before it is measured. The larger of hint and size is then
  // centred: a view 300 wide in a bezel 400 wide starts at 50.
  view->adjustSize();
  const QSize size = view->sizeHint().expandedTo(view->size());
  const QRect bounds = o.bezelView->rect();
  view->setGeometry((bounds.width() - size.width()) / 2, (bounds.height() - size.height()) / 2, size.width(),
                    size.height());
  view->show();
  o.bezelView->raise();
  o.bezelView->fadeIn();
}

QWidget *TMMainController::bezelMessageView() const {
  const Outlets &o = *outlets_;
  // Fading in counts as covering from its start (the fade is only a look).
  const auto state = o.bezelView->fadeState();
  // Fading out already counts as gone, so the pie and the selection work again from the start of
  // the fade.
  if (o.bezelView->isHidden() || (state != KXFadeView::FadingIn && state != KXFadeView::Shown))
    return nullptr;
  for (QWidget *view : {o.notAuthorisedView, o.notRecognisedView, o.notRecognisedROView, o.repairView, o.unreadableView})
    if (!view->isHidden())
      return view;
  return nullptr;
}

// The one question asked before selecting, dragging or dropping a partition: while a message is
// up, none of these goes through.
bool TMMainController::bezelViewCoversPie() const { return bezelMessageView() != nullptr; }

// Fills the details from selectedDisk_, which must be set beforehand, or empties them when there
// is no disk. The mounts are reloaded in both cases.
void TMMainController::updateDiskDetails() {
  Outlets &o = *outlets_;
  const KXDiskRef &disk = selectedDisk_;
  auto yesNo = [](bool v) { return QString::fromStdString(KXLocalizedString(v ? "Yes" : "No")); };
  if (disk) {
    // The window's pixel ratio is passed along so that the 32-point icon is drawn at full
    // resolution on dense screens.
    o.diskImage->setPixmap(pixmapForImage(disk->mediaIcon(), QSizeF(32, 32), o.mainWindow->devicePixelRatioF()));
    o.diskType->setText(QString::fromStdString(disk->bestName()));
    o.diskSize->setUnit(100);
    o.diskSize->setObjectValue(ObjectValue(disk->mediaSize()));
    o.diskEjectable->setText(yesNo(disk->mediaIsEjectable()));
    o.diskRemovable->setText(yesNo(disk->mediaIsRemovable()));
    o.diskReadOnly->setText(yesNo(!disk->mediaIsWritable()));
    o.diskBSDName->setText(QString::fromStdString(disk->rawDiskDeviceName()));
    o.diskBSDMajorMinor->setText(QString::fromStdString(TMFormat(
        "%u/%u", {std::to_string(disk->mediaBSDMajor()), std::to_string(disk->mediaBSDMinor())})));
  } else {
    for (QLabel *l : {o.diskImage, o.diskType, o.diskEjectable, o.diskRemovable, o.diskReadOnly, o.diskBSDName,
                      o.diskBSDMajorMinor})
      l->clear();
    o.diskSize->setObjectValue(ObjectValue(uint64_t(0)));
  }
  o.mountsModel->reload();
}

// The condition for changing a map: a disk that can be written without erasing it, is not the one
// the system runs from, and has no background jobs going. Having no map controller counts as
// having no jobs.
bool TMMainController::diskIsWritable(const KXDiskRef &disk) const {
  return disk && disk->mediaIsWritableWithoutErasing() && !disk->isRootDevice() &&
         !(partMapController_ && partMapController_->backgroundJobsRunning());
}

// Adds to diskIsWritable that the map is recognised and needs no repair.
bool TMMainController::diskSchemeEnabled() const {
  return currentMap_ && currentMap_->isRecognised() && currentMap_->repairState() == 0 && diskIsWritable(selectedDisk_);
}

void TMMainController::setDiskLockState(int32_t state) {
  if (state == diskLockState_)
    return;
  diskLockState_ = state;
}

// Finds out by connecting, since a socket file can remain after its server has gone. A bus that
// cannot be reached in this way is reported as not running.
bool TMMainController::systemBusRunning() {
  std::string path = "/run/dbus/system_bus_socket";
  if (const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) {
    // The first unix path of the address list; an address of another kind
    // is left to the bus library (taken as running).
    const std::string text = address;
    const size_t at = text.find("unix:path=");
    if (at == std::string::npos)
      return true;
    // Takes the text up to the next comma or semicolon. For "unix:path=/tmp/bus,guid=1" the path
    // starts at 10 and the comma is at 18, so 8 characters are taken. Without either mark the
    // length is larger than the rest, and substr stops at the end.
    path = text.substr(at + 10, text.find_first_of(",;", at) - (at + 10));
  }
  sockaddr_un peer{};
  // The path must be shorter than the field: the structure was zeroed, and the byte left over ends
  // the string that memcpy copies without its terminator.
  if (path.empty() || path.size() >= sizeof peer.sun_path)
    return false;
  peer.sun_family = AF_UNIX;
  memcpy(peer.sun_path, path.c_str(), path.size());
  // The close-on-exec flag keeps a program started meanwhile from inheriting the descriptor.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0;
  close(fd);
  return connected;
}

// Depends on its two arguments alone. An empty result means there is nothing to tell: the request
// succeeded or the user cancelled it.
std::string TMMainController::authenticationUnavailableText(int32_t status, bool systemBusRunning) {
  if (status == 0 || status == ECANCELED)
    return {};
  // Tested before the status, because without the bus no agent can be reached and advice to start
  // one would not help.
  if (!systemBusRunning)
    return KXLocalizedString("The system message bus is not running, so Tamsel cannot ask for authentication. "
                             "Start it (systemctl start dbus) and click the lock again, or run Tamsel as root.");
  if (status == EACCES || status == EPERM)
    return KXLocalizedString("No authentication agent is running, or it did not grant access. Tamsel asks for an "
                             "administrator's password through your desktop session's polkit authentication agent: "
                             "start one (such as lxpolkit or polkit-gnome) and click the lock again, or run Tamsel "
                             "as root.");
  // Any other status is shown by number, with a hint at the helper's installation.
  return TMLocalizedFormat("Tamsel Helper could not ask for authentication (error %@). Check that it is installed "
                           "set-user-ID root beside Tamsel (scripts/run.sh does this).",
                           {std::to_string(status)});
}

// Called after a click on the lock. An unlocked lock needs no words, and a cancelled request gives
// an empty text and so no sheet.
void TMMainController::lockClickDidEnd() {
  Outlets &o = *outlets_;
  if (!o.lockView || o.lockView->isUnlocked())
    return;
  const std::string text = authenticationUnavailableText(o.lockView->lastStatus(), systemBusRunning());
  if (text.empty())
    return;
  TMBeginAlertSheet(KXLocalizedString("Unable to authenticate"), std::nullopt, std::nullopt, std::nullopt, mainWindow_,
                    [](QWidget *, int, void *) {
                      // Once the sheet has left the window.
                      RunLoop::main().addTimer(Timer::create(0, false, [](Timer &) {
                        // The controller is looked up when the timer fires instead of being
                        // captured, because it may be gone by then.
                        if (TMMainController *c = mainController())
                          c->writeTestGeometry();
                      }));
                    },
                    nullptr, "%@", {text});
  writeTestGeometry();
}

// The map is fetched at once, while the views wait for the scheduled reload, which ends in
// sortOutViewsAfterDiskChange and there replaces the lock message and sets the lock state.
void TMMainController::authorizationViewDidAuthorize(KXAuthorizationView &) {
  if (selectedDisk_ && operationController_)
    currentMap_ = operationController_->partitionMapForDevice(selectedDisk_, 0);
  pendingOperationsDidChange();
}

} // namespace gui
