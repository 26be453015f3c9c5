// Actions, the objects that handle them, and the items that send them.
//
// An action is named by its selector string ("createPartition:").  A
// Responder answers whether it handles an action, performs it, and may
// validate the items that would send it.  Responders are attached to
// QObjects (widgets and windows), registered as a window's controller, or
// as the application delegate; none of these registrations owns the
// responder, and a responder that is destroyed leaves them all.
//
// targetForAction() finds who receives an action: the explicit target when
// it handles the action; otherwise the key window's focus widget and its
// ancestors (each one's attached responder), that window's controller, then
// (when the key window is a sheet) the same for the window the sheet is on,
// and last the application delegate.  With no key window, the window of the
// sending item stands in for it.
//
// Validation by item kind (validate()):
//   menu item:       validateMenuItem, else validateUserInterfaceItem, else enabled
//   toolbar item:    validateToolbarItem, else validateUserInterfaceItem, else enabled
//   status-bar item: validateStatusBarItem, else validateUserInterfaceItem, else enabled
//   no target:       disabled
// A validator answers std::nullopt for "not implemented" (the default).
//
// Main thread only.
#pragma once

#include <QAction>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QWidget;

namespace ui {

enum class ItemKind { MenuItem, ToolbarItem, StatusBarItem };

class Responder;

// What a validator sees of an item, and what an action gets as its sender.
class ValidatedItem {
public:
  virtual ~ValidatedItem() = default;
  virtual ItemKind itemKind() const = 0;
  virtual std::string action() const = 0;
  virtual long tag() const = 0;
  virtual std::string title() const = 0;
  // Validators may rename an item (the main window's menus do).
  virtual void setTitle(const std::string &title) = 0;
  // The explicit target, or null to search from the key window.
  virtual Responder *target() const = 0;
  // The window the item is shown in (null when none).
  virtual QWidget *itemWindow() const = 0;
};

class Responder {
public:
  Responder();
  virtual ~Responder();
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  // Whether this responder handles `action`.
  virtual bool respondsToAction(const std::string &action) const;
  // Performs `action`; `sender` is the item that sent it (null when sent
  // by code).
  virtual void performAction(const std::string &action, ValidatedItem *sender);

  // Validators: std::nullopt when not implemented.
  virtual std::optional<bool> validateMenuItem(ValidatedItem &item);
  virtual std::optional<bool> validateToolbarItem(ValidatedItem &item);
  virtual std::optional<bool> validateStatusBarItem(ValidatedItem &item);
  virtual std::optional<bool> validateUserInterfaceItem(ValidatedItem &item);
};

// Attaches `responder` to `object` (a widget, a window) until either goes;
// null detaches.
void setResponder(QObject *object, Responder *responder);
Responder *responderOf(const QObject *object);

// The controller of a top-level window (consulted after its widgets).
void setWindowController(QWidget *window, Responder *controller);
Responder *windowController(const QWidget *window);

// The application delegate (consulted last).
void setApplicationDelegate(Responder *delegate);
Responder *applicationDelegate();

// Who receives `action` now (see above); null when nobody handles it.
Responder *targetForAction(const std::string &action, Responder *to = nullptr, const ValidatedItem *from = nullptr);

// Whether `item` is enabled now (see above).
bool validate(ValidatedItem &item);

// Sends the item's action to the target found now, with the item as
// sender.  Answers whether someone handled it.
bool perform(ValidatedItem &item);
// Sends `action` from code (no item).
bool sendAction(const std::string &action, Responder *to = nullptr);

// A menu or toolbar item: a QAction that sends its action when triggered
// and enables itself by validation.  Menu items are validated when their
// menu is about to show, toolbar items on every window-update pass, and
// items with a shortcut before Qt acts on a key (window_updates.h).
class ActionItem : public QAction, public ValidatedItem {
  Q_OBJECT
public:
  ActionItem(ItemKind kind, const QString &title, std::string action, QObject *parent = nullptr);
  ~ActionItem() override;

  ItemKind itemKind() const override { return kind_; }
  std::string action() const override { return action_; }
  void setActionName(std::string action) { action_ = std::move(action); }
  long tag() const override { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  std::string title() const override;
  void setTitle(const std::string &title) override;
  Responder *target() const override;
  void setTarget(Responder *target);
  // The window of the first visible widget the action is shown in (else
  // of the first such widget).
  QWidget *itemWindow() const override;

  // Validates and sets the enabled state; answers it.
  bool update();

private:
  ItemKind kind_;
  std::string action_;
  long tag_ = 0;
  Responder *target_ = nullptr;
};

class MenuItem : public ActionItem {
  Q_OBJECT
public:
  MenuItem(const QString &title, std::string action, QObject *parent = nullptr)
      : ActionItem(ItemKind::MenuItem, title, std::move(action), parent) {}
};

class ToolbarItem : public ActionItem {
  Q_OBJECT
public:
  ToolbarItem(const QString &title, std::string action, QObject *parent = nullptr)
      : ActionItem(ItemKind::ToolbarItem, title, std::move(action), parent) {}
};

// Every ActionItem alive now (for the window-update pass).
const std::vector<ActionItem *> &liveActionItems();

} // namespace ui
