// The main window's controller: the application delegate, the controller
// of the main window and its four panels, the Disk Arbitration delegate and
// the data source of the window's tables and its pie chart.  One instance
// exists (mainController()); it derives from the disk-access controller of
// app-common/diskaccess, which opens raw devices through the helper.
//
// Its behaviour is told by subject, one file each: start-up, accessors and
// the hold on the disk selection (TMMainController.cpp), the disk list
// (TMMainControllerDiskList.cpp), the selected disk and the view that shows
// it (TMMainControllerSelectedDisk.cpp), the partition list, colours and
// selection (TMMainControllerPartitionList.cpp), the tables
// (TMMainControllerTables.cpp), the panels (TMMainControllerPanels.cpp),
// alert sheets and quitting (TMMainControllerAlerts.cpp).  The window
// itself is made by TMMainWindowBuilder: every outlet is a member here and
// its widget's objectName is the outlet's name.
//
// Main thread only, except the Disk Arbitration reports, which re-post
// themselves to the main thread.
#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "app-common/diskaccess/TMMainController.h"
#include "app-common/units/KXUnitFormatter.h"
#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXFancyPieCore.h"
#include "gui/TMPartitionMapView.h"
#include "gui/core/TMPartitionList.h"
#include "gui/core/TMPartitionMapRows.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/undo.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/VMDKDisk.h"

class KXBezelView;
class KXFancyPieView;
class KXSmoothSplitView;
class KXStatusBar;
class KXStatusBarTextField;
class KXTabViewWithStatusBarTabs;
class KXUnitTextField;
class KXDynamicRowTableView;
class KXPowerBackend;
class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QMimeData;
class QObject;
class QPushButton;
class QTableView;
class QWidget;
class Timer;

namespace gui {

// Posted on the default center, object the main controller, when the list
// of the selected disk's warnings changed.
inline constexpr const char *kTMCurrentWarningsDidChangeNotification = "TMCurrentWarningsDidChange";
// The drag type of partition map table rows.
inline constexpr const char *kTMPartitionRowPboardType = "com.osgrove-systems.Tamsel.partitionRow";

class TMTableModel;
class TMMainWindowBuilder;
class TMCommitActions;
class TMCommitController;
class TMConfirmCommitController;

// A row of the disk list.
struct TMDiskRow {
  AttributedText detail;
  KXImage icon;
  KXDiskRef disk;
};

class TMMainController : public ::TMDiskAccessController,
                         public KXApplicationDelegate,
                         public KXDiskArbitrationDelegate,
                         public KXDiskDisappearanceDelegate,
                         public PartMapControllerDelegate,
                         public KXOperationControllerPendingOperationsDidChange,
                         public KXOperationControllerProgress,
                         public PartOperationDelegate,
                         public KXFancyPieViewDataSource,
                         public KXFancyPieViewDelegate,
                         public KXAuthorizationViewDelegate,
                         public TMPartitionMapViewDataSource,
                         public TMPartitionMapViewDelegate,
                         public TMBendyJoinerViewDelegate,
                         public TMTableViewDelegate,
                         public std::enable_shared_from_this<TMMainController> {
public:
  // ---- class level (TMMainController.cpp)

  // Class set-up: vendor information, boot-disc and kiosk modes.  Runs once.
  static void initialize();
  // The one main controller, null before awakeFromNib.
  static TMMainController *mainController();
  // The kernel's release string (uname), nothing when it cannot be read.
  static std::optional<std::string> kernelVersion();
  static bool runningFromCD();
  static bool kioskMode();
  static const std::optional<plist::Dictionary> &vendorInfo();
  // The unit information of the size fields (sizesUseIECUnits).
  static UnitInformationRef unitInformationForSizeField();
  // The warning icon of the status bar and the tables (16 x 16).
  static KXImage warningIcon();
  // The status bar's icon when there are no warnings (16 x 16).
  static KXImage okIcon();
  // The process-wide flag the group move reads ("useFastPartitionMovement").
  static bool useFastPartitionMovement();

  // The controller with its window built (the window description).
  static std::shared_ptr<TMMainController> create();
  ~TMMainController() override;

  // Set-up once the window is built; later calls do nothing.
  void awakeFromNib();

  // ---- accessors
  QWidget *mainWindow() const { return mainWindow_; }
  std::shared_ptr<PartMapController> partMapController() const { return partMapController_; }
  std::shared_ptr<KXOperationController> operationController() const { return operationController_; }
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitration() const { return diskArbitration_; }
  const std::vector<KXDiskRef> &disks() const { return disks_; }
  const std::vector<TMDiskRow> &visibleDiskList() const { return visibleDiskList_; }
  const KXDiskRef &selectedDisk() const { return selectedDisk_; }
  const std::shared_ptr<PartitionObj> &selectedPartition() const { return selectedPartition_; }
  const FrozenPartitionMapRef &currentMap() const { return currentMap_; }
  const std::vector<TMPartitionListEntry> &partitionList() const { return partitionList_; }
  const std::vector<PartOperationInfo> &pendingOperations() const { return pendingOperations_; }
  QComboBox *diskScheme() const { return diskScheme_; }
  const KXUnitFormatter &blockFormatter() const { return blockFormatter_; }
  bool displaysSystemPartitions() const { return displaysSystemPartitions_; }
  float totalPieSize() const { return totalPieSize_; }
  float freeSpaceSize() const { return freeSpaceSize_; }
  bool finishedLaunching() const { return finishedLaunching_; }
  bool terminating() const { return terminating_; }

  // ---- application delegate
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate(const Notification &notification) override;

  // ---- the main window's sheets hold the disk selection
  void windowWillBeginSheet();
  void windowDidEndSheet();

  // ---- hold on the disk selection
  void lockDiskChanges();
  void unlockDiskChanges();
  bool diskChangeAllowed() const { return diskChangeLocks_ == 0; }

  // ---- actions
  void doGlobalAuth();
  void spawnUnderlings();

  // ---- disk list (TMMainControllerDiskList.cpp)
  unsigned answers() const override;
  void diskArbitrationDiskAppeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) override;
  void diskArbitrationDiskDisappeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) override;
  void diskArbitrationDiskPropertiesChanged(KXDiskArbitration *arbitration, const KXDiskRef &disk,
                                            const std::vector<std::string> &keys) override;
  bool shouldShowDisk(const KXDisk &disk) const;
  void refreshDiskDeviceList();
  void runDeviceListRefreshTimer();
  void diskChanged(const Notification &notification);
  void willEjectDisk(const KXDiskRef &disk);
  void willEjectDiskOnMainThread(const KXDiskRef &disk);
  KXDiskRef diskForDeviceName(const std::string &deviceName) const;
  // The menu action: an open panel as a sheet; the chosen file is opened.
  void openVMDK();
  // What the open panel's confirmation does with a path: the image listed
  // and selected, or the "Unable to open disk image" sheet.
  bool openDiskImageAtPath(const std::string &path);
  // How many disk-list rebuilds ran (tests and the benchmark).
  uint64_t diskListRebuilds() const { return diskListRebuilds_; }

  // ---- selected disk (TMMainControllerSelectedDisk.cpp)
  void setSelectedDisk(const KXDiskRef &disk);
  void reloadPartitionInformation();
  void sortOutViewsAfterDiskChange();
  void displayViewInBezelView(QWidget *view);
  // The message view shown over the pie chart, null when none.
  QWidget *bezelMessageView() const;
  bool bezelViewCoversPie() const;
  void updateDiskDetails();
  bool diskIsWritable(const KXDiskRef &disk) const;
  bool diskSchemeEnabled() const;
  int32_t diskLockState() const { return diskLockState_; }
  void setDiskLockState(int32_t state);
  void authorizationViewDidAuthorize(KXAuthorizationView &view) override;
  // A click on the lock that left it locked: a sheet says why no
  // authentication could be asked for (no system bus, no authentication
  // agent, the helper's status); nothing when the user dismissed the
  // dialog or the lock opened.
  void lockClickDidEnd();
  // The text of that sheet for the lock's last status; empty when there is
  // nothing to say.
  static std::string authenticationUnavailableText(int32_t status, bool systemBusRunning);
  // Whether the system message bus accepts a connection (at
  // DBUS_SYSTEM_BUS_ADDRESS's unix path, else the standard socket).
  static bool systemBusRunning();

  // ---- partition list (TMMainControllerPartitionList.cpp)
  void updatePartitionList();
  AttributedText pieLabelForPartition(const std::optional<std::string> &name, const std::string &type,
                                      uint64_t size) const;
  void setSelectedPartitionByID(int64_t partitionID);
  uint64_t pieViewNumberOfSlices(PieCore &view) override;
  float pieViewSizeOfSlice(PieCore &view, uint64_t index) override;
  KXColor pieViewColorOfSlice(PieCore &view, uint64_t index) override;
  bool respondsTo(KXFancyPieViewDataSource::Operation operation) const override;
  std::optional<AttributedText> pieViewLabelForSlice(PieCore &view, uint64_t index) override;
  float pieViewMinimumSizeForSlice(PieCore &view, uint64_t index) override;
  float pieViewMaximumSizeForSlice(PieCore &view, uint64_t index) override;
  bool respondsTo(KXFancyPieViewDelegate::Operation operation) const override;
  void pieViewSelectionDidChange(const Notification &notification) override;

  // ---- the map bar and the joiner (TMMainControllerPartitionMap.cpp)
  uint64_t diskSizeForPartitionMapView(TMPartitionMapView &view) override;
  size_t numberOfPartitionsInPartitionMapView(TMPartitionMapView &view) override;
  std::optional<plist::Dictionary> partitionMapViewPartitionInfoAtIndex(TMPartitionMapView &view,
                                                                        size_t index) override;
  void partitionMapViewSelectionDidChange(const Notification &notification) override;
  void bendyJoinerViewSelectionDidChange(const Notification &notification) override;
  // The partition map panel's rows: the current map's partitions and free
  // zones in disk order (none unless the map is recognised).
  const std::vector<TMPartitionMapRow> &partitionMapRows() const;

  // ---- tables (TMMainControllerTables.cpp)
  size_t numberOfRowsInTableView(const QTableView *table) const;
  bool tableViewShouldSelectRow(const QTableView *table, int64_t row) const override;
  // A column of a table changed width (the partition map table redraws).
  void tableViewColumnDidResize(const QTableView *table);
  // The cell's value as a table shows it.
  std::string objectValueForTableColumn(const QTableView *table, const std::string &column, size_t row) const;
  bool shouldSelectRowInTableView(const QTableView *table) const;
  void tableViewSelectionDidChange(const QTableView *table);

  // ---- panels (TMMainControllerPanels.cpp)
  void toggleInspector();
  void toggleOperationsPanel();
  void togglePartitionMapPanel();
  void toggleWarningsPanel();
  void updateInspectorState();
  void updateOperationsPanelState();
  void updatePartitionMapPanelState();
  void updateWarningsPanelState();
  std::string showHideWarningsPanelMenuItemText() const;
  void toggleDisplaySystemPartitions();
  // A panel closed by its close button.
  void windowWillClose(QWidget *window);

  // ---- later subjects: kept as the calls their parts will fill
  void updateInspector() {}

  // ---- operations from the window (TMMainControllerOperations.cpp)
  // The queue changed: one reload of the operations list 0.05 s later,
  // however many changes come before it.
  void pendingOperationsDidChange() override;
  // Reloads now when a reload is still scheduled.
  void performScheduledReload();
  bool reloadScheduled() const { return reloadScheduled_; }
  void reloadOperationsAndWarnings();
  // How many times the operations list was rebuilt (tests, benchmark).
  uint64_t operationReloads() const { return operationReloads_; }
  void backgroundJobsRunning() override;
  void backgroundJobsFinished() override;
  void didUpdateWarningsForDevice(const KXDiskRef &device) override;
  // The size (blocks) and start in force after the call.
  uint64_t resizePartitionWithID(int64_t partitionID, uint64_t size);
  int64_t movePartitionWithID(int64_t partitionID, uint64_t block);
  void renamePartitionWithID(int64_t partitionID, const std::string &name);
  bool destroyPartitionWithID(int64_t partitionID);
  // The selected rows of the partition map table, in ascending order.
  void destroyPartition();
  void wipePartition();
  // Indices among the map's partitions (not table rows).
  void reorderPartition(size_t oldIndex, size_t newIndex);
  bool createPartitionOnDisk(const KXDiskRef &disk, const std::optional<std::string> &name,
                             const std::optional<std::string> &type, int64_t base, uint64_t size, int64_t partitionID);
  // Cancels the operations of the selected rows of the operations table.
  void cancelOperation();
  // Edit > Delete.
  void deleteSelection();
  // The Delete and Backspace keys in a table.
  void removeRowsFromTableView(QTableView *table);
  std::shared_ptr<UndoManager> windowWillReturnUndoManager(QWidget *window) const;
  static void errorSheetDidEnd(QWidget *sheet, int returnCode, void *contextInfo);
  // The partition map table's editing.
  bool shouldEditTableColumn(const QTableView *table, const std::string &column, size_t row) const;
  void setObjectValueForTableColumn(const QTableView *table, const std::string &column, size_t row,
                                    const std::string &value);
  // Row drags of the partition map table: the rows' payload, whether a
  // drop above `proposedRow` is valid, the drop itself (rows are table
  // rows; the reorder gets the map's partition indices).
  bool mayDragPartitionMapRows(const std::vector<size_t> &rows) const;
  bool validateDrop(const std::vector<size_t> &dragged, size_t proposedRow) const;
  bool acceptDrop(const std::vector<size_t> &dragged, size_t row);
  // A drag's payload for rows of the partition table (the slice type) or
  // the partition map table (the row type); null when the drag is refused
  // (TMMainControllerDrag.cpp).
  QMimeData *writeRowsWithIndexes(const QTableView *table, const std::vector<size_t> &rows) const;
  // The row indices of a row-type payload that this process wrote; none
  // for any other data.
  static std::optional<std::vector<size_t>> draggedPartitionRows(const QMimeData *data);
  // ---- warnings and background jobs (TMMainControllerStatus.cpp)
  // The warnings summary of the status bar ("No warnings", "2 warnings").
  std::string warningsStatusString() const;
  const std::vector<std::string> &currentWarnings() const { return currentWarnings_; }
  // Replaces the list the warnings table shows (posting
  // kTMCurrentWarningsDidChangeNotification); the same list does nothing.
  void setCurrentWarnings(const std::vector<std::string> &warnings);
  // Rebuilds the warnings text: its icon, and with warnings its link.
  void statusChanged();
  // The warnings text's link: the warnings panel key, in front, flashed.
  void showWarningsPanel();
  // Says in the status bar why a typed value was refused; the empty text
  // hides it again.
  void showEditRefusal(const std::string &text);
  std::string editRefusalText() const;
  // "Size must be between %@ and %@": the sizes the map would take for the
  // partition at the map table's `row`, in the units its Size cell shows.
  std::string sizeRangeText(size_t row, const PartitionObj &partition);
  bool backgroundJobsShown() const { return backgroundJobsShown_; }
  // A test seam: a replacement for the controller's addOperation.
  void setAddOperationForTesting(std::function<bool(const PartOperationRef &)> add) { addForTesting_ = std::move(add); }

  // ---- actions (TMMainControllerActions.cpp)
  // An action named by its selector ("delete:"): what it does and whether
  // its menu item (H is added), toolbar item and status-bar button are
  // enabled; a missing validator enables the item.
  struct TMActionHandler {
    std::function<void(ui::ValidatedItem *)> perform;
    std::function<bool(ui::ValidatedItem &)> validateMenuItem;
    std::function<bool(ui::ValidatedItem &)> validateToolbarItem;
    std::function<bool(ui::ValidatedItem &)> validateStatusBarItem;
  };
  void registerAction(const std::string &selector, TMActionHandler handler);
  bool respondsToAction(const std::string &action) const override;
  void performAction(const std::string &action, ui::ValidatedItem *sender) override;
  std::optional<bool> validateMenuItem(ui::ValidatedItem &item) override;
  std::optional<bool> validateToolbarItem(ui::ValidatedItem &item) override;
  std::optional<bool> validateStatusBarItem(ui::ValidatedItem &item) override;

  // ---- the commit (TMMainControllerCommit.cpp)
  // The confirmation and commit controllers and the commit and revert menu
  // items (awakeFromNib; `powerBackend` null: the system's).
  void setUpCommit(std::shared_ptr<KXPowerBackend> powerBackend = nullptr);
  const std::shared_ptr<TMConfirmCommitController> &confirmCommitController() const { return confirmCommitController_; }
  const std::shared_ptr<TMCommitController> &commitController() const { return commitController_; }
  QAction *commitMenuItem() const { return commitMenuItem_; }
  QAction *revertMenuItem() const { return revertMenuItem_; }
  void commitChanges();
  void commitConfirmed();
  void revert();
  // Operations are pending (menu items: and no hold is open).
  bool validateCommitOrRevert(bool menuItem) const;
  // A commit runs (from its start until its end has been reported).
  bool committing() const;
  static void rebootAndCommit(QWidget *sheet, int returnCode, void *contextInfo);
  // The engine's progress, forwarded to the commit controller.
  void willCommitOperation(const PartOperationRef &operation) override;
  void operationComplete(const PartOperationRef &operation) override;
  void willPerformSubOperation(const std::string &name) override;
  void willPerformHiddenOperation(const std::shared_ptr<PartOperation> &operation) override;
  void operationProgress(float progress) override;
  void operationProgressIsIndeterminate() override;
  int badBlockHandling() override;
  // Quitting.
  KXApplicationTerminateReply applicationShouldTerminate(KXApplication &application) override;
  static void reallyExitDidEnd(QWidget *sheet, int returnCode, void *contextInfo);
  bool windowShouldClose(QWidget *window);

  // ---- test seams
  // Boot-disc mode as the program decided it (the default "bootDiscMode"
  // overrides it when present).
  static void setRunningFromCDForTesting(bool value);
  // Writes where the widgets, rows and slices lie when TAMSEL_TEST_GEOMETRY
  // names a file (after every change of what is shown).
  void writeTestGeometry() const;

  // The outlets, made by TMMainWindowBuilder.
  struct Outlets;
  const Outlets &outlets() const { return *outlets_; }

protected:
  TMMainController();

private:
  friend class TMMainWindowBuilder;
  friend class TMTableModel;

  void removeDiskFromList(const KXDiskRef &disk);
  void selectDiskRow(const KXDiskRef &disk);
  void removePrivateImageFolders();
  void reloadTable(QTableView *table);
  void deselectAll(QTableView *table);
  void selectRow(QTableView *table, int64_t row);
  void fillSchemePopUp();
  void refreshPanelMenuTitles();
  QWidget *panelForDefault(const std::string &key) const;
  void showAlertSheet(const std::string &title, const std::string &text);

  std::unique_ptr<Outlets> outlets_;
  QPointer<QWidget> mainWindow_;
  QComboBox *diskScheme_ = nullptr;

  std::vector<KXDiskRef> disks_;
  std::vector<TMDiskRow> visibleDiskList_;
  KXDiskRef selectedDisk_;
  FrozenPartitionMapRef currentMap_;
  std::shared_ptr<PartitionObj> selectedPartition_;
  mutable FrozenPartitionMapRef mapRowsOf_;
  mutable std::vector<TMPartitionMapRow> mapRows_;
  std::vector<TMPartitionListEntry> partitionList_;
  std::vector<PartOperationInfo> pendingOperations_;
  bool reloadScheduled_ = false;
  bool backgroundJobsShown_ = false;
  uint64_t operationReloads_ = 0;
  std::function<bool(const PartOperationRef &)> addForTesting_;
  bool addOperation(const PartOperationRef &operation);
  void showFailureSheet(const std::string &title, const std::string &text);
  std::vector<int64_t> selectedMapTablePartitionIDs() const;
  const TMActionHandler *actionHandler(const std::string &selector) const;
  void registerOperationActions();
  bool mapWindowIsKey() const;
  bool selectedPartitionDestroyable() const;
  std::map<std::string, TMActionHandler> actions_;
  std::optional<plist::Array> expandedProperties_, fsExpandedProperties_;
  std::optional<plist::Dictionary> propertyUnits_, fsPropertyUnits_;
  std::vector<std::string> currentWarnings_;
  uint32_t diskChangeLocks_ = 0;
  int32_t diskLockState_ = 2;
  bool displaysSystemPartitions_ = false;
  bool shouldUpdateUnitInInspector_ = false;
  bool ignoreDiskSelectionChange_ = false;
  bool finishedLaunching_ = false;
  bool terminating_ = false;
  bool awoken_ = false;
  bool selectionGuard_ = false;
  float totalPieSize_ = 0, freeSpaceSize_ = 0;
  std::shared_ptr<Timer> updateTimer_;
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitration_;
  std::shared_ptr<PartMapController> partMapController_;
  std::shared_ptr<KXOperationController> operationController_;
  KXUnitFormatter blockFormatter_;
  NotificationCenter::Token defaultsObserver_{}, diskChangedObserver_{};
  bool observing_ = false;
  uint64_t diskListRebuilds_ = 0;
  std::shared_ptr<TMConfirmCommitController> confirmCommitController_;
  std::shared_ptr<TMCommitController> commitController_;
  std::shared_ptr<TMCommitActions> commitActions_;
  QAction *commitMenuItem_ = nullptr;
  QAction *revertMenuItem_ = nullptr;
  // The private folders of raw images opened from the menu, by disk.
  std::vector<std::pair<std::weak_ptr<KXDisk>, std::string>> imageFolders_;
};

} // namespace gui
