// Shows the pie chart of four slices (0.10, 0.25, 0.05 and 0.30 of the
// circle) in a 400 x 400 window titled "Tamsel Gallery: pie", saves the
// view's own grab to the file named by its argument, prints the view's
// global rectangle ("pie X Y WIDTH HEIGHT") and "ready", and runs until its
// standard input ends.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "app-common/widgets/KXFancyPieView.h"
#include "tests/app-common/widgets/pie_probes.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: widgets_pie_window_probe GRAB.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  pietest::ScriptedSource source;
  source.slices = pietest::slicesOfSizes({0.10f, 0.25f, 0.05f, 0.30f});
  KXFancyPieView view;
  view.setWindowTitle("Tamsel Gallery: pie");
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
  // Once the window is on screen and painted.
  QTimer::singleShot(0, [&] {
    if (!view.grab().save(QString::fromLocal8Bit(argv[1]))) {
      std::fprintf(stderr, "cannot save the grab to %s\n", argv[1]);
      app.exit(1);
      return;
    }
    const QPoint at = view.mapToGlobal(QPoint(0, 0));
    std::printf("pie %d %d %d %d\nready\n", at.x(), at.y(), view.width(), view.height());
    std::fflush(stdout);
  });
  return app.exec();
}
