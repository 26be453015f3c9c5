/*
 * Asks for a final yes before queued operations are committed and shows the warnings they carry.
 * Confirming gathers one row per warning from the main controller's pending operations into a
 * shared row list, which the table model reads through the controller rather than copying. Whether
 * that list is empty decides which of two sheets goes up; both are built together on first use and
 * kept for later. Their buttons, and Escape, lead back to the controller, which finds the sheet
 * now up, ends it and, on acceptance only, hands over to the main controller. The inspector is
 * refreshed after each of these steps.
 */
#include "gui/TMConfirmCommitController.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <any>

#include "app-common/widgets/KXDrawing.h"
#include "gui/TMMainController.h"
#include "platform/foundation/localized.h"
#include "platform/ui/sheet.h"

namespace gui {

namespace {

QString L(const char *text) { return QString::fromStdString(KXLocalizedString(text)); }

// Reads an optional text entry of an operation. A missing key and a value that is not a
// std::string both give an empty string, since the pointer form of any_cast returns null on a type
// mismatch instead of throwing. A row therefore shows a blank cell rather than failing.
std::string textOf(const PartOperationInfo &info, const char *key) {
  auto it = info.find(key);
  if (it == info.end())
    return {};
  if (const auto *s = std::any_cast<std::string>(&it->second))
    return *s;
  return {};
}

// The warnings table over the controller's data source.
class WarningsModel : public QAbstractTableModel {
public:
  WarningsModel(TMConfirmCommitController &controller, QObject *parent)
      : QAbstractTableModel(parent), controller_(controller) {}
  // The table is flat: Qt asks for the children of a cell with a valid parent, and those must
  // count 0, or each row would seem to hold the whole list again.
  int rowCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : int(controller_.numberOfRowsInTableView());
  }
  int columnCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : int(TMConfirmCommitController::columnIdentifiers().size());
  }
  QVariant data(const QModelIndex &index, int role) const override {
    if (!index.isValid())
      return {};
    const std::string &column = TMConfirmCommitController::columnIdentifiers()[size_t(index.column())];
    // The image column has no text, so it answers the decoration role alone and returns before the
    // text lookup below.
    if (column == "Warning Image") {
      if (role == Qt::DecorationRole)
        return pixmapForImage(TMMainController::warningIcon(), QSizeF(16, 16), 1.0);
      return {};
    }
    // The tooltip repeats the cell's text, which lets a long warning be read where the column is
    // too narrow for it.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
      return {};
    return QString::fromStdString(controller_.objectValueForTableColumn(column, size_t(index.row())));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
      return {};
    const std::string &column = TMConfirmCommitController::columnIdentifiers()[size_t(section)];
    if (column == "Warning Image")
      return QString();
    // The key is plural because it is also the key of the operation's list of warnings, while a
    // row holds a single one, so the heading is singular.
    if (column == "Warnings")
      return L("Warning");
    return L(column.c_str());
  }
  // The rows live in the controller, so there is nothing to change between the two calls; they
  // make attached views drop what they know and ask for counts and cells anew.
  void reload() {
    beginResetModel();
    endResetModel();
  }

private:
  TMConfirmCommitController &controller_;
};

// A confirmation sheet: Escape is Cancel.
class ConfirmSheet : public QDialog {
public:
  ConfirmSheet(TMConfirmCommitController &controller, QWidget *parent) : QDialog(parent), controller_(controller) {}
  // Does not call QDialog::reject: the dialog must leave through cancel, which ends it as a sheet
  // and refreshes the inspector. Qt also sends a close of the dialog through here.
  void reject() override { controller_.cancel(); }

private:
  TMConfirmCommitController &controller_;
};

} // namespace

const std::vector<std::string> &TMConfirmCommitController::columnIdentifiers() {
  // The order is the column order on screen. The widths set in loadSheets go by position (0 the
  // image, 1 the warning text), so a reordering here has to be matched there.
  static const std::vector<std::string> columns{"Warning Image", "Warnings", "Operation", "Disk", "Partitions"};
  return columns;
}

TMConfirmCommitController::TMConfirmCommitController(TMMainController &mainController)
    : mainController_(mainController) {}

TMConfirmCommitController::~TMConfirmCommitController() {
  // The pointers are QPointers, so a sheet already destroyed along with its parent window reads as
  // null and the delete does nothing. The table and the model are children of the first sheet and
  // go with it.
  delete confirmCommitSheet_.data();
  delete confirmCommitNoWarningsSheet_.data();
}

// The interface file "ConfirmCommit", as code.
void TMConfirmCommitController::loadSheets() {
  // One check stands for both sheets, as they are always built in the same call. If the first was
  // destroyed with its parent, a new pair is built.
  if (confirmCommitSheet_)
    return;
  auto buttons = [this](QDialog *sheet, QVBoxLayout *layout) {
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *cancelButton = new QPushButton(L("Cancel"), sheet);
    cancelButton->setObjectName("cancelButton");
    auto *commitButton = new QPushButton(L("Commit"), sheet);
    commitButton->setObjectName("commitButton");
    commitButton->setDefault(true);
    row->addWidget(cancelButton);
    row->addWidget(commitButton);
    layout->addLayout(row);
    // The sheet is the context object of both connections, so they end when it is destroyed. The
    // lambda around them is a local, but the slots capture only the controller.
    QObject::connect(cancelButton, &QPushButton::clicked, sheet, [this] { cancel(); });
    QObject::connect(commitButton, &QPushButton::clicked, sheet, [this] { reallyCommit(); });
  };

  auto *sheet = new ConfirmSheet(*this, mainController_.mainWindow());
  sheet->setObjectName("confirmCommitSheet");
  sheet->setWindowTitle(L("Commit Changes"));
  auto *layout = new QVBoxLayout(sheet);
  auto *title = new QLabel(L("Are you sure you want to commit these changes?"), sheet);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto *text = new QLabel(L("The operations you are about to commit have the warnings listed below. Please read "
                            "them carefully before you go on."),
                          sheet);
  text->setWordWrap(true);
  layout->addWidget(text);
  operationsTable_ = new QTableView(sheet);
  operationsTable_->setObjectName("operationsTable");
  auto *model = new WarningsModel(*this, sheet);
  // Kept as a plain QAbstractTableModel because WarningsModel is local to this source;
  // confirmCommit casts it back in order to call reload.
  model_ = model;
  operationsTable_->setModel(model);
  operationsTable_->verticalHeader()->hide();
  operationsTable_->horizontalHeader()->setStretchLastSection(true);
  operationsTable_->setColumnWidth(0, 24);
  operationsTable_->setColumnWidth(1, 260);
  operationsTable_->setSelectionMode(QAbstractItemView::NoSelection);
  operationsTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  operationsTable_->setWordWrap(true);
  layout->addWidget(operationsTable_, 1);
  buttons(sheet, layout);
  sheet->resize(640, 340);
  confirmCommitSheet_ = sheet;

  auto *plain = new ConfirmSheet(*this, mainController_.mainWindow());
  plain->setObjectName("confirmCommitNoWarningsSheet");
  plain->setWindowTitle(L("Commit Changes"));
  auto *plainLayout = new QVBoxLayout(plain);
  auto *plainTitle = new QLabel(L("Are you sure you want to commit these changes?"), plain);
  plainTitle->setFont(bold);
  plainLayout->addWidget(plainTitle);
  auto *plainText = new QLabel(L("Tamsel will now apply the operations you have queued to your disks. Make sure "
                                 "you have a backup of any data you cannot afford to lose."),
                               plain);
  plainText->setWordWrap(true);
  plainLayout->addWidget(plainText);
  buttons(plain, plainLayout);
  plain->resize(440, 140);
  confirmCommitNoWarningsSheet_ = plain;
}

void TMConfirmCommitController::confirmCommit() {
  // The list lags the queue by up to one scheduled reload: flush it, so
  // that every queued operation's warnings are on the sheet that asks the
  // user to accept them.
  mainController_.performScheduledReload();
  loadSheets();
  std::vector<Row> rows;
  // Example: of two queued operations the first has two warnings and the second none. The result
  // is two rows, both with the first one's operation, disk and partitions, and the table sheet is
  // chosen. An operation without the key, or with a value of another type, adds no row.
  for (const PartOperationInfo &info : mainController_.pendingOperations()) {
    auto it = info.find("Warnings");
    if (it == info.end())
      continue;
    const auto *warnings = std::any_cast<std::vector<std::string>>(&it->second);
    if (!warnings)
      continue;
    for (const std::string &warning : *warnings)
      rows.push_back({warning, textOf(info, "Operation"), textOf(info, "Disk"), textOf(info, "Partitions")});
  }
  warnings_ = std::move(rows);
  static_cast<WarningsModel *>(model_)->reload();
  // Row heights depend on the wrapped warning text, so they are computed after the model has taken
  // in the new rows.
  operationsTable_->resizeRowsToContents();
  QDialog *sheet = warnings_.empty() ? confirmCommitNoWarningsSheet_.data() : confirmCommitSheet_.data();
  // The result code is ignored, because the button handlers do the work themselves and end the
  // sheet.
  ui::beginSheet(mainController_.mainWindow(), sheet, [](int) {});
  mainController_.updateInspector();
}

QDialog *TMConfirmCommitController::shownSheet() const {
  // At most one of the two is put up by confirmCommit, so the first one attached to a window is
  // the answer. The QPointer is tested first, as neither sheet exists before the first loadSheets.
  for (QDialog *sheet : {confirmCommitSheet_.data(), confirmCommitNoWarningsSheet_.data()})
    if (sheet && ui::windowOfSheet(sheet))
      return sheet;
  return nullptr;
}

void TMConfirmCommitController::cancel() {
  if (QDialog *sheet = shownSheet())
    ui::endSheet(sheet, QDialog::Rejected);
  mainController_.updateInspector();
}

void TMConfirmCommitController::reallyCommit() {
  QDialog *sheet = shownSheet();
  // Without a sheet up there is nothing the user could have accepted, so a second call after the
  // sheet has ended commits nothing.
  if (!sheet)
    return;
  // The confirmation leaves first, because the commit shows its progress as a sheet on the same
  // main window.
  ui::endSheet(sheet, QDialog::Accepted);
  mainController_.commitConfirmed();
  mainController_.updateInspector();
}

std::string TMConfirmCommitController::objectValueForTableColumn(const std::string &column, size_t row) const {
  // A row beyond the list gives an empty text: with two warnings, rows 0 and 1 are valid and row 2
  // is blank. So does a column without text, such as the image column.
  if (row >= warnings_.size())
    return {};
  const Row &r = warnings_[row];
  if (column == "Warnings")
    return r.warning;
  if (column == "Operation")
    return r.operation;
  if (column == "Disk")
    return r.disk;
  if (column == "Partitions")
    return r.partitions;
  return {};
}

} // namespace gui
