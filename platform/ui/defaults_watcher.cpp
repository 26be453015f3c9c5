#include "platform/ui/defaults_watcher.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <cstdio>

#include "platform/foundation/defaults.h"
#include "platform/foundation/notification.h"
#include "platform/ui/observe.h"

namespace ui {

DefaultsWatcher::DefaultsWatcher(UserDefaults &defaults, QObject *parent) : QObject(parent), defaults_(defaults) {
  observeOnMainThread(this, NotificationCenter::defaultCenter(), kUserDefaultsDidChangeNotification, &defaults_,
                      [this](const Notification &) { emit changed(); });
}

DefaultsWatcher::DefaultsWatcher(QObject *parent) : DefaultsWatcher(UserDefaults::standard(), parent) {}

std::string frameKey(const std::string &name) { return "Window Frame " + name; }

void saveFrame(const QWidget *window, const std::string &name, UserDefaults &defaults) {
  if (!window)
    return;
  const QRect g = window->geometry();
  char text[80];
  std::snprintf(text, sizeof text, "%d %d %d %d", g.x(), g.y(), g.width(), g.height());
  defaults.setString(frameKey(name), text);
}

void saveFrame(const QWidget *window, const std::string &name) {
  saveFrame(window, name, UserDefaults::standard());
}

namespace {

// "x y w h": four integers, a positive size, nothing after them.
bool parseFrame(const std::string &text, QRect *rect) {
  int x, y, w, h, end = 0;
  if (std::sscanf(text.c_str(), "%d %d %d %d%n", &x, &y, &w, &h, &end) != 4)
    return false;
  if (text.find_first_not_of(" \t", static_cast<size_t>(end)) != std::string::npos)
    return false;
  if (w <= 0 || h <= 0)
    return false;
  *rect = QRect(x, y, w, h);
  return true;
}

bool meetsAScreen(const QRect &rect) {
  for (QScreen *screen : QGuiApplication::screens())
    if (screen->availableGeometry().intersects(rect))
      return true;
  return false;
}

void centre(QWidget *window) {
  QScreen *screen = QGuiApplication::primaryScreen();
  if (!screen)
    return;
  QRect frame = window->geometry();
  frame.moveCenter(screen->availableGeometry().center());
  window->setGeometry(frame);
}

} // namespace

bool restoreFrame(QWidget *window, const std::string &name, UserDefaults &defaults) {
  if (!window)
    return false;
  QRect rect;
  if (parseFrame(defaults.stringForKey(frameKey(name)), &rect) && meetsAScreen(rect)) {
    window->setGeometry(rect);
    return true;
  }
  centre(window);
  return false;
}

bool restoreFrame(QWidget *window, const std::string &name) {
  return restoreFrame(window, name, UserDefaults::standard());
}

} // namespace ui
