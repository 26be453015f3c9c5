// The status text field as a person sees and uses it: middle truncation
// at a narrow width and the whole text when widened, the icon and text
// indents probed on grabs, link pixels inside the rectangles the field
// reports for them, link clicks through QTest, and the cursor over links.
#include <QApplication>
#include <QDesktopServices>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <memory>
#include <optional>

#include "app-common/widgets/KXStatusBarTextField.h"
#include "platform/foundation/log.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const QColor kLinkBlue(0, 0, 255);

class UrlReceiver : public QObject {
  Q_OBJECT
public:
  std::vector<QUrl> urls;
public slots:
  void open(const QUrl &url) { urls.push_back(url); }
};

struct RecordingDelegate : KXStatusBarTextFieldDelegate {
  void statusBarTextField(KXStatusBarTextField *field, const TextLink &link) override {
    calls.push_back({field, link});
  }
  std::vector<std::pair<KXStatusBarTextField *, TextLink>> calls;
};

TextAttributes linkTo(TextLink link) {
  TextAttributes attributes;
  attributes.link = std::move(link);
  attributes.foregroundColor = TextColor{0, 0, 1, 1};
  return attributes;
}

class StatusTextField : public GuiTest {
protected:
  void make(int width, const AttributedText &text) {
    field = std::make_unique<KXStatusBarTextField>();
    QPalette palette = field->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    field->setPalette(palette);
    field->setAutoFillBackground(true);
    field->setAttributedStringValue(text);
    field->resize(width, 22);
    showAndWait(*field);
  }
  // "Free " + link + " of the disk", the link in blue.
  AttributedText linkedText(TextLink link) {
    AttributedText text("Free space ", {});
    text.append(std::string_view("warnings"), linkTo(std::move(link)));
    text.append(std::string_view(" on the disk"), TextAttributes{});
    return text;
  }
  // The leftmost column holding a pixel darker than the background.
  static int firstInkColumn(const QImage &image, int width, int height, int fromX = 0) {
    for (int x = fromX; x < width; ++x)
      for (int y = 0; y < height; ++y) {
        QColor c = colourAt(image, QPointF(x + 0.5, y + 0.5));
        if (c.lightness() < 200)
          return x;
      }
    return -1;
  }
  void click(QPointF at) { QTest::mouseClick(field.get(), Qt::LeftButton, {}, at.toPoint()); }

  std::unique_ptr<KXStatusBarTextField> field;
};

TEST_F(StatusTextField, ANarrowFieldCutsTheMiddleAndAWideOneShowsItAll) {
  std::string forty = "abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST";
  make(600, AttributedText(forty));
  grab(*field, "wide");
  ASSERT_TRUE(field->cell().textThatWillFit());
  EXPECT_EQ(field->cell().textThatWillFit()->utf8(), forty);

  field->resize(150, 22);
  QImage narrow = grab(*field, "narrow");
  std::u16string shown = field->cell().textThatWillFit()->text();
  ASSERT_LT(shown.size(), forty.size());
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.front(), u'a');
  EXPECT_EQ(shown.back(), u'T');
  size_t at = shown.find(u'\u2026');
  ASSERT_NE(at, std::u16string::npos);
  // Symmetric about the middle.
  EXPECT_EQ(at, shown.size() - 1 - at);
  // Drawn, and within the field.
  EXPECT_GE(firstInkColumn(narrow, 150, 22), 0);
  EXPECT_LE(field->cell().textSize().width(), 150 - 4);

  field->resize(600, 22);
  grab(*field, "widened");
  EXPECT_EQ(field->cell().textThatWillFit()->utf8(), forty);
}

TEST_F(StatusTextField, TooNarrowDrawsNothing) {
  make(5, AttributedText("W"));
  QImage image = grab(*field, "one-character");
  EXPECT_TRUE(regionIs(image, QRectF(0, 0, 5, 22), Qt::white));
  EXPECT_TRUE(field->cell().textThatWillFit()->empty());
  EXPECT_TRUE(field->linkRects().empty());
}

TEST_F(StatusTextField, TextAndLinksStartAfterTheIconOrTheIndent) {
  AttributedText text("", {});
  text.append(std::string_view("Mwarnings"), linkTo(TextLink::toURL("tamsel-test://w")));
  make(200, text);
  QImage plain = grab(*field, "no-icon");
  int ink = firstInkColumn(plain, 200, 22);
  EXPECT_GE(ink, 4);
  EXPECT_LE(ink, 5);
  auto rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_DOUBLE_EQ(rects[0].rect.left(), 4);
  // The line is centred vertically in the field.
  EXPECT_NEAR(rects[0].rect.center().y(), 11, 0.5);

  QPixmap icon(16, 16);
  icon.fill(Qt::red);
  field->setIcon(icon);
  QImage withIcon = grab(*field, "icon");
  // The icon from x = 4, centred vertically: rows 3 to 18.
  EXPECT_TRUE(regionIs(withIcon, QRectF(4, 3, 16, 16), Qt::red));
  EXPECT_TRUE(regionIs(withIcon, QRectF(4, 0, 16, 3), Qt::white));
  EXPECT_TRUE(regionIs(withIcon, QRectF(4, 19, 16, 3), Qt::white));
  EXPECT_EQ(field->cell().iconRectForBounds(QRectF(0, 0, 200, 22)), QRectF(0, 0, 16, 22));
  EXPECT_EQ(field->cell().titleRectForBounds(QRectF(0, 0, 200, 22)), QRectF(24, 0, 176, 22));
  EXPECT_TRUE(field->cell().titleRectForBounds(QRectF(0, 0, 20, 22)).isEmpty());
  int textInk = firstInkColumn(withIcon, 200, 22, 21);
  EXPECT_GE(textInk, 24);
  EXPECT_LE(textInk, 25);
  rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_DOUBLE_EQ(rects[0].rect.left(), 24);
}

TEST_F(StatusTextField, LinkPixelsLieInsideTheReportedRectangles) {
  make(400, linkedText(TextLink::toURL("tamsel-test://warnings")));
  QImage image = grab(*field, "link");
  auto rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  int blue = 0, outside = 0;
  for (int x = 0; x < 400; ++x)
    for (int y = 0; y < 22; ++y) {
      QPointF p(x + 0.5, y + 0.5);
      QColor c = colourAt(image, p);
      if (c.blue() > 150 && c.red() < 100 && c.green() < 100) {
        ++blue;
        if (!rects[0].rect.adjusted(-1, -1, 1, 1).contains(p))
          ++outside;
      }
    }
  EXPECT_GT(blue, 20);
  EXPECT_EQ(outside, 0);
  // Some text left and right of the link.
  EXPECT_LT(firstInkColumn(image, 400, 22), rects[0].rect.left());
}

TEST_F(StatusTextField, ClicksOnLinks) {
  // With a delegate: the delegate hears of the field and the value.
  TextLink url = TextLink::toURL("tamsel-test://warnings");
  make(400, linkedText(url));
  RecordingDelegate delegate;
  field->setDelegate(&delegate);
  auto rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  click(rects[0].rect.center());
  ASSERT_EQ(delegate.calls.size(), 1u);
  EXPECT_EQ(delegate.calls[0].first, field.get());
  EXPECT_EQ(delegate.calls[0].second, url);
  // Outside the link: nothing.
  click(QPointF(rects[0].rect.left() - 10, 11));
  click(QPointF(rects[0].rect.right() + 10, 11));
  EXPECT_EQ(delegate.calls.size(), 1u);
  field->setDelegate(nullptr);

  // Without one: a URL goes to the URL handler.
  UrlReceiver receiver;
  QDesktopServices::setUrlHandler(QStringLiteral("tamsel-test"), &receiver, "open");
  click(rects[0].rect.center());
  QDesktopServices::unsetUrlHandler(QStringLiteral("tamsel-test"));
  ASSERT_EQ(receiver.urls.size(), 1u);
  EXPECT_EQ(receiver.urls[0], QUrl(QStringLiteral("tamsel-test://warnings")));

  // An invocation runs.
  int runs = 0;
  field->setAttributedStringValue(linkedText(TextLink::toInvocation([&runs] { ++runs; })));
  rects = field->linkRects();
  click(rects[0].rect.center());
  EXPECT_EQ(runs, 1);

  // Another value is logged.
  auto value = std::make_shared<int>(7);
  field->setAttributedStringValue(linkedText(TextLink::toValue(value)));
  rects = field->linkRects();
  LogCapture log;
  click(rects[0].rect.center());
  EXPECT_TRUE(log.contains("Clicked on link: ")) << log.lines().size();
  click(QPointF(2, 11));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(StatusTextField, TheUnlinkedEllipsisIsNotALink) {
  // Plain text then a link: narrowed so the cut falls where they meet.
  int runs = 0;
  AttributedText text("aaaaaaaaaaaaaaaaaaaa", {});
  text.append(std::string_view("bbbbbbbbbbbbbbbbbbbbbb"), linkTo(TextLink::toInvocation([&runs] { ++runs; })));
  make(600, text);
  int width = 600;
  // Narrow until the ellipsis carries no link (the cut spans both runs).
  std::optional<size_t> ellipsis;
  for (; width > 40 && !ellipsis; width -= 2) {
    field->resize(width, 22);
    grab(*field, "narrowing");
    const AttributedText &shown = *field->cell().textThatWillFit();
    size_t at = shown.text().find(u'\u2026');
    if (at != std::u16string::npos && at > 0 && !shown.attributesAt(at).link &&
        shown.attributesAt(at + 1).link)
      ellipsis = at;
  }
  ASSERT_TRUE(ellipsis);
  auto rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  // The ellipsis lies just left of the link rectangle: a click there does nothing.
  click(QPointF(rects[0].rect.left() - 2, rects[0].rect.center().y()));
  EXPECT_EQ(runs, 0);
  click(rects[0].rect.center());
  EXPECT_EQ(runs, 1);
}

TEST_F(StatusTextField, PointingHandOverLinksOnly) {
  make(400, linkedText(TextLink::toURL("tamsel-test://warnings")));
  auto rects = field->linkRects();
  ASSERT_EQ(rects.size(), 1u);
  QTest::mouseMove(field.get(), rects[0].rect.center().toPoint());
  EXPECT_EQ(field->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(field.get(), QPoint(2, 11));
  EXPECT_EQ(field->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(field.get(), QPoint(static_cast<int>(rects[0].rect.right()) + 8, 11));
  EXPECT_EQ(field->cursor().shape(), Qt::ArrowCursor);
}

} // namespace

#include "status_text_field_test.moc"
