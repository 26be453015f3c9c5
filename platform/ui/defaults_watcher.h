// User defaults seen from the GUI: a Qt signal for every change, and window
// frames kept in the defaults.
#pragma once

#include <QObject>
#include <string>

class QWidget;
class UserDefaults;

namespace ui {

// Emits changed() on the main thread after each change of `defaults`'
// persistent domain, whichever thread made it.
class DefaultsWatcher : public QObject {
  Q_OBJECT
public:
  explicit DefaultsWatcher(UserDefaults &defaults, QObject *parent = nullptr);
  // Watches UserDefaults::standard().
  explicit DefaultsWatcher(QObject *parent = nullptr);

  UserDefaults &defaults() const { return defaults_; }

signals:
  void changed();

private:
  UserDefaults &defaults_;
};

// The defaults key of a window's frame: "Window Frame " + name.
std::string frameKey(const std::string &name);

// Stores `window`'s frame as "x y w h" (logical pixels, top-left origin).
void saveFrame(const QWidget *window, const std::string &name, UserDefaults &defaults);
void saveFrame(const QWidget *window, const std::string &name);

// Gives `window` its stored frame.  A frame that is missing, does not parse
// or meets no screen (a monitor since removed) is ignored and the window is
// centred on the primary screen at its current size.  Answers whether the
// stored frame was used.
bool restoreFrame(QWidget *window, const std::string &name, UserDefaults &defaults);
bool restoreFrame(QWidget *window, const std::string &name);

} // namespace ui
