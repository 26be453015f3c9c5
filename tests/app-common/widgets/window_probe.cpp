// Shows a window and a panel made before the process-wide switch and a
// window and a panel made after it, each asking for a minimise button,
// prints "ready", and runs until its standard input ends.
#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

#include "app-common/widgets/KXWindow.h"

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const Qt::WindowFlags withMinimise =
      Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  KXWindow beforeWindow(QRect(20, 20, 160, 100));
  beforeWindow.setWindowTitle("Before window");
  KXPanel beforePanel(QRect(200, 20, 160, 100), withMinimise);
  beforePanel.setWindowTitle("Before panel");
  beforeWindow.show();
  beforePanel.show();

  KXWindow::disableMiniaturizeInAllWindows();
  KXWindow afterWindow(QRect(20, 200, 160, 100));
  afterWindow.setWindowTitle("After window");
  KXPanel afterPanel(QRect(200, 200, 160, 100), withMinimise);
  afterPanel.setWindowTitle("After panel");
  afterWindow.show();
  afterPanel.show();

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
      app.quit();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
