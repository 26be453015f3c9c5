// Shows the status bar demonstrations in real windows ("Status Bar Items",
// "Status Bar Tabs"), prints where each bar and tab is on screen
// ("items-bar X Y", "tabs-bar X Y", "tab I X Y"), prints "ready", then
// "page N" whenever the tabs select another page.  Runs until its standard
// input ends.
#include <QSocketNotifier>
#include <QTest>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/ui/ui_application.h"
#include "tests/app-common/widgets/statusbar_demo.h"
#include "tests/support/ui/test_look.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string place(const QPoint &p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); }

} // namespace

int main(int argc, char **argv) {
  int qtArgc = 1;
  UiApplication app(qtArgc, argv);
  (void)argc;
  uitest::applyTestLook();

  statusbartest::ItemsDemo items;
  items.window->setWindowTitle("Status Bar Items");
  items.window->move(20, 20);
  statusbartest::TabsDemo tabs;
  tabs.window->setWindowTitle("Status Bar Tabs");
  tabs.window->move(20, 200);
  QObject::connect(tabs.tabs, &QStackedWidget::currentChanged, [](int index) { say("page " + std::to_string(index)); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });

  items.window->show();
  tabs.window->show();
  if (!QTest::qWaitForWindowExposed(items.window.get(), 20000) ||
      !QTest::qWaitForWindowExposed(tabs.window.get(), 20000)) {
    std::fprintf(stderr, "statusbar probe: the windows were never exposed\n");
    return 1;
  }
  say("items-bar " + place(items.bar->mapToGlobal(QPoint(0, 0))));
  say("tabs-bar " + place(tabs.bar->mapToGlobal(QPoint(0, 0))));
  for (int i = 0; i < 3; ++i)
    say("tab " + std::to_string(i) + " " + place(tabs.bar->mapToGlobal(tabs.tabCentre(i).toPoint())));
  say("ready");
  return app.exec();
}
