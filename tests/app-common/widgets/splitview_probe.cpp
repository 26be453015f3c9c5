// Shows the thin split view demonstration in a real window ("Thin Split
// View"), prints where its status bar and its split view are on screen
// ("bar X Y", "split X Y"), prints "ready", then "width N" after every
// resize of the panes.  Runs until its standard input ends.
#include <QSocketNotifier>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/ui/ui_application.h"
#include "tests/app-common/widgets/splitview_demo.h"
#include "tests/support/ui/test_look.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string place(const QPoint &p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); }

// Reports the left width after each resize of the panes.
class Reporter : public splitviewtest::Limits {
public:
  KXThinSplitView *split = nullptr;
  bool ready = false;
  void splitViewDidResizeSubviews() override {
    if (ready && split)
      say("width " + std::to_string(std::lround(split->leftViewWidth())));
  }
};

} // namespace

int main(int argc, char **argv) {
  int qtArgc = 1;
  UiApplication app(qtArgc, argv);
  (void)argc;
  uitest::applyTestLook();

  splitviewtest::ThinDemo demo;
  Reporter reporter;
  reporter.split = demo.split;
  demo.split->setDelegate(&reporter);
  demo.window->setWindowTitle("Thin Split View");
  demo.window->move(20, 20);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });

  demo.window->show();
  if (!QTest::qWaitForWindowExposed(demo.window.get(), 20000)) {
    std::fprintf(stderr, "split view probe: the window was never exposed\n");
    return 1;
  }
  say("bar " + place(demo.bar->mapToGlobal(QPoint(0, 0))));
  say("split " + place(demo.split->mapToGlobal(QPoint(0, 0))));
  reporter.ready = true;
  say("ready");
  int status = app.exec();
  demo.split->setDelegate(nullptr);
  return status;
}
