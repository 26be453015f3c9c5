// The status bar's buttons, pop-ups and link field as a person sees and
// uses them: enabled by validation on window updates, the pressed look,
// pop-up arrows and images probed on grabs, the pull-down's menu above
// it, and the link field's colour, underline, cursor and clicks.
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <cmath>
#include <memory>

#include "app-common/widgets/KXStatusBarButton.h"
#include "app-common/widgets/KXStatusField.h"
#include "platform/foundation/log.h"
#include "platform/ui/window_updates.h"
#include "tests/platform/ui/scripted_responder.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const std::string kAction = "showWarnings:";

class StatusControls : public GuiTest {
protected:
  void SetUp() override {
    window = std::make_unique<QWidget>();
    window->resize(300, 200);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Highlight, QColor(0, 0, 200));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
  }
  // Runs one window-update pass and lets it report.
  void windowUpdate() {
    ui::setNeedsWindowUpdate();
    processEventsUntil([] { return !ui::WindowUpdates::instance().isScheduled(); });
    spinRunLoopOnce();
  }
  QPixmap square(QColor colour, int side = 10) {
    QPixmap image(side, side);
    image.fill(colour);
    return image;
  }
  // Rows (logical) holding a pixel darker than the background within `r`.
  static std::vector<int> inkRows(const QImage &image, const QRectF &r) {
    std::vector<int> rows;
    for (int y = static_cast<int>(r.top()); y < r.bottom(); ++y)
      for (int x = static_cast<int>(r.left()); x < r.right(); ++x)
        if (colourAt(image, QPointF(x + 0.5, y + 0.5)).lightness() < 160) {
          rows.push_back(y);
          break;
        }
    return rows;
  }

  std::unique_ptr<QWidget> window;
};

TEST_F(StatusControls, ButtonsValidateOnEveryWindowUpdate) {
  struct Case {
    const char *name;
    bool responds;
    std::optional<bool> statusBar, userInterface;
    bool enabled;
  };
  const Case cases[] = {
      {"no action", false, std::nullopt, std::nullopt, false},
      {"status bar says no", true, false, true, false},
      {"status bar says yes", true, true, false, true},
      {"user interface says no", true, std::nullopt, false, false},
      {"neither", true, std::nullopt, std::nullopt, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponder target;
    if (c.responds)
      target.actions.insert(kAction);
    target.statusBar = c.statusBar;
    target.userInterface = c.userInterface;
    auto *button = new KXStatusBarButton(QStringLiteral("Go"), kAction, window.get());
    button->setTarget(&target);
    button->setEnabled(!c.enabled);
    showAndWait(*window);
    windowUpdate();
    EXPECT_EQ(button->isEnabled(), c.enabled);
    delete button;
  }

  // A model change followed by a window update flips the state.
  ScriptedResponder target({kAction});
  target.statusBar = true;
  auto *button = new KXStatusBarButton(QStringLiteral("Go"), kAction, window.get());
  button->setTarget(&target);
  showAndWait(*window);
  windowUpdate();
  EXPECT_TRUE(button->isEnabled());
  target.statusBar = false;
  windowUpdate();
  EXPECT_FALSE(button->isEnabled());
  // A click sends the action when enabled.
  target.statusBar = true;
  windowUpdate();
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_EQ(target.performed.size(), 1u);
  EXPECT_EQ(target.senders[0], button);
  delete button;
}

TEST_F(StatusControls, APressedButtonShowsTheTintAtHalfStrengthAndNoBezel) {
  ScriptedResponder target({kAction});
  auto *button = new KXStatusBarButton(QString(), kAction, window.get());
  button->setIcon(QIcon(square(Qt::red)));
  button->setIconSize(QSize(10, 10));
  button->setTarget(&target);
  button->setGeometry(20, 20, 30, 20);
  showAndWait(*window);
  QImage up = grab(*window, "button-up");
  // Only the image, centred: white around it.
  EXPECT_TRUE(regionIs(up, QRectF(30, 25, 10, 10), Qt::red));
  EXPECT_TRUE(regionIs(up, QRectF(20, 20, 30, 5), Qt::white));
  EXPECT_TRUE(regionIs(up, QRectF(20, 35, 30, 5), Qt::white));
  button->setDown(true);
  QImage down = grab(*window, "button-down");
  QColor half(127, 127, 227); // (0, 0, 200) at alpha 0.5 over white
  EXPECT_TRUE(regionIs(down, QRectF(20, 20, 30, 5), half));
  EXPECT_TRUE(regionIs(down, QRectF(20, 20, 10, 20), half));
  EXPECT_TRUE(regionIs(down, QRectF(40, 20, 10, 20), half));
  EXPECT_TRUE(regionIs(down, QRectF(30, 25, 10, 10), Qt::red));
  // Nothing outside the button's frame.
  EXPECT_TRUE(regionIs(down, QRectF(20, 40, 30, 3), Qt::white));
  EXPECT_TRUE(regionIs(down, QRectF(17, 20, 3, 20), Qt::white));
}

TEST_F(StatusControls, PopUpArrowsAndImages) {
  // Without a title: the image alone, centred, no arrows.
  auto *image = new KXStatusBarPopUpButton(QString(), kAction, false, window.get());
  image->setImage(square(Qt::red));
  image->setGeometry(10, 10, 40, 20);
  // A mini pop-up with a title: two 3-pixel arrows, the up one above.
  auto *mini = new KXStatusBarPopUpButton(QStringLiteral("Mini"), kAction, false, window.get());
  mini->setControlSize(KXControlSize::Mini);
  mini->setGeometry(10, 50, 80, 20);
  // A regular pull-down: one 9-pixel arrow.
  auto *pull = new KXStatusBarPopUpButton(QStringLiteral("Actions"), kAction, true, window.get());
  pull->setGeometry(10, 90, 120, 20);
  showAndWait(*window);
  QImage shot = grab(*window, "pop-ups");

  EXPECT_TRUE(regionIs(shot, QRectF(25, 15, 10, 10), Qt::red));
  EXPECT_TRUE(regionIs(shot, QRectF(36, 10, 14, 20), Qt::white));
  EXPECT_TRUE(regionIs(shot, QRectF(10, 10, 14, 20), Qt::white));

  EXPECT_EQ(statusBarPopUpArrowSize(KXControlSize::Mini, false), 3);
  EXPECT_EQ(statusBarPopUpArrowSize(KXControlSize::Regular, true), 9);
  QRectF miniArrow = statusBarPopUpArrowRect(QRectF(0, 0, 80, 20), 3).translated(10, 50);
  // Ink above and below the middle of the rectangle, none beyond it.
  std::vector<int> rows = inkRows(shot, miniArrow.adjusted(0, -4, 0, 4));
  ASSERT_FALSE(rows.empty());
  double middle = miniArrow.center().y();
  EXPECT_LT(rows.front(), middle - 0.5);
  EXPECT_GT(rows.back(), middle - 0.5);
  bool gap = false;
  for (size_t i = 1; i < rows.size(); ++i)
    gap = gap || rows[i] > rows[i - 1] + 1 || (rows[i - 1] < middle && rows[i] >= middle);
  EXPECT_TRUE(gap) << "two arrows";
  EXPECT_TRUE(regionIs(shot, QRectF(miniArrow.right() + 1, 50, 80 - (miniArrow.right() - 10) - 1, 20), Qt::white));

  QRectF pullArrow = statusBarPopUpArrowRect(QRectF(0, 0, 120, 20), 9);
  EXPECT_EQ(pullArrow, QRectF(120 - 10 - 9, 5.5, 18, 9));
  QRectF onWindow = pullArrow.translated(10, 90);
  // A triangle 9 wide, centred: ink in the middle, none in the outer quarters.
  EXPECT_GT(shareOf(shot, onWindow.adjusted(4.5, 0, -4.5, 0), Qt::black, 100), 0.1);
  EXPECT_TRUE(regionIs(shot, QRectF(onWindow.left(), onWindow.top(), 4, 9), Qt::white));
  EXPECT_TRUE(regionIs(shot, QRectF(onWindow.right() - 4, onWindow.top(), 4, 9), Qt::white));
  EXPECT_TRUE(regionIs(shot, QRectF(onWindow.left(), 90, onWindow.width(), onWindow.top() - 90 - 0.5), Qt::white));

  // An unexpected control size draws nothing and says so.
  LogCapture log;
  pull->setControlSize(static_cast<KXControlSize>(7));
  QImage none = grab(*window, "unexpected-size");
  EXPECT_TRUE(regionIs(none, QRectF(10, 90, 120, 20), Qt::white));
  EXPECT_TRUE(log.contains("unexpected control size"));
}

TEST_F(StatusControls, ADisabledPopUpDrawsItsArrowInTheDisabledTextColour) {
  QPalette palette = window->palette();
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 0, 255));
  window->setPalette(palette);
  // Nobody answers the action: validation disables the pull-down.
  auto *pull = new KXStatusBarPopUpButton(QStringLiteral("Actions"), kAction, true, window.get());
  pull->setGeometry(10, 10, 120, 20);
  showAndWait(*window);
  windowUpdate();
  ASSERT_FALSE(pull->isEnabled());
  QImage shot = grab(*pull, "disabled");
  QRectF arrow = statusBarPopUpArrowRect(QRectF(0, 0, 120, 20), 9);
  EXPECT_GT(shareOf(shot, arrow.adjusted(4.5, 0, -4.5, 0), QColor(255, 0, 255), 100), 0.1);
  EXPECT_LT(shareOf(shot, arrow, Qt::black, 100), 0.01);
  // Answered: enabled at the next window update, the arrow in the text colour.
  ScriptedResponder target({kAction});
  pull->setTarget(&target);
  windowUpdate();
  ASSERT_TRUE(pull->isEnabled());
  shot = grab(*pull, "enabled");
  EXPECT_GT(shareOf(shot, arrow.adjusted(4.5, 0, -4.5, 0), Qt::black, 100), 0.1);
}

TEST_F(StatusControls, APullDownOpensItsMenuAboveAndKeepsItsTitle) {
  ScriptedResponder target({kAction});
  auto *pull = new KXStatusBarPopUpButton(QStringLiteral("Actions"), kAction, true, window.get());
  pull->setTarget(&target);
  QAction *first = pull->menu()->addAction(QStringLiteral("First"));
  first->setCheckable(true);
  pull->menu()->addAction(QStringLiteral("Second"));
  pull->setGeometry(10, 150, 120, 20);
  window->move(100, 200);
  showAndWait(*window);
  windowUpdate();
  ASSERT_TRUE(pull->isEnabled());
  QTest::mouseClick(pull, Qt::LeftButton, {}, QPoint(20, 10));
  ASSERT_TRUE(processEventsUntil([&] { return pull->menu()->isVisible(); }));
  QRect menu = pull->menu()->geometry();
  EXPECT_LE(menu.bottom(), pull->mapToGlobal(QPoint(0, 0)).y()) << menu.bottom();
  pull->menu()->actions().at(0)->trigger();
  pull->menu()->hide();
  EXPECT_EQ(pull->text(), QStringLiteral("Actions"));
  EXPECT_FALSE(first->isChecked());
  EXPECT_EQ(target.performed.size(), 1u);
}

TEST_F(StatusControls, TheLinkField) {
  ScriptedResponder target({kAction});
  auto *field = new KXStatusField(window.get());
  field->setObjectValue(QStringLiteral("Warnings"));
  field->setTarget(&target);
  field->setAction(kAction);
  field->setGeometry(10, 10, 200, 20);
  showAndWait(*window);

  // Not a link: plain text, no pointing hand, no underline; a click sends.
  QImage plain = grab(*field, "plain");
  EXPECT_LT(shareOf(plain, QRectF(0, 0, 200, 20), Qt::blue, 60), 0.001);
  QTest::mouseMove(field, QPoint(5, 10));
  EXPECT_NE(field->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(field->attributedStringValue().attributesAt(0).underline);
  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_EQ(target.performed.size(), 1u);

  // A link: blue, underlined only while the pointer is over its text area.
  field->setProperty("isLink", true);
  EXPECT_TRUE(field->isLink());
  QTest::mouseMove(field, QPoint(190, 10));
  QImage away = grab(*field, "link-away");
  EXPECT_GT(shareOf(away, QRectF(0, 0, 100, 20), Qt::blue, 60), 0.01);
  EXPECT_FALSE(field->attributedStringValue().attributesAt(0).underline);
  QRectF area = field->linkRect();
  EXPECT_LT(area.width(), 190);
  QTest::mouseMove(field, QPoint(static_cast<int>(area.right()) - 1, 10));
  EXPECT_TRUE(field->attributedStringValue().attributesAt(0).underline);
  EXPECT_EQ(field->cursor().shape(), Qt::PointingHandCursor);
  QImage over = grab(*field, "link-over");
  EXPECT_TRUE(field->attributedStringValue().attributesAt(0).underline) << "after grab";
  // The underline adds blue pixels in rows below the glyphs' ink.
  auto bluish = [&area](const QImage &image) {
    int count = 0;
    for (double y = 0.25; y < area.height(); y += 0.5)
      for (double x = 0.25; x < area.width(); x += 0.5) {
        QColor c = colourAt(image, QPointF(x, y));
        count += c.blue() - c.red() > 40 ? 1 : 0;
      }
    return count;
  };
  EXPECT_GT(bluish(over), bluish(away) + 10);
  QTest::mouseMove(field, QPoint(static_cast<int>(area.right()) + 5, 10));
  EXPECT_FALSE(field->attributedStringValue().attributesAt(0).underline);
  EXPECT_NE(field->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(5, 10));
  EXPECT_EQ(target.performed.size(), 2u);
}

} // namespace
