// The gallery's demonstration in a real window under Xvfb: the button is
// clicked and keyed with xdotool, the screen is read back with import, and
// the gallery's standard output is checked.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/ui/gallery/gallery_widgets.h"
#include "tests/support/ui/pixel_probes.h"
#include "tests/support/ui/x11_session.h"

using gallery::ColourButtonDemo;
using namespace uitest;

namespace {

QRect rectOf(const QJsonObject &o) {
  return QRect(o["x"].toInt(), o["y"].toInt(), o["width"].toInt(), o["height"].toInt());
}

struct Geometry {
  QRect window, swatch, button;
};

bool readGeometry(const std::string &path, Geometry &g) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    return false;
  QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
  QJsonObject children = root["children"].toObject();
  g = {rectOf(root["window"].toObject()), rectOf(children["swatch"].toObject()),
       rectOf(children["button"].toObject())};
  return g.swatch.isValid() && g.button.isValid();
}

} // namespace

TEST(GalleryUnderXvfb, ClickAndKeyChangeTheButtonOnScreen) {
  REQUIRE_XVFB();
  const testsupport::XvfbServer &server = testsupport::shared_xvfb();
  testsupport::TempDir dir;
  std::string geometryFile = dir.file("geometry.json");
  GuiProgram gallery(server, {TAMSEL_UI_GALLERY, "--widget", "colour-button", "--dump-geometry", geometryFile});
  ASSERT_TRUE(gallery.started()) << gallery.error();
  ASSERT_TRUE(gallery.waitForLine("ready")) << "the gallery never said it was ready:\n" << gallery.finish().error;
  Geometry g;
  ASSERT_TRUE(readGeometry(geometryFile, g)) << "no usable geometry in " << geometryFile;
  EXPECT_EQ(g.button.size(), QSize(90, 80));
  EXPECT_TRUE(g.window.contains(g.button));

  XSession x(server);
  std::string window = x.waitForWindow("^Tamsel Gallery: colour-button$");
  ASSERT_FALSE(window.empty()) << "no window titled \"Tamsel Gallery: colour-button\"";
  ASSERT_TRUE(x.focus(window));
  ASSERT_TRUE(x.waitForPixel(g.button.center(), ColourButtonDemo::kButtonFirst, "before"));
  QImage before = x.screenshot("before");
  EXPECT_TRUE(colourIs(before, g.swatch.center(), ColourButtonDemo::kSwatch));
  EXPECT_TRUE(regionIs(before, QRectF(g.button).adjusted(1, 1, -1, -1), ColourButtonDemo::kButtonFirst));

  ASSERT_TRUE(x.click(g.button.center()));
  EXPECT_TRUE(gallery.waitForLine("clicked 1 colour #20b040"));
  EXPECT_TRUE(x.waitForPixel(g.button.center(), ColourButtonDemo::kButtonSecond, "after-click"));
  QImage afterClick = x.screenshot("after-click");
  EXPECT_TRUE(colourIs(afterClick, g.swatch.center(), ColourButtonDemo::kSwatch));
  EXPECT_TRUE(maskWithin(differingPixels(before, afterClick), QPolygonF(QRectF(g.button)), 0.5))
      << "only the button changed";

  ASSERT_TRUE(x.key("space"));
  EXPECT_TRUE(gallery.waitForLine("clicked 2 colour #d02020"));
  EXPECT_TRUE(x.waitForPixel(g.button.center(), ColourButtonDemo::kButtonFirst, "after-key"));

  TaskResult ended = gallery.finish();
  EXPECT_TRUE(ended.succeeded()) << "the gallery ended with status " << ended.exitStatus << ", signal "
                                 << ended.terminationSignal << ":\n"
                                 << ended.error;
  long clicks = std::count_if(gallery.lines().begin(), gallery.lines().end(),
                              [](const std::string &l) { return l.rfind("clicked ", 0) == 0; });
  EXPECT_EQ(clicks, 2) << "one report per click";
}

TEST(GalleryUnderXvfb, UnknownWidgetIsRefused) {
  REQUIRE_XVFB();
  GuiProgram gallery(testsupport::shared_xvfb(), {TAMSEL_UI_GALLERY, "--widget", "no-such-widget"});
  ASSERT_TRUE(gallery.started()) << gallery.error();
  TaskResult ended = gallery.finish();
  EXPECT_EQ(ended.exitStatus, 2);
  EXPECT_NE(ended.error.find("unknown widget no-such-widget"), std::string::npos) << ended.error;
}
