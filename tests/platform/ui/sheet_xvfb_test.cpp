// A real alert sheet under Xvfb: the gallery's "alert-sheet" window shows
// the sheet over itself; a screenshot shows the dialog inside the window,
// and Return typed with xdotool answers the first button (1000).
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/ui/gallery/alert_sheet_demo.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using gallery::AlertSheetDemo;
using namespace uitest;

namespace {

bool readWindow(const std::string &path, QRect &window) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    return false;
  QJsonObject w = QJsonDocument::fromJson(file.readAll()).object()["window"].toObject();
  window = QRect(w["x"].toInt(), w["y"].toInt(), w["width"].toInt(), w["height"].toInt());
  return window.isValid();
}

// "sheet geometry X Y W H #rrggbb" among the gallery's lines.
bool sheetGeometry(const std::vector<std::string> &lines, QRect &frame, QColor &background) {
  for (const auto &line : lines) {
    std::istringstream in(line);
    std::string sheet, geometry, colour;
    int x, y, w, h;
    if (in >> sheet >> geometry >> x >> y >> w >> h >> colour && sheet == "sheet" && geometry == "geometry") {
      frame = QRect(x, y, w, h);
      background = QColor(QString::fromStdString(colour));
      return frame.isValid() && background.isValid();
    }
  }
  return false;
}

} // namespace

TEST(SheetUnderXvfb, ReturnAnswersTheSheetOverItsWindow) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  testsupport::TempDir dir;
  std::string geometryFile = dir.file("geometry.json");
  GuiProgram gallery(server, {TAMSEL_UI_GALLERY, "--widget", "alert-sheet", "--dump-geometry", geometryFile});
  ASSERT_TRUE(gallery.started()) << gallery.error();
  ASSERT_TRUE(gallery.waitForLine("ready")) << "the gallery never said it was ready:\n" << gallery.finish().error;
  QRect window;
  ASSERT_TRUE(readWindow(geometryFile, window)) << "no usable geometry in " << geometryFile;
  ASSERT_TRUE(gallery.waitForLine("sheet shown")) << "the sheet never showed:\n" << gallery.finish().error;
  QRect sheet;
  QColor sheetBackground;
  ASSERT_TRUE(sheetGeometry(gallery.lines(), sheet, sheetBackground));
  EXPECT_TRUE(window.contains(sheet)) << "the sheet lies over its window";
  EXPECT_EQ(sheet.top(), window.top());

  XSession x(server);
  // The alert's window is titled with its message ("?" escaped for the
  // regular expression).
  std::string dialog = x.waitForWindow("^Erase the disk\\?$");
  ASSERT_FALSE(dialog.empty()) << "no window titled \"" << AlertSheetDemo::kMessage << "\"";
  // Below the sheet the window shows through; inside it, the dialog.
  const QPoint belowSheet(window.center().x(), (sheet.bottom() + window.bottom()) / 2);
  ASSERT_TRUE(x.waitForPixel(belowSheet, AlertSheetDemo::kBackground, "before"));
  const QPoint inSheet(sheet.left() + 6, sheet.bottom() - 6);
  ASSERT_TRUE(x.waitForPixel(inSheet, sheetBackground, "before"));
  QImage before = x.screenshot("before");
  EXPECT_GT(shareOf(before, QRectF(sheet).adjusted(2, 2, -2, -2), sheetBackground), 0.6)
      << "the dialog's face covers its frame";
  EXPECT_TRUE(regionIs(before, QRectF(window.left(), sheet.bottom() + 4, window.width(), window.bottom() - sheet.bottom() - 4),
                       AlertSheetDemo::kBackground));
  EXPECT_TRUE(regionIs(before, QRectF(window.left(), window.top(), sheet.left() - window.left() - 2, sheet.height()),
                       AlertSheetDemo::kBackground));

  ASSERT_TRUE(x.focus(dialog));
  ASSERT_TRUE(x.key("Return"));
  EXPECT_TRUE(gallery.waitForLine("sheet ended 1000"));
  EXPECT_TRUE(x.waitForPixel(inSheet, AlertSheetDemo::kBackground, "after")) << "the sheet has gone";

  TaskResult ended = gallery.finish();
  EXPECT_TRUE(ended.succeeded()) << "the gallery ended with status " << ended.exitStatus << ", signal "
                                 << ended.terminationSignal << ":\n"
                                 << ended.error;
}
