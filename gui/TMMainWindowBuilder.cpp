/*
 * Creates the main window, its panels, the status bar and the menu bar in code, and leaves
 * pointers to the widgets in the controller's outlets, through which the controller reaches them
 * later. Tables get their model from one helper, which also reports selection changes to the
 * controller, while menu actions are connected to controller methods at the end. A single event
 * filter, shared by the main window and the panels, passes on closes. The order of construction
 * matters: the window and its context object come first, and a widget must exist before another is
 * parented or linked to it.
 */
#include "gui/TMMainWindowBuilder.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "app-common/KXApp/ui/KXApplication.h"
#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXEffects.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXSizeTableColumn.h"
#include "app-common/widgets/KXSmoothSplitView.h"
#include "app-common/widgets/KXStatusBar.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXTableViewWithProgressIndicator.h"
#include "app-common/widgets/KXUnitTextField.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/KXDynamicRowTableView.h"
#include "gui/TMPartitionMapView.h"
#include "gui/TMTableModel.h"
#include "platform/foundation/localized.h"
#include "platform/ui/responder.h"

namespace gui {

namespace {

QString L(const char *text) { return QString::fromStdString(KXLocalizedString(text)); }

// Tells the controller of closes: a panel closed by its close button, and
// the main window, whose close asks the application to quit instead.
class CloseWatcher : public QObject {
public:
  // Keeps a reference to the controller, which must therefore outlive this object; the parent
  // passed in decides when the watcher is deleted.
  CloseWatcher(TMMainController &controller, QObject *parent) : QObject(parent), controller_(controller) {}

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::Close)
      return false;
    auto *window = qobject_cast<QWidget *>(watched);
    if (window && window == controller_.mainWindow()) {
      // windowShouldClose: closing the main window asks to quit.
      event->ignore();
      // A close event starts out accepted, and returning true keeps it from the window's own
      // handler. Without the ignore above, Qt would take the close as agreed and hide the window
      // before the application has decided whether to quit.
      controller_.windowShouldClose(window);
      return true;
    }
    // The filter runs ahead of the panel's own handling, so the controller hears of the close
    // while the panel is still open. Returning false then lets the close go on as usual.
    if (window)
      controller_.windowWillClose(window);
    return false;
  }

private:
  TMMainController &controller_;
};

// Gives a table its model and the settings shared by the tables here: whole rows, one at a time,
// no editing, no row headers, last column stretched. Callers that need something else must
// override it after this call, or their setting is lost.
TMTableModel *attachModel(TMMainController &controller, QTableView *table, std::vector<TMTableColumn> columns,
                          QObject *context) {
  auto *model = new TMTableModel(controller, std::move(columns), context);
  model->setTable(table);
  table->setModel(model);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  // setModel gives the view a new selection model, so the connection can only be made after it.
  // Setting another model on the table later would leave this connection on the old selection
  // model, and the controller would no longer hear of selections.
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, context,
                   [&controller, table] { controller.tableViewSelectionDidChange(table); });
  return model;
}

// Builds a centred message with up to two controls below it. The layout makes the extra widgets
// children of the view, so they move, show and hide with it.
QWidget *messageView(const char *name, const QString &text, QWidget *extra = nullptr, QWidget *extra2 = nullptr) {
  auto *view = new QWidget;
  view->setObjectName(name);
  auto *layout = new QVBoxLayout(view);
  auto *label = new QLabel(text, view);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setMinimumWidth(260);
  layout->addWidget(label);
  if (extra)
    layout->addWidget(extra, 0, Qt::AlignHCenter);
  if (extra2)
    layout->addWidget(extra2, 0, Qt::AlignHCenter);
  view->adjustSize();
  // A child that was hidden explicitly stays hidden when its parent is shown, so bringing up the
  // bezel does not bring up the messages in it all at once.
  view->hide();
  return view;
}

// The text can be selected with the mouse, so that a value such as a device name can be copied.
QLabel *detailLabel(const char *name, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Adding the content to the layout makes it a child of the panel, which is why callers may create
// it without a parent. The rectangle is only a starting size, and the partition map panel is
// enlarged afterwards.
KXPanel *panel(const char *name, const QString &title, QWidget *content) {
  auto *p = new KXPanel(QRect(0, 0, 320, 260));
  p->setObjectName(name);
  p->setWindowTitle(title);
  auto *layout = new QVBoxLayout(p);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(content);
  return p;
}

// A plain item that does nothing until its triggered signal is connected, in contrast to menuItem,
// which names its action by selector.
QAction *action(QMenu *menu, const char *name, const QString &title) {
  QAction *a = menu->addAction(title);
  a->setObjectName(name);
  return a;
}

// A menu item that sends `selector` to whoever handles it.
QAction *menuItem(QMenu *menu, const char *name, const QString &title, const char *selector) {
  auto *item = new ui::MenuItem(title, selector, menu);
  item->setObjectName(name);
  menu->addAction(item);
  return item;
}

} // namespace

// Takes an item out without leaving two separators side by side. In Open, separator, X, separator,
// Quit, X is at index 2 with separators at 1 and 3; the one at 3 goes along with X, which leaves
// Open, separator, Quit. An item at either end, or with a separator on one side only, is removed
// alone. A null menu, a null item or an item from another menu changes nothing.
void TMRemoveMenuItemKeepingSeparators(QMenu *menu, QAction *item) {
  if (!menu || !item)
    return;
  const QList<QAction *> actions = menu->actions();
  const qsizetype at = actions.indexOf(item);
  if (at < 0)
    return;
  if (at > 0 && at + 1 < actions.size() && actions[at - 1]->isSeparator() && actions[at + 1]->isSeparator())
    menu->removeAction(actions[at + 1]);
  menu->removeAction(item);
}

// Expects outlets_ to exist already and is meant to run once for a controller, since a second run
// would create another window and overwrite the pointers to the first.
void TMMainWindowBuilder::build(TMMainController &controller) {
  auto &o = *controller.outlets_;
  auto &c = controller;

  // ---- main window
  o.mainWindow = new KXWindow(QRect(0, 0, 920, 580));
  o.mainWindow->setObjectName("mainWindow");
  o.mainWindow->setWindowTitle("Tamsel");
  // Receiver context of the signal connections made below. It is deleted with the main window, and
  // Qt then drops those connections, so their lambdas cannot run afterwards.
  o.context = new QObject(o.mainWindow);
  controller.mainWindow_ = o.mainWindow;
  auto *watcher = new CloseWatcher(controller, o.context);
  o.mainWindow->installEventFilter(watcher);

  auto *root = new QVBoxLayout(o.mainWindow);
  // The bottom margin keeps a strip of 24 pixels free for the status bar, which is a child of the
  // window but is not added to this layout.
  root->setContentsMargins(0, 0, 0, 24);
  root->setSpacing(0);
  o.menuBar = new QMenuBar(o.mainWindow);
  o.menuBar->setObjectName("menuBar");
  // Keeps the menu bar inside the window even on platforms that would otherwise move it to a
  // global bar.
  o.menuBar->setNativeMenuBar(false);
  root->setMenuBar(o.menuBar);

  auto *split = new QSplitter(Qt::Horizontal, o.mainWindow);
  split->setObjectName("drawerSplitView");
  root->addWidget(split, 1);

  auto *diskTable = new TMTableView(controller, split);
  diskTable->setObjectName("drawerDiskTable");
  o.drawerDiskTable = diskTable;
  o.diskModel = attachModel(c, diskTable, {{"Icon", ""}, {"Detail", KXLocalizedString("Disk")}}, o.context);
  diskTable->setIconSize(QSize(32, 32));
  // Sections exist only once the model has supplied the columns; before attachModel this call
  // would have no effect. A width of 40 leaves a little room around the 32 pixel icons.
  diskTable->horizontalHeader()->resizeSection(0, 40);
  diskTable->verticalHeader()->setDefaultSectionSize(40);
  diskTable->setMinimumWidth(200);
  split->addWidget(diskTable);

  o.tabView = new KXTabViewWithStatusBarTabs(split);
  o.tabView->setObjectName("tabView");
  split->addWidget(o.tabView);
  // Extra width goes to the tab view at index 1, so the disk list keeps its width when the window
  // grows. The starting sizes, 230 and 690, add up to the window's 920.
  split->setStretchFactor(1, 1);
  split->setSizes({230, 690});

  // Partitions page: the partition table and the pie chart.
  o.secondarySplitView = new KXSmoothSplitView(Qt::Horizontal);
  o.secondarySplitView->setObjectName("secondarySplitView");
  auto *partitionTable = new TMTableView(controller, o.secondarySplitView);
  partitionTable->setObjectName("partitionTable");
  o.partitionTable = partitionTable;
  o.partitionModel = attachModel(
      c, partitionTable, {{kPartitionColor, ""}, {kPartitionDetail, KXLocalizedString("Partition")}}, o.context);
  partitionTable->horizontalHeader()->resizeSection(0, 24);
  partitionTable->verticalHeader()->setDefaultSectionSize(48);
  partitionTable->setWordWrap(true);
  // A row dragged out to the disk list clones its partition.
  partitionTable->setDragEnabled(true);
  // Rows can be dragged out of this table, but nothing can be dropped on it.
  partitionTable->setDragDropMode(QAbstractItemView::DragOnly);
  o.secondarySplitView->addWidget(partitionTable);

  o.pieContainer = new QWidget(o.secondarySplitView);
  o.pieContainer->setObjectName("pieContainer");
  auto *pieLayout = new QVBoxLayout(o.pieContainer);
  pieLayout->setContentsMargins(0, 0, 0, 0);
  o.pieChart = new KXFancyPieView(o.pieContainer);
  o.pieChart->setObjectName("pieChart");
  o.pieChart->setDataSource(&controller);
  o.pieChart->setDelegate(&controller);
  pieLayout->addWidget(o.pieChart);
  // Shares the container with the pie chart but is left out of its layout, so it can lie over the
  // chart. Being created later, it is stacked above it.
  o.bezelView = new KXBezelView(o.pieContainer);
  o.bezelView->setObjectName("bezelView");
  o.bezelView->setHidden(true);
  o.secondarySplitView->addWidget(o.pieContainer);
  o.secondarySplitView->setStretchFactor(1, 1);
  // Splits the 690 pixels the tab view starts with.
  o.secondarySplitView->setSizes({230, 460});
  o.tabView->addTab(o.secondarySplitView, L("Partitions"));

  // The message views over the pie chart.
  o.lockView = new KXAuthorizationView(QRect(0, 0, 200, 32));
  o.lockView->setObjectName("lockView");
  o.lockView->setDelegate(&controller);
  o.notAuthorisedView = messageView(
      "notAuthorisedView", L("Tamsel needs your permission to read this disk. Click the lock to authorise it."),
      o.lockView);
  o.notRecognisedPmapType = new QComboBox;
  o.notRecognisedPmapType->setObjectName("notRecognisedPmapType");
  o.notRecognisedView = messageView(
      "notRecognisedView", L("The partition map of this disk is not recognised. You can create a new one."),
      o.notRecognisedPmapType);
  o.notRecognisedROView = messageView("notRecognisedROView",
                                      L("The partition map of this disk is not recognised, and the disk is read-only."));
  o.repairViewAddRepairOpButton = new QPushButton(L("Repair"));
  o.repairViewAddRepairOpButton->setObjectName("repairViewAddRepairOpButton");
  o.repairView = messageView("repairView", L("An interrupted partition move was found on this disk. It needs repair."),
                             o.repairViewAddRepairOpButton);
  o.unreadableView = messageView("unreadableView", L("This disk cannot be read."));
  // The views were made without a parent. From here on the bezel owns them, and they can only be
  // seen while the bezel itself is shown.
  for (QWidget *view : {o.notAuthorisedView, o.notRecognisedView, o.notRecognisedROView, o.repairView, o.unreadableView})
    view->setParent(o.bezelView);

  // Disk page: the disk details.
  auto *details = new QWidget;
  details->setObjectName("diskDetails");
  auto *form = new QFormLayout(details);
  o.diskImage = detailLabel("diskImage", details);
  o.diskType = detailLabel("diskType", details);
  o.diskSize = new KXUnitTextField(details);
  o.diskSize->setObjectName("diskSize");
  o.diskEjectable = detailLabel("diskEjectable", details);
  o.diskRemovable = detailLabel("diskRemovable", details);
  o.diskReadOnly = detailLabel("diskReadOnly", details);
  o.diskBSDName = detailLabel("diskBSDName", details);
  o.diskBSDMajorMinor = detailLabel("diskBSDMajorMinor", details);
  o.diskScheme = new QComboBox(details);
  o.diskScheme->setObjectName("diskScheme");
  // The controller keeps its own pointer to this combo box besides the outlet, so replacing the
  // widget means updating both.
  c.diskScheme_ = o.diskScheme;
  o.diskSchemeWhenUnauthorised = new QComboBox(details);
  o.diskSchemeWhenUnauthorised->setObjectName("diskSchemeWhenUnauthorised");
  // A disabled box with a single entry takes the place of the real scheme box when the scheme
  // cannot be read. It starts hidden, and its form row has no label, so the row shows nothing
  // until it is needed.
  o.diskSchemeWhenUnauthorised->addItem(L("Unknown"));
  o.diskSchemeWhenUnauthorised->setEnabled(false);
  o.diskSchemeWhenUnauthorised->hide();
  auto *mounts = new TMTableView(controller, details);
  mounts->setObjectName("diskMountTableView");
  o.diskMountTableView = mounts;
  // The first text of each pair is the key objectValueForTableColumn looks up in a mount's
  // entries, the second is the title the user sees. Only the title may be translated; a changed
  // key would leave the column empty.
  o.mountsModel = attachModel(c, mounts, {{"Partition", KXLocalizedString("Partition")},
                                          {"Mounted At", KXLocalizedString("Mounted At")}}, o.context);
  form->addRow(o.diskImage);
  form->addRow(L("Name:"), o.diskType);
  form->addRow(L("Size:"), o.diskSize);
  form->addRow(L("Ejectable:"), o.diskEjectable);
  form->addRow(L("Removable:"), o.diskRemovable);
  form->addRow(L("Read only:"), o.diskReadOnly);
  form->addRow(L("Device:"), o.diskBSDName);
  form->addRow(L("Major/minor:"), o.diskBSDMajorMinor);
  form->addRow(L("Scheme:"), o.diskScheme);
  form->addRow(QString(), o.diskSchemeWhenUnauthorised);
  form->addRow(mounts);
  o.tabView->addTab(details, L("Disk"));

  // Status bar.
  o.statusBar = new KXStatusBar(o.mainWindow);
  o.statusBar->setObjectName("statusBar");
  // The tab view and the status bar each hold a link to the other, so both have to exist before
  // either call.
  o.statusBar->setTabView(o.tabView);
  o.tabView->setStatusBar(o.statusBar);
  o.freeSpaceText = new KXStatusBarTextField(o.statusBar);
  o.freeSpaceText->setObjectName("freeSpaceText");
  o.warningsStatusText = new KXStatusBarTextField(o.statusBar);
  o.warningsStatusText->setObjectName("warningsStatusText");
  o.pieResizeStatusText = new KXStatusBarTextField(o.statusBar);
  o.pieResizeStatusText->setObjectName("pieResizeStatusText");
  o.pieResizeStatusText->hide();
  o.editRefusalText = new KXStatusBarTextField(o.statusBar);
  o.editRefusalText->setObjectName("editRefusalText");
  // showEditRefusal shows this field when there is a refusal text and hides it again for an empty
  // one; editRefusalText reads a hidden field as no refusal.
  o.editRefusalText->hide();
  o.freeSpaceText->move(200, 2);
  o.warningsStatusText->move(420, 2);
  o.editRefusalText->move(560, 2);
  o.statusBarProgressView = new QWidget(o.statusBar);
  o.statusBarProgressView->setObjectName("statusBarProgressView");
  // The spinner and its text sit in one widget, so the whole group can be shown, hidden and placed
  // as a unit.
  auto *progressLayout = new QHBoxLayout(o.statusBarProgressView);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  progressLayout->setSpacing(4);
  o.statusBarProgressIndicator = new KXSpinner(o.statusBarProgressView);
  o.statusBarProgressIndicator->setObjectName("statusBarProgressIndicator");
  o.statusBarProgressIndicator->setFixedSize(16, 16);
  o.statusBarProgressText = new KXStatusBarTextField(o.statusBarProgressView);
  o.statusBarProgressText->setObjectName("statusBarProgressText");
  progressLayout->addWidget(o.statusBarProgressIndicator);
  progressLayout->addWidget(o.statusBarProgressText, 1);
  o.statusBarProgressView->setFixedHeight(16);
  o.statusBarProgressView->setMinimumWidth(110);
  o.statusBarProgressView->move(640, 2);
  // Starting hidden matters: backgroundJobsRunning shows the group and asks for a new layout of
  // the status bar only if it finds the group hidden.
  o.statusBarProgressView->hide();

  // ---- panels
  o.inspector = panel("inspector", L("Inspector"), new QLabel(L("No partition selected")));
  auto *operations = new TMTableView(controller);
  operations->setObjectName("pendingOperationsTableView");
  o.pendingOperationsTableView = operations;
  // These identifiers are not all keys of an operation. TMOperationCellText translates
  // "Description" and "Formatted Parameters", and returns no text for "Warning Image".
  o.operationsModel = attachModel(c, operations, {{"Warning Image", ""},
                                                  {"Description", KXLocalizedString("Operation")},
                                                  {"Formatted Parameters", KXLocalizedString("Parameters")}},
                                  o.context);
  // Replaces the single selection set by attachModel, so it has to come after that call.
  operations->setSelectionMode(QAbstractItemView::ExtendedSelection);
  o.pendingOperationsPanel = panel("pendingOperationsPanel", L("Pending Operations"), operations);
  // The partition map panel: the bar, the joiner and the table side by side.
  auto *mapContent = new QWidget;
  mapContent->setObjectName("partitionMapContent");
  auto *mapLayout = new QHBoxLayout(mapContent);
  mapLayout->setContentsMargins(0, 0, 0, 0);
  mapLayout->setSpacing(0);
  o.partitionMapView = new TMPartitionMapView(mapContent);
  o.partitionMapView->setObjectName("partitionMapView");
  // The bar and the joiner keep fixed widths, and the table takes what is left through its stretch
  // factor.
  o.partitionMapView->setFixedWidth(48);
  o.partitionJoinerView = new TMBendyJoinerView(mapContent);
  o.partitionJoinerView->setObjectName("partitionJoinerView");
  o.partitionJoinerView->setFixedWidth(96);
  auto *mapTable = new TMPartitionMapScrollView(controller, mapContent);
  mapTable->setObjectName("partitionMapTableView");
  o.partitionMapTableView = mapTable;
  // One object serves as both the table and the scroll view, so the two outlets always point to
  // the same widget here.
  o.partitionMapTableScrollView = mapTable;
  // The order of the columns counts: the section widths and the size delegate below address them
  // by index, from 0 for Name to 3 for Size.
  o.partitionMapModel = attachModel(c, mapTable, {{"Name", KXLocalizedString("Name")},
                                                  {"Type", KXLocalizedString("Type")},
                                                  {"Start Block", KXLocalizedString("Start Block")},
                                                  {"Size", KXLocalizedString("Size")}},
                                    o.context);
  // Several rows may be deleted or wiped at once; Name, Start Block and
  // Size are edited in place.
  mapTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Has to follow attachModel, which turns editing off for every table it sets up.
  mapTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  mapTable->setBendyView(o.partitionJoinerView);
  // A row dragged within the table reorders its partition.
  mapTable->setDragEnabled(true);
  mapTable->setAcceptDrops(true);
  mapTable->setDropIndicatorShown(true);
  // With overwriting off, a drop is meant to land between rows instead of replacing the contents
  // of a cell.
  mapTable->setDragDropOverwriteMode(false);
  mapTable->setDragDropMode(QAbstractItemView::DragDrop);
  mapTable->setDefaultDropAction(Qt::MoveAction);
  // Undoes the stretching from attachModel, because a stretched last section would ignore the
  // width given to Size. The four sections add up to 460, while the panel of 640 leaves 640 - 12 -
  // 48 - 96 = 484 for the table once the margins, the bar and the joiner are taken off.
  mapTable->horizontalHeader()->setStretchLastSection(false);
  mapTable->horizontalHeader()->resizeSection(0, 100);
  mapTable->horizontalHeader()->resizeSection(1, 110);
  mapTable->horizontalHeader()->resizeSection(2, 80);
  mapTable->horizontalHeader()->resizeSection(3, 170);
  o.sizeTableColumn = new KXSizeTableColumn(mapTable);
  // A view does not take ownership of a delegate set this way. The outlet is also used by
  // sizeRangeText, which borrows the row's formatter so that its limits read like the cell itself.
  mapTable->setItemDelegateForColumn(3, o.sizeTableColumn);
  // Connected after the widths above are set, so those first changes do not reach the controller;
  // later ones make tableViewColumnDidResize repaint the table.
  QObject::connect(mapTable->horizontalHeader(), &QHeaderView::sectionResized, o.context,
                   [&c, mapTable] { c.tableViewColumnDidResize(mapTable); });
  o.partitionMapView->setDataSource(&controller);
  o.partitionMapView->setDelegate(&controller);
  // The bar, the joiner and the table are linked to one another here, so all three must have been
  // created by now.
  o.partitionMapView->setTableView(mapTable);
  o.partitionJoinerView->setDelegate(&controller);
  o.partitionJoinerView->setPartitionMap(o.partitionMapView);
  o.partitionJoinerView->setTableView(mapTable);
  mapLayout->addWidget(o.partitionMapView);
  mapLayout->addWidget(o.partitionJoinerView);
  mapLayout->addWidget(mapTable, 1);
  o.partitionMapPanel = panel("partitionMapPanel", L("Partition Map"), mapContent);
  o.partitionMapPanel->resize(640, 360);
  o.warningsTableView = new KXDynamicRowTableView;
  o.warningsTableView->setObjectName("warningsTableView");
  o.warningsModel = attachModel(c, o.warningsTableView, {{"Icon", ""}, {"Warning", KXLocalizedString("Warning")}},
                                o.context);
  o.warningsPanel = panel("warningsPanel", L("Warnings"), o.warningsTableView);
  // The casts give the list a single element type. The main window already has the same watcher,
  // which tells it from the panels by comparing pointers.
  for (QWidget *p : {static_cast<QWidget *>(o.inspector), static_cast<QWidget *>(o.pendingOperationsPanel),
                     static_cast<QWidget *>(o.partitionMapPanel), static_cast<QWidget *>(o.warningsPanel)})
    p->installEventFilter(watcher);

  // ---- menu bar
  o.fileMenu = o.menuBar->addMenu(L("&File"));
  o.fileMenu->setObjectName("fileMenu");
  o.openVMDKMenuItem = action(o.fileMenu, "openVMDKMenuItem", L("Open Disk Image…"));
  o.openVMDKMenuItem->setShortcut(QKeySequence::Open);
  o.fileMenu->addSeparator();
  o.quitMenuItem = action(o.fileMenu, "quitMenuItem", L("Quit Tamsel"));
  o.quitMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  o.editMenu = o.menuBar->addMenu(L("&Edit"));
  o.editMenu->setObjectName("editMenu");
  // Undo and Redo act on the queue's undo manager, titled with its action
  // names; Delete cancels operations or deletes partitions.  They send
  // their actions and are validated by the controller.
  o.undoMenuItem = menuItem(o.editMenu, "undoMenuItem", L("Undo"), "undo:");
  o.undoMenuItem->setShortcut(QKeySequence::Undo);
  o.redoMenuItem = menuItem(o.editMenu, "redoMenuItem", L("Redo"), "redo:");
  o.redoMenuItem->setShortcut(QKeySequence::Redo);
  o.editMenu->addSeparator();
  // Carries no shortcut of its own. The keys are bound to the two tables below, so that Delete or
  // Backspace pressed elsewhere in the window removes no rows.
  o.deleteMenuItem = menuItem(o.editMenu, "deleteMenuItem", L("Delete"), "delete:");
  // The Delete and Backspace keys in the two tables whose rows they remove.
  for (QTableView *table : {static_cast<QTableView *>(o.partitionMapTableView), o.pendingOperationsTableView})
    for (QKeySequence key : {QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)}) {
      auto *remove = new QAction(table);
      remove->setShortcut(key);
      // Fires only while the table itself has the keyboard focus. A cell editor takes the focus
      // when it opens, so Delete and Backspace then edit the text and leave the row alone.
      remove->setShortcutContext(Qt::WidgetShortcut);
      table->addAction(remove);
      // The table is captured by value, because the loop variable is gone by the time the key is
      // pressed; the controller is captured by reference and must still be alive then.
      QObject::connect(remove, &QAction::triggered, o.context, [&c, table] { c.removeRowsFromTableView(table); });
    }
  o.viewMenu = o.menuBar->addMenu(L("&View"));
  o.viewMenu->setObjectName("viewMenu");
  o.displaySystemPartitionsMenuItem =
      action(o.viewMenu, "displaySystemPartitionsMenuItem", L("Show System Partitions"));
  // Qt flips the check mark by itself before it sends triggered, and the connected toggle method
  // runs after that.
  o.displaySystemPartitionsMenuItem->setCheckable(true);
  o.windowMenu = o.menuBar->addMenu(L("&Window"));
  o.windowMenu->setObjectName("windowMenu");
  o.inspectorMenuItem = action(o.windowMenu, "inspectorMenuItem", L("Show Inspector"));
  o.inspectorMenuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
  o.operationsMenuItem = action(o.windowMenu, "operationsMenuItem", L("Show Pending Operations"));
  o.partitionMapMenuItem = action(o.windowMenu, "partitionMapMenuItem", L("Show Partition Map"));
  o.warningsMenuItem = action(o.windowMenu, "warningsMenuItem", L("Show Warnings"));
  QMenu *utilities = new QMenu(L("Utilities"), o.menuBar);
  utilities->setObjectName("utilitiesMenu");
  // Adding a ready-made menu returns its action in the bar, which is kept as an outlet; the form
  // of addMenu that takes a title would return the menu instead.
  o.utilitiesMenuItem = o.menuBar->addMenu(utilities);
  o.utilitiesMenuItem->setObjectName("utilitiesMenuItem");
  o.mountedDevicesMenuItem = action(utilities, "mountedDevicesMenuItem", L("Mounted Devices…"));
  QMenu *help = o.menuBar->addMenu(L("&Help"));
  help->setObjectName("helpMenu");
  o.helpMenuItem = action(help, "helpMenuItem", L("Tamsel Help"));

  QObject::connect(o.openVMDKMenuItem, &QAction::triggered, o.context, [&c] { c.openVMDK(); });
  // Quitting goes through the application's terminate instead of closing windows directly, and
  // nothing happens when there is no application instance.
  QObject::connect(o.quitMenuItem, &QAction::triggered, o.context, [] {
    if (auto *app = KXApplication::instance())
      app->terminate();
  });
  QObject::connect(o.displaySystemPartitionsMenuItem, &QAction::triggered, o.context,
                   [&c] { c.toggleDisplaySystemPartitions(); });
  QObject::connect(o.inspectorMenuItem, &QAction::triggered, o.context, [&c] { c.toggleInspector(); });
  QObject::connect(o.operationsMenuItem, &QAction::triggered, o.context, [&c] { c.toggleOperationsPanel(); });
  QObject::connect(o.partitionMapMenuItem, &QAction::triggered, o.context, [&c] { c.togglePartitionMapPanel(); });
  QObject::connect(o.warningsMenuItem, &QAction::triggered, o.context, [&c] { c.toggleWarningsPanel(); });
}

} // namespace gui
