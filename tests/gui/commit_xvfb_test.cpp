// The real program Tamsel under Xvfb (no window manager), committing: a
// disk image made by sgdisk opened through the File menu, a partition grown
// in the map table's Size cell, Commit chosen by its key, the confirmation's
// Commit button clicked; sgdisk judges the image, and SIGTERM afterwards
// quits.  With an operation queued, Quit Anyway quits and leaves the image
// as it was.
#include <QJsonArray>
#include <QJsonObject>
#include <QPoint>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/task.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

using guitest::rectOf;
using guitest::waitForGeometry;

class TamselCommitUnderXvfb : public guitest::ProgramUnderXvfb {
protected:
  void SetUp() override {
    ProgramUnderXvfb::SetUp();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }

  // Two partitions of 8 MiB with 8 MiB free after the first.
  std::string gapImage() const { return sgdiskImage("gpt.raw", {"-n", "1:2048:+8M", "-n", "2:40960:+8M"}); }
  // `keys` pressed in `window` (again, up to three times, while no window
  // titled `title` comes within five seconds); answers that window ("" with
  // a failure where none came).
  static std::string windowAfterKeys(XSession &x, const std::string &window, const std::string &keys,
                                     const std::string &title) {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!x.focus(window) || !x.key(keys)) {
        ADD_FAILURE() << keys << " could not be pressed";
        return {};
      }
      const std::string shown = x.waitForWindow(title, 5000);
      if (!shown.empty())
        return shown;
    }
    ADD_FAILURE() << "no window " << title << " after " << keys;
    return {};
  }

  // The program started on `image`, opened through File > Open Disk Image…
  // with the partition map panel shown; answers the main window.
  std::string startOn(GuiProgram &program, XSession &x, const std::string &image, size_t rows) {
    EXPECT_TRUE(program.started()) << program.error();
    const std::string window = x.waitForWindow("^Tamsel$");
    if (window.empty())
      return {};
    waitForGeometry(geometry, [](const QJsonObject &o) { return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty(); });
    auto opened = [&](const QJsonObject &o) {
      return o["selectedDisk"].toString().toStdString() == image && size_t(o["mapRows"].toArray().size()) == rows &&
             !rectOf(o["widgets"].toObject()["partitionMapView"]).isEmpty();
    };
    last = openImage(x, window, image, opened);
    return opened(last) ? window : std::string();
  }
  // Types `blocks` into the Size cell of map-table row `row`.
  void typeSize(XSession &x, int row, const std::string &blocks) {
    const QRect r = rectOf(last["mapRows"].toArray()[row].toObject()["rect"]);
    ASSERT_FALSE(r.isEmpty());
    guitest::typeIntoSizeCell(x, r, blocks, 8000);
  }
  // The Size cell typed (again, as a person would, when the size did not
  // take) until the partition list shows `blocks` for row `row`'s partition.
  bool resize(XSession &x, int row, int64_t blocks) {
    const int64_t id = last["mapRows"].toArray()[row].toObject()["id"].toInteger();
    auto shown = [&](const QJsonObject &o) {
      for (const QJsonValue &r : o["partitionRows"].toArray())
        if (r.toObject()["id"].toInteger() == id)
          return r.toObject()["blocks"].toInteger() == blocks;
      return false;
    };
    for (int attempt = 0; attempt < 3; attempt++) {
      // The row where the panel shows it now: the panel may have been
      // laid out again since the image opened.
      last = waitForGeometry(geometry, [&](const QJsonObject &o) {
        const QJsonArray rows = o["mapRows"].toArray();
        return rows.size() > row && !rectOf(rows[row].toObject()["rect"]).isEmpty();
      });
      typeSize(x, row, std::to_string(blocks));
      if (shown(waitForGeometry(geometry, shown, 12000, false)))
        return true;
      x.screenshot("resize-attempt-" + std::to_string(attempt));
      x.key("Escape");
    }
    return false;
  }
  static std::vector<std::string> programArguments() {
    return {TAMSEL_PROGRAM,         "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO",
            "-showPartitionMapPanel", "YES",                  "-showInspector", "NO",           "-showOperationsPanel",
            "NO",                     "-showWarningsPanel",   "NO",  "-playSoundWhenDone",       "NO"};
  }

  QJsonObject last;
};

// The window's geometry by xdotool: x, y, width, height.
QRect windowRect(XSession &x, const std::string &window) {
  TaskResult r = x.xdotool({"getwindowgeometry", "--shell", window});
  std::istringstream in(r.output);
  std::string line;
  int vx = 0, vy = 0, w = 0, h = 0;
  while (std::getline(in, line)) {
    if (line.rfind("X=", 0) == 0)
      vx = std::stoi(line.substr(2));
    else if (line.rfind("Y=", 0) == 0)
      vy = std::stoi(line.substr(2));
    else if (line.rfind("WIDTH=", 0) == 0)
      w = std::stoi(line.substr(6));
    else if (line.rfind("HEIGHT=", 0) == 0)
      h = std::stoi(line.substr(7));
  }
  return QRect(vx, vy, w, h);
}

TEST_F(TamselCommitUnderXvfb, AGrownPartitionIsCommittedFromTheWindowAndSigtermThenQuits) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image = gapImage();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, programArguments());
  XSession x(server);
  const std::string window = startOn(program, x, image, 5);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  ASSERT_TRUE(resize(x, 1, 20480)) << "the typed size never took";

  // Commit by its key; the confirmation's Commit button (the rightmost of
  // the row at its foot) clicked.
  const std::string sheet = windowAfterKeys(x, window, "ctrl+Return", "^Commit Changes$");
  ASSERT_FALSE(sheet.empty()) << "the confirmation never came";
  const QRect frame = windowRect(x, sheet);
  ASSERT_FALSE(frame.isEmpty());
  ASSERT_TRUE(x.click(QPoint(frame.right() - 36, frame.bottom() - 20)));

  // The new last sector on the disk, and sgdisk content with the map.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string info;
  while (std::chrono::steady_clock::now() < end) {
    info = testsupport::run_tool_ok({"sgdisk", "-i", "1", image});
    if (info.find("Last sector: 22527") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(info.find("Last sector: 22527"), std::string::npos) << info;
  // Both headers and tables written: sgdisk finds no problem (read again
  // while the writes may still be under way).
  std::string verify;
  while (std::chrono::steady_clock::now() < end) {
    verify = testsupport::run_tool_ok({"sgdisk", "-v", image});
    if (verify.find("No problems found") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  // Nothing pending: SIGTERM quits as Quit does, once the commit has
  // ended as the program sees it (while it commits, a quit is refused).
  // The bytes on disk come before that end.
  waitForGeometry(geometry, [](const QJsonObject &o) { return o["committing"] == false; });
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
}

TEST_F(TamselCommitUnderXvfb, QuitAnywayLeavesTheImageAsItWas) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sha256sum");
  const std::string image = gapImage();
  const std::string before = testsupport::run_tool_ok({"sha256sum", image}).substr(0, 64);
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, programArguments());
  XSession x(server);
  const std::string window = startOn(program, x, image, 5);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  ASSERT_TRUE(resize(x, 1, 20480)) << "the typed size never took";
  const std::string question = windowAfterKeys(x, window, "ctrl+q", "^Really quit Tamsel\\?$");
  ASSERT_FALSE(question.empty()) << "the quit question never came";
  // The focus is on the first button ("Don't Quit"); the next one is
  // "Quit Anyway".
  ASSERT_TRUE(x.focus(question));
  ASSERT_TRUE(x.key("Tab"));
  ASSERT_TRUE(x.key("space"));
  TaskResult ended = program.finish();
  EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                 << ended.error;
  EXPECT_EQ(testsupport::run_tool_ok({"sha256sum", image}).substr(0, 64), before);
}

} // namespace
