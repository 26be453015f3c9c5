// The lock view in a program of its own, installed as "Tamsel" beside the
// production helper in the privileged layout and run by the test user:
//
//   lock_probe RIGHT
//
// prints "waiting PID" and waits for a line on standard input (so that the
// test can register a polkit agent for it), then shows the lock (offscreen)
// for RIGHT, clicks it, and prints "unlocked 0|1", "refreshed 0|1" (a quiet
// refresh after the click), "told N" (the delegate's authorisations).
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "app-common/widgets/KXAuthorizationView.h"

namespace {

class Counter : public KXAuthorizationViewDelegate {
public:
  void authorizationViewDidAuthorize(KXAuthorizationView &) override { ++told; }
  int told = 0;
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_probe RIGHT\n");
    return 2;
  }
  std::printf("waiting %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  Counter counter;
  KXAuthorizationView view(QRect(0, 0, 320, 40));
  view.setDelegate(&counter);
  view.setString(argv[1]);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view, 20000)) {
    std::fprintf(stderr, "lock probe: the window was never exposed\n");
    return 1;
  }
  QTest::mouseClick(view.lockButton(), Qt::LeftButton);
  std::printf("unlocked %d\n", view.isUnlocked() ? 1 : 0);
  std::printf("refreshed %d\n", view.updateStatus() ? 1 : 0);
  std::printf("told %d\n", counter.told);
  std::fflush(stdout);
  return 0;
}
