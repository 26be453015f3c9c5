// In-process GUI tests (QT_QPA_PLATFORM=offscreen, set by tamsel_gui_test).
//
// Linking this harness gives the test program one UiApplication, made
// before the first test and kept until the last, with the test look
// (test_look.h) and XDG_RUNTIME_DIR set to a fresh 0700 folder of its own.
// Tests derive from GuiTest, which installs a fake clock for the test: the
// foundation's timers (widget animations) move only by advanceClock().
// Input goes through QtTest (QTest::mouseClick, keyClick, ...), signals are
// watched with QSignalSpy; what is painted is judged with pixel_probes.h on
// grab()'s images, each saved as an artefact.
#pragma once

#include <QImage>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "platform/foundation/clock.h"
#include "tests/support/ui/artefacts.h"
#include "tests/support/ui/pixel_probes.h"

class QWidget;
class UiApplication;

namespace uitest {

// The application the harness makes: a UiApplication unless the test
// program installs another maker before its tests start (from a static
// initialiser), for a program whose application is a subclass.
using ApplicationMaker = std::function<std::unique_ptr<UiApplication>(int &argc, char **argv)>;
void setApplicationMaker(ApplicationMaker maker);

class GuiTest : public ::testing::Test {
protected:
  FakeClock &clock() { return clock_.clock(); }
  // Moves the fake clock and lets the main run loop serve what came due
  // (one pass through Qt's event loop).
  void advanceClock(TimeInterval seconds);
  // The widget as it paints now (posted events delivered first), saved as
  // the artefact `name`.
  QImage grab(QWidget &widget, const std::string &name);
  // Shows a top-level widget and waits until it is exposed (a failed
  // expectation when it never is).
  void showAndWait(QWidget &widget);

private:
  ScopedFakeClock clock_;
};

// Runs Qt's event loop until work posted now on the main run loop has run
// (every pass due before it is over), bounded; answers whether it ran.
bool spinRunLoopOnce();

// Runs Qt's event loop until `done` holds, bounded by `timeoutMs` of real
// time; answers done().
bool processEventsUntil(const std::function<bool()> &done, int timeoutMs = 10000);

} // namespace uitest
