#include "platform/ui/window_updates.h"

#include <QActionEvent>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/responder.h"
#include "platform/ui/ui_application.h"

namespace ui {

namespace {

const char *kValidatesOnShow = "tamselValidatesOnShow";

std::vector<QPointer<ActionItem>> itemsNow() {
  std::vector<QPointer<ActionItem>> items;
  for (ActionItem *item : liveActionItems())
    items.emplace_back(item);
  return items;
}

bool isInput(QEvent::Type type) {
  switch (type) {
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonRelease:
  case QEvent::MouseButtonDblClick:
  case QEvent::MouseMove:
  case QEvent::KeyPress:
  case QEvent::KeyRelease:
  case QEvent::Wheel:
  case QEvent::TouchBegin:
  case QEvent::TouchUpdate:
  case QEvent::TouchEnd:
  case QEvent::TouchCancel:
  case QEvent::TabletPress:
  case QEvent::TabletRelease:
  case QEvent::TabletMove:
  case QEvent::FocusIn:
  case QEvent::FocusOut:
  case QEvent::WindowActivate:
  case QEvent::WindowDeactivate:
    return true;
  default:
    return false;
  }
}

} // namespace

WindowUpdates &WindowUpdates::instance() {
  static QPointer<WindowUpdates> g_instance;
  if (!g_instance) {
    if (!RunLoop::isMainThread())
      assertion_failed("WindowUpdates: used on a thread other than the main thread");
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
      assertion_failed("WindowUpdates: there is no QApplication");
    g_instance = new WindowUpdates(QCoreApplication::instance());
  }
  return *g_instance;
}

WindowUpdates::WindowUpdates(QObject *parent) : QObject(parent) {
  QCoreApplication::instance()->installEventFilter(this);
  auto *app = static_cast<QApplication *>(QCoreApplication::instance());
  connect(app, &QApplication::focusChanged, this, [this] { schedule(); });
  connect(app, &QGuiApplication::focusWindowChanged, this, [this] { schedule(); });
}

void WindowUpdates::schedule() {
  if (scheduled_)
    return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, &WindowUpdates::pass, Qt::QueuedConnection);
}

void WindowUpdates::pass() {
  scheduled_ = false;
  passes_++;
  std::vector<QPointer<QWidget>> windows;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible())
      windows.emplace_back(w);
  for (const auto &window : windows) {
    if (!window)
      continue;
    for (const auto &item : itemsNow())
      if (item && item->itemKind() == ItemKind::ToolbarItem && item->itemWindow() == window)
        guarded([&] { item->update(); })();
    if (window)
      emit windowDidUpdate(window);
  }
}

void WindowUpdates::validateShortcutItems() {
  for (const auto &item : itemsNow())
    if (item && !item->shortcuts().isEmpty())
      guarded([&] { item->update(); })();
}

void WindowUpdates::watchMenu(QObject *object) {
  auto *menu = qobject_cast<QMenu *>(object);
  if (!menu || menu->property(kValidatesOnShow).toBool())
    return;
  menu->setProperty(kValidatesOnShow, true);
  connect(menu, &QMenu::aboutToShow, menu, guarded([menu] {
            for (QAction *a : menu->actions())
              if (auto *item = dynamic_cast<ActionItem *>(a); item && item->itemKind() == ItemKind::MenuItem)
                item->update();
          }));
}

bool WindowUpdates::eventFilter(QObject *watched, QEvent *event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::ShortcutOverride) {
    validateShortcutItems();
  } else if (type == QEvent::ActionAdded) {
    if (dynamic_cast<ActionItem *>(static_cast<QActionEvent *>(event)->action()))
      watchMenu(watched);
  } else if (isInput(type) && (watched->isWidgetType() || qobject_cast<QWindow *>(watched))) {
    schedule();
  }
  return false;
}

void setNeedsWindowUpdate() { WindowUpdates::instance().schedule(); }

void observeWindowUpdates(QWidget *widget, std::function<void()> update) {
  if (!widget || !update)
    return;
  QObject::connect(&WindowUpdates::instance(), &WindowUpdates::windowDidUpdate, widget,
                   guarded([widget, update = std::move(update)](QWidget *window) {
                     if (widget->window() == window)
                       update();
                   }));
}

} // namespace ui
