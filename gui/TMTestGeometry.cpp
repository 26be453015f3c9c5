// Where the main window's widgets, rows and slices lie, written for tests
// that aim synthetic input at the real program (TAMSEL_TEST_GEOMETRY names
// the file; nothing is written without it).
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>
#include <QToolButton>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app-common/widgets/KXAuthorizationView.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "app-common/widgets/KXStatusBar.h"
#include "app-common/widgets/KXStatusBarTextField.h"
#include "app-common/widgets/KXWindow.h"
#include "gui/KXDynamicRowTableView.h"
#include "gui/TMMainController.h"
#include "gui/TMMainWindowBuilder.h"
#include "platform/ui/feedback.h"
#include "platform/ui/sheet.h"
#include "shared/model/Partition.h"

namespace gui {

namespace {

std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else
      out += c;
  }
  return out + "\"";
}

std::string rect(const QRect &r) {
  std::ostringstream s;
  s << "[" << r.x() << "," << r.y() << "," << r.width() << "," << r.height() << "]";
  return s.str();
}

QRect globalRect(const QWidget *w) {
  // A missing or hidden widget is written as [0,0,0,0], so a reader can tell by the zero width
  // that there is nothing to click.
  if (!w || !w->isVisible())
    return {};
  return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// Lists the table's rows as JSON objects. describe returns further members without braces, such as
// "id":3, which are spliced in after the row number and rectangle.
std::string rows(const QTableView *table, const std::function<std::string(int)> &describe) {
  std::ostringstream s;
  s << "[";
  const int count = table->model() ? table->model()->rowCount() : 0;
  for (int i = 0; i < count; i++) {
    // The rectangle is that of the row's last cell, not of the whole row. visualRect answers in
    // viewport coordinates, which start below the header, so the mapping must go through the
    // viewport and not the table. A row scrolled out of view gets a rectangle outside the
    // viewport.
    QRect r = table->visualRect(table->model()->index(i, table->model()->columnCount() - 1));
    r = QRect(table->viewport()->mapToGlobal(r.topLeft()), r.size());
    // The rows of a hidden table are still listed, with an empty rectangle, so their contents can
    // be checked without showing it.
    s << (i ? "," : "") << "{\"row\":" << i << ",\"rect\":" << rect(table->isVisible() ? r : QRect()) << ","
      << describe(i) << "}";
  }
  return s.str() + "]";
}

} // namespace

void TMMainController::writeTestGeometry() const {
  // The variable is read at each call, and unset or empty ends the call before any work is done.
  const char *path = getenv("TAMSEL_TEST_GEOMETRY");
  if (!path || !*path)
    return;
  // The number rises by one with each snapshot, starting at 1, so a reader can tell a new one from
  // the last even when nothing else has changed.
  static uint64_t serial = 0;
  const Outlets &o = *outlets_;
  std::ostringstream s;
  s << "{\"serial\":" << ++serial;
  s << ",\"selectedDisk\":" << quoted(selectedDisk_ ? selectedDisk_->bestName() : "");
  s << ",\"selectedPartition\":" << (selectedPartition_ ? selectedPartition_->partitionID() : -1);
  QWidget *bezel = bezelMessageView();
  s << ",\"bezelView\":" << quoted(bezel ? bezel->objectName().toStdString() : "");
  s << ",\"diskLockState\":" << diskLockState_;
  s << ",\"committing\":" << (committing() ? "true" : "false");
  s << ",\"widgets\":{";
  bool first = true;
  // Writes one member of the widgets object; the shared flag leaves out the comma before the
  // first.
  auto widget = [&](const char *name, const QWidget *w) {
    s << (first ? "" : ",") << quoted(name) << ":" << rect(globalRect(w));
    first = false;
  };
  widget("mainWindow", o.mainWindow);
  widget("menuBar", o.menuBar);
  widget("drawerDiskTable", o.drawerDiskTable);
  widget("partitionTable", o.partitionTable);
  widget("pieChart", o.pieChart);
  widget("lockView", o.lockView);
  // globalRect accepts a null widget, but the lock view is dereferenced here and so must exist
  // before a snapshot is taken.
  widget("lockButton", o.lockView->lockButton());
  widget("partitionMapPanel", o.partitionMapPanel);
  widget("partitionMapView", o.partitionMapView);
  widget("partitionJoinerView", o.partitionJoinerView);
  widget("partitionMapTableView", o.partitionMapTableView);
  widget("warningsStatusText", o.warningsStatusText);
  widget("warningsPanel", o.warningsPanel);
  widget("inspector", o.inspector);
  widget("pendingOperationsPanel", o.pendingOperationsPanel);
  widget("editRefusalText", o.editRefusalText);
  s << "}";
  s << ",\"editRefusalText\":" << quoted(editRefusalText());
  // The sheet on the main window: its name and the texts of its labels.
  const ui::SheetHost *host = o.mainWindow ? ui::SheetHost::find(o.mainWindow) : nullptr;
  const QDialog *sheet = host ? host->attachedSheet() : nullptr;
  std::string sheetText;
  if (sheet)
    for (const QLabel *label : sheet->findChildren<QLabel *>())
      if (!label->isHidden() && !label->text().isEmpty())
        sheetText += (sheetText.empty() ? "" : "\n") + label->text().toStdString();
  s << ",\"sheet\":{\"name\":" << quoted(sheet ? sheet->objectName().toStdString() : "")
    << ",\"text\":" << quoted(sheetText) << "}";
  s << ",\"beeps\":" << ui::beepCount() << ",\"visualBells\":" << ui::visualBellCount();
  s << ",\"pendingOperations\":" << pendingOperations_.size() << ",\"analyzing\":" << (backgroundJobsShown_ ? "true" : "false");
  s << ",\"warningsText\":" << quoted(o.warningsStatusText->attributedStringValue().utf8());
  // The warnings text's link as laid out now (the bar tiled first, as its
  // next paint would).
  if (o.statusBar->needsTile())
    o.statusBar->tile();
  // A link broken over two lines has a rectangle for each piece; the one that encloses them all is
  // written. Uniting with the empty starting rectangle gives the other one unchanged, and without
  // a link it stays empty.
  QRect link;
  if (o.warningsStatusText->isVisible())
    for (const auto &r : o.warningsStatusText->linkRects())
      link = link.united(QRect(o.warningsStatusText->mapToGlobal(r.rect.topLeft().toPoint()), r.rect.size().toSize()));
  s << ",\"warningsLink\":" << rect(link);
  // Gives the menu's title in the menu bar, not the opened menu, in global coordinates.
  auto menuRect = [&](QMenu *menu) {
    if (!menu || !o.menuBar->isVisible())
      return QRect();
    QRect r = o.menuBar->actionGeometry(menu->menuAction());
    return QRect(o.menuBar->mapToGlobal(r.topLeft()), r.size());
  };
  s << ",\"menus\":{\"fileMenu\":" << rect(menuRect(o.fileMenu)) << ",\"windowMenu\":" << rect(menuRect(o.windowMenu))
    << "}";
  s << ",\"diskRows\":" << rows(o.drawerDiskTable, [&](int i) {
    return "\"disk\":" + quoted(size_t(i) < visibleDiskList_.size() ? visibleDiskList_[size_t(i)].disk->bestName() : "");
  });
  s << ",\"warningRows\":" << rows(o.warningsTableView, [&](int i) {
    return "\"text\":" + quoted(size_t(i) < currentWarnings_.size() ? currentWarnings_[size_t(i)] : "");
  });
  s << ",\"partitionRows\":" << rows(o.partitionTable, [&](int i) {
    // The table's rows and the list are matched by position. A row past the end of the list gets
    // id -1, and when the map has no such partition the row is written with start -1 and sizes 0.
    const int64_t id = size_t(i) < partitionList_.size() ? partitionList_[size_t(i)].partitionID : -1;
    auto p = currentMap_ ? currentMap_->partitionByID(id) : nullptr;
    return "\"id\":" + std::to_string(id) + ",\"start\":" + std::to_string(p ? p->base() : -1) +
           ",\"blocks\":" + std::to_string(p ? p->size() : 0) +
           ",\"minimum\":" + std::to_string(p ? p->minimumSize() : 0);
  });
  // The map bar's zones (global, fractional rows) and the map table's rows.
  s << ",\"mapBar\":{\"selected\":" << o.partitionMapView->selectedPartition()
    << ",\"band\":" << o.partitionJoinerView->selectedPartition() << ",\"zones\":[";
  // A hidden bar leaves the zones array empty, unlike the tables, whose rows are listed anyway.
  if (o.partitionMapView->isVisible()) {
    const QPoint origin = o.partitionMapView->mapToGlobal(QPoint(0, 0));
    for (size_t i = 0; i < o.partitionMapView->numberOfPartitions(); i++) {
      // Position and height stay fractional: rounding to whole pixels could make a thin zone
      // vanish or overlap its neighbour.
      const QRectF r = o.partitionMapView->partitionRectForIndex(i);
      const KXColor fill = o.partitionMapView->colorForIndex(i);
      char colour[16];
      // Each channel from 0 to 1 is scaled to a byte and rounded: 0.5 becomes 127.5, then 128,
      // written as 80.
      snprintf(colour, sizeof colour, "#%02x%02x%02x", int(std::lround(fill.red * 255)),
               int(std::lround(fill.green * 255)), int(std::lround(fill.blue * 255)));
      s << (i ? "," : "") << "{\"id\":" << o.partitionMapView->partitionAtIndex(i)->partitionID()
        << ",\"x\":" << origin.x() + r.x() << ",\"top\":" << origin.y() + r.y() << ",\"width\":" << r.width()
        << ",\"height\":" << r.height() << ",\"colour\":" << quoted(colour) << "}";
    }
  }
  s << "]}";
  s << ",\"mapRows\":" << rows(o.partitionMapTableView, [&](int i) {
    const auto &panelRows = partitionMapRows();
    // The cell in column 2 gets a rectangle of its own, besides the last column's that rows
    // writes, so a test can aim at that cell.
    QRect start = o.partitionMapTableView->visualRect(o.partitionMapTableView->model()->index(i, 2));
    start = QRect(o.partitionMapTableView->viewport()->mapToGlobal(start.topLeft()), start.size());
    return "\"id\":" + std::to_string(TMPartitionMapRowID(panelRows, size_t(i))) +
           ",\"startRect\":" + rect(o.partitionMapTableView->isVisible() ? start : QRect()) + ",\"selected\":" +
           (o.partitionMapTableView->selectionModel()->isRowSelected(i, QModelIndex()) ? "true" : "false");
  });
  o.pieChart->ensureDataValid(); // the slices as the next paint will have them
  const PieCore &core = o.pieChart->core();
  const KXPoint c = core.centre();
  // The pie's centre is cut to whole pixels before mapping, while the radius keeps its fraction.
  const QPoint centre = o.pieChart->mapToGlobal(QPoint(int(c.x), int(c.y)));
  s << ",\"pie\":{\"centre\":[" << centre.x() << "," << centre.y() << "],\"radius\":" << core.radius()
    << ",\"selectedSlice\":" << core.selectedSlice() << ",\"slices\":[";
  const auto &slices = core.slices();
  for (size_t i = 0; i < slices.size(); i++) {
    const auto &slice = slices[i];
    // A slice takes its id from the partition list entry at the same position, so the ids are
    // right only while both are in the same order. A slice beyond the list gets -1.
    s << (i ? "," : "") << "{\"id\":" << (i < partitionList_.size() ? partitionList_[i].partitionID : -1)
      << ",\"from\":" << slice->position() << ",\"size\":" << slice->size() << ",\"hue\":" << slice->color().hue()
      << "}";
  }
  // Closes the slices, the pie and the whole object.
  s << "]}}\n";
  // The snapshot is written beside the target and then renamed over it, which replaces the file in
  // one step. A test that opens the path during the write reads the previous snapshot rather than
  // half of the new one. If the temporary file cannot be opened, the previous snapshot stays in
  // place.
  const std::string temporary = std::string(path) + ".tmp";
  if (FILE *f = fopen(temporary.c_str(), "w")) {
    fputs(s.str().c_str(), f);
    fclose(f);
    rename(temporary.c_str(), path);
  }
}

} // namespace gui
