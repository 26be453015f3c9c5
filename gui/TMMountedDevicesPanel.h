// The window of the MountedDevices panel (the interface "MountedDevices"):
// a panel with one table whose columns are identified as "uuid", "drive",
// "disk" and "partition", run modally and ended by its window's closing,
// and the directories-only chooser that asks for the Windows folder.  The
// controller (shared/support/MountedDevices.h) drives both.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/support/MountedDevices.h"

class QFileDialog;
class QTableView;

namespace gui {

// The table's rows and cells, asked of the controller's data source.
class TMMountedDevicesModel : public QAbstractTableModel {
public:
  // The column identifier of each column, in order.
  static const std::vector<std::string> &columnIdentifiers();
  // Answered by headerData for Qt::Horizontal: the column's identifier.
  static constexpr int kColumnIdentifierRole = Qt::UserRole + 1;

  TMMountedDevicesModel(MountedDevicesDataSource &source, QObject *parent);
  void reload();

  int rowCount(const QModelIndex &parent = {}) const override;
  int columnCount(const QModelIndex &parent = {}) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
  MountedDevicesDataSource &source_;
};

class TMMountedDevicesPanel : public QDialog, public MountedDevicesPanel {
  Q_OBJECT
public:
  explicit TMMountedDevicesPanel(MountedDevicesDataSource &source, QWidget *parent = nullptr);
  ~TMMountedDevicesPanel() override;

  QTableView *mountedDevicesTable() const { return table_; }
  // Whether runModal is running now.
  bool isRunningModal() const { return running_; }

  void reloadTable() override;
  void runModal() override;
  void stopModal() override;

  // Escape closes the window as its close button does.
  void reject() override;

protected:
  // Tells the data source (windowWillClose), which ends the modal run.
  void closeEvent(QCloseEvent *event) override;

private:
  MountedDevicesDataSource &source_;
  TMMountedDevicesModel *model_;
  QTableView *table_;
  bool running_ = false;
};

// Asks for a folder in a file dialog that chooses directories only; none
// when it is cancelled.
std::optional<std::string> TMChooseMountedDevicesFolder();
// Tests: called with the chooser's dialog once it runs (to look at it and
// answer it).  Null removes the hook.
using TMFolderDialogHook = std::function<void(QFileDialog &dialog)>;
void TMSetMountedDevicesFolderDialogHook(TMFolderDialogHook hook);

// Gives the controller this panel (loaded on its first show) and this
// chooser.
void TMInstallMountedDevicesWindow(MountedDevices &controller = MountedDevices::mountedDevices());

} // namespace gui
