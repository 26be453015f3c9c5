// The offscreen fixture with the gallery's demonstration widget: two known
// colours side by side read at logical points (run at ratio 1 and, as
// "x2:", with QT_SCALE_FACTOR=2), synthetic input through QtTest, the fake
// clock, and the test look.
#include <QApplication>
#include <QFileInfo>
#include <QFontInfo>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/runloop.h"
#include "tests/support/ui/gallery/gallery_widgets.h"
#include "tests/support/ui/gui_test.h"
#include "tests/support/ui/test_look.h"

using gallery::ColourButtonDemo;
using namespace uitest;

namespace {

// The ratio this run was started for.
qreal expectedRatio() {
  const char *factor = getenv("QT_SCALE_FACTOR");
  return factor && *factor ? atof(factor) : 1.0;
}

class Harness : public GuiTest {};

} // namespace

TEST_F(Harness, TwoColoursSideBySide) {
  ColourButtonDemo demo;
  QImage image = grab(demo, "demo");
  qreal ratio = expectedRatio();
  EXPECT_EQ(image.devicePixelRatio(), ratio);
  EXPECT_EQ(image.size(), QSize(static_cast<int>(240 * ratio), static_cast<int>(120 * ratio)));
  struct Probe {
    QPointF at;
    QColor colour;
  };
  const Probe probes[] = {
      {{20, 20}, ColourButtonDemo::kSwatch},       {{109.5, 99.5}, ColourButtonDemo::kSwatch},
      {{130, 20}, ColourButtonDemo::kButtonFirst}, {{219.5, 99.5}, ColourButtonDemo::kButtonFirst},
      {{19.5, 60}, ColourButtonDemo::kBackground}, {{120, 60}, ColourButtonDemo::kBackground},
      {{239.5, 119.5}, ColourButtonDemo::kBackground},
  };
  for (const Probe &probe : probes)
    EXPECT_TRUE(colourIs(image, probe.at, probe.colour));

  std::string artefact = artefactFolder() + "/demo.png";
  QImage saved(QString::fromStdString(artefact));
  ASSERT_FALSE(saved.isNull()) << "no artefact at " << artefact;
  EXPECT_EQ(saved.size(), image.size());
}

TEST_F(Harness, ClickAndKeyChangeTheButton) {
  std::vector<std::string> reports;
  ColourButtonDemo demo([&](const std::string &line) { reports.push_back(line); });
  showAndWait(demo);
  QSignalSpy clicks(demo.button(), &QAbstractButton::clicked);
  QImage before = grab(demo, "before");

  QTest::mouseClick(demo.button(), Qt::LeftButton, {}, QPoint(45, 40));
  ASSERT_EQ(clicks.count(), 1);
  QImage after = grab(demo, "after-click");
  EXPECT_TRUE(colourIs(after, {175, 60}, ColourButtonDemo::kButtonSecond));
  EXPECT_TRUE(colourIs(after, {65, 60}, ColourButtonDemo::kSwatch));
  PixelMask changed = differingPixels(before, after);
  EXPECT_EQ(changed.boundingBox(), QRectF(130, 20, 90, 80));
  EXPECT_TRUE(maskWithin(changed, QPolygonF(QRectF(130, 20, 90, 80)), 0.5));

  // A click that misses the button changes nothing.
  QTest::mouseClick(&demo, Qt::LeftButton, {}, QPoint(120, 60));
  EXPECT_EQ(clicks.count(), 1);

  demo.button()->setFocus();
  QTest::keyClick(demo.button(), Qt::Key_Space);
  ASSERT_EQ(clicks.count(), 2);
  EXPECT_TRUE(colourIs(grab(demo, "after-key"), {175, 60}, ColourButtonDemo::kButtonFirst));
  EXPECT_EQ(reports, (std::vector<std::string>{"clicked 1 colour #20b040", "clicked 2 colour #d02020"}));
}

TEST_F(Harness, FakeClockStepsFoundationTimers) {
  EXPECT_TRUE(Clock::current()->isFake());
  int fired = 0;
  auto timer = Timer::scheduled(0.05, false, [&](Timer &) { fired++; });
  ASSERT_TRUE(spinRunLoopOnce());
  EXPECT_EQ(fired, 0) << "the fake clock has not moved";
  advanceClock(0.04);
  EXPECT_EQ(fired, 0);
  advanceClock(0.01);
  EXPECT_EQ(fired, 1);
}

TEST_F(Harness, TestLookAndRuntimeFolder) {
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  QFont font = QApplication::font();
  EXPECT_EQ(font.pixelSize(), kTestFontPixelSize);
  EXPECT_EQ(QFontInfo(font).family(), QString::fromUtf8(kTestFontFamily)) << "the test font was not used";

  const char *runtime = getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(runtime, &st), 0) << runtime;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}
