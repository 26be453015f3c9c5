// Rows dragged out of the partition table (a pie slice's payload, dropped
// on the disk list to clone) and out of the partition map table (the row
// type, dropped back on the table to reorder).  The row type is a property
// list array of the dragged row indices; it is only read from a drag this
// process started, since a row index means nothing outside it.
#include <QMimeData>
#include <QTableView>

#include "app-common/widgets/KXFancyPieSlice.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/plist/plist.h"
#include "platform/ui/sheet.h"

namespace gui {

namespace {

// The row payload as this process writes it: only an object of this class
// counts as a row drag, which a drag from elsewhere never is (Qt hands
// drops from other programs over in its own data objects).
class TMPartitionRowMimeData : public QMimeData {
public:
  explicit TMPartitionRowMimeData(const std::vector<size_t> &rows) {
    plist::Array indices;
    for (size_t row : rows)
      indices.emplace_back(int64_t(row));
    setData(QString::fromLatin1(kTMPartitionRowPboardType),
            QByteArray::fromStdString(plist::Value(std::move(indices)).toXML()));
  }
};

} // namespace

QMimeData *TMMainController::writeRowsWithIndexes(const QTableView *table, const std::vector<size_t> &rows) const {
  const Outlets &o = *outlets_;
  if (table == o.partitionTable) {
    const ui::SheetHost *host = mainWindow_ ? ui::SheetHost::find(mainWindow_) : nullptr;
    if ((host && host->attachedSheet()) || rows.size() != 1 || !diskChangeAllowed())
      return nullptr;
    const plist::Value payload(plist::Dictionary{{"slice", plist::Value(int64_t(rows.front()))}});
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(kKXFancyPieSlicePboardType), QByteArray::fromStdString(payload.toXML()));
    return data;
  }
  if (table == o.partitionMapTableView) {
    if (!mayDragPartitionMapRows(rows))
      return nullptr;
    return new TMPartitionRowMimeData(rows);
  }
  return nullptr;
}

std::optional<std::vector<size_t>> TMMainController::draggedPartitionRows(const QMimeData *data) {
  if (!dynamic_cast<const TMPartitionRowMimeData *>(data))
    return std::nullopt;
  const QByteArray bytes = data->data(QString::fromLatin1(kTMPartitionRowPboardType));
  std::optional<plist::Value> list = plist::Value::parse(std::string_view(bytes.constData(), size_t(bytes.size())));
  if (!list || !list->array())
    return std::nullopt;
  std::vector<size_t> rows;
  for (const plist::Value &v : *list->array()) {
    if (!v.integer() || *v.integer() < 0)
      return std::nullopt;
    rows.push_back(size_t(*v.integer()));
  }
  return rows;
}

} // namespace gui
