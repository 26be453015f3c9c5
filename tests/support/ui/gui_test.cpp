#include "tests/support/ui/gui_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "platform/foundation/runloop.h"
#include "platform/ui/ui_application.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/test_look.h"

namespace uitest {

namespace {

ApplicationMaker &applicationMaker() {
  static ApplicationMaker maker;
  return maker;
}

class UiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    runtime_ = std::make_unique<testsupport::TempDir>();
    setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    static int argc = 1;
    static char name[] = "tamsel-gui-test";
    static char *argv[] = {name, nullptr};
    app_ = applicationMaker() ? applicationMaker()(argc, argv) : std::make_unique<UiApplication>(argc, argv);
    applyTestLook();
  }
  void TearDown() override {
    app_.reset();
    runtime_.reset();
  }

private:
  std::unique_ptr<testsupport::TempDir> runtime_;
  std::unique_ptr<UiApplication> app_;
};

[[maybe_unused]] ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new UiEnvironment);

} // namespace

void setApplicationMaker(ApplicationMaker maker) { applicationMaker() = std::move(maker); }

bool processEventsUntil(const std::function<bool()> &done, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > timeoutMs)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

bool spinRunLoopOnce() {
  auto ran = std::make_shared<bool>(false);
  RunLoop::main().perform([ran] { *ran = true; });
  return processEventsUntil([&] { return *ran; });
}

void GuiTest::advanceClock(TimeInterval seconds) {
  clock_.advance(seconds);
  EXPECT_TRUE(spinRunLoopOnce()) << "the main run loop did not run within 10 s";
}

QImage GuiTest::grab(QWidget &widget, const std::string &name) {
  QCoreApplication::sendPostedEvents();
  QImage image = widget.grab().toImage();
  saveArtefact(image, name);
  return image;
}

void GuiTest::showAndWait(QWidget &widget) {
  widget.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget, 10000)) << "the window was never exposed";
}

} // namespace uitest
