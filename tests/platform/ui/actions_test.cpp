// Actions in real windows (offscreen): who receives an action, how each
// kind of item validates, when validation runs (menus opening, the
// window-update pass, key shortcuts), and what performing sends.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

#include "platform/ui/responder.h"
#include "platform/ui/sheet.h"
#include "platform/ui/window_updates.h"
#include "tests/platform/ui/scripted_responder.h"
#include "tests/support/ui/gui_test.h"

using namespace uitest;
using ui::ItemKind;

namespace {

const std::string kAction = "createPartition:";

// Runs Qt's event loop until no window-update pass is waiting.
void settle() {
  ASSERT_TRUE(processEventsUntil([] { return !ui::WindowUpdates::instance().isScheduled(); }));
}

// A window with a panel holding a text field (the focus widget), a toolbar
// item, a menu with a menu item, and a status-bar button.
class Window : public QMainWindow {
public:
  Window() {
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("panel"));
    field = new QLineEdit(panel);
    auto *layout = new QVBoxLayout(panel);
    layout->addWidget(field);
    status = new StatusButton(QStringLiteral("Go"), kAction, panel);
    status->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(status);
    setCentralWidget(panel);
    this->panel = panel;
    toolbarItem = new ui::ToolbarItem(QStringLiteral("Create"), kAction, this);
    addToolBar(QStringLiteral("tools"))->addAction(toolbarItem);
    menu = menuBar()->addMenu(QStringLiteral("Partition"));
    menuItem = new ui::MenuItem(QStringLiteral("New Partition"), kAction, this);
    menu->addAction(menuItem);
    resize(400, 300);
  }
  QWidget *panel;
  QLineEdit *field;
  StatusButton *status;
  ui::ToolbarItem *toolbarItem;
  ui::MenuItem *menuItem;
  QMenu *menu;
};

class Actions : public GuiTest {
protected:
  void SetUp() override {
    window = std::make_unique<Window>();
    showAndWait(*window);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 10000));
    window->field->setFocus();
    settle();
  }
  void TearDown() override {
    ui::setApplicationDelegate(nullptr);
    window.reset();
  }
  // Opens the menu (and with it its validation); closes it again.
  bool menuItemEnabled() {
    window->menu->popup(window->mapToGlobal(QPoint(40, 40)));
    bool shown = QTest::qWaitForWindowExposed(window->menu, 10000);
    bool enabled = window->menuItem->isEnabled();
    window->menu->hide();
    EXPECT_TRUE(shown) << "the menu never showed";
    return enabled;
  }
  std::unique_ptr<Window> window;
};

} // namespace

TEST_F(Actions, TargetResolution) {
  enum Where { Explicit, FocusWidget, Ancestor, Controller, Delegate, Nobody };
  struct Case {
    const char *name;
    bool explicitHandles; // an explicit target is given; does it handle the action?
    bool explicitGiven;
    Where handler;        // who else handles it
    Where expected;
  };
  const Case cases[] = {
      {"explicit target that handles it", true, true, Nobody, Explicit},
      {"explicit target before the focus widget", true, true, FocusWidget, Explicit},
      {"explicit target without it, focus widget's responder", false, true, FocusWidget, FocusWidget},
      {"an ancestor of the focus widget", false, false, Ancestor, Ancestor},
      {"only the window's controller", false, false, Controller, Controller},
      {"only the application delegate", false, false, Delegate, Delegate},
      {"nobody", false, true, Nobody, Nobody},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    window->field->setFocus();
    ScriptedResponder explicitTarget(c.explicitHandles ? std::set<std::string>{kAction} : std::set<std::string>{});
    ScriptedResponder other({kAction});
    ScriptedResponder bystander; // handles nothing, attached everywhere else
    ui::setResponder(window->field, c.handler == FocusWidget ? &other : &bystander);
    ui::setResponder(window->panel, c.handler == Ancestor ? &other : &bystander);
    ui::setWindowController(window.get(), c.handler == Controller ? &other : &bystander);
    ui::setApplicationDelegate(c.handler == Delegate ? &other : &bystander);
    ui::Responder *to = c.explicitGiven ? &explicitTarget : nullptr;
    window->toolbarItem->setTarget(to);
    window->status->setTarget(to);

    ui::Responder *expected = c.expected == Explicit ? &explicitTarget : c.expected == Nobody ? nullptr : &other;
    EXPECT_EQ(ui::targetForAction(kAction, to, window->toolbarItem), expected);

    // The items as a person sees them after the next pass.
    ui::setNeedsWindowUpdate();
    settle();
    EXPECT_EQ(window->toolbarItem->isEnabled(), expected != nullptr);
    EXPECT_EQ(window->status->isEnabled(), expected != nullptr);

    // Performing sends the action, with the item as sender, to that target.
    EXPECT_EQ(ui::perform(*window->toolbarItem), expected != nullptr);
    for (ScriptedResponder *r : {&explicitTarget, &other, &bystander}) {
      bool receiver = r == expected;
      ASSERT_EQ(r->performed.size(), receiver ? 1u : 0u);
      if (receiver) {
        EXPECT_EQ(r->senders[0], window->toolbarItem);
      }
    }
    if (expected) {
      // A click on the enabled status-bar button sends it too.
      QTest::mouseClick(window->status, Qt::LeftButton);
      auto *receiver = static_cast<ScriptedResponder *>(expected);
      ASSERT_EQ(receiver->performed.size(), 2u);
      EXPECT_EQ(receiver->senders[1], window->status);
    } else {
      // The disabled button takes no click, and nothing is sent.
      QTest::mouseClick(window->status, Qt::LeftButton);
      EXPECT_TRUE(other.performed.empty());
    }
    window->toolbarItem->setTarget(nullptr);
    window->status->setTarget(nullptr);
  }
}

TEST_F(Actions, ResponderThatGoesAwayIsNoTarget) {
  auto gone = std::make_unique<ScriptedResponder>(std::set<std::string>{kAction});
  ui::setWindowController(window.get(), gone.get());
  ui::setApplicationDelegate(gone.get());
  window->toolbarItem->setTarget(gone.get());
  EXPECT_EQ(ui::targetForAction(kAction, gone.get()), gone.get());
  gone.reset();
  EXPECT_EQ(ui::targetForAction(kAction, window->toolbarItem->target(), window->toolbarItem), nullptr);
  EXPECT_EQ(window->toolbarItem->target(), nullptr);
  EXPECT_FALSE(ui::perform(*window->toolbarItem));
}

TEST_F(Actions, ValidationOrderByItemKind) {
  using O = std::optional<bool>;
  struct Case {
    const char *name;
    bool handles;
    O own;           // the item kind's own validator
    O userInterface; // validateUserInterfaceItem
    O otherKinds;    // the validators of the other two kinds
    bool enabled;
  };
  const Case cases[] = {
      {"a target without the action", false, true, true, true, false},
      {"own validator NO, user-interface YES", true, false, true, std::nullopt, false},
      {"own validator YES, user-interface NO", true, true, false, std::nullopt, true},
      {"only user-interface NO", true, std::nullopt, false, std::nullopt, false},
      {"only user-interface YES", true, std::nullopt, true, std::nullopt, true},
      {"neither implemented", true, std::nullopt, std::nullopt, std::nullopt, true},
      {"only the other kinds' validators, NO", true, std::nullopt, std::nullopt, false, true},
  };
  const ItemKind kinds[] = {ItemKind::MenuItem, ItemKind::ToolbarItem, ItemKind::StatusBarItem};
  for (ItemKind kind : kinds) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == ItemKind::MenuItem      ? " (menu item)"
                                          : kind == ItemKind::ToolbarItem ? " (toolbar item)"
                                                                          : " (status-bar item)"));
      ScriptedResponder controller(c.handles ? std::set<std::string>{kAction} : std::set<std::string>{});
      controller.menu = kind == ItemKind::MenuItem ? c.own : c.otherKinds;
      controller.toolbar = kind == ItemKind::ToolbarItem ? c.own : c.otherKinds;
      controller.statusBar = kind == ItemKind::StatusBarItem ? c.own : c.otherKinds;
      controller.userInterface = c.userInterface;
      ui::setWindowController(window.get(), &controller);
      bool enabled = false;
      if (kind == ItemKind::MenuItem) {
        enabled = menuItemEnabled();
      } else {
        ui::setNeedsWindowUpdate();
        settle();
        enabled = kind == ItemKind::ToolbarItem ? window->toolbarItem->isEnabled() : window->status->isEnabled();
      }
      EXPECT_EQ(enabled, c.enabled);
      ui::setWindowController(window.get(), nullptr);
    }
  }
}

TEST_F(Actions, ValidatorRetitlesTheMenuItemWhenTheMenuOpens) {
  ScriptedResponder controller({kAction});
  controller.retitle = "Undo Resize of \"Data\"";
  ui::setWindowController(window.get(), &controller);
  const QPoint at = window->mapToGlobal(QPoint(60, 60));
  window->menu->popup(at);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window->menu, 10000));
  EXPECT_EQ(window->menuItem->text().toStdString(), controller.retitle);
  QImage opened = grab(*window->menu, "retitled-menu");
  window->menu->hide();

  // The same menu built with that title from the start looks the same.
  QMenu reference;
  reference.addAction(QString::fromStdString(controller.retitle));
  reference.popup(at);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&reference, 10000));
  QImage expected = grab(reference, "reference-menu");
  reference.hide();
  EXPECT_EQ(opened.size(), expected.size());
  EXPECT_EQ(differingPixels(opened, expected).count(), 0);
}

TEST_F(Actions, KeyShortcutRightAfterAModelChangeSeesTheNewState) {
  bool allowed = false;
  struct Controller : ScriptedResponder {
    bool *allowed;
    explicit Controller(bool *a) : ScriptedResponder({kAction}), allowed(a) {}
    std::optional<bool> validateMenuItem(ui::ValidatedItem &) override { return *allowed; }
  } controller(&allowed);
  ui::setWindowController(window.get(), &controller);
  window->menuItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  auto press = [&] { QTest::keyClick(window->field, Qt::Key_K, Qt::ControlModifier); };

  // Not allowed: the key does nothing (and leaves the item disabled).
  press();
  EXPECT_TRUE(controller.performed.empty());
  EXPECT_FALSE(window->menuItem->isEnabled());

  // The model allows it now; the key comes at once, with no event between.
  allowed = true;
  ui::setNeedsWindowUpdate();
  press();
  EXPECT_EQ(controller.performed.size(), 1u);

  // And the other way: the item was left enabled, the model forbids it.
  allowed = false;
  ui::setNeedsWindowUpdate();
  press();
  EXPECT_EQ(controller.performed.size(), 1u);

  settle();
  allowed = true;
  press();
  press();
  EXPECT_EQ(controller.performed.size(), 3u);
  ASSERT_EQ(controller.senders.size(), 3u);
  EXPECT_EQ(controller.senders[2], window->menuItem);
}

TEST_F(Actions, BurstOfInputGivesOnePassPerTurn) {
  ScriptedResponder controller({kAction});
  ui::setWindowController(window.get(), &controller);
  ui::WindowUpdates &updates = ui::WindowUpdates::instance();
  QSignalSpy didUpdate(&updates, &ui::WindowUpdates::windowDidUpdate);

  struct Counter : QObject {
    int moves = 0;
    bool eventFilter(QObject *, QEvent *e) override {
      if (e->type() == QEvent::MouseMove)
        moves++;
      return false;
    }
  } counter;
  window->panel->installEventFilter(&counter);
  window->panel->setMouseTracking(true);

  for (int burst = 1; burst <= 2; burst++) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    settle();
    const unsigned long passesBefore = updates.passes();
    const int validationsBefore = controller.validations;
    didUpdate.clear();
    counter.moves = 0;
    for (int i = 0; i < 100; i++) {
      QPointF p(10 + i % 50, 10 + i / 50);
      QCoreApplication::postEvent(window->panel, new QMouseEvent(QEvent::MouseMove, p, window->panel->mapToGlobal(p),
                                                                 Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    }
    ASSERT_TRUE(processEventsUntil([&] { return counter.moves == 100 && !updates.isScheduled(); }));
    EXPECT_EQ(updates.passes() - passesBefore, 1u);
    int forOurWindow = 0;
    for (const auto &args : didUpdate)
      forOurWindow += args.at(0).value<QWidget *>() == window.get();
    EXPECT_EQ(forOurWindow, 1);
    // Toolbar item and status-bar button: one validation each.
    EXPECT_EQ(controller.validations - validationsBefore, 4) << "two validators asked per item";
  }
}

TEST_F(Actions, PassFollowsFocusSheetsAndModelChanges) {
  // Enabled while the field has the focus, no sheet is up and the model
  // allows it; every change below is made without any input event.
  bool allowed = true;
  struct Validator : ScriptedResponder {
    std::function<bool()> enabled;
    Validator() : ScriptedResponder({kAction}) {}
    std::optional<bool> validateUserInterfaceItem(ui::ValidatedItem &) override { return enabled(); }
  } onField;
  onField.enabled = [&] {
    ui::SheetHost *host = ui::SheetHost::find(window.get());
    return allowed && !(host && host->attachedSheet());
  };
  ui::setResponder(window->field, &onField);
  auto *otherField = new QLineEdit(window->panel);
  otherField->show();
  auto items = [&] { return std::make_pair(window->toolbarItem->isEnabled(), window->status->isEnabled()); };
  const auto enabled = std::make_pair(true, true), disabled = std::make_pair(false, false);
  ui::setNeedsWindowUpdate();
  settle();
  ASSERT_EQ(items(), enabled);

  otherField->setFocus();
  settle();
  EXPECT_EQ(items(), disabled) << "after a focus change";
  window->field->setFocus();
  settle();
  EXPECT_EQ(items(), enabled) << "after the focus came back";

  QDialog sheet;
  ASSERT_TRUE(ui::beginSheet(window.get(), &sheet, [](int) {}));
  settle();
  EXPECT_EQ(items(), disabled) << "after a sheet began";
  ui::endSheet(&sheet, 0);
  ASSERT_TRUE(processEventsUntil([&] { return !ui::SheetHost::find(window.get())->attachedSheet(); }));
  settle();
  EXPECT_EQ(items(), enabled) << "after the sheet ended";

  allowed = false;
  ui::setNeedsWindowUpdate();
  settle();
  EXPECT_EQ(items(), disabled) << "after a model change";
}
