// The real program Tamsel under Xvfb (no window manager): a disk image made
// by sgdisk opened by keystrokes through the File menu and the file dialog,
// the pie chart judged on a screenshot at its slices' mid-angles, a click
// on a slice selecting its row; and the program without a display.  The
// program writes where its widgets, rows and slices lie
// (TAMSEL_TEST_GEOMETRY), so the input can be aimed.
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"

using namespace uitest;

namespace {

using guitest::rectOf;
using guitest::waitForGeometry;

constexpr const char *kNoDisplayMessage =
    "Tamsel: no graphical display (DISPLAY or WAYLAND_DISPLAY is not set); tamsel-cli works without one.";

// The program's geometry file, read again until `done` holds (bounded).
QPoint pointOnPie(const QJsonObject &pie, double fraction, double share) {
  QJsonArray c = pie["centre"].toArray();
  const double r = pie["radius"].toDouble() * share;
  return QPoint(int(std::lround(c[0].toDouble() + r * std::cos(2 * M_PI * fraction))),
                int(std::lround(c[1].toDouble() - r * std::sin(2 * M_PI * fraction))));
}

using TamselUnderXvfb = guitest::ProgramUnderXvfb;

TEST_F(TamselUnderXvfb, AnImageOpenedThroughTheMenuShowsItsPartitionsAndASliceClickSelectsItsRow) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image =
      sgdiskImage("gpt.raw", {"-n", "1:2048:+8M", "-c", "1:Alpha", "-n", "2:0:+16M", "-n", "3:0:+4M"});

  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, {TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO"});
  ASSERT_TRUE(program.started()) << program.error();
  XSession x(server);
  const std::string window = x.waitForWindow("^Tamsel$");
  ASSERT_FALSE(window.empty()) << program.finish().error;
  QJsonObject g = waitForGeometry(geometry, [](const QJsonObject &o) {
    return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty();
  });
  ASSERT_TRUE(x.focus(window));

  // File > Open Disk Image… by the keyboard, then the path typed into the
  // file dialog.
  auto opened = [&](const QJsonObject &o) {
    return o["selectedDisk"].toString().toStdString() == image &&
           o["pie"].toObject()["slices"].toArray().size() == 3 && o["bezelView"].toString().isEmpty();
  };
  g = openImage(x, window, image, opened);
  const QJsonObject pie = g["pie"].toObject();
  const QJsonArray slices = pie["slices"].toArray();
  ASSERT_EQ(slices.size(), 3);
  EXPECT_EQ(g["partitionRows"].toArray().size(), 3);

  // The screenshot: each slice's hue at its mid-angle, the free wedge grey.
  // Slices may still fade in: wait until the first one shows its hue.
  auto sliceMid = [&](int i) {
    QJsonObject s = slices[i].toObject();
    return s["from"].toDouble() + s["size"].toDouble() / 2;
  };
  QImage shot;
  auto hueDistance = [](const QColor &seen, double hue) {
    double d = std::fabs(seen.hsvHueF() - std::fmod(hue + 0.05, 1.0));
    return std::min(d, 1 - d);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < end) {
    shot = x.screenshot("window");
    settled = true;
    for (int i = 0; i < 3; i++) {
      QColor seen = colourAt(shot, pointOnPie(pie, sliceMid(i), 0.6));
      if (hueDistance(seen, slices[i].toObject()["hue"].toDouble()) >= 0.09 || seen.hsvSaturationF() < 0.15)
        settled = false;
    }
  }
  for (int i = 0; i < 3; i++) {
    const QColor seen = colourAt(shot, pointOnPie(pie, sliceMid(i), 0.6));
    EXPECT_LT(hueDistance(seen, slices[i].toObject()["hue"].toDouble()), 0.09)
        << "slice " << i << " " << seen.name().toStdString();
  }
  double used = 0;
  for (const auto &s : slices)
    used += s.toObject()["size"].toDouble();
  const QColor free = colourAt(shot, pointOnPie(pie, (slices[2].toObject()["from"].toDouble() +
                                                      slices[2].toObject()["size"].toDouble() + 1) / 2, 0.6));
  EXPECT_LT(free.hsvSaturationF(), 0.1) << "free space " << free.name().toStdString();
  EXPECT_LT(used, 1.0);

  // A click on the second slice selects its row.
  const int64_t id = slices[1].toObject()["id"].toInteger();
  ASSERT_TRUE(x.click(pointOnPie(pie, sliceMid(1), 0.5)));
  g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    return o["selectedPartition"].toInteger() == id && o["pie"].toObject()["selectedSlice"].toInt() == 1;
  });
  EXPECT_EQ(g["selectedPartition"].toInteger(), id);

  // Quitting with nothing queued ends the program at once.
  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+q"));
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
}

// Without a display the program says what to use instead and exits 1,
// both when none is named and when the one named is not there.
TEST(TamselWithoutADisplay, SaysSoAndExitsOne) {
  testsupport::TempDir dir;
  std::map<std::string, std::string> base;
  base["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  base["HOME"] = dir.path();
  base["XDG_CONFIG_HOME"] = dir.file("config");
  base["XDG_RUNTIME_DIR"] = dir.path();
  base["TAMSEL_TEST_DEVICES"] = "";
  base["ASAN_OPTIONS"] = "detect_leaks=0";
  struct Case {
    const char *name;
    std::map<std::string, std::string> extra;
  } cases[] = {
      {"no display", {}},
      {"a display with no server", {{"DISPLAY", ":1023"}, {"XAUTHORITY", "/nonexistent"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TaskOptions options;
    options.environment = base;
    for (const auto &[k, v] : c.extra)
      (*options.environment)[k] = v;
    TaskResult r = run_task({TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES"}, options);
    EXPECT_EQ(r.exitStatus, 1) << "signal " << r.terminationSignal << "\n" << r.error;
    EXPECT_NE(r.error.find(kNoDisplayMessage), std::string::npos) << r.error;
  }
}

} // namespace
