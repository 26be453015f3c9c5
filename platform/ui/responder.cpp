#include "platform/ui/responder.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/ui/sheet.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/window_updates.h"

namespace ui {

namespace {

std::unordered_set<const Responder *> &liveResponders() {
  static auto *set = new std::unordered_set<const Responder *>;
  return *set;
}

std::unordered_map<const QObject *, Responder *> &attached() {
  static auto *map = new std::unordered_map<const QObject *, Responder *>;
  return *map;
}

std::unordered_map<const QObject *, Responder *> &controllers() {
  static auto *map = new std::unordered_map<const QObject *, Responder *>;
  return *map;
}

Responder *g_delegate = nullptr;

std::vector<ActionItem *> &actionItems() {
  static auto *items = new std::vector<ActionItem *>;
  return *items;
}

void forgetWhenDestroyed(std::unordered_map<const QObject *, Responder *> &map, QObject *object) {
  QObject::connect(object, &QObject::destroyed, [&map, object] { map.erase(object); });
}

void store(std::unordered_map<const QObject *, Responder *> &map, QObject *object, Responder *responder) {
  if (!object)
    return;
  auto it = map.find(object);
  if (!responder) {
    if (it != map.end())
      it->second = nullptr;
    return;
  }
  if (it == map.end()) {
    map.emplace(object, responder);
    forgetWhenDestroyed(map, object);
  } else {
    it->second = responder;
  }
}

Responder *lookUp(const std::unordered_map<const QObject *, Responder *> &map, const QObject *object) {
  auto it = map.find(object);
  return it == map.end() ? nullptr : it->second;
}

bool handles(const Responder *r, const std::string &action) {
  return r && liveResponders().count(r) && r->respondsToAction(action);
}

// The focus widget's chain of `window`, then its controller.
Responder *searchWindow(QWidget *window, const std::string &action) {
  if (!window)
    return nullptr;
  for (QWidget *w = window->focusWidget(); w; w = w->parentWidget()) {
    if (Responder *r = lookUp(attached(), w); handles(r, action))
      return r;
    if (w == window)
      break;
  }
  // The window itself, when the focus widget is not inside it.
  if (Responder *r = lookUp(attached(), window); handles(r, action))
    return r;
  if (Responder *r = lookUp(controllers(), window); handles(r, action))
    return r;
  return nullptr;
}

} // namespace

Responder::Responder() { liveResponders().insert(this); }

Responder::~Responder() {
  liveResponders().erase(this);
  for (auto *map : {&attached(), &controllers()})
    for (auto &[object, responder] : *map)
      if (responder == this)
        responder = nullptr;
  if (g_delegate == this)
    g_delegate = nullptr;
}

bool Responder::respondsToAction(const std::string &) const { return false; }
void Responder::performAction(const std::string &, ValidatedItem *) {}
std::optional<bool> Responder::validateMenuItem(ValidatedItem &) { return std::nullopt; }
std::optional<bool> Responder::validateToolbarItem(ValidatedItem &) { return std::nullopt; }
std::optional<bool> Responder::validateStatusBarItem(ValidatedItem &) { return std::nullopt; }
std::optional<bool> Responder::validateUserInterfaceItem(ValidatedItem &) { return std::nullopt; }

void setResponder(QObject *object, Responder *responder) { store(attached(), object, responder); }
Responder *responderOf(const QObject *object) { return lookUp(attached(), object); }

void setWindowController(QWidget *window, Responder *controller) {
  store(controllers(), window ? window->window() : nullptr, controller);
}
Responder *windowController(const QWidget *window) {
  return window ? lookUp(controllers(), window->window()) : nullptr;
}

void setApplicationDelegate(Responder *delegate) { g_delegate = delegate; }
Responder *applicationDelegate() { return g_delegate; }

Responder *targetForAction(const std::string &action, Responder *to, const ValidatedItem *from) {
  if (action.empty())
    return nullptr;
  if (handles(to, action))
    return to;
  QWidget *key = QApplication::activeWindow();
  if (!key && from)
    if (QWidget *w = from->itemWindow())
      key = w->window();
  if (Responder *r = searchWindow(key, action))
    return r;
  if (key)
    if (QWidget *under = windowOfSheet(key))
      if (Responder *r = searchWindow(under->window(), action))
        return r;
  if (handles(g_delegate, action))
    return g_delegate;
  return nullptr;
}

bool validate(ValidatedItem &item) {
  Responder *target = targetForAction(item.action(), item.target(), &item);
  if (!target)
    return false;
  std::optional<bool> answer;
  switch (item.itemKind()) {
  case ItemKind::MenuItem:
    answer = target->validateMenuItem(item);
    break;
  case ItemKind::ToolbarItem:
    answer = target->validateToolbarItem(item);
    break;
  case ItemKind::StatusBarItem:
    answer = target->validateStatusBarItem(item);
    break;
  }
  if (!answer)
    answer = target->validateUserInterfaceItem(item);
  return answer.value_or(true);
}

bool perform(ValidatedItem &item) {
  Responder *target = targetForAction(item.action(), item.target(), &item);
  if (!target)
    return false;
  target->performAction(item.action(), &item);
  return true;
}

bool sendAction(const std::string &action, Responder *to) {
  Responder *target = targetForAction(action, to, nullptr);
  if (!target)
    return false;
  target->performAction(action, nullptr);
  return true;
}

ActionItem::ActionItem(ItemKind kind, const QString &title, std::string action, QObject *parent)
    : QAction(title, parent), kind_(kind), action_(std::move(action)) {
  actionItems().push_back(this);
  connect(this, &QAction::triggered, this, guarded([this](bool) { perform(*this); }));
  // Its menus validate it when they are about to show.
  WindowUpdates::instance();
}

ActionItem::~ActionItem() {
  auto &items = actionItems();
  items.erase(std::remove(items.begin(), items.end(), this), items.end());
}

std::string ActionItem::title() const { return text().toStdString(); }
void ActionItem::setTitle(const std::string &title) { setText(QString::fromStdString(title)); }

Responder *ActionItem::target() const { return target_ && liveResponders().count(target_) ? target_ : nullptr; }
void ActionItem::setTarget(Responder *target) { target_ = target; }

namespace {

// The window a widget is shown in; a menu's is that of the widget it opens
// from (its menu bar, its parent menu).
QWidget *hostWindow(QWidget *w) {
  while (qobject_cast<QMenu *>(w) && w->parentWidget())
    w = w->parentWidget();
  return w->window();
}

} // namespace

QWidget *ActionItem::itemWindow() const {
  QWidget *first = nullptr;
  for (QObject *o : associatedObjects()) {
    auto *w = qobject_cast<QWidget *>(o);
    if (!w)
      continue;
    if (w->isVisible())
      return hostWindow(w);
    if (!first)
      first = hostWindow(w);
  }
  return first;
}

bool ActionItem::update() {
  bool enabled = validate(*this);
  setEnabled(enabled);
  return enabled;
}

const std::vector<ActionItem *> &liveActionItems() { return actionItems(); }

} // namespace ui
