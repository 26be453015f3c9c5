// KXApplication holds safe requests back while it dispatches a user event.
// The events are real: QTest's input through the window-system interface
// reaches the application as spontaneous events, exactly as the window
// system's own would.
#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app-common/KXApp/KXThreadProxy.h"
#include "app-common/KXApp/ui/KXApplication.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "tests/app-common/KXApp/ui/proxy_target.h"
#include "tests/support/ui/gui_test.h"

using kxapptest::Journal;
using kxapptest::Target;

namespace {

// A window whose mouse-press handler is the test's.
class PressWindow : public QWidget {
public:
  std::function<void()> onPress;

protected:
  void mousePressEvent(QMouseEvent *event) override {
    event->accept();
    if (onPress)
      onPress();
  }
};

// A dialog whose key handler is the test's.
class KeyDialog : public QDialog {
public:
  using QDialog::QDialog;
  std::function<void()> onKey;

protected:
  void keyPressEvent(QKeyEvent *event) override {
    if (event->key() == Qt::Key_A && onKey)
      onKey();
    else
      QDialog::keyPressEvent(event);
  }
};

class DeferralTest : public uitest::GuiTest {
protected:
  void SetUp() override {
    ASSERT_NE(KXApplication::instance(), nullptr);
    journal = std::make_shared<Journal>();
    target = std::make_shared<Target>(journal);
    window.resize(200, 120);
    showAndWait(window);
  }
  void TearDown() override { window.onPress = nullptr; }

  // A click on the window, through the window-system interface.
  void click() {
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, QPoint(40, 40));
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, QPoint(40, 40));
  }
  void record(const std::string &what) { journal->add(what); }
  bool processing() const { return KXApplication::instance()->processingEvent(); }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<Target> target;
  PressWindow window;
};

TEST_F(DeferralTest, WorkPostedDuringAnEventRunsAfterItInPostingOrder) {
  window.onPress = [&] {
    record(processing() ? "press (processing)" : "press");
    // Two posts during the event: one from another thread, one from here.
    std::thread([&] { safeMainThreadProxy(target).invoke(&Target::note, std::string("first post")); }).join();
    safeMainThreadProxy(target).invoke(&Target::note, std::string("second post"));
    // A call with a result is no safe post: it runs at once.
    record("result " + std::to_string(safeMainThreadProxy(target).invoke(&Target::answer, 21)));

    // A modal dialog nested inside the handler, closed from its own loop.
    KeyDialog dialog(&window);
    dialog.setFocusPolicy(Qt::StrongFocus);
    dialog.onKey = [&] {
      record("key in the dialog");
      safeMainThreadProxy(target).invoke(&Target::note, std::string("posted by the nested event"));
    };
    performOnMainThread([&] {
      record("dialog running");
      safeMainThreadProxy(target).invoke(&Target::note, std::string("posted in the nested loop"));
      dialog.setFocus();
      QTest::keyClick(dialog.windowHandle(), Qt::Key_A);
      // Closes the dialog once what was posted before has been delivered.
      performOnMainThread([&] { dialog.done(0); });
    });
    dialog.exec();
    record("press returns");
  };
  click();
  EXPECT_FALSE(processing());
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{
                                    "press (processing)",
                                    "answer 21",
                                    "result 42",
                                    "dialog running",
                                    "key in the dialog",
                                    "press returns",
                                    "first post",
                                    "second post",
                                    "posted in the nested loop",
                                    "posted by the nested event",
                                }));
}

TEST_F(DeferralTest, WorkPostedBetweenEventsRunsAtOnce) {
  // From the main thread and from another thread: each runs in the next
  // turn of the main run loop, with no event in between.
  safelyPerformOnMainThread(target, &Target::note, std::string("from the main thread"));
  std::thread([&] { safeMainThreadProxy(target).invoke(&Target::note, std::string("from a worker")); }).join();
  EXPECT_EQ(journal->size(), 0u) << "a request always goes through the run loop";
  EXPECT_TRUE(uitest::spinRunLoopOnce());
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"from the main thread", "from a worker"}));
}

TEST_F(DeferralTest, DelayedSafeWorkWaitsForItsTimeAndForTheEvent) {
  safelyPerformAfterDelay(1.0, target, &Target::note, std::string("after a second"));
  advanceClock(0.5);
  EXPECT_EQ(journal->size(), 0u);
  advanceClock(0.6);
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"after a second"}));

  // Coming due inside a nested loop of a handler, it waits for the event.
  window.onPress = [&] {
    safelyPerformAfterDelay(1.0, target, &Target::note, std::string("due during the event"));
    QDialog dialog(&window);
    performOnMainThread([&] {
      clock().advance(1.5);
      performOnMainThread([&] {
        // The timer's turn has come and gone.
        performOnMainThread([&] { dialog.done(0); });
      });
    });
    dialog.exec();
    record("press returns");
  };
  click();
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"after a second", "press returns", "due during the event"}));
}

// A bare window-system window (no widgets between the application and its
// handler).
class PressSurface : public QWindow {
public:
  std::function<void()> onPress;

protected:
  void mousePressEvent(QMouseEvent *event) override {
    event->accept();
    if (onPress)
      onPress();
  }
};

// Takes one spontaneous event type and throws from its handler.
class Thrower : public QObject {
public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 14);
  bool event(QEvent *e) override {
    if (e->type() != kType)
      return QObject::event(e);
    throw std::runtime_error("the press handler failed");
  }
};

// Handlers that throw.  Qt Widgets' own frames are not unwound cleanly, so
// the exceptions start where no widget frame stands between them and the
// application: the handler of a bare window (the outermost dispatch), and a
// receiver that the widget's handler hands the event on to, one step of the
// same event's delivery (as Qt hands a window's event to its widget).
TEST_F(DeferralTest, AThrowingHandlerLosesNoQueuedWorkAndTheNextEventIsHandled) {
  PressSurface surface;
  surface.resize(120, 80);
  surface.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface, 10000));
  Thrower thrower;

  // Posts, lets the post arrive inside a loop nested in the handler, then
  // throws (by `raise`).
  auto handler = [&](const std::function<void()> &raise) {
    return [&, raise] {
      safeMainThreadProxy(target).invoke(&Target::logNote, std::string("queued work"));
      QEventLoop nested;
      performOnMainThread([&] { nested.quit(); });
      nested.exec();
      raise();
    };
  };
  const struct {
    const char *name;
    std::function<void()> arm;
    std::function<void()> press;
  } cases[] = {
      {"the handler of the outermost dispatch",
       [&] { surface.onPress = handler([] { throw std::runtime_error("the press handler failed"); }); },
       [&] {
         QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(20, 20));
         QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(20, 20));
       }},
      {"a receiver the widget's handler hands the event on to",
       [&] {
         window.onPress = handler([&] {
           QEvent onward(Thrower::kType);
           QSpontaneKeyEvent::setSpontaneous(&onward);
           QCoreApplication::instance()->notify(&thrower, &onward);
         });
       },
       [&] { click(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    journal = std::make_shared<Journal>();
    target = std::make_shared<Target>(journal);
    c.arm();
    {
      LogCapture log;
      c.press();
      EXPECT_EQ(journal->entries(), (std::vector<std::string>{"queued work"}));
      EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                 "ran queued work",
                                 "Exception raised while handling an event: the press handler failed",
                             }))
          << "the queued work runs, then the exception is logged";
      EXPECT_FALSE(processing());
    }
    surface.onPress = [&] { record("next press"); };
    window.onPress = [&] { record("next press"); };
    c.press();
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"queued work", "next press"}));
  }
}

} // namespace
