// Start-up, accessors and the hold on the disk selection.
#include "gui/TMMainController.h"

#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTableView>
#include <QToolButton>
#include <algorithm>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "app-common/KXApp/KXVersion.h"
#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXSmoothSplitView.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXUnitTextField.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/TMMainWindowBuilder.h"
#include "gui/core/TMDiskList.h"
#include "gui/TMTableModel.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs_errors.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/alert.h"
#include "platform/ui/defaults_watcher.h"
#include "platform/ui/feedback.h"
#include "platform/ui/sheet.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/PartitionMapDetector.h"

namespace gui {

namespace {

// What the static functions answer from, one set for the process. It outlives any controller: the
// destructor resets only mainController, so a controller created later finds the modes and vendor
// information as they were. bootDiscForTesting is kept apart from bootDisc so that initialize can
// tell a forced value from a detected one.
struct ClassState {
  TMMainController *mainController = nullptr;
  std::optional<plist::Dictionary> vendorInfo;
  bool bootDisc = false;
  bool kiosk = false;
  bool initialized = false;
  bool base10Units = false;
  bool iecUnits = false;
  bool fastPartitionMovement = true;
  std::optional<bool> bootDiscForTesting;
};

// A function-local static is built on first use, so the state is ready even for callers that run
// before initialize.
ClassState &state() {
  static ClassState s;
  return s;
}

// The window frames the program names.  A window without a saved frame is
// placed beside the main window, never over it: the inspector, the
// operations panel and the warnings panel in a column at its right, the
// partition map panel below it; each kept on the screen (a screen too
// small for all of them lets a panel overlap rather than leave it).
constexpr int kWindowGap = 16;
// Room for a window manager's title bar between stacked windows.
constexpr int kTitleRoom = 40;

// QRect's right() and bottom() name the last pixel inside, hence the + 1. Example: on a screen
// from 0 to 1919 a window 300 wide at x 1800 moves to min(1800, 1920 - 300) = 1620. The max is
// applied last, so a window larger than the screen keeps its left and top edges visible and runs
// over at the other side. An empty rectangle means no screen was found, and the window stays put.
void keepOnScreen(QWidget *window, const QRect &visible) {
  if (visible.isEmpty())
    return;
  const int x = std::max(visible.left(), std::min(window->x(), visible.right() + 1 - window->width()));
  const int y = std::max(visible.top(), std::min(window->y(), visible.bottom() + 1 - window->height()));
  window->move(x, y);
}

void placeWindows(TMMainController::Outlets &o) {
  QRect visible;
  if (QScreen *screen = QGuiApplication::primaryScreen())
    visible = screen->availableGeometry();
  // The main window comes first, because the places of all the panels are computed from its
  // geometry. Without a saved frame it goes 16 pixels in from the corner of the usable screen
  // area.
  if (!ui::restoreFrame(o.mainWindow, "Main Window"))
    o.mainWindow->move(visible.x() + kWindowGap, visible.y() + kWindowGap);
  const QRect main = o.mainWindow->geometry();
  // Example: a main window at x 16 that is 1000 wide has right() 1015, so the column starts at
  // 1015 + 1 + 16 = 1032, which leaves a gap of 16 pixels.
  const int column = main.right() + 1 + kWindowGap;
  int below = main.y();
  auto place = [&](QWidget *panel, const char *name, QPoint at) {
    if (!panel || ui::restoreFrame(panel, name))
      return;
    panel->move(at);
    keepOnScreen(panel, visible);
  };
  place(o.inspector, "Inspector", QPoint(column, below));
  // The height is added even if the inspector went to its own saved frame, so the default places
  // of the panels below do not depend on which frames were saved.
  below += o.inspector->height() + kTitleRoom;
  place(o.pendingOperationsPanel, "Operations Panel", QPoint(column, below));
  below += o.pendingOperationsPanel->height() + kTitleRoom;
  place(o.warningsPanel, "Warnings Panel", QPoint(column, below));
  place(o.partitionMapPanel, "Partition Map Panel", QPoint(main.x(), main.bottom() + 1 + kTitleRoom));
}

} // namespace

// ---- class level

void TMMainController::initialize() {
  ClassState &s = state();
  // The modes are worked out once per process; later controllers reuse them. Defaults changed
  // after the first call do not alter them.
  if (s.initialized)
    return;
  s.initialized = true;
  // Vendor information.
  std::string name = "VendorInfo-OSGV";
  if (auto bundle = KXBundle::mainBundle()) {
    // The bundle may name another property list. A file that cannot be read or whose top level is
    // not a dictionary leaves vendorInfo unset, which callers see as an empty optional.
    if (const plist::Value *v = bundle->objectForInfoDictionaryKey("KXVendorInfoPlist"); v && v->string())
      name = *v->string();
    if (auto path = bundle->pathForResource(name, "plist")) {
      if (auto value = plist::Value::readFile(*path); value && value->dictionary())
        s.vendorInfo = *value->dictionary();
    }
  }
  // Boot-disc mode: root on a read-only root volume.
  struct statvfs root;
  // Asked for root only; for other users this is false whatever the file system says. A statvfs
  // that fails counts as read-only, and the short circuit keeps f_flag from being read when root
  // was not filled in.
  s.bootDisc = getuid() == 0 && (statvfs("/", &root) != 0 || (root.f_flag & ST_RDONLY));
  // objectForKey tells a key that is not set from one set to false, which boolForKey alone could
  // not. A real boolean is taken as it is, any other type goes through boolForKey's conversion,
  // and an absent key leaves the detected value standing.
  if (auto forced = UserDefaults::standard().objectForKey("bootDiscMode"); forced && forced->boolean())
    s.bootDisc = *forced->boolean();
  else if (forced)
    s.bootDisc = UserDefaults::standard().boolForKey("bootDiscMode");
  // Applied after detection and the user default, so a test's value wins over both. Kiosk mode is
  // derived below from the final value.
  if (s.bootDiscForTesting)
    s.bootDisc = *s.bootDiscForTesting;
  // Kiosk mode: boot-disc mode on a kernel below 11, or asked for.
  s.kiosk = (s.bootDisc && TMLeadingInteger(kernelVersion()) < 11) || UserDefaults::standard().boolForKey("kioskMode");
  if (s.bootDisc || s.kiosk)
    KXWindow::disableMiniaturizeInAllWindows();
}

// Null until awakeFromNib has registered a controller, and null again once that controller is
// destroyed.
TMMainController *TMMainController::mainController() { return state().mainController; }

// The release field of uname, a text such as "6.1.0-13-amd64", or nothing when the call fails.
std::optional<std::string> TMMainController::kernelVersion() {
  struct utsname names;
  if (uname(&names) != 0)
    return std::nullopt;
  return std::string(names.release);
}

bool TMMainController::runningFromCD() { return state().bootDisc; }
bool TMMainController::kioskMode() { return state().kiosk; }
const std::optional<plist::Dictionary> &TMMainController::vendorInfo() { return state().vendorInfo; }
KXImage TMMainController::warningIcon() { return KXImage{{}, programResourceFile("images/Warning.svg"), 16, 16}; }

bool TMMainController::useFastPartitionMovement() { return state().fastPartitionMovement; }

// Sets both fields: bootDisc for the case that initialize has already run, and bootDiscForTesting
// so that a later initialize does not overwrite it. The kiosk flag is not recomputed here.
void TMMainController::setRunningFromCDForTesting(bool value) {
  state().bootDiscForTesting = value;
  state().bootDisc = value;
}

// Reads the default on every call, so the answer follows the current setting, while fields already
// given their units keep them.
UnitInformationRef TMMainController::unitInformationForSizeField() {
  return KXUnitChooser::unitInformationWithIECUnitsShared(UserDefaults::standard().boolForKey("sizesUseIECUnits"));
}

TMMainController::TMMainController() : outlets_(std::make_unique<Outlets>()) {}

TMMainController::~TMMainController() {
  // The observers' closures hold a bare this, so they are removed before anything else is torn
  // down. The flag is set only after both were added, so a controller that never got that far
  // removes nothing.
  if (observing_) {
    NotificationCenter::defaultCenter().removeObserver(defaultsObserver_);
    NotificationCenter::defaultCenter().removeObserver(diskChangedObserver_);
  }
  if (updateTimer_)
    updateTimer_->invalidate();
  // The operation controller was given a bare pointer to this object, and it can be held elsewhere
  // too; without the reset it could call into a destroyed delegate.
  if (operationController_)
    operationController_->setDelegate(nullptr);
  if (diskArbitration_)
    diskArbitration_->setDelegate(nullptr);
  // A controller that was created but never awoken did not register itself, so it must not clear
  // the entry of the one that did.
  if (state().mainController == this)
    state().mainController = nullptr;
  removePrivateImageFolders();
  // The panels are deleted one by one, ahead of the main window. Deleting a null pointer does
  // nothing, so a panel that was not built needs no check.
  for (QWidget *w : {static_cast<QWidget *>(outlets_->inspector), static_cast<QWidget *>(outlets_->pendingOperationsPanel),
                     static_cast<QWidget *>(outlets_->partitionMapPanel), static_cast<QWidget *>(outlets_->warningsPanel)})
    delete w;
  delete mainWindow_.data();
}

std::shared_ptr<TMMainController> TMMainController::create() {
  initialize();
  // The shared_ptr owns the object before the builder sees it. awakeFromNib calls
  // shared_from_this, which throws bad_weak_ptr on an object that no shared_ptr owns.
  std::shared_ptr<TMMainController> controller(new TMMainController());
  TMMainWindowBuilder::build(*controller);
  return controller;
}

// ---- awakeFromNib

void TMMainController::awakeFromNib() {
  UserDefaults &defaults = UserDefaults::standard();
  // Runs once per controller and for one controller at a time: while another is registered as the
  // main controller, this one stays unawoken and untouched.
  if (awoken_ || state().mainController)
    return;
  Outlets &o = *outlets_;
  std::string shortVersion, version;
  if (auto bundle = KXBundle::mainBundle()) {
    if (auto *v = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"); v && v->string())
      shortVersion = *v->string();
    if (auto *v = bundle->objectForInfoDictionaryKey("CFBundleVersion"); v && v->string())
      version = *v->string();
  }
  log_printf("Tamsel Version %s (%s)", shortVersion.c_str(), version.c_str());
  state().mainController = this;
  ::TMDiskAccessController::setMainController(shared_from_this());

  // Registered defaults (registered, never written).
  plist::Dictionary registered;
  registered["showInspector"] = true;
  registered["showOperationsPanel"] = true;
  registered["verifyWrites"] = false;
  registered["useFastPartitionMovement"] = true;
  registered["soundToPlayWhenDone"] = "/usr/share/sounds/freedesktop/stereo/complete.oga";
  registered["playSoundWhenDone"] = true;
  registered["sendMailWhenDone"] = false;
  registered["sizesUseBase10Units"] = false;
  registered["sizesUseIECUnits"] = false;
  registered["addressToSendEmailTo"] = "";
  registered["hfsDebugFlags"] = 0;
  registered["hfsOptionFlags"] = 0;
  registered["regDebugFlags"] = 0;
  registered["displaySystemPartitions"] = false;
  registered["authoriseOnceAtStartUp"] = true;
  // Images are the road for users without root.
  registered["VMDKSupportEnabled"] = true;
  // Has to precede the reads that follow, as these values are the fallback for keys the user never
  // set.
  defaults.registerDefaults(registered);

  // Engine flags.
  hfs_set_debug_flags(uint32_t(defaults.integerForKey("hfsDebugFlags")));
  hfs_set_option_flags(uint32_t(defaults.integerForKey("hfsOptionFlags")));
  ntfs_set_option_flags(uint32_t(defaults.integerForKey("ntfsOptionFlags")));
  state().base10Units = defaults.boolForKey("sizesUseBase10Units");
  state().iecUnits = defaults.boolForKey("sizesUseIECUnits");

  placeWindows(o);
  // After the lock's own handling of the click: why it stayed locked.
  QObject::connect(o.lockView->lockButton(), &QToolButton::clicked, o.lockView, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->lockClickDidEnd();
  });
  // A refused edit or key flashes the window the user is in, besides the
  // beep most desktops never sound.
  ui::setVisualBell([weak = weak_from_this()] {
    // The bell handler is installed outside this object and may be called after it is gone; then
    // lock() gives null and only an active window can flash. Otherwise the main window stands in
    // when no window of the program is active.
    auto self = weak.lock();
    QWidget *window = QApplication::activeWindow();
    if (!window && self)
      window = self->outlets_->mainWindow;
    if (!window)
      return;
    KXFlashWindow *flash = KXFlashWindow::flashWindowForWindow(*window);
    flash->addFlashBorder();
    flash->flashThenRelease();
  });

  // Menu pruning.
  if (!defaults.boolForKey("ShowUtilitiesMenu") && o.utilitiesMenuItem) {
    o.menuBar->removeAction(o.utilitiesMenuItem);
  }
  if (!defaults.boolForKey("VMDKSupportEnabled"))
    TMRemoveMenuItemKeepingSeparators(o.fileMenu, o.openVMDKMenuItem);
  awoken_ = true;
  registerOperationActions();

  // Images.
  o.freeSpaceText->setIcon(pixmapForImage(KXImage{{}, programResourceFile("images/FreeSpace.svg"), 16, 16},
                                          QSizeF(16, 16), o.mainWindow->devicePixelRatioF()));

  // The lists start empty, because the replay at the end of this method reports the known disks
  // one after another.
  disks_.clear();
  visibleDiskList_.clear();
  pendingOperations_.clear();
  partitionList_.clear();
  selectedDisk_.reset();
  currentMap_.reset();

  // Disk Arbitration: setting the delegate reports the disks already known.
  try {
    diskArbitration_ = KXDiskArbitration::init();
  } catch (const KXDiskArbitrationException &e) {
    // Only this one failure is turned into a message to the user; an exception with any other name
    // goes on to the caller.
    if (e.name() != "diskArbitrationNotAvailable")
      throw;
    ui::Alert alert;
    alert.setMessageText(KXLocalizedString("A critical component of Linux required by Tamsel is not functioning correctly."));
    alert.setInformativeText(KXLocalizedString("Tamsel cannot continue until you have rectified the problem. You could "
                                               "try rebooting your machine or reinstalling Linux."));
    alert.runModal();
    if (auto *app = KXApplication::instance())
      app->terminate();
    // A return is needed even after asking the application to terminate: the rest of the set-up,
    // from the map controller to the delegate replay, needs diskArbitration_.
    return;
  }

  // Persisted inspector state.
  expandedProperties_ = defaults.arrayForKey("expandedProperties");
  propertyUnits_ = defaults.dictionaryForKey("propertyUnits");
  fsExpandedProperties_ = defaults.arrayForKey("fsExpandedProperties");
  fsPropertyUnits_ = defaults.dictionaryForKey("fsPropertyUnits");

  // The shared map controller and the operation controller over it.
  partMapController_ = PartMapController::sharedController();
  // The aliasing constructor makes a pointer that shares ownership with this controller but points
  // at its delegate base. The same form is used for the image and Disk Arbitration delegates
  // below.
  partMapController_->setDelegate(std::shared_ptr<PartMapControllerDelegate>(shared_from_this(), this));
  operationController_ = KXOperationController::create(partMapController_);
  operationController_->setDelegate(this);
  // The confirmation and commit controllers.
  setUpCommit();

  // Units.
  UnitInformationRef units = unitInformationForSizeField();
  o.diskSize->setUnitInformation(units);
  o.diskSize->setObjectValue(ObjectValue(uint64_t(0)));
  o.diskSize->setRoundingMultiple(512);
  KXUnitTextFieldCell &sizeCell = o.sizeTableColumn->dataCell();
  sizeCell.setUnitInformation(units);
  sizeCell.setObjectValue(ObjectValue(uint64_t(0)));
  sizeCell.setUnit(kUnitBlocks);
  sizeCell.setDividesByRoundingMultiple(true);

  // The map types a new map can be made of.
  o.notRecognisedPmapType->clear();
  // Each item carries its scheme as an untyped pointer, so the choice leads back to the scheme
  // without going by its visible name. The list is cleared first and the first entry is
  // preselected, if there is one.
  for (const PartitionMapScheme *scheme : PartitionMapDetector::sharedPartitionMapDetector().schemes())
    o.notRecognisedPmapType->addItem(QString::fromStdString(scheme->userVisibleName()),
                                     QVariant::fromValue(static_cast<const void *>(scheme)));
  if (o.notRecognisedPmapType->count())
    o.notRecognisedPmapType->setCurrentIndex(0);

  // Engine flags that follow the defaults.
  auto applyDefaults = [this] {
    UserDefaults &d = UserDefaults::standard();
    DiskCache::setVerifyWrites(d.boolForKey("verifyWrites"));
    state().fastPartitionMovement = d.boolForKey("useFastPartitionMovement");
  };
  // Called once by hand, since the observer reports only later changes. From then on a changed
  // default takes effect without a restart.
  applyDefaults();
  defaultsObserver_ = NotificationCenter::defaultCenter().addObserver(
      this, kUserDefaultsDidChangeNotification, nullptr, [applyDefaults](const Notification &) { applyDefaults(); });

  displaysSystemPartitions_ = defaults.boolForKey("displaysSystemPartitions");
  o.displaySystemPartitionsMenuItem->setChecked(displaysSystemPartitions_);
  statusChanged();

  o.secondarySplitView->setSaveName("partitionSplitView");
  o.secondarySplitView->restoreSizesFromDefaults();

  // The item is hidden unless the default asks for it. It can be taken out only when its parent is
  // a QMenu; for another parent the cast gives null and the item stays.
  if (!defaults.boolForKey("enableMountedDevicesMenuItem") && o.mountedDevicesMenuItem)
    if (auto *menu = qobject_cast<QMenu *>(o.mountedDevicesMenuItem->parent()))
      menu->removeAction(o.mountedDevicesMenuItem);

  if (auto bundle = KXBundle::mainBundle()) {
    const plist::Value *v = bundle->objectForInfoDictionaryKey("KXAHCIDriverBugWorkaroundVersions");
    // A key that is missing or not a string is passed on as null, the same as when there is no
    // bundle at all.
    kx_set_ahci_workaround_versions(v && v->string() ? v->string()->c_str() : nullptr);
  } else {
    kx_set_ahci_workaround_versions(nullptr);
  }

  diskChangedObserver_ = NotificationCenter::defaultCenter().addObserver(
      this, KXDiskChangedNotification, nullptr, [this](const Notification &n) { diskChanged(n); });
  // Set only now that both observers exist, because the destructor takes this flag as leave to
  // remove the two of them.
  observing_ = true;

  // The block formatter: counts of 512-byte blocks, automatic unit.
  blockFormatter_.setUnitInformation(units);
  blockFormatter_.setUnit(100);
  blockFormatter_.setRoundingMultiple(512);
  blockFormatter_.setDividesByRoundingMultiple(true);

  o.lockView->setDelegate(this);

  // Every sheet on the main window holds the disk selection.
  auto *host = ui::SheetHost::forWindow(o.mainWindow);
  // One hold is taken for each sheet that begins and given back when it ends, so the count in
  // lockDiskChanges stays balanced. The connections last as long as the context object.
  QObject::connect(host, &ui::SheetHost::willBeginSheet, o.context, [this] { windowWillBeginSheet(); });
  QObject::connect(host, &ui::SheetHost::didEndSheet, o.context, [this] { windowDidEndSheet(); });

  // Ejected images leave the list through this controller.
  VMDKDisk::setMainController(std::shared_ptr<KXDiskDisappearanceDelegate>(shared_from_this(), this));
  // Last: the delegate's replay reports every disk already known.
  diskArbitration_->setDelegate(std::shared_ptr<KXDiskArbitrationDelegate>(shared_from_this(), this));
}

// ---- launching

void TMMainController::applicationDidFinishLaunching() {
  UserDefaults &defaults = UserDefaults::standard();
  // Pre-release warning.
  std::string shortVersion, version;
  if (auto bundle = KXBundle::mainBundle()) {
    if (auto *v = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString"); v && v->string())
      shortVersion = *v->string();
    if (auto *v = bundle->objectForInfoDictionaryKey("CFBundleVersion"); v && v->string())
      version = *v->string();
  }
  if (!shortVersion.empty()) {
    // The two bundle strings are joined into one text, for example "1.2" and "340" into "1.2
    // (340)". The warning needs a version that parses and is not final; without a short version,
    // or with one that does not parse, start-up goes on silently.
    auto parsed = KXVersion::versionFromString(shortVersion + " (" + version + ")");
    if (parsed && parsed->versionStatus() != KXVersionStatusFinal) {
      ui::Alert alert;
      alert.setMessageText(KXLocalizedString("This is a pre-release version of Tamsel."));
      alert.setInformativeText(KXLocalizedString(
          "This version will not have had as much testing as our released versions and therefore you are advised to "
          "make sure you can accept the consequences should things go wrong."));
      alert.addButton(KXLocalizedString("Continue"));
      alert.runModal();
    }
  }
  // The main window is shown before the panels, which are toggled further down.
  spawnUnderlings();
  updateInspector();
  // The panels start hidden; those whose default is YES are shown.
  for (const char *key : {"showInspector", "showOperationsPanel", "showWarningsPanel", "showPartitionMapPanel"}) {
    // The last two keys have no registered default in awakeFromNib, so their panels stay hidden
    // unless the user's own settings show them.
    if (!defaults.boolForKey(key))
      continue;
    // Toggling shows a panel only because each one is still hidden at this point; a panel already
    // visible would be closed by it.
    std::string k = key;
    if (k == "showInspector")
      toggleInspector();
    else if (k == "showOperationsPanel")
      toggleOperationsPanel();
    else if (k == "showWarningsPanel")
      toggleWarningsPanel();
    else
      togglePartitionMapPanel();
  }
  refreshPanelMenuTitles();
  if (!runningFromCD() && defaults.boolForKey("authoriseOnceAtStartUp")) {
    // Deferred by half a second on the main run loop instead of being called directly, so
    // launching finishes and the windows can appear before the user is asked to authorise.
    auto timer = Timer::create(0.5, false, [this](Timer &) { doGlobalAuth(); });
    RunLoop::main().addTimer(timer);
  }
  // Set before the refresh, so that the refresh already sees the launch as finished.
  finishedLaunching_ = true;
  refreshDiskDeviceList();
}

void TMMainController::spawnUnderlings() {
  // The window may already have been destroyed, in which case there is nothing to show.
  if (!mainWindow_)
    return;
  mainWindow_->show();
  mainWindow_->raise();
  mainWindow_->activateWindow();
}

void TMMainController::doGlobalAuth() {
  auto controller = authController();
  // The lock is opened only after access has been granted; with no controller, or when the user
  // declines, it stays as it was.
  if (controller && controller->authoriseAccessForEverythingAllowingInteraction(true))
    outlets_->lockView->authorize();
}

// ---- the hold

void TMMainController::lockDiskChanges() {
  // Holds are counted, so they can nest. The inspector is refreshed only on the step from 0 to 1:
  // a second sheet raises the count to 2 without a refresh, and the hold lasts until both have
  // ended.
  if (diskChangeLocks_++ == 0)
    updateInspector();
}

void TMMainController::unlockDiskChanges() {
  // Every unlock must match an earlier lock. The count is tested before it is lowered, so a
  // mismatch is reported at the call that caused it.
  if (diskChangeLocks_ == 0)
    ::assertion_failed("lock/unlockDiskChanges mismatch!", "unlockDiskChanges", "gui/TMMainController", __LINE__);
  // The counterpart of the first lock: going from 2 to 1 changes nothing, and going from 1 to 0
  // ends the hold and refreshes the inspector.
  if (--diskChangeLocks_ == 0)
    updateInspector();
}

void TMMainController::windowWillBeginSheet() { lockDiskChanges(); }
void TMMainController::windowDidEndSheet() { unlockDiskChanges(); }


} // namespace gui
