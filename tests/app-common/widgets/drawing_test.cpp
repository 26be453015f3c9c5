// Drawing extensions on real widgets: rounded rectangles against Qt's own,
// images drawn at a point, alignment by the widget's ratio, and attributed
// text drawn with its runs' attributes.
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXTextLayout.h"
#include "tests/app-common/widgets/paint_widget.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using widgetstest::inkBox;
using widgetstest::PaintWidget;

namespace {

class Drawing : public GuiTest {};

PaintWidget::Painter filling(QPainterPath path) {
  return [path](QPainter &p, QWidget &) { p.fillPath(path, Qt::black); };
}

// Distance from `p` to the outline of `rect` with corners of radius `r`.
double distanceToRoundedOutline(QPointF p, const QRectF &rect, double r) {
  QPointF c = rect.center();
  double qx = std::fabs(p.x() - c.x()) - (rect.width() / 2 - r);
  double qy = std::fabs(p.y() - c.y()) - (rect.height() / 2 - r);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  double inside = std::min(std::max(qx, qy), 0.0);
  return std::fabs(outside + inside - r);
}

} // namespace

TEST_F(Drawing, RoundedRectOfRadiusZeroIsTheRectangle) {
  const QRectF rect(10, 12, 60, 40);
  QPainterPath plain;
  plain.addRect(rect);
  PaintWidget ours(80, 64, filling(bezierPathWithRoundedRect(rect, 0)));
  PaintWidget qts(80, 64, filling(plain));
  QImage a = grab(ours, "ours"), b = grab(qts, "plain");
  EXPECT_EQ(differingPixels(a, b).count(), 0);
  EXPECT_TRUE(regionIs(a, rect, Qt::black));
  EXPECT_TRUE(colourIs(a, QPointF(9.5, 30), Qt::white));
  EXPECT_TRUE(colourIs(a, QPointF(70.5, 52.5), Qt::white));
}

TEST_F(Drawing, RoundedRectMatchesQtsWithinAntialiasing) {
  const QRectF rect(10, 12, 60, 40);
  const double r = 8;
  QPainterPath theirs;
  theirs.addRoundedRect(rect, r, r);
  PaintWidget ours(80, 64, filling(bezierPathWithRoundedRect(rect, static_cast<float>(r))));
  PaintWidget qts(80, 64, filling(theirs));
  QImage a = grab(ours, "ours"), b = grab(qts, "qt");
  PixelMask diff = differingPixels(a, b, 32);
  saveArtefact(diff.toImage(), "difference");
  double ratio = a.devicePixelRatio();
  int far = 0;
  for (int y = 0; y < diff.height(); ++y)
    for (int x = 0; x < diff.width(); ++x)
      if (diff.at(x, y) && distanceToRoundedOutline(QPointF((x + 0.5) / ratio, (y + 0.5) / ratio), rect, r) > 1)
        ++far;
  EXPECT_EQ(far, 0) << "pixels differing more than a pixel from the outline";
  // The corners are cut, the edges and the middle are filled.
  EXPECT_TRUE(colourIs(a, QPointF(11, 13), Qt::white));
  EXPECT_TRUE(colourIs(a, QPointF(69, 51), Qt::white));
  EXPECT_TRUE(colourIs(a, QPointF(40, 12.5), Qt::black));
  EXPECT_TRUE(colourIs(a, QPointF(10.5, 32), Qt::black));
  EXPECT_TRUE(colourIs(a, QPointF(40, 32), Qt::black));
}

TEST_F(Drawing, ImageDrawnAtItsNaturalSizeAtThePoint) {
  QPixmap red(10, 6);
  red.fill(Qt::red);
  QImage translucent(4, 4, QImage::Format_ARGB32_Premultiplied);
  translucent.fill(QColor(0, 0, 255, 255));
  PaintWidget view(40, 30, [&](QPainter &p, QWidget &) {
    p.setOpacity(0.3);
    drawMaybeFlippedAtPoint(p, red, QPointF(5, 7));
    drawMaybeFlippedAtPoint(p, translucent, QPointF(30, 20), QPainter::CompositionMode_SourceOver);
  });
  QImage image = grab(view, "drawn");
  EXPECT_TRUE(regionIs(image, QRectF(5, 7, 10, 6), Qt::red)) << "fully opaque whatever the painter's opacity";
  EXPECT_TRUE(colourIs(image, QPointF(4.5, 9), Qt::white));
  EXPECT_TRUE(colourIs(image, QPointF(15.5, 9), Qt::white));
  EXPECT_TRUE(colourIs(image, QPointF(8, 6.5), Qt::white));
  EXPECT_TRUE(colourIs(image, QPointF(8, 13.5), Qt::white));
  EXPECT_TRUE(regionIs(image, QRectF(30, 20, 4, 4), Qt::blue));
}

TEST_F(Drawing, AlignmentFollowsTheWidgetsPixelRatio) {
  PaintWidget view(40, 30, nullptr);
  showAndWait(view);
  double ratio = view.devicePixelRatioF();
  QRectF aligned = pixelAlignRect(view, QRectF(0.3, 0.3, 10, 10));
  if (ratio == 2) {
    EXPECT_EQ(aligned, QRectF(0, 0, 10.5, 10.5));
    EXPECT_EQ(pixelAlignPoint(view, QPointF(-0.25, 0.8)), QPointF(-0.5, 1));
  } else {
    EXPECT_EQ(ratio, 1);
    EXPECT_EQ(aligned, QRectF(0, 0, 11, 11));
    EXPECT_EQ(pixelAlignPoint(view, QPointF(-0.25, 0.8)), QPointF(0, 1));
  }
}

TEST_F(Drawing, AttributedTextRunsKeepColoursFontsAndOffsets) {
  EXPECT_EQ(kxSystemFont().pixelSize(), 13);
  EXPECT_EQ(kxSystemFont(kKXSmallSystemFontSize).pixelSize(), 11);
  EXPECT_EQ(kxSystemFont(kKXMiniSystemFontSize).pixelSize(), 9);
  EXPECT_TRUE(kxFont(TextFont::boldSystem()).bold());
  EXPECT_EQ(kxFont(TextFont::system().scaledBy(2)).pixelSize(), 26);
  EXPECT_EQ(kxFont(TextFont::system(20)).pixelSize(), 20);

  TextAttributes red, blue, raised;
  red.foregroundColor = TextColor{1, 0, 0, 1};
  blue.foregroundColor = TextColor{0, 0, 1, 1};
  raised.baselineOffset = 4;
  AttributedText text(std::string_view("MMMM"), red);
  text.append(std::string_view("MMMM"), blue);
  AttributedText line(std::string_view("MMMM"));
  line.append(std::string_view("MMMM"), raised);
  PaintWidget view(200, 60, [&](QPainter &p, QWidget &) {
    drawAttributedText(p, text, QRectF(0, 0, 200, 20));
    drawAttributedText(p, line, QRectF(0, 30, 200, 30));
  });
  QImage image = grab(view, "text");
  double ratio = image.devicePixelRatio();
  auto share = [&](const QRectF &r, const QColor &c) { return shareOf(image, r, c, 60); };
  widgetstest::InkBox all = inkBox(image, QRect(0, 0, int(200 * ratio), int(20 * ratio)), 250);
  ASSERT_FALSE(all.empty());
  double left = all.left / ratio, right = (all.right + 1) / ratio;
  double middle = (left + right) / 2;
  EXPECT_GT(share(QRectF(left, 0, middle - left, 20), Qt::red), 0.05);
  EXPECT_EQ(share(QRectF(left, 0, middle - left - 1, 20), Qt::blue), 0);
  EXPECT_GT(share(QRectF(middle, 0, right - middle, 20), Qt::blue), 0.05);
  EXPECT_EQ(share(QRectF(middle + 1, 0, right - middle - 1, 20), Qt::red), 0);
  // The raised half of the second line sits 4 higher than the first half.
  widgetstest::InkBox both = inkBox(image, QRect(0, int(30 * ratio), int(200 * ratio), int(30 * ratio)));
  ASSERT_FALSE(both.empty());
  int split = (both.left + both.right) / 2;
  widgetstest::InkBox base = inkBox(image, QRect(0, int(30 * ratio), split, int(30 * ratio)));
  widgetstest::InkBox up = inkBox(image, QRect(split, int(30 * ratio), int(200 * ratio) - split, int(30 * ratio)));
  ASSERT_FALSE(base.empty());
  ASSERT_FALSE(up.empty());
  EXPECT_NEAR((base.top - up.top) / ratio, 4, 1) << "a baseline offset of 4 raises the text by 4";
  EXPECT_NEAR((base.bottom - up.bottom) / ratio, 4, 1);
  EXPECT_GE(up.top / ratio, 30) << "the line makes room for the raised run";
}

TEST_F(Drawing, UnwrappedLayoutKeepsTheWholeLine) {
  AttributedText text(std::string_view("MMMM MMMM MMMM"));
  KXTextLayout unwrapped(text);
  QSizeF one = unwrapped.layOut(-1);
  KXTextLayout wide(text);
  QSizeF roomy = wide.layOut(2000);
  EXPECT_GT(one.width(), 0);
  EXPECT_GT(one.height(), 0);
  EXPECT_EQ(one, roomy);
  KXTextLayout narrow(text);
  EXPECT_GT(narrow.layOut(one.width() / 2).height(), one.height()); // wrapped: two lines or more
}

TEST_F(Drawing, ShadowIsDrawnUnderItsRunAtItsOffset) {
  TextAttributes shadowed;
  shadowed.foregroundColor = TextColor{0, 0, 0, 1};
  // Two right and two down (the offset's y points up).
  shadowed.shadow = TextShadow{2, -2, 0, TextColor{1, 0, 0, 1}};
  AttributedText text(std::string_view("IIII"), shadowed);
  AttributedText plain(std::string_view("IIII"));
  PaintWidget view(120, 40, [&](QPainter &p, QWidget &) {
    drawAttributedText(p, text, QRectF(0, 0, 60, 40));
    drawAttributedText(p, plain, QRectF(60, 0, 60, 40));
  });
  QImage image = grab(view, "shadow");
  double ratio = image.devicePixelRatio();
  widgetstest::InkBox black = inkBox(image, QRect(0, 0, int(60 * ratio), int(40 * ratio)), 60);
  ASSERT_FALSE(black.empty());
  // Red pixels lie only right of and below the black glyphs' top-left.
  int red = 0, misplaced = 0;
  for (int y = 0; y < int(40 * ratio); ++y)
    for (int x = 0; x < int(60 * ratio); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) {
        ++red;
        if (x < black.left + int(1.5 * ratio) || y < black.top + int(1.5 * ratio))
          ++misplaced;
      }
    }
  EXPECT_GT(red, 0) << "the shadow shows beside the glyphs";
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(shareOf(image, QRectF(60, 0, 60, 40), Qt::red, 60), 0) << "no shadow without the attribute";
}
