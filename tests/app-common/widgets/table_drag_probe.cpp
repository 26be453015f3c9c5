// Shows a KXTableView of five rows ("one" to "five") that may be reordered
// by dragging, in a 240 x 200 window titled "Tamsel Table Drag"; prints each
// row's global centre ("row N X Y") and "ready", then one line per drop the
// table sees ("drop ACTION accepted|refused"), "dragging" when a drag
// starts and, once it is over, "dragged" and the rows in order ("rows one
// two ...").
// Runs until its standard input ends.
#include <QApplication>
#include <QDropEvent>
#include <QHeaderView>
#include <QSocketNotifier>
#include <QStandardItemModel>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "app-common/widgets/KXTableView.h"

namespace {

const char *actionName(Qt::DropAction action) {
  switch (action) {
  case Qt::MoveAction:
    return "move";
  case Qt::CopyAction:
    return "copy";
  case Qt::LinkAction:
    return "link";
  default:
    return "none";
  }
}

class ProbeTable : public KXTableView {
public:
  QStandardItemModel model{0, 1};

  ProbeTable() {
    for (const char *name : {"one", "two", "three", "four", "five"}) {
      auto *item = new QStandardItem(name);
      // Rows go between rows, never into one.
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
      model.appendRow(item);
    }
    setModel(&model);
    setSelectionBehavior(SelectRows);
    setSelectionMode(SingleSelection);
    setDragDropMode(DragDrop);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
  }

  void printRows() {
    std::printf("rows");
    for (int r = 0; r < model.rowCount(); ++r)
      std::printf(" %s", model.item(r)->text().toUtf8().constData());
    std::printf("\n");
    std::fflush(stdout);
  }

protected:
  void dropEvent(QDropEvent *event) override {
    KXTableView::dropEvent(event);
    std::printf("drop %s %s\n", actionName(event->dropAction()), event->isAccepted() ? "accepted" : "refused");
    std::fflush(stdout);
  }
  void startDrag(Qt::DropActions supportedActions) override {
    std::printf("dragging\n");
    std::fflush(stdout);
    KXTableView::startDrag(supportedActions);
    // The drag is over when Qt's returns (it runs its own loop).
    std::printf("dragged\n");
    printRows();
  }
};

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  ProbeTable table;
  table.setWindowTitle("Tamsel Table Drag");
  table.resize(240, 200);
  table.move(40, 30);
  table.show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
      app.quit();
  });
  QTimer::singleShot(0, [&] {
    for (int r = 0; r < table.model.rowCount(); ++r) {
      const QRect rect = table.visualRect(table.model.index(r, 0));
      const QPoint at = table.viewport()->mapToGlobal(rect.center());
      std::printf("row %d %d %d\n", r, at.x(), at.y());
    }
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return app.exec();
}
