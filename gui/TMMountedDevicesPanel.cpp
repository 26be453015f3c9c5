/*
 * Shows the rows of a data source in a modal dialog and asks for a folder through a
 * directories-only file dialog. The table model stores nothing: it asks the source for counts and
 * cells as the view needs them, so a change in the source appears after reloadTable. Escape and
 * the close button both lead to closeEvent, which informs the source, while stopModal is what
 * makes runModal return. The install function gives the controller the chooser and a factory for
 * the panel.
 */
#include "gui/TMMountedDevicesPanel.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/foundation/localized.h"

namespace gui {

namespace {

QString L(const char *text) { return QString::fromStdString(KXLocalizedString(text)); }

// The static is built on first use and returned by reference, so the setter and the chooser share
// one hook.
TMFolderDialogHook &folderDialogHook() {
  static TMFolderDialogHook hook;
  return hook;
}

} // namespace

// ---------------------------------------------------------------- the table's model

const std::vector<std::string> &TMMountedDevicesModel::columnIdentifiers() {
  static const std::vector<std::string> identifiers{kMountedDevicesUUIDColumn, kMountedDevicesDriveColumn,
                                                    kMountedDevicesDiskColumn, kMountedDevicesPartitionColumn};
  return identifiers;
}

TMMountedDevicesModel::TMMountedDevicesModel(MountedDevicesDataSource &source, QObject *parent)
    : QAbstractTableModel(parent), source_(source) {}

// No rows are cached here, so an empty reset is enough: it makes attached views drop what they
// know and ask again.
void TMMountedDevicesModel::reload() {
  beginResetModel();
  endResetModel();
}

int TMMountedDevicesModel::rowCount(const QModelIndex &parent) const {
  // A valid parent is a cell, and cells of a flat table have no children, hence 0.
  return parent.isValid() ? 0 : int(source_.numberOfRowsInTableView());
}

int TMMountedDevicesModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant TMMountedDevicesModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
    return {};
  // at() throws for a column past the identifiers. A cell for which the source has no value
  // becomes an invalid QVariant and shows blank.
  const std::optional<std::string> value =
      source_.tableView(columnIdentifiers().at(size_t(index.column())), index.row());
  return value ? QVariant(QString::fromStdString(*value)) : QVariant();
}

QVariant TMMountedDevicesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || size_t(section) >= columnIdentifiers().size())
    return {};
  if (role == kColumnIdentifierRole)
    return QString::fromStdString(columnIdentifiers()[size_t(section)]);
  if (role != Qt::DisplayRole)
    return {};
  // Parallel to columnIdentifiers(): section 2 is both kMountedDevicesDiskColumn and "Disk". The
  // range check above uses the identifiers' size, so a column added there needs a title here too.
  static const char *const titles[] = {"Volume", "Drive", "Disk", "Partition"};
  return L(titles[section]);
}

// ---------------------------------------------------------------- the panel

TMMountedDevicesPanel::TMMountedDevicesPanel(MountedDevicesDataSource &source, QWidget *parent)
    : QDialog(parent), source_(source), model_(new TMMountedDevicesModel(source, this)),
      table_(new QTableView(this)) {
  setObjectName("mountedDevicesPanel");
  setWindowTitle(L("Mounted Devices"));
  table_->setObjectName("mountedDevicesTable");
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  resize(640, 260);
}

TMMountedDevicesPanel::~TMMountedDevicesPanel() = default;

void TMMountedDevicesPanel::reloadTable() {
  // The reset comes first because the column widths are measured from the new contents.
  model_->reload();
  table_->resizeColumnsToContents();
}

void TMMountedDevicesPanel::runModal() {
  setWindowModality(Qt::ApplicationModal);
  running_ = true;
  // Blocks in a nested event loop until done() is called, so running_ is true exactly while that
  // loop runs.
  exec();
  running_ = false;
}

void TMMountedDevicesPanel::stopModal() { done(0); }

// QDialog's own reject would hide the dialog without running closeEvent, and the source would not
// be told.
void TMMountedDevicesPanel::reject() { close(); }

// The base handler is not called: QDialog's version calls reject(), which here leads back to
// close().
void TMMountedDevicesPanel::closeEvent(QCloseEvent *event) {
  source_.windowWillClose();
  event->accept();
}

// ---------------------------------------------------------------- the chooser

std::optional<std::string> TMChooseMountedDevicesFolder() {
  QFileDialog dialog(nullptr, L("Choose the Windows folder"));
  dialog.setObjectName("mountedDevicesFolderChooser");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // exec() blocks, so the hook is queued beforehand and runs once the dialog's loop turns. It is
  // captured by copy, so replacing the hook meanwhile does no harm, and the timer is dropped if
  // the dialog dies first.
  if (const TMFolderDialogHook &hook = folderDialogHook())
    QTimer::singleShot(0, &dialog, [&dialog, hook] { hook(dialog); });
  if (dialog.exec() != QDialog::Accepted)
    return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty())
    return std::nullopt;
  return chosen.first().toStdString();
}

void TMSetMountedDevicesFolderDialogHook(TMFolderDialogHook hook) { folderDialogHook() = std::move(hook); }

void TMInstallMountedDevicesWindow(MountedDevices &controller) {
  controller.setFolderChooser(TMChooseMountedDevicesFolder);
  // The owner doubles as the panel's data source. The panel keeps a reference to it, so the owner
  // must outlive the panel.
  controller.setNibLoader([](MountedDevices &owner) -> std::unique_ptr<MountedDevicesPanel> {
    return std::make_unique<TMMountedDevicesPanel>(owner);
  });
}

} // namespace gui
