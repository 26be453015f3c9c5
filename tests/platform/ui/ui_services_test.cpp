// Notifications, defaults, frames, undo, exceptions and feedback under a
// UiApplication.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/undo.h"
#include "platform/ui/defaults_watcher.h"
#include "platform/ui/feedback.h"
#include "platform/ui/observe.h"
#include "platform/ui/ui_application.h"
#include "tests/platform/ui/ui_test_app.h"
#include "tests/support/fixtures.h"

using uitest::execFrom;
using uitest::execUntil;

namespace {

const char *kPing = "TestPingNotification";

bool turnTheLoop() {
  bool ran = false;
  RunLoop::main().perform([&] { ran = true; });
  return execUntil([&] { return ran; });
}

} // namespace

TEST(UiObserve, RegistrationGoesWithItsReceiver) {
  NotificationCenter center;
  int calls = 0;
  auto *receiver = new QObject;
  ui::observe(receiver, center, kPing, nullptr, [&](const Notification &) { calls++; });
  center.post(kPing);
  EXPECT_EQ(calls, 1);
  delete receiver;
  center.post(kPing); // would touch the deleted receiver's state under ASan
  EXPECT_EQ(calls, 1);
}

TEST(UiObserve, OnMainThreadDeliversAWorkersPostOnTheMainThread) {
  NotificationCenter center;
  QObject receiver;
  std::vector<bool> onMain;
  ui::observeOnMainThread(&receiver, center, kPing, nullptr,
                          [&](const Notification &n) { onMain.push_back(RunLoop::isMainThread() && n.name() == kPing); });
  std::thread worker;
  ASSERT_TRUE(execFrom([&] { worker = std::thread([&] { center.post(kPing); }); }, [&] { return !onMain.empty(); }));
  worker.join();
  EXPECT_EQ(onMain, std::vector<bool>{true});
}

TEST(UiObserve, OnMainThreadDropsAPostWhoseReceiverWentMeanwhile) {
  NotificationCenter center;
  auto *receiver = new QObject;
  int calls = 0;
  ui::observeOnMainThread(receiver, center, kPing, nullptr, [&](const Notification &) { calls++; });
  std::thread worker([&] { center.post(kPing); }); // posted on to the main thread
  worker.join();
  delete receiver; // before the main thread gets to it
  ASSERT_TRUE(turnTheLoop());
  EXPECT_EQ(calls, 0);
}

class UiDefaultsTest : public ::testing::Test {
protected:
  testsupport::TempDir dir;
  UserDefaults defaults{"com.osgrove-systems.test.ui", dir.file("defaults.plist")};
};

TEST_F(UiDefaultsTest, AWorkersChangeReachesTheWatcherOnTheMainThread) {
  ui::DefaultsWatcher watcher(defaults);
  std::vector<bool> onMain;
  QObject::connect(&watcher, &ui::DefaultsWatcher::changed, [&] { onMain.push_back(RunLoop::isMainThread()); });
  std::thread worker;
  ASSERT_TRUE(execFrom([&] { worker = std::thread([&] { defaults.setInteger("Answer", 42); }); },
                       [&] { return !onMain.empty(); }));
  worker.join();
  EXPECT_EQ(onMain, std::vector<bool>{true});
  EXPECT_EQ(defaults.integerForKey("Answer"), 42);

  UserDefaults other("com.osgrove-systems.test.ui.other", dir.file("other.plist"));
  other.setBool("Unrelated", true); // another domain's change is not this watcher's
  ASSERT_TRUE(turnTheLoop());
  EXPECT_EQ(onMain.size(), 1u);
}

TEST_F(UiDefaultsTest, FrameSavedAndRestored) {
  QWidget window;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame(screen.x() + 30, screen.y() + 40, 320, 200);
  window.setGeometry(frame);
  ui::saveFrame(&window, "Preference Panel", defaults);
  EXPECT_EQ(defaults.stringForKey("Window Frame Preference Panel"),
            std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " 320 200");

  QWidget reopened;
  reopened.resize(100, 100);
  EXPECT_TRUE(ui::restoreFrame(&reopened, "Preference Panel", defaults));
  EXPECT_EQ(reopened.geometry(), frame);
}

TEST_F(UiDefaultsTest, UnusableFramesOpenCentred) {
  const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  const struct {
    const char *stored;
    const char *why;
  } cases[] = {
      {"abc", "does not parse"},
      {"100000 100000 300 200", "meets no screen"},
      {"10 10 0 200", "has no size"},
      {"10 10 300 200 7", "has more than a frame"},
      {"", "is empty"},
  };
  for (const auto &c : cases) {
    defaults.setString("Window Frame Inspector", c.stored);
    QWidget window;
    window.resize(300, 200);
    EXPECT_FALSE(ui::restoreFrame(&window, "Inspector", defaults)) << c.why;
    EXPECT_EQ(window.size(), QSize(300, 200)) << c.why;
    EXPECT_LE((window.geometry().center() - centre).manhattanLength(), 1) << c.why;
  }
}

TEST(UiUndo, OneQtEventIsOneUndoStep) {
  UndoManager undo;
  std::vector<std::string> undone;
  ASSERT_TRUE(execFrom(
      [&] {
        undo.registerUndo(nullptr, [&] { undone.push_back("a"); });
        undo.registerUndo(nullptr, [&] { undone.push_back("b"); });
      },
      [] { return true; }));
  ASSERT_TRUE(turnTheLoop());
  undo.undo();
  EXPECT_EQ(undone, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(undo.canUndo()) << "both registrations were one step";

  undone.clear();
  ASSERT_TRUE(execFrom([&] { undo.registerUndo(nullptr, [&] { undone.push_back("c"); }); }, [] { return true; }));
  ASSERT_TRUE(turnTheLoop());
  ASSERT_TRUE(execFrom([&] { undo.registerUndo(nullptr, [&] { undone.push_back("d"); }); }, [] { return true; }));
  ASSERT_TRUE(turnTheLoop());
  undo.undo();
  EXPECT_EQ(undone, (std::vector<std::string>{"d"}));
  ASSERT_TRUE(undo.canUndo()) << "two handlers, two steps";
  undo.undo();
  EXPECT_EQ(undone, (std::vector<std::string>{"d", "c"}));
}

TEST(UiApplicationTest, AnExceptionOfAnActionIsLoggedAndTheNextClickHandled) {
  QPushButton button("Go");
  button.resize(80, 30);
  button.show();
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, ui::guarded([&](bool) {
                     if (++clicks == 1)
                       assertion_failed("the action broke an invariant");
                   }));
  LogCapture log;
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(log.contains("Exception raised while handling an event: the action broke an invariant"));
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2) << "the next click is handled";
}

namespace {
// An object whose handler of one event type throws.
class Thrower : public QObject {
public:
  int handled = 0;
  bool event(QEvent *e) override {
    if (e->type() != QEvent::User)
      return QObject::event(e);
    if (++handled == 1)
      throw AssertionFailure("an event handler broke an invariant");
    return true;
  }
};
} // namespace

TEST(UiApplicationTest, AnExceptionReachingTheEventLoopIsLoggedAndTheNextEventHandled) {
  Thrower thrower;
  LogCapture log;
  bool done = false;
  ASSERT_TRUE(execFrom(
      [&] {
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        Timer::scheduled(0, false, [&](Timer &) { assertion_failed("a timer broke an invariant"); });
        RunLoop::main().perform([&] { done = true; });
      },
      [&] { return done && thrower.handled == 2; }));
  EXPECT_TRUE(log.contains("Exception raised while handling an event: an event handler broke an invariant"));
  EXPECT_TRUE(log.contains("Exception raised while handling an event: a timer broke an invariant"));
}

TEST(UiFeedback, CursorStackAndBeep) {
  using ui::CursorStack;
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  CursorStack::push(CursorStack::kOpenHand);
  CursorStack::push(CursorStack::kClosedHand);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::ClosedHandCursor);
  EXPECT_EQ(CursorStack::depth(), 2u);
  CursorStack::pop();
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::OpenHandCursor);
  CursorStack::pop();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  CursorStack::pop(); // an extra pop changes nothing
  EXPECT_EQ(CursorStack::depth(), 0u);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  const unsigned long before = ui::beepCount();
  ui::beep();
  ui::beep();
  EXPECT_EQ(ui::beepCount(), before + 2);

  // The visual bell, once installed, is shown with every beep; removed,
  // the beep is sound alone.
  int shown = 0;
  const unsigned long bells = ui::visualBellCount();
  ui::setVisualBell([&] { shown++; });
  ui::beep();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(ui::visualBellCount(), bells + 1);
  ui::setVisualBell({});
  ui::beep();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(ui::visualBellCount(), bells + 1);
  EXPECT_EQ(ui::beepCount(), before + 4);
}
