// Shows a 400 x 400 pie chart titled "Tamsel Pie Slider" of slices 0.2,
// 0.25 and 0.15 with the middle one selected and its resize slider shown
// (resizable from 0.1 to 0.4); prints the chart's global rectangle ("pie X
// Y WIDTH HEIGHT"), the handle's global centre ("handle X Y") and "ready",
// then "will INDEX" and "did INDEX SIZE" as the data source is told of a
// handle drag.  Runs until its standard input ends.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "tests/app-common/widgets/pie_probes.h"

namespace {

class Source : public pietest::ScriptedSource {
public:
  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::CanResizeSlice:
    case Operation::MinimumSizeForSlice:
    case Operation::MaximumSizeForSlice:
    case Operation::WillResizeSlice:
    case Operation::DidResizeSliceNewSize:
      return true;
    default:
      return ScriptedSource::respondsTo(op);
    }
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t) override { return true; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return 0.1f; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return 0.4f; }
  void pieViewWillResizeSlice(PieCore &, uint64_t i) override {
    std::printf("will %llu\n", static_cast<unsigned long long>(i));
    std::fflush(stdout);
  }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    std::printf("did %llu %.4f\n", static_cast<unsigned long long>(i), size);
    std::fflush(stdout);
  }
};

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  Source source;
  source.slices = pietest::slicesOfSizes({0.2f, 0.25f, 0.15f});
  KXFancyPieView view;
  view.setWindowTitle("Tamsel Pie Slider");
  view.setFixedSize(400, 400);
  view.setDataSource(&source);
  view.move(40, 30);
  view.show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
      app.quit();
  });
  QTimer::singleShot(0, [&] {
    view.setSelectedSlice(1);
    view.finishAnimationsNow();
    const auto corners = view.sliderHandleBoundingPath();
    QPointF handle;
    for (const KXPoint &c : corners)
      handle += toQPointF(c) / 4;
    const QPoint at = view.mapToGlobal(QPoint(0, 0));
    const QPoint h = view.mapToGlobal(handle.toPoint());
    std::printf("pie %d %d %d %d\nhandle %d %d\nready\n", at.x(), at.y(), view.width(), view.height(), h.x(), h.y());
    std::fflush(stdout);
  });
  return app.exec();
}
