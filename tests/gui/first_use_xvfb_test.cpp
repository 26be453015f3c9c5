// The real program Tamsel under Xvfb as a new user meets it: a size typed
// below a FAT32 volume's minimum is refused in words (the status text names
// the allowed range) and with the window's flash, nothing queued; a queued
// destructive shrink shows its warning in the status bar and the warnings
// panel before the commit; the progress sheet of a 1 GiB move names the
// volume and the image the user opened; the panels open beside the main
// window.  The program writes where its widgets lie and what they say
// (TAMSEL_TEST_GEOMETRY).
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/task.h"
#include "tests/gui/geometry_file.h"
#include "tests/gui/xvfb_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/x11_session.h"

using namespace uitest;

namespace {

using guitest::rectOf;
using guitest::waitForGeometry;

class TamselFirstUseUnderXvfb : public guitest::ProgramUnderXvfb {
protected:
  void SetUp() override {
    ProgramUnderXvfb::SetUp();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }

  // An image of `bytes` with one GUID partition of `partitionMiB` at block
  // 2048 holding a FAT32 volume labelled `label` made by mkfs.fat (written
  // into place sparsely).
  std::string fatImage(const std::string &name, uint64_t bytes, uint64_t partitionMiB, const std::string &label) const {
    const std::string image = dir.file(name), volume = dir.file(name + ".fat");
    testsupport::make_sparse_image(image, bytes);
    testsupport::run_tool_ok({"sgdisk", "-n", "1:2048:+" + std::to_string(partitionMiB) + "M", "-t", "1:0700", image});
    testsupport::make_sparse_image(volume, partitionMiB << 20);
    testsupport::run_tool_ok({"mkfs.fat", "-F", "32", "-n", label, volume});
    testsupport::run_tool_ok(
        {"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
    return image;
  }

  std::string start(GuiProgram &program, XSession &x) {
    EXPECT_TRUE(program.started()) << program.error();
    const std::string window = x.waitForWindow("^Tamsel$");
    if (!window.empty())
      waitForGeometry(geometry, [](const QJsonObject &o) { return !rectOf(o["menus"].toObject()["fileMenu"]).isEmpty(); });
    return window;
  }

  // The image opened until its map table shows `rows` rows and no
  // background job reads the volumes any more: every volume's minimum is
  // known (below its size), so its cells may be edited.
  bool open(XSession &x, const std::string &window, const std::string &image, int rows) {
    auto opened = [&](const QJsonObject &o) {
      for (const QJsonValue &r : o["partitionRows"].toArray())
        if (r.toObject()["minimum"].toInteger() >= r.toObject()["blocks"].toInteger())
          return false;
      return o["selectedDisk"].toString().toStdString() == image && o["mapRows"].toArray().size() == rows &&
             !o["analyzing"].toBool() && !rectOf(o["widgets"].toObject()["partitionMapTableView"]).isEmpty();
    };
    last = openImage(x, window, image, opened);
    return opened(last);
  }

  // `text` typed into the map-table cell at `cell` (again, as a person
  // would, while the text did not take: keys that came before the editor)
  // until the geometry satisfies `done`; that geometry in *seen.
  // The row is selected by a click first, so that the typing's clicks are
  // a double-click on a selected row.
  bool typeUntil(XSession &x, int row, const char *cellKey, const std::string &text,
                 const std::function<bool(const QJsonObject &)> &done, QJsonObject *seen = nullptr) {
    const QRect cell = rectOf(last["mapRows"].toArray()[row].toObject()[cellKey]);
    if (cell.isEmpty())
      return false;
    auto selected = [&](const QJsonObject &o) { return o["mapRows"].toArray()[row].toObject()["selected"].toBool(); };
    for (int attempt = 0; attempt < 3 && !selected(last); attempt++) {
      const std::string panel = x.waitForWindow("^Partition Map$", 8000);
      if (!panel.empty())
        x.focus(panel);
      x.click(QPoint(cell.x() + 15, cell.center().y()));
      last = waitForGeometry(geometry, selected, 4000, false);
    }
    for (int attempt = 0; attempt < 3; attempt++) {
      guitest::typeIntoSizeCell(x, cell, text, 8000);
      const QJsonObject g = waitForGeometry(geometry, done, 8000, false);
      if (seen)
        *seen = g;
      if (done(g))
        return true;
      x.screenshot("typed-" + std::to_string(attempt));
      x.key("Escape");
    }
    return false;
  }

  // The map table row of the partition starting at `base`.
  int rowOf(int64_t base) const {
    int64_t id = -1;
    for (const QJsonValue &r : last["partitionRows"].toArray())
      if (r.toObject()["start"].toInteger() == base)
        id = r.toObject()["id"].toInteger();
    const QJsonArray rows = last["mapRows"].toArray();
    for (int i = 0; i < rows.size(); i++)
      if (id >= 0 && rows[i].toObject()["id"].toInteger() == id)
        return i;
    return -1;
  }

  int64_t blocksAt(const QJsonObject &o, int64_t base) const {
    for (const QJsonValue &r : o["partitionRows"].toArray())
      if (r.toObject()["start"].toInteger() == base)
        return r.toObject()["blocks"].toInteger();
    return -1;
  }

  static std::vector<std::string> arguments(std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {TAMSEL_PROGRAM,         "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp",
                                     "NO",                   "-showPartitionMapPanel", "YES", "-showInspector",
                                     "NO",                   "-showOperationsPanel",   "NO",  "-showWarningsPanel",
                                     "NO",                   "-playSoundWhenDone",     "NO"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  // Quit; with operations pending, the question's second button quits.
  void quit(XSession &x, const std::string &window, GuiProgram &program, bool pending = false) {
    ASSERT_TRUE(x.focus(window));
    ASSERT_TRUE(x.key("ctrl+q"));
    if (pending) {
      const std::string question = x.waitForWindow("^Really quit Tamsel\\?$");
      ASSERT_FALSE(question.empty());
      ASSERT_TRUE(x.focus(question));
      ASSERT_TRUE(x.key("Tab"));
      ASSERT_TRUE(x.key("space"));
    }
    TaskResult ended = program.finish();
    EXPECT_TRUE(ended.succeeded()) << "status " << ended.exitStatus << " signal " << ended.terminationSignal << ":\n"
                                   << ended.error;
  }

  QJsonObject last;
};

TEST_F(TamselFirstUseUnderXvfb, ASizeBelowTheVolumesMinimumIsRefusedInWordsAndNothingIsQueued) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("mkfs.fat");
  const std::string image = fatImage("fat32.raw", 128 << 20, 64, "SMALLFAT");
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, arguments());
  XSession x(server);
  const std::string window = start(program, x);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  ASSERT_TRUE(open(x, window, image, 3)) << "free, the volume, free";
  const int row = rowOf(2048);
  ASSERT_GE(row, 0);
  const int64_t before = blocksAt(last, 2048);
  ASSERT_EQ(before, 64 * 2048);
  const double bells = last["visualBells"].toDouble();

  // 100 blocks: far below what a FAT32 volume can shrink to.
  auto refused = [](const QJsonObject &o) { return !o["editRefusalText"].toString().isEmpty(); };
  QJsonObject g;
  const int serialBefore = last["serial"].toInt();
  ASSERT_TRUE(typeUntil(x, row, "rect", "100", refused, &g)) << "serial " << serialBefore << " -> " << g["serial"].toInt() << " analyzing " << g["analyzing"].toBool();
  const QString said = g["editRefusalText"].toString();
  // Two sizes in the unit the cell shows (blocks here): at least the
  // volume's minimum, at most up to sgdisk's last usable sector.
  const QRegularExpression range("^Size must be between ([0-9]+) blocks and ([0-9]+) blocks$");
  const QRegularExpressionMatch m = range.match(said);
  ASSERT_TRUE(m.hasMatch()) << said.toStdString();
  const std::string sgdisk = testsupport::run_tool_ok({"sgdisk", "-p", image});
  const size_t at = sgdisk.find("last usable sector is ");
  ASSERT_NE(at, std::string::npos) << sgdisk;
  const int64_t lastUsable = std::stoll(sgdisk.substr(at + 22));
  EXPECT_GT(m.captured(1).toLongLong(), 100);
  EXPECT_LE(m.captured(1).toLongLong(), before);
  EXPECT_EQ(m.captured(2).toLongLong(), lastUsable - 2048 + 1);
  EXPECT_FALSE(rectOf(g["widgets"].toObject()["editRefusalText"]).isEmpty()) << "the text is shown in the status bar";
  EXPECT_GT(g["visualBells"].toDouble(), bells) << "the window flashed";
  EXPECT_EQ(blocksAt(g, 2048), before) << "the size is unchanged";
  EXPECT_EQ(g["pendingOperations"].toInt(), 0) << "nothing is queued";
  quit(x, window, program);
}

TEST_F(TamselFirstUseUnderXvfb, AQueuedShrinkShowsItsWarningBeforeTheCommit) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  const std::string image = sgdiskImage("plain.raw", {"-n", "1:2048:+8M", "-n", "2:0:+8M"});
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, arguments());
  XSession x(server);
  const std::string window = start(program, x);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  ASSERT_TRUE(open(x, window, image, 4)) << "free, two partitions, free";
  EXPECT_EQ(last["warningsText"].toString().toStdString(), "No warnings");
  const int row = rowOf(18432);
  ASSERT_GE(row, 0);

  // The second partition, which holds no filesystem, shrunk to 4 MiB: a
  // destructive resize, whose warning the confirmation would list.
  auto queued = [](const QJsonObject &o) { return o["pendingOperations"].toInt() == 1; };
  QJsonObject g;
  ASSERT_TRUE(typeUntil(x, row, "rect", "8192", queued, &g));
  g = waitForGeometry(geometry, [](const QJsonObject &o) { return o["warningsText"].toString() == "1 warning"; });
  EXPECT_EQ(g["warningsText"].toString().toStdString(), "1 warning");
  const QJsonArray warnings = g["warningRows"].toArray();
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_EQ(warnings[0].toObject()["text"].toString().toStdString(), "Partition will be destructively resized.");

  // Undone, the warning goes with it.
  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.key("ctrl+z"));
  g = waitForGeometry(geometry, [](const QJsonObject &o) { return o["pendingOperations"].toInt() == 0; });
  g = waitForGeometry(geometry, [](const QJsonObject &o) { return o["warningsText"].toString() == "No warnings"; });
  EXPECT_TRUE(g["warningRows"].toArray().isEmpty());
  quit(x, window, program);
}

TEST_F(TamselFirstUseUnderXvfb, TheProgressSheetOfAMoveNamesTheVolumeAndTheImage) {
  REQUIRE_XVFB();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  const std::string image = fatImage("move.raw", uint64_t(3) << 30, 1024, "MOVEME");
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  // Every block moved (not only the used ones): the move lasts.
  GuiProgram program(server, arguments({"-useFastPartitionMovement", "NO"}));
  XSession x(server);
  const std::string window = start(program, x);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  ASSERT_TRUE(open(x, window, image, 3)) << "free, the volume, free";
  const int row = rowOf(2048);
  ASSERT_GE(row, 0);

  // The volume moved to the block after its end.
  const int64_t to = 2048 + 1024 * 2048;
  auto queued = [](const QJsonObject &o) { return o["pendingOperations"].toInt() == 1; };
  ASSERT_TRUE(typeUntil(x, row, "startRect", std::to_string(to), queued));
  // Commit by its key (again, as a person would, while no confirmation
  // comes), then Return for its default button, Commit.
  std::string confirmation;
  for (int attempt = 0; attempt < 3 && confirmation.empty(); attempt++) {
    ASSERT_TRUE(x.focus(window));
    ASSERT_TRUE(x.key("ctrl+Return"));
    confirmation = x.waitForWindow("^Commit Changes$", 5000);
  }
  ASSERT_FALSE(confirmation.empty()) << "the confirmation never came";
  ASSERT_TRUE(x.focus(confirmation));
  ASSERT_TRUE(x.key("Return"));

  const std::string expected = "Moving partition MOVEME on " + image;
  QJsonObject g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    return o["sheet"].toObject()["text"].toString().toStdString().find("Moving partition") != std::string::npos;
  }, 60000);
  const std::string text = g["sheet"].toObject()["text"].toString().toStdString();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find(".vmdk"), std::string::npos) << "never the private descriptor: " << text;

  // The move done: the volume where it was asked to go, and whole.
  g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    return o["pendingOperations"].toInt() == 0 && o["sheet"].toObject()["name"].toString().isEmpty() &&
           blocksAt(o, to) > 0;
  }, 120000);
  EXPECT_EQ(blocksAt(g, to), 1024 * 2048);
  const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", image});
  EXPECT_NE(info.find("First sector: " + std::to_string(to)), std::string::npos) << info;
  const std::string moved = dir.file("moved.fat");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + moved, "bs=1M", "skip=" + std::to_string(to / 2048),
                            "count=1024", "conv=sparse", "status=none"});
  TaskResult fsck = testsupport::run_tool({"fsck.fat", "-n", moved});
  EXPECT_EQ(fsck.exitStatus, 0) << fsck.output << fsck.error;
  quit(x, window, program);
}

TEST_F(TamselFirstUseUnderXvfb, ThePanelsOpenBesideTheMainWindow) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  GuiProgram program(server, {TAMSEL_PROGRAM, "-KXDisableLogRedirect", "YES", "-authoriseOnceAtStartUp", "NO",
                              "-showPartitionMapPanel", "YES", "-showInspector", "YES", "-showOperationsPanel", "YES",
                              "-showWarningsPanel", "YES"});
  XSession x(server);
  const std::string window = start(program, x);
  ASSERT_FALSE(window.empty()) << program.finish().error;
  const char *panels[] = {"inspector", "pendingOperationsPanel", "warningsPanel", "partitionMapPanel"};
  const QJsonObject g = waitForGeometry(geometry, [&](const QJsonObject &o) {
    for (const char *panel : panels)
      if (rectOf(o["widgets"].toObject()[panel]).isEmpty())
        return false;
    return true;
  });
  const QRect main = rectOf(g["widgets"].toObject()["mainWindow"]);
  const QRect screen(0, 0, 1280, 1024);
  ASSERT_FALSE(main.isEmpty());
  for (const char *panel : panels) {
    SCOPED_TRACE(panel);
    const QRect r = rectOf(g["widgets"].toObject()[panel]);
    EXPECT_FALSE(r.intersects(main)) << "over the main window";
    EXPECT_TRUE(screen.contains(r)) << "off the screen";
    for (const char *other : panels)
      if (std::string(other) != panel) {
        EXPECT_FALSE(r.intersects(rectOf(g["widgets"].toObject()[other]))) << "over " << other;
      }
  }
  quit(x, window, program);
}

} // namespace
