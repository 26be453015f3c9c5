#include "tests/platform/ui/ui_test_app.h"

#include <QMetaObject>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

#include "platform/ui/ui_application.h"

namespace {

class UiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "platform_ui_tests";
    static char *argv[] = {name, nullptr};
    app_ = std::make_unique<UiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<UiApplication> app_;
};

[[maybe_unused]] ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new UiEnvironment);

} // namespace

namespace uitest {

bool execUntil(const std::function<bool()> &done, int timeoutMs) {
  if (done())
    return true;
  QTimer check;
  check.setInterval(2);
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done())
      QCoreApplication::exit(0);
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  check.start();
  guard.start(timeoutMs);
  int rc = QCoreApplication::exec();
  EXPECT_EQ(rc, 0) << "timed out waiting in Qt's event loop";
  return done();
}

bool execFrom(const std::function<void()> &first, const std::function<bool()> &done, int timeoutMs) {
  bool started = false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&] {
        started = true;
        first();
      },
      Qt::QueuedConnection);
  bool ok = execUntil([&] { return started && done(); }, timeoutMs);
  return ok;
}

} // namespace uitest
