// Shows a preferences window ("Preferences Probe") with three panes of
// their own sizes and colours (and the application's pane icons), its frame and choice kept in the defaults
// file named by argv[1].  Prints "toolbar H", "item ID X Y" (the centre of
// each pane's toolbar button on screen), "ready", then "shown ID W H" each
// time a pane's view has become the content (with the window's size).
// Runs until its standard input ends.
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app-common/widgets/KXEffects.h"
#include "platform/foundation/defaults.h"
#include "platform/ui/ui_application.h"
#include "tests/app-common/preferences/preferences_fixture.h"
#include "tests/support/ui/test_look.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: preferences_probe DEFAULTS\n");
    return 2;
  }
  int qtArgc = 1;
  UiApplication app(qtArgc, argv);
  uitest::applyTestLook();
  UserDefaults defaults("test.preferences", argv[1]);

  preferencestest::ScriptedDelegate delegate;
  delegate.add("General", QSize(360, 180), Qt::red);
  delegate.add("Safety", QSize(360, 180), Qt::green);
  delegate.add("Email", QSize(480, 300), Qt::blue);
  // The panes' own icons, sharp at ratio 2.
  for (const std::string &identifier : delegate.identifiers) {
    QIcon icon;
    for (qreal ratio : {1.0, 2.0})
      icon.addPixmap(QPixmap::fromImage(
          KXPDFImage::imageNamed(identifier == "Email" ? "EmailPrefPaneIcon" : identifier + "PrefPaneIcon",
                                 QSizeF(32, 32), ratio)));
    delegate.panes[identifier]->setIcon(icon);
  }
  KXPreferencePanel panel;
  panel.setWindowTitle("Preferences Probe");
  panel.setDelegate(&delegate);
  panel.setUserDefaults(&defaults);
  panel.awakeFromNib();
  panel.move(20, 20);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });

  panel.orderFrontPreferencePanel();
  if (!QTest::qWaitForWindowExposed(&panel, 20000)) {
    std::fprintf(stderr, "preferences probe: the window was never exposed\n");
    return 1;
  }
  say("toolbar " + std::to_string(panel.toolbar()->height()));
  for (const std::string &identifier : delegate.identifiers) {
    QWidget *button = panel.toolbar()->widgetForAction(panel.toolbarItem(identifier));
    QPoint centre = button->mapToGlobal(button->rect().center());
    say("item " + identifier + " " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
  }
  // Which view is the content, looked at often.
  QWidget *reported = nullptr;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QWidget *shown = panel.shownView();
    if (shown == reported || shown == panel.emptyView())
      return;
    reported = shown;
    say("shown " + shown->objectName().toStdString() + " " + std::to_string(panel.width()) + " " +
        std::to_string(panel.height()));
  });
  watch.start(10);
  say("ready");
  return app.exec();
}
