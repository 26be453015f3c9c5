// Shows a 400 x 400 pie chart titled "Tamsel Gallery: pie accessibility" of
// slices 0.2, 0.3 and 0.1 labelled "Disk 0" to "Disk 2", each resizable
// from 0.1 to 0.6; prints "ready", then "resize INDEX SIZE" as the data
// source is told of a new size.  Runs until its standard input ends.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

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
    case Operation::DidResizeSliceNewSize: return true;
    default: return ScriptedSource::respondsTo(op);
    }
  }
  bool pieViewCanResizeSlice(PieCore &, uint64_t) override { return true; }
  float pieViewMinimumSizeForSlice(PieCore &, uint64_t) override { return 0.1f; }
  float pieViewMaximumSizeForSlice(PieCore &, uint64_t) override { return 0.6f; }
  void pieViewDidResizeSliceNewSize(PieCore &, uint64_t i, float size) override {
    std::printf("resize %llu %.4f\n", static_cast<unsigned long long>(i), size);
    std::fflush(stdout);
  }
};

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  Source source;
  source.slices = pietest::slicesOfSizes({0.2f, 0.3f, 0.1f});
  source.withLabels = true;
  for (size_t i = 0; i < source.slices.size(); i++)
    source.slices[i].label = AttributedText("Disk " + std::to_string(i));
  KXFancyPieView view;
  view.setWindowTitle("Tamsel Gallery: pie accessibility");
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
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return app.exec();
}
