// Fades, the bezel, the window flash and named images, offscreen on the
// fake clock: states and notifications of fades, clicks through a view
// that fades out, the bezel's dimming and panels, the flash's two pulses
// and its end, and images from SVG, PNG or nothing.
#include <QDir>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app-common/widgets/KXEffects.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const QColor kPanel(220, 30, 30);
const QColor kTint(0, 0, 200);

// The fade notifications posted for one view, in order, by short name.
class FadeNotes {
public:
  explicit FadeNotes(const KXFadeView *view) {
    for (const char *name : {kKXFadeViewWillFadeInNotification, kKXFadeViewDidFadeInNotification,
                             kKXFadeViewWillFadeOutNotification, kKXFadeViewDidFadeOutNotification}) {
      std::string shortName = std::string(name).substr(std::string("KXFadeView").size());
      shortName = shortName.substr(0, shortName.size() - std::string("Notification").size());
      NotificationCenter::defaultCenter().addObserver(this, name, view, [this, shortName](const Notification &) {
        seen.push_back(shortName);
      });
    }
  }
  ~FadeNotes() { NotificationCenter::defaultCenter().removeObserver(this); }
  // What was seen since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  std::vector<std::string> seen;
};

using Notes = std::vector<std::string>;

class Effects : public GuiTest {
protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(200, 150);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Highlight, kTint);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
  }
  void clickWindowAt(QPoint point) { QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, point); }
  // A widget filled with one colour.
  static QWidget *solid(QWidget *parent, const QColor &colour, const QRect &frame) {
    auto *w = new QWidget(parent);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, colour);
    w->setPalette(palette);
    w->setAutoFillBackground(true);
    w->setGeometry(frame);
    return w;
  }

  // A widget that paints one colour itself.
  static QWidget *painted(QWidget *parent, const QColor &colour, const QRect &frame) {
    class Painted : public QWidget {
    public:
      Painted(QWidget *parent, QColor colour) : QWidget(parent), colour_(colour) {}

    protected:
      void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour_); }

    private:
      QColor colour_;
    };
    auto *w = new Painted(parent, colour);
    w->setGeometry(frame);
    return w;
  }

  std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(Effects, FadeStatesNotificationsAndClicksThrough) {
  auto *button = new QPushButton(QStringLiteral("beneath"), window.get());
  button->setGeometry(20, 20, 100, 40);
  QSignalSpy clicked(button, &QPushButton::clicked);
  auto *fade = new KXFadeView(window.get());
  fade->setGeometry(0, 0, 200, 150);
  // Painted, not filled by Qt: Qt leaves the area beneath an opaque
  // (auto-filled) descendant of a widget with an effect unpainted.
  painted(fade, kPanel, QRect(0, 0, 200, 150));
  FadeNotes notes(fade);
  showAndWait(*window);
  ASSERT_EQ(fade->fadeState(), KXFadeView::Shown);
  clickWindowAt(QPoint(70, 40));
  EXPECT_EQ(clicked.count(), 0) << "a shown fade view takes the click";

  // Fading out: the will- at once, clicks reach the button beneath from the
  // start, the did- at 0.5 s and then hidden.
  fade->fadeOut();
  EXPECT_EQ(notes.take(), (Notes{"WillFadeOut"}));
  EXPECT_EQ(fade->fadeState(), KXFadeView::FadingOut);
  clickWindowAt(QPoint(70, 40));
  EXPECT_EQ(clicked.count(), 1);
  advanceClock(0.25);
  EXPECT_NEAR(fade->opacity(), 0.5, 1e-6);
  EXPECT_TRUE(notes.take().empty());
  QImage half = grab(*window, "half faded");
  EXPECT_TRUE(colourIs(half, QPointF(180, 120), QColor(238, 143, 143), 4));
  advanceClock(0.25);
  EXPECT_EQ(notes.take(), (Notes{"DidFadeOut"}));
  EXPECT_EQ(fade->fadeState(), KXFadeView::Hidden);
  EXPECT_TRUE(fade->isHidden());
  EXPECT_TRUE(fade->shouldBeHidden());
  fade->fadeOut();
  EXPECT_TRUE(notes.take().empty()) << "a hidden view does not fade out";

  // Fading in, twice in a row: one will-; the did- at 0.5 s; the state
  // stays "fading in".
  fade->fadeIn();
  fade->fadeIn();
  EXPECT_EQ(notes.take(), (Notes{"WillFadeIn"}));
  EXPECT_FALSE(fade->isHidden());
  advanceClock(0.25);
  EXPECT_NEAR(fade->opacity(), 0.5, 1e-6);
  advanceClock(0.25);
  EXPECT_EQ(notes.take(), (Notes{"DidFadeIn"}));
  EXPECT_EQ(fade->fadeState(), KXFadeView::FadingIn);
  EXPECT_NEAR(fade->opacity(), 1, 1e-6);
  EXPECT_FALSE(fade->shouldBeHidden());
  clickWindowAt(QPoint(70, 40));
  EXPECT_EQ(clicked.count(), 1);

  // A fade out started during a fade in goes back from where it was; the
  // interrupted fade posts no did-.
  fade->setHidden(true);
  EXPECT_TRUE(notes.take().empty());
  fade->fadeIn();
  advanceClock(0.2);
  EXPECT_NEAR(fade->opacity(), 0.4, 1e-6);
  fade->fadeOut();
  advanceClock(0.25);
  EXPECT_NEAR(fade->opacity(), 0.2, 1e-6);
  advanceClock(0.25);
  EXPECT_EQ(notes.take(), (Notes{"WillFadeIn", "WillFadeOut", "DidFadeOut"}));
  EXPECT_TRUE(fade->isHidden());

  // setHidden jumps, with no notification, and ends a running fade.
  fade->setHidden(false);
  EXPECT_EQ(fade->fadeState(), KXFadeView::Shown);
  EXPECT_NEAR(fade->opacity(), 1, 1e-6);
  EXPECT_FALSE(fade->shouldBeHidden());
  fade->fadeOut();
  advanceClock(0.1);
  fade->setHidden(false);
  advanceClock(0.5);
  EXPECT_EQ(notes.take(), (Notes{"WillFadeOut"}));
  EXPECT_EQ(fade->fadeState(), KXFadeView::Shown);
  EXPECT_NEAR(fade->opacity(), 1, 1e-6);
  fade->setHidden(true);
  EXPECT_EQ(fade->fadeState(), KXFadeView::Hidden);
  EXPECT_TRUE(notes.take().empty());
}

TEST_F(Effects, BezelDimsAndPanelsItsChildren) {
  const QColor background(200, 100, 50);
  QWidget *under = solid(window.get(), background, QRect(0, 0, 200, 150));
  auto *bezel = new KXBezelView(under);
  auto *message = new QWidget(bezel);
  message->setGeometry(40, 40, 80, 40);
  showAndWait(*window);
  EXPECT_EQ(bezel->geometry(), under->rect());
  const QColor dimmed(140, 70, 35);
  const QColor panel(232, 218, 211);
  QImage shot = grab(*window, "bezel");
  EXPECT_TRUE(colourIs(shot, QPointF(10, 10), dimmed, 2));
  EXPECT_TRUE(colourIs(shot, QPointF(150, 120), dimmed, 2));
  EXPECT_TRUE(colourIs(shot, QPointF(80, 60), panel, 2));
  EXPECT_TRUE(colourIs(shot, QPointF(41, 60), panel, 2));
  // The corner lies outside the radius-8 rounding.
  EXPECT_TRUE(colourIs(shot, QPointF(40.5, 40.5), dimmed, 2));
  EXPECT_TRUE(colourIs(shot, QPointF(119.5, 79.5), dimmed, 2));

  // It follows its parent's size; without children it only dims.
  under->resize(180, 120);
  EXPECT_EQ(bezel->geometry(), QRect(0, 0, 180, 120));
  delete message;
  shot = grab(*window, "no panels");
  EXPECT_TRUE(regionIs(shot, QRectF(0, 0, 180, 120), dimmed, 2));
}

TEST_F(Effects, FlashPulsesTwiceThenGoes) {
  showAndWait(*window);
  const QImage before = grab(*window, "before");
  QPointer<KXFlashWindow> flash = KXFlashWindow::flashWindowForWindow(*window);
  flash->addFlashBorder();
  flash->flashThenRelease();
  // The first tick marks the start.
  advanceClock(KXFlashWindow::kFlashTick);
  EXPECT_NEAR(flash->alpha(), 0, 1e-9);
  advanceClock(0.1);
  EXPECT_NEAR(flash->alpha(), 1, 0.01);
  QImage peak = grab(*window, "border peak");
  EXPECT_TRUE(regionIs(peak, QRectF(0, 0, 200, 5), kTint, 2));
  EXPECT_TRUE(regionIs(peak, QRectF(0, 145, 200, 5), kTint, 2));
  EXPECT_TRUE(regionIs(peak, QRectF(0, 0, 5, 150), kTint, 2));
  EXPECT_TRUE(regionIs(peak, QRectF(195, 0, 5, 150), kTint, 2));
  EXPECT_TRUE(regionIs(peak, QRectF(5, 5, 190, 140), Qt::white, 0));
  // Asked again while it runs: no restart.
  flash->flashThenRelease();
  advanceClock(0.1);
  EXPECT_NEAR(flash->alpha(), 0, 0.01);
  advanceClock(0.1);
  EXPECT_NEAR(flash->alpha(), 1, 0.01);
  advanceClock(0.1);
  EXPECT_TRUE(processEventsUntil([&] { return flash.isNull(); }));
  QImage after = grab(*window, "after");
  EXPECT_EQ(differingPixels(before, after, 0).count(), 0);

  // A rectangle: the tint at half alpha in it, nothing elsewhere.
  flash = KXFlashWindow::flashWindowForWindow(*window);
  flash->addFlashRect(QRect(50, 40, 60, 30));
  flash->flashThenRelease();
  advanceClock(KXFlashWindow::kFlashTick);
  advanceClock(0.3);
  EXPECT_NEAR(flash->alpha(), 1, 0.01);
  QImage rect = grab(*window, "rectangle peak");
  EXPECT_TRUE(regionIs(rect, QRectF(50, 40, 60, 30), QColor(127, 127, 227), 2));
  EXPECT_TRUE(regionIs(rect, QRectF(0, 0, 200, 40), Qt::white, 0));
  EXPECT_TRUE(regionIs(rect, QRectF(110, 40, 90, 110), Qt::white, 0));
  delete flash.data();
}

class NamedImages : public GuiTest {
protected:
  void SetUp() override {
    QDir().mkpath(QString::fromStdString(dir.file("images")));
    const char *old = std::getenv("TAMSEL_RESOURCES_DIR");
    if (old)
      saved = old;
    setenv("TAMSEL_RESOURCES_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved.empty())
      unsetenv("TAMSEL_RESOURCES_DIR");
    else
      setenv("TAMSEL_RESOURCES_DIR", saved.c_str(), 1);
  }
  void writeImage(const std::string &name, const std::string &contents) {
    std::ofstream(dir.file("images/" + name)) << contents;
  }
  testsupport::TempDir dir;
  std::string saved;
};

TEST_F(NamedImages, SvgSharpAtEveryRatioPngAndNothing) {
  // Red on the left half, blue on the right: the edge at x = 5.
  writeImage("Halves.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                           "<rect width=\"5\" height=\"10\" fill=\"#ff0000\"/>"
                           "<rect x=\"5\" width=\"5\" height=\"10\" fill=\"#0000ff\"/></svg>");
  for (qreal ratio : {1.0, 2.0}) {
    QImage image = KXPDFImage::imageNamed("Halves", {}, ratio);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(10, 10) * ratio);
    EXPECT_EQ(image.devicePixelRatio(), ratio);
    int edge = static_cast<int>(5 * ratio);
    EXPECT_TRUE(coloursNear(image.pixelColor(edge - 1, 5), Qt::red, 2)) << ratio;
    EXPECT_TRUE(coloursNear(image.pixelColor(edge, 5), Qt::blue, 2)) << ratio;
  }
  QImage larger = KXPDFImage::imageNamed("Halves", QSizeF(32, 32), 2);
  EXPECT_EQ(larger.size(), QSize(64, 64));
  EXPECT_TRUE(coloursNear(larger.pixelColor(31, 10), Qt::red, 2));
  EXPECT_TRUE(coloursNear(larger.pixelColor(32, 10), Qt::blue, 2));

  QImage png(7, 3, QImage::Format_ARGB32);
  png.fill(Qt::green);
  ASSERT_TRUE(png.save(QString::fromStdString(dir.file("images/OnlyPng.png"))));
  QImage answered = KXPDFImage::imageNamed("OnlyPng");
  EXPECT_EQ(answered.size(), QSize(7, 3));
  EXPECT_TRUE(coloursNear(answered.pixelColor(3, 1), Qt::green, 0));

  EXPECT_TRUE(KXPDFImage::imageNamed("NoSuchImageAnywhere").isNull());
  EXPECT_TRUE(KXPDFImage::imageNamed("../images/Halves").isNull());

  writeImage("Broken.svg", "<svg this is not xml");
  LogCapture log;
  EXPECT_TRUE(KXPDFImage::imageNamed("Broken").isNull());
  EXPECT_TRUE(KXPDFImage::imageNamed("Broken").isNull());
  int lines = 0;
  for (const std::string &line : log.lines())
    lines += line.find("Broken.svg") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST(AuthoredImages, EveryIconIsValidForAnotherRenderer) {
  REQUIRE_TOOL("rsvg-convert");
  QDir folder(QStringLiteral(TAMSEL_IMAGE_SOURCES));
  const QStringList icons = folder.entryList({QStringLiteral("*.svg")}, QDir::Files);
  ASSERT_GE(icons.size(), 14);
  testsupport::TempDir out;
  for (const QString &icon : icons) {
    std::string path = folder.filePath(icon).toStdString();
    TaskResult rendered = testsupport::run_tool({"rsvg-convert", path, "-o", out.file("icon.png")});
    EXPECT_TRUE(rendered.succeeded() && rendered.error.empty()) << icon.toStdString() << ": " << rendered.error;
    QImage image(QString::fromStdString(out.file("icon.png")));
    EXPECT_FALSE(image.isNull()) << icon.toStdString();
  }
  // And the names the toolbar and the preference panes ask for are there.
  for (const char *name : {"CreatePartition", "Delete", "Go", "ToggleOperations", "ToggleInfoPanel",
                           "TogglePartitionMap", "ToggleWarnings", "ToggleMount", "Eject", "GeneralPrefPaneIcon",
                           "SafetyPrefPaneIcon", "EmailPrefPaneIcon", "UpdatePrefPaneIcon", "PopupArrow"}) {
    EXPECT_TRUE(icons.contains(QString(name) + ".svg")) << name;
    EXPECT_FALSE(KXPDFImage::imageNamed(name, QSizeF(32, 32), 2).isNull()) << name;
  }
}
