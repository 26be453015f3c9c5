// The preferences window over a scripted delegate and a scratch defaults
// file, offscreen on the fake clock: which pane opens, what choosing a pane
// does to the window (nothing for the shown one, a swap for one of the same
// size, an animation that keeps the top-left corner for another size), the
// stored identifier, the empty selection, the internal error of a pane
// without a view, the toolbar, and the frame kept across starts.
#include <QAction>
#include <QEvent>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <memory>
#include <optional>
#include <string>

#include "app-common/preferences/KXPreferencePanel.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/ui/responder.h"
#include "tests/app-common/preferences/preferences_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using preferencestest::ScriptedDelegate;

namespace {

// Counts the window's resize and move events.
class GeometryEvents : public QObject {
public:
  int count = 0;
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move)
      ++count;
    return false;
  }
};

class PreferencePanel : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    defaults = std::make_unique<UserDefaults>("test.preferences", dir.file("defaults.plist"));
    delegate.add("General", QSize(400, 200), Qt::red);
    delegate.add("Safety", QSize(400, 200), Qt::green);
    delegate.add("Email", QSize(500, 320), Qt::blue);
  }
  void TearDown() override {
    panel.reset();
    GuiTest::TearDown();
  }
  KXPreferencePanel &open() {
    panel = std::make_unique<KXPreferencePanel>();
    panel->setDelegate(&delegate);
    panel->setUserDefaults(defaults.get());
    panel->awakeFromNib();
    showAndWait(*panel);
    return *panel;
  }
  // What a later process would read from the file.
  std::string storedPane() {
    UserDefaults later("test.preferences", dir.file("defaults.plist"));
    return later.stringForKey(kSelectedPrefPaneKey);
  }
  bool paneStored() {
    UserDefaults later("test.preferences", dir.file("defaults.plist"));
    return later.objectForKey(kSelectedPrefPaneKey).has_value();
  }
  QSize windowSizeFor(const std::string &identifier) {
    return delegate.view(identifier)->size() + QSize(0, panel->toolbar()->height());
  }

  testsupport::TempDir dir;
  std::unique_ptr<UserDefaults> defaults;
  ScriptedDelegate delegate;
  std::unique_ptr<KXPreferencePanel> panel;
};

} // namespace

TEST_F(PreferencePanel, ThePaneThatOpensTable) {
  const struct {
    const char *name;
    std::optional<std::string> stored;
    std::string opens;
  } cases[] = {
      {"none stored opens the first", std::nullopt, "General"},
      {"a stored pane no longer offered opens the first", "Updates", "General"},
      {"a stored pane offered opens it", "Email", "Email"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      defaults->setString(kSelectedPrefPaneKey, *c.stored);
    else
      defaults->removeObject(kSelectedPrefPaneKey);
    KXPreferencePanel &window = open();
    EXPECT_EQ(window.selectedPrefPane(), c.opens);
    EXPECT_EQ(window.shownView(), delegate.view(c.opens));
    EXPECT_TRUE(delegate.view(c.opens)->isVisible());
    EXPECT_EQ(window.size(), windowSizeFor(c.opens)) << "the content is the pane's size";
    EXPECT_EQ(delegate.view(c.opens)->mapTo(&window, QPoint(0, 0)), QPoint(0, window.toolbar()->height()));
    ASSERT_TRUE(window.toolbarItem(c.opens));
    EXPECT_TRUE(window.toolbarItem(c.opens)->isChecked());
    EXPECT_FALSE(window.isAnimating());
    panel.reset();
  }
}

TEST_F(PreferencePanel, ChoosingTheShownPaneDoesNotTouchTheWindow) {
  KXPreferencePanel &window = open();
  GeometryEvents events;
  window.installEventFilter(&events);
  QRect before = window.geometry();
  window.setSelectedPrefPane(std::string("General"));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(window.geometry(), before);
  EXPECT_EQ(events.count, 0);
  EXPECT_EQ(window.shownView(), delegate.view("General"));
  EXPECT_FALSE(window.isAnimating());
  EXPECT_TRUE(window.toolbarItem("General")->isChecked());
}

TEST_F(PreferencePanel, PanesOfTheSameSizeSwapWithoutAnimation) {
  KXPreferencePanel &window = open();
  QRect before = window.geometry();
  window.setSelectedPrefPane(std::string("Safety"));
  EXPECT_FALSE(window.isAnimating());
  EXPECT_EQ(window.shownView(), delegate.view("Safety"));
  EXPECT_TRUE(delegate.view("Safety")->isVisible());
  EXPECT_FALSE(delegate.view("General")->isVisible());
  EXPECT_EQ(window.geometry(), before);
  EXPECT_EQ(storedPane(), "Safety");
  EXPECT_TRUE(window.toolbarItem("Safety")->isChecked());
  EXPECT_FALSE(window.toolbarItem("General")->isChecked());
}

// The empty view shows while the window grows; the pane at the end, the
// top-left corner where it was.
TEST_F(PreferencePanel, ALargerPaneAnimatesAndKeepsTheTopLeftCorner) {
  KXPreferencePanel &window = open();
  window.move(120, 90);
  QCoreApplication::sendPostedEvents();
  QPoint corner = window.geometry().topLeft();
  QSize from = window.size(), to = windowSizeFor("Email");

  window.setSelectedPrefPane(std::string("Email"));
  EXPECT_TRUE(window.isAnimating());
  EXPECT_EQ(window.shownView(), window.emptyView());
  EXPECT_EQ(window.animationTargetView(), delegate.view("Email"));
  EXPECT_EQ(window.animationTargetSize(), to);
  EXPECT_EQ(storedPane(), "Email") << "stored when chosen";

  advanceClock(KXPreferencePanel::kAnimationDuration / 2);
  EXPECT_EQ(window.shownView(), window.emptyView()) << "midway";
  EXPECT_TRUE(window.emptyView()->isVisible());
  EXPECT_FALSE(delegate.view("Email")->isVisible());
  EXPECT_GT(window.width(), from.width());
  EXPECT_LT(window.width(), to.width());
  EXPECT_GT(window.height(), from.height());
  EXPECT_LT(window.height(), to.height());
  EXPECT_EQ(window.geometry().topLeft(), corner);
  EXPECT_EQ(window.emptyView()->size(), window.size() - QSize(0, window.toolbar()->height()))
      << "the empty view fills the content";

  advanceClock(KXPreferencePanel::kAnimationDuration / 2 + 0.01);
  EXPECT_FALSE(window.isAnimating());
  EXPECT_EQ(window.size(), to);
  EXPECT_EQ(window.geometry().topLeft(), corner);
  EXPECT_EQ(window.shownView(), delegate.view("Email"));
  EXPECT_TRUE(delegate.view("Email")->isVisible());
  EXPECT_FALSE(window.emptyView()->isVisible());
  EXPECT_EQ(window.animationTargetView(), nullptr);
  EXPECT_EQ(delegate.view("Email")->size(), QSize(500, 320)) << "the pane keeps its size";

  // Back to a smaller pane: the same corner again.
  window.setSelectedPrefPane(std::string("General"));
  advanceClock(KXPreferencePanel::kAnimationDuration + 0.01);
  EXPECT_EQ(window.size(), windowSizeFor("General"));
  EXPECT_EQ(window.geometry().topLeft(), corner);
  EXPECT_EQ(window.shownView(), delegate.view("General"));
}

TEST_F(PreferencePanel, NoSelectionShowsTheEmptyViewAndRemovesTheDefault) {
  KXPreferencePanel &window = open();
  window.setSelectedPrefPane(std::string("Safety"));
  ASSERT_TRUE(paneStored());
  window.setSelectedPrefPane(std::nullopt);
  EXPECT_EQ(window.selectedPrefPane(), std::nullopt);
  EXPECT_EQ(window.shownView(), window.emptyView());
  EXPECT_TRUE(window.emptyView()->isVisible());
  EXPECT_FALSE(delegate.view("Safety")->isVisible());
  EXPECT_FALSE(paneStored());
  for (QAction *item : window.toolbar()->actions())
    EXPECT_FALSE(item->isChecked()) << item->objectName().toStdString();
  // And a pane again after that.
  window.setSelectedPrefPane(std::string("General"));
  EXPECT_EQ(window.shownView(), delegate.view("General"));
}

TEST_F(PreferencePanel, APaneWithoutAViewIsAnInternalError) {
  delegate.add("Broken", QSize());
  KXPreferencePanel &window = open();
  try {
    window.setSelectedPrefPane(std::string("Broken"));
    ADD_FAILURE() << "no error";
  } catch (const AssertionFailure &failure) {
    EXPECT_STREQ(failure.what(), "No preference view");
  }
  EXPECT_EQ(window.selectedPrefPane(), "General") << "nothing changed";
  EXPECT_EQ(storedPane(), "");
  EXPECT_EQ(window.shownView(), delegate.view("General"));
}

// One checkable item per pane, in the delegate's order, with its label;
// gaps and separators are not selectable; an identifier without a pane has
// no item; a click on an item shows its pane.
TEST_F(PreferencePanel, TheToolbarHasOneSelectableItemPerPane) {
  delegate.identifiers = {"General", kToolbarSeparatorItemIdentifier, "Safety", kToolbarFlexibleSpaceItemIdentifier,
                          "Missing", kToolbarSpaceItemIdentifier, "Email"};
  KXPreferencePanel &window = open();
  EXPECT_EQ(window.toolbar()->objectName(), kPrefPaneToolbarIdentifier);
  EXPECT_FALSE(window.toolbar()->isMovable());
  EXPECT_EQ(window.toolbarSelectableItemIdentifiers(), (std::vector<std::string>{"General", "Safety", "Missing", "Email"}));
  EXPECT_EQ(window.toolbarAllowedItemIdentifiers(), delegate.identifiers);
  EXPECT_EQ(window.toolbarItemForItemIdentifier("Missing", false), nullptr);
  std::vector<std::string> labels;
  for (QAction *item : window.toolbar()->actions()) {
    if (item->isCheckable())
      labels.push_back(item->text().toStdString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"General", "Safety", "Email"}));

  auto *button = qobject_cast<QToolButton *>(window.toolbar()->widgetForAction(window.toolbarItem("Safety")));
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(window.selectedPrefPane(), "Safety");
  EXPECT_EQ(window.shownView(), delegate.view("Safety"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(window.toolbarItem("Safety")->isChecked()) << "a second click leaves the item selected";
}

// The window answers its actions: a Preferences menu item aimed at it is
// enabled and brings it to the front; an item whose title names a pane
// shows it; its toolbar items stay enabled through validation.
TEST_F(PreferencePanel, TheWindowIsTheResponderOfItsActions) {
  KXPreferencePanel &window = open();
  window.hide();
  ui::MenuItem preferences("Preferences…", "orderFrontPreferencePanel:");
  preferences.setTarget(&window);
  EXPECT_TRUE(ui::validate(preferences));
  EXPECT_TRUE(ui::perform(preferences));
  EXPECT_TRUE(window.isVisible());
  ui::MenuItem byTitle("Email", "takeSelectedPrefPaneFrom:");
  byTitle.setTarget(&window);
  EXPECT_TRUE(ui::perform(byTitle));
  EXPECT_EQ(window.selectedPrefPane(), "Email");
  auto *item = dynamic_cast<ui::ActionItem *>(window.toolbarItem("Safety"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->action(), "selectToolbarItem:");
  EXPECT_TRUE(item->update());
  item->trigger();
  EXPECT_EQ(window.selectedPrefPane(), "Safety");
}

TEST_F(PreferencePanel, TheFrameIsRestoredOnTheNextStart) {
  open();
  panel->move(210, 160);
  QCoreApplication::sendPostedEvents();
  QPoint corner = panel->geometry().topLeft();
  ASSERT_NE(corner, QPoint(0, 0));
  panel.reset();
  UserDefaults later("test.preferences", dir.file("defaults.plist"));
  EXPECT_TRUE(later.objectForKey("Window Frame Preference Panel").has_value());

  KXPreferencePanel &window = open();
  EXPECT_EQ(window.geometry().topLeft(), corner);
  EXPECT_EQ(window.size(), windowSizeFor("General"));
}
