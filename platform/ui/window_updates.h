// The window-update pass: where toolbar and status-bar items re-validate.
//
// One pass per event-loop turn at most, scheduled after input events
// (mouse, key, wheel, touch), focus and key-window changes, sheet begin and
// end, and on setNeedsWindowUpdate() (after model changes).  A pass
// validates the toolbar items of every visible top-level window, then emits
// windowDidUpdate(window) for each, for the items that observe it (the
// status-bar buttons).
//
// Menu items validate when their menu is about to show.  Before Qt acts on
// a key shortcut (ShortcutOverride) every menu and toolbar item with a
// shortcut validates at once, since Qt never fires a disabled action and a
// state left stale by a model change would swallow or wrongly allow the key.
//
// Main thread only; needs a QApplication (UiApplication makes the instance).
#pragma once

#include <QObject>
#include <functional>

class QWidget;

namespace ui {

class WindowUpdates : public QObject {
  Q_OBJECT
public:
  // Made on first use, a child of the application.
  static WindowUpdates &instance();

  // Passes run so far.
  unsigned long passes() const { return passes_; }
  // Whether a pass is scheduled.
  bool isScheduled() const { return scheduled_; }
  // Schedules a pass for the next turn (once, however often asked).
  void schedule();
  // Validates every menu and toolbar item that has a shortcut.
  void validateShortcutItems();

signals:
  void windowDidUpdate(QWidget *window);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  explicit WindowUpdates(QObject *parent);
  void pass();
  void watchMenu(QObject *menu);

  unsigned long passes_ = 0;
  bool scheduled_ = false;
};

// Schedules a window-update pass (after a model change).
void setNeedsWindowUpdate();

// Calls `update` after every pass that updates the window `widget` is in
// at that moment, until `widget` is destroyed (a status-bar button's
// re-validation).
void observeWindowUpdates(QWidget *widget, std::function<void()> update);

} // namespace ui
