// Two programs for dragging slices under Xvfb.
//
// Without arguments: a 400 x 400 pie chart titled "Tamsel Gallery: pie
// drag" of slices 0.3 and 0.4 (the free space from 0.7 to 1), whose
// delegate allows every clone; prints the chart's global rectangle ("pie X
// Y WIDTH HEIGHT") and "ready", then "entered" when a drag enters the
// chart and "clone INDEX" for every clone the chart asks for.
//
// With --foreign: a 200 x 200 window titled "Tamsel Foreign Slice" that
// drags a payload of the slice format naming slice 1 once the pointer has
// moved a little with the button down; prints its global rectangle
// ("foreign X Y WIDTH HEIGHT"), "ready", then "drag ended ACTION".
//
// Both run until their standard input ends.
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app-common/widgets/KXFancyPieView.h"
#include "platform/plist/plist.h"
#include "tests/app-common/widgets/pie_probes.h"

namespace {

void say(const char *format, long long a = 0, long long b = 0, long long c = 0, long long d = 0) {
  std::printf(format, a, b, c, d);
  std::fflush(stdout);
}

class Cloner : public KXFancyPieViewDelegate {
public:
  bool respondsTo(Operation op) const override { return op == Operation::CanCloneSlice || op == Operation::CloneSlice; }
  bool pieViewCanCloneSlice(PieCore &, uint64_t) override { return true; }
  void pieViewCloneSlice(PieCore &, uint64_t i) override { say("clone %lld\n", static_cast<long long>(i)); }
};

class ReportingPie : public KXFancyPieView {
protected:
  void dragEnterEvent(QDragEnterEvent *event) override {
    say("entered\n");
    KXFancyPieView::dragEnterEvent(event);
  }
};

class Foreign : public QWidget {
protected:
  void mousePressEvent(QMouseEvent *event) override { start_ = event->position(); }
  void mouseMoveEvent(QMouseEvent *event) override {
    if (!(event->buttons() & Qt::LeftButton) || (event->position() - start_).manhattanLength() < 4)
      return;
    auto *data = new QMimeData;
    const plist::Value payload(plist::Dictionary{{"slice", plist::Value(int64_t(1))}});
    data->setData(kKXFancyPieSlicePboardType, QByteArray::fromStdString(payload.toXML()));
    QDrag drag(this);
    drag.setMimeData(data);
    QPixmap square(20, 20);
    square.fill(Qt::magenta);
    drag.setPixmap(square);
    const Qt::DropAction action = drag.exec(Qt::CopyAction);
    say("drag ended %lld\n", static_cast<long long>(action));
  }

private:
  QPointF start_;
};

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const bool foreign = argc == 2 && std::strcmp(argv[1], "--foreign") == 0;

  pietest::ScriptedSource source;
  source.slices = pietest::slicesOfSizes({0.3f, 0.4f});
  Cloner cloner;
  ReportingPie pie;
  Foreign other;
  QWidget *shown = &pie;
  if (foreign) {
    other.setWindowTitle("Tamsel Foreign Slice");
    other.setFixedSize(200, 200);
    other.move(500, 30);
    QPalette palette = other.palette();
    palette.setColor(QPalette::Window, Qt::darkCyan);
    other.setPalette(palette);
    other.setAutoFillBackground(true);
    shown = &other;
  } else {
    pie.setWindowTitle("Tamsel Gallery: pie drag");
    pie.setFixedSize(400, 400);
    pie.setDataSource(&source);
    pie.setDelegate(&cloner);
    pie.move(40, 30);
  }
  shown->show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
      app.quit();
  });
  QTimer::singleShot(0, [&] {
    const QPoint at = shown->mapToGlobal(QPoint(0, 0));
    say(foreign ? "foreign %lld %lld %lld %lld\nready\n" : "pie %lld %lld %lld %lld\nready\n", at.x(), at.y(),
        shown->width(), shown->height());
  });
  return app.exec();
}
