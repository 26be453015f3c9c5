// The cells drawn into real widgets and judged on their grabs.
#include <QImage>
#include <any>
#include <cmath>
#include <string>

#include "app-common/widgets/KXCells.h"
#include "tests/app-common/widgets/paint_widget.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using widgetstest::inkBox;
using widgetstest::InkBox;
using widgetstest::PaintWidget;

namespace {

class Cells : public GuiTest {};

PaintWidget::Painter drawing(KXCell &cell, QRectF frame) {
  return [&cell, frame](QPainter &p, QWidget &view) { cell.drawWithFrame(p, frame, &view); };
}

QRect devicePixels(const QImage &image, const QRectF &r) {
  double ratio = image.devicePixelRatio();
  return QRect(int(std::lround(r.x() * ratio)), int(std::lround(r.y() * ratio)),
               int(std::lround(r.width() * ratio)), int(std::lround(r.height() * ratio)));
}

} // namespace

TEST_F(Cells, ColorCellDrawsASixteenPointSwatchCentredInItsFrame) {
  KXColorCell cell;
  cell.setColor(KXColor::fromRGBA(0.2, 0.6, 0.9));
  const QRectF frame(10, 10, 40, 20);
  PaintWidget view(60, 40, drawing(cell, frame));
  QImage image = grab(view, "swatch");
  // The swatch is (12, 2, 16, 16) in the frame: (22, 12) to (38, 28) here.
  for (QPointF outside : {QPointF(21.5, 20), QPointF(38.5, 20), QPointF(30, 11.5), QPointF(30, 28.5)})
    EXPECT_TRUE(colourIs(image, outside, Qt::white)) << "at " << outside.x() << ", " << outside.y();
  for (QPointF inside : {QPointF(22.5, 12.5), QPointF(37.5, 27.5), QPointF(22.5, 27.5), QPointF(37.5, 12.5)})
    EXPECT_FALSE(colourIs(image, inside, Qt::white)) << "at " << inside.x() << ", " << inside.y();
  EXPECT_TRUE(cell.hasCachedShading());
  KXColorCell copy = cell;
  EXPECT_FALSE(copy.hasCachedShading());
  EXPECT_EQ(copy.color(), cell.color());
}

TEST_F(Cells, ColorCellShadingHighlightAndGrey) {
  KXColorCell cell;
  cell.setColor(KXColor::fromHSBA(0.95, 0.9, 0.9));
  ASSERT_TRUE(cell.darkColor().has_value());
  EXPECT_NEAR(cell.darkColor()->hue(), 0.05, 1e-9);
  EXPECT_NEAR(cell.lightColor()->brightness(), 0.765, 1e-9);
  const QRectF frame(0, 0, 40, 20);
  PaintWidget view(40, 20, drawing(cell, frame));
  QImage dim = grab(view, "unhighlighted");
  cell.setHighlighted(true);
  view.update();
  QImage bright = grab(view, "highlighted");
  const QPointF centre(20, 10);
  EXPECT_LT(qGray(colourAt(dim, centre).rgb()) + 40, qGray(colourAt(bright, centre).rgb()))
      << "unhighlighted, the swatch lies under a black cover of 0.7";
  // The dark centre of the shading at the bottom middle: hue 0.05; the light
  // colour at the top: hue 0.95.
  double bottomHue = colourAt(bright, QPointF(20, 17.7)).hsvHueF();
  double topHue = colourAt(bright, QPointF(20, 2.3)).hsvHueF();
  EXPECT_NEAR(bottomHue, 0.05, 0.03);
  EXPECT_NEAR(topHue, 0.95, 0.03);
  // The gloss brightens the top over the bottom.
  EXPECT_GT(qGray(colourAt(bright, QPointF(20, 4)).rgb()), qGray(colourAt(bright, QPointF(20, 16)).rgb()));

  cell.setColor(KXColor::fromRGBA(0.5, 0.5, 0.5));
  view.update();
  QImage grey = grab(view, "grey");
  int coloured = 0;
  for (auto [rgb, n] : coloursIn(grey, QRectF(12, 2, 16, 16))) {
    QColor c = QColor::fromRgba(rgb);
    if (std::abs(c.red() - c.green()) > 2 || std::abs(c.green() - c.blue()) > 2)
      coloured += n;
  }
  EXPECT_EQ(coloured, 0) << "a grey swatch is grey";
}

TEST_F(Cells, ColorCellValueAndAccessibility) {
  KXColorCell cell;
  cell.setColor(KXColor::fromRGBA(1, 0, 0));
  EXPECT_TRUE(cell.hasValidObjectValue());
  EXPECT_EQ(cell.accessibleRole(), QAccessible::ColorChooser);
  EXPECT_TRUE(cell.accessibleState().disabled);
  EXPECT_EQ(cell.accessibleValue().toStdString(), "rgb 1.000000 0.000000 0.000000 1.000000");
  cell.setObjectValue(std::any(std::string("red")));
  EXPECT_FALSE(cell.hasValidObjectValue()) << "anything but a colour is no colour";
  EXPECT_TRUE(cell.accessibleValue().isEmpty());
  PaintWidget view(40, 20, drawing(cell, QRectF(0, 0, 40, 20)));
  EXPECT_TRUE(regionIs(grab(view, "none"), QRectF(0, 0, 40, 20), Qt::white));
}

TEST_F(Cells, IconTextFieldPutsTheTextTwentyInWithOrWithoutAnIcon) {
  testsupport::TempDir dir;
  std::string iconPath = dir.file("icon.png");
  QImage green(32, 32, QImage::Format_ARGB32);
  green.fill(QColor(0, 160, 0));
  ASSERT_TRUE(green.save(QString::fromStdString(iconPath)));

  struct Case {
    std::string name;
    std::optional<KXImage> icon;
    bool drawsIcon;
  };
  const Case cases[] = {
      {"with-icon", KXImage{{}, iconPath, 0, 0}, true},
      {"without-icon", std::nullopt, false},
      {"unknown-theme-icon", KXImage{{"no-such-icon-anywhere"}, {}, 0, 0}, false},
  };
  for (const Case &c : cases) {
    KXIconTextField cell;
    cell.setObjectValue(KXStringWithIcon("Terminal", c.icon));
    PaintWidget view(200, 30, drawing(cell, QRectF(0, 0, 200, 30)));
    QImage image = grab(view, c.name);
    double ratio = image.devicePixelRatio();
    if (c.drawsIcon) {
      // 16 x 16, centred vertically: (0, 7) to (16, 23).
      EXPECT_TRUE(regionIs(image, QRectF(0, 7, 16, 16), QColor(0, 160, 0))) << c.name;
      EXPECT_TRUE(colourIs(image, QPointF(8, 6.5), Qt::white)) << c.name;
      EXPECT_TRUE(colourIs(image, QPointF(8, 23.5), Qt::white)) << c.name;
      EXPECT_TRUE(colourIs(image, QPointF(16.5, 15), Qt::white)) << c.name;
    } else {
      EXPECT_TRUE(regionIs(image, QRectF(0, 0, 20, 30), Qt::white)) << c.name;
    }
    InkBox text = inkBox(image, devicePixels(image, QRectF(17, 0, 183, 30)));
    ASSERT_FALSE(text.empty()) << c.name;
    double first = text.left / ratio;
    EXPECT_GE(first, 20) << c.name;
    EXPECT_LT(first, 22) << c.name << ": the text begins 20 in";
    EXPECT_LT(text.top / ratio, 12) << c.name << ": the text is drawn from the frame's top";
  }
}

TEST_F(Cells, PaddedImageCellLeavesAnEightPointMargin) {
  KXPaddedImageCell cell;
  QImage red(96, 64, QImage::Format_ARGB32);
  red.fill(Qt::red);
  cell.setImage(red);
  PaintWidget view(64, 48, drawing(cell, QRectF(0, 0, 64, 48)));
  QImage image = grab(view, "scaled-down");
  EXPECT_TRUE(regionIs(image, QRectF(8, 8, 48, 32), Qt::red));
  for (QPointF margin : {QPointF(7.5, 24), QPointF(56.5, 24), QPointF(32, 7.5), QPointF(32, 40.5)})
    EXPECT_TRUE(colourIs(image, margin, Qt::white)) << "at " << margin.x() << ", " << margin.y();

  QImage small(10, 10, QImage::Format_ARGB32);
  small.fill(Qt::blue);
  cell.setImage(small);
  view.update();
  QImage centred = grab(view, "small");
  EXPECT_TRUE(regionIs(centred, QRectF(27, 19, 10, 10), Qt::blue)) << "never scaled up, centred";
  EXPECT_TRUE(colourIs(centred, QPointF(26.5, 24), Qt::white));
  EXPECT_TRUE(colourIs(centred, QPointF(37.5, 24), Qt::white));
}

TEST_F(Cells, VCTextCellCentresItsLinesVertically) {
  KXVCTextCell cell;
  cell.setStringValue("HHHH\nHHHH");
  EXPECT_TRUE(cell.textChanged());
  QRectF frame(0, 0, 200, 80);
  PaintWidget view(200, 120, drawing(cell, frame));
  for (double height : {80.0, 110.0, 47.0}) {
    frame = QRectF(0, 0, 200, height);
    view.setPainter(drawing(cell, frame));
    QImage image = grab(view, "height-" + std::to_string(int(height)));
    double ratio = image.devicePixelRatio();
    InkBox ink = inkBox(image, devicePixels(image, frame));
    ASSERT_FALSE(ink.empty());
    double above = ink.top / ratio;
    double below = height - (ink.bottom + 1) / ratio;
    EXPECT_NEAR(above, below, 1) << "frame height " << height;
    EXPECT_GT((ink.bottom - ink.top + 1) / ratio, 20) << "two lines";
    EXPECT_EQ(cell.containerSize(), frame.size());
    EXPECT_FALSE(cell.textChanged());
  }
  QSizeF twoLines = cell.layoutSize();
  cell.setStringValue("HHHH");
  EXPECT_TRUE(cell.textChanged());
  view.update();
  grab(view, "one-line");
  EXPECT_LT(cell.layoutSize().height(), twoLines.height() * 0.75) << "measured again after the change";
}
