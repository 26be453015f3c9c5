// The main window description as code: the main window, its four panels
// and the menu bar.  Each outlet is a member of TMMainController::Outlets;
// its widget's (or menu action's) objectName is the outlet's name, so tests
// and the geometry dump find them by name.
#pragma once

#include <QPointer>

#include "gui/TMMainController.h"

class KXPanel;
class KXSizeTableColumn;
class KXSpinner;
class KXWindow;
class QMenuBar;
class QStandardItemModel;

namespace gui {

struct TMMainController::Outlets {
  // Main window.
  KXWindow *mainWindow = nullptr;
  QMenuBar *menuBar = nullptr;
  QTableView *drawerDiskTable = nullptr;
  QTableView *partitionTable = nullptr;
  KXFancyPieView *pieChart = nullptr;
  KXSmoothSplitView *secondarySplitView = nullptr;
  QWidget *pieContainer = nullptr;
  KXBezelView *bezelView = nullptr;
  QWidget *notAuthorisedView = nullptr;
  KXAuthorizationView *lockView = nullptr;
  QWidget *notRecognisedView = nullptr;
  QComboBox *notRecognisedPmapType = nullptr;
  QWidget *notRecognisedROView = nullptr;
  QWidget *repairView = nullptr;
  QPushButton *repairViewAddRepairOpButton = nullptr;
  QWidget *unreadableView = nullptr;
  QLabel *diskImage = nullptr;
  QLabel *diskType = nullptr;
  KXUnitTextField *diskSize = nullptr;
  QLabel *diskEjectable = nullptr;
  QLabel *diskRemovable = nullptr;
  QLabel *diskReadOnly = nullptr;
  QLabel *diskBSDName = nullptr;
  QLabel *diskBSDMajorMinor = nullptr;
  QTableView *diskMountTableView = nullptr;
  QMenu *editMenu = nullptr;
  QAction *undoMenuItem = nullptr;
  QAction *redoMenuItem = nullptr;
  QAction *deleteMenuItem = nullptr;
  QComboBox *diskScheme = nullptr;
  QComboBox *diskSchemeWhenUnauthorised = nullptr;
  KXTabViewWithStatusBarTabs *tabView = nullptr;
  KXStatusBar *statusBar = nullptr;
  KXStatusBarTextField *pieResizeStatusText = nullptr;
  KXStatusBarTextField *warningsStatusText = nullptr;
  KXStatusBarTextField *freeSpaceText = nullptr;
  // Why a typed value was refused (the allowed range); hidden otherwise.
  KXStatusBarTextField *editRefusalText = nullptr;
  // The background-job group: a spinner and "Analyzing…", hidden when idle.
  QWidget *statusBarProgressView = nullptr;
  KXStatusBarTextField *statusBarProgressText = nullptr;
  KXSpinner *statusBarProgressIndicator = nullptr;
  // Panels.
  KXPanel *inspector = nullptr;
  KXPanel *pendingOperationsPanel = nullptr;
  QTableView *pendingOperationsTableView = nullptr;
  KXPanel *partitionMapPanel = nullptr;
  TMPartitionMapView *partitionMapView = nullptr;
  TMBendyJoinerView *partitionJoinerView = nullptr;
  // The table is its own scroll area: both outlets name the one widget.
  TMPartitionMapScrollView *partitionMapTableView = nullptr;
  TMPartitionMapScrollView *partitionMapTableScrollView = nullptr;
  KXSizeTableColumn *sizeTableColumn = nullptr;
  KXPanel *warningsPanel = nullptr;
  KXDynamicRowTableView *warningsTableView = nullptr;
  // Menu items.
  QAction *inspectorMenuItem = nullptr;
  QAction *operationsMenuItem = nullptr;
  QAction *partitionMapMenuItem = nullptr;
  QAction *warningsMenuItem = nullptr;
  QAction *openVMDKMenuItem = nullptr;
  QAction *displaySystemPartitionsMenuItem = nullptr;
  QAction *helpMenuItem = nullptr;
  QAction *utilitiesMenuItem = nullptr;
  QAction *mountedDevicesMenuItem = nullptr;
  QAction *quitMenuItem = nullptr;
  QMenu *fileMenu = nullptr;
  QMenu *viewMenu = nullptr;
  QMenu *windowMenu = nullptr;
  // Table models.
  TMTableModel *diskModel = nullptr;
  TMTableModel *partitionModel = nullptr;
  TMTableModel *mountsModel = nullptr;
  TMTableModel *partitionMapModel = nullptr;
  TMTableModel *operationsModel = nullptr;
  TMTableModel *warningsModel = nullptr;
  // The object that Qt connections of the controller hang on.
  QObject *context = nullptr;
};

// Removes `item` from `menu`; an item strictly inside the menu between two
// separators takes the separator after it along, so no two separators
// meet.  An item first or last in the menu removes no separator.
void TMRemoveMenuItemKeepingSeparators(QMenu *menu, QAction *item);

class TMMainWindowBuilder {
public:
  // Builds every window of the description for `controller`.
  static void build(TMMainController &controller);
};

} // namespace gui
