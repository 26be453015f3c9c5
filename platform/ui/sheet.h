// Sheets: window-modal dialogs attached to one window.
//
// beginSheet() returns at once; the window's input is blocked while the
// sheet is up, and didEnd(code) is called in a later event-loop turn, after
// the dialog has closed.  A window has one sheet at a time: a sheet begun
// while another is up (or ending) waits and is shown when those before it
// have ended, in the order they were begun.  On X11 a sheet is a transient
// dialog over its window.
//
// A custom dialog ends when endSheet() is called for it or when it closes
// itself (QDialog::done, accept, reject): the code is its result.  An alert
// sheet ends by its buttons (alert.h) or endSheet().  Each window's
// SheetHost tells which sheet is attached and emits willBeginSheet before a
// sheet shows and didEndSheet after its didEnd has run.
//
// A dialog deleted while it is up ends its sheet with no didEnd; a window
// destroyed with sheets up or waiting ends them all without their didEnd.
//
// An installed alert hook (alert.h) answers alert sheets: the dialog is
// made but never shown, and ends with the hook's answer a turn later.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>

#include "platform/ui/alert.h"

class QDialog;
class QWidget;

namespace ui {

using SheetDidEnd = std::function<void(int code)>;

class SheetHost : public QObject {
  Q_OBJECT
public:
  // The host of `window`'s top-level window, made on first use (a child of
  // the window).
  static SheetHost *forWindow(QWidget *window);
  // The host when there is one, else null.
  static SheetHost *find(const QWidget *window);

  QWidget *window() const;
  // The sheet up now (also while a hook answers an alert), else null.
  QDialog *attachedSheet() const { return current_; }
  // Sheets begun and waiting for the one up to end.
  size_t waitingSheets() const { return queue_.size(); }

  ~SheetHost() override;

signals:
  void willBeginSheet(QDialog *sheet);
  void didEndSheet(QDialog *sheet);

private:
  friend bool beginSheet(QWidget *, const Alert &, SheetDidEnd);
  friend bool beginSheet(QWidget *, QDialog *, SheetDidEnd);
  friend void endSheet(QDialog *, int);

  struct Request {
    QPointer<QDialog> dialog;
    SheetDidEnd didEnd;
    bool ownsDialog = false; // an alert's dialog, deleted after it ends
    bool hooked = false;     // answered by the alert hook
  };

  explicit SheetHost(QWidget *window);
  bool holds(const QDialog *dialog) const;
  void enqueue(Request request);
  void startNext();
  void present(Request &request);
  void finished(QDialog *dialog, int code);
  void dismissWaiting(QDialog *dialog, int code);

  QPointer<QDialog> current_;
  QDialog *activeRaw_ = nullptr; // the sheet up, for telling its deletion
  Request active_;
  bool busy_ = false; // a sheet is up or its end is being delivered
  std::deque<Request> queue_;
};

// Shows `alert` as a sheet on `window`.  Answers false (and shows nothing)
// for a null window.
bool beginSheet(QWidget *window, const Alert &alert, SheetDidEnd didEnd);
// Shows `dialog` as a sheet on `window`; the dialog stays its owner's.
// Answers false for a null window or dialog, or a dialog that is already a
// sheet (up or waiting).
bool beginSheet(QWidget *window, QDialog *dialog, SheetDidEnd didEnd);
// Ends the sheet `dialog` with `code`.  A sheet still waiting to be shown
// is taken off its window's queue and never shows; its didEnd gets the
// code in a later turn.  A dialog that is no sheet is left alone.
void endSheet(QDialog *dialog, int code);

// The window that `sheet` is attached to (up now), else null.
QWidget *windowOfSheet(const QWidget *sheet);

} // namespace ui
