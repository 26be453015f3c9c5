#include "platform/ui/sheet.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <unordered_map>

#include "platform/foundation/log.h"
#include "platform/ui/ui_application.h"
#include "platform/ui/window_updates.h"

namespace ui {

namespace {

// Every dialog that is a sheet, up or waiting, and the host it belongs to.
std::unordered_map<const QWidget *, QPointer<SheetHost>> &sheets() {
  static auto *map = new std::unordered_map<const QWidget *, QPointer<SheetHost>>;
  return *map;
}

// Over its window: centred across it, its top on the window's top (a sheet
// comes down from the title bar), kept on the window's screen.
void placeOver(QDialog *dialog, QWidget *window) {
  dialog->adjustSize();
  const QRect frame = window->geometry();
  QPoint at(frame.center().x() - dialog->width() / 2, frame.top());
  if (QScreen *screen = window->screen()) {
    const QRect room = screen->availableGeometry();
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - dialog->width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - dialog->height())));
  }
  dialog->move(at);
}

} // namespace

SheetHost::SheetHost(QWidget *window) : QObject(window) { setObjectName(QStringLiteral("SheetHost")); }

SheetHost::~SheetHost() {
  // A dialog of someone else's does not stay up over a window that is gone.
  if (current_ && !active_.ownsDialog)
    current_->hide();
  for (auto it = sheets().begin(); it != sheets().end();)
    it = (it->second == this || !it->second) ? sheets().erase(it) : std::next(it);
}

SheetHost *SheetHost::forWindow(QWidget *window) {
  if (!window)
    return nullptr;
  if (SheetHost *host = find(window))
    return host;
  return new SheetHost(window->window());
}

SheetHost *SheetHost::find(const QWidget *window) {
  if (!window)
    return nullptr;
  return window->window()->findChild<SheetHost *>(QString(), Qt::FindDirectChildrenOnly);
}

QWidget *SheetHost::window() const { return static_cast<QWidget *>(parent()); }

bool SheetHost::holds(const QDialog *dialog) const {
  auto it = sheets().find(dialog);
  return it != sheets().end() && it->second == this;
}

void SheetHost::enqueue(Request request) {
  QDialog *dialog = request.dialog;
  sheets()[dialog] = this;
  connect(dialog, &QObject::destroyed, this, [dialog] { sheets().erase(dialog); });
  queue_.push_back(std::move(request));
  if (!busy_)
    startNext();
}

void SheetHost::startNext() {
  while (!busy_ && !queue_.empty()) {
    Request next = std::move(queue_.front());
    queue_.pop_front();
    if (!next.dialog)
      continue; // deleted while it waited
    busy_ = true;
    present(next);
  }
}

void SheetHost::present(Request &request) {
  active_ = std::move(request);
  QDialog *dialog = active_.dialog;
  current_ = dialog;
  connect(dialog, &QDialog::finished, this, [this, dialog](int code) { finished(dialog, code); });
  activeRaw_ = dialog;
  connect(dialog, &QObject::destroyed, this, [this, dialog] {
    // Deleted while up: the window is free again, and there is no answer.
    // The next sheet waits a turn (this may be the window's own teardown).
    if (activeRaw_ != dialog)
      return;
    activeRaw_ = nullptr;
    active_ = {};
    emit didEndSheet(nullptr);
    QMetaObject::invokeMethod(
        this,
        [this] {
          busy_ = false;
          setNeedsWindowUpdate();
          startNext();
        },
        Qt::QueuedConnection);
  });
  emit willBeginSheet(dialog);
  setNeedsWindowUpdate();

  auto *alertDialog = active_.ownsDialog ? qobject_cast<AlertDialog *>(dialog) : nullptr;
  if (alertDialog && alertHook()) {
    active_.hooked = true;
    int code = alertHook()->answerAlert(alertDialog->alert(), window());
    QPointer<QDialog> answered(dialog);
    QMetaObject::invokeMethod(
        this,
        [this, answered, code] {
          if (answered && current_ == answered)
            answered->done(code);
        },
        Qt::QueuedConnection);
    return;
  }

  QWidget *over = window();
  dialog->setWindowModality(Qt::WindowModal);
  if (dialog->parentWidget() != over) {
    // Someone else's dialog: transient for this window without taking it.
    dialog->winId();
    if (QWindow *handle = dialog->windowHandle())
      handle->setTransientParent(over->windowHandle());
  }
  placeOver(dialog, over);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void SheetHost::finished(QDialog *dialog, int code) {
  if (!busy_ || current_ != dialog)
    return;
  disconnect(dialog, nullptr, this, nullptr);
  sheets().erase(dialog);
  current_ = nullptr;
  activeRaw_ = nullptr;
  Request ended = std::move(active_);
  active_ = {};
  QMetaObject::invokeMethod(
      this,
      [this, ended, code] {
        if (ended.didEnd)
          guarded(ended.didEnd)(code);
        emit didEndSheet(ended.dialog);
        if (ended.ownsDialog && ended.dialog)
          ended.dialog->deleteLater();
        busy_ = false;
        setNeedsWindowUpdate();
        startNext();
      },
      Qt::QueuedConnection);
}

void SheetHost::dismissWaiting(QDialog *dialog, int code) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [dialog](const Request &r) { return r.dialog == dialog; });
  if (it == queue_.end())
    return;
  Request dropped = std::move(*it);
  queue_.erase(it);
  sheets().erase(dialog);
  disconnect(dialog, nullptr, this, nullptr);
  QMetaObject::invokeMethod(
      this,
      [dropped, code] {
        if (dropped.didEnd)
          guarded(dropped.didEnd)(code);
        if (dropped.ownsDialog && dropped.dialog)
          dropped.dialog->deleteLater();
      },
      Qt::QueuedConnection);
}

bool beginSheet(QWidget *window, const Alert &alert, SheetDidEnd didEnd) {
  if (!window) {
    log_printf("An alert sheet without a window was not shown: \"%s\"", alert.messageText().c_str());
    return false;
  }
  SheetHost *host = SheetHost::forWindow(window);
  SheetHost::Request request;
  request.dialog = new AlertDialog(alert, host->window());
  request.didEnd = std::move(didEnd);
  request.ownsDialog = true;
  host->enqueue(std::move(request));
  return true;
}

bool beginSheet(QWidget *window, QDialog *dialog, SheetDidEnd didEnd) {
  if (!window || !dialog) {
    log_line("A sheet without a window or a dialog was not shown");
    return false;
  }
  if (sheets().count(dialog)) {
    log_line("A dialog that is a sheet already was not shown again");
    return false;
  }
  if (dialog == window->window() || dialog->isAncestorOf(window)) {
    log_line("A dialog cannot be a sheet on itself");
    return false;
  }
  SheetHost *host = SheetHost::forWindow(window);
  SheetHost::Request request;
  request.dialog = dialog;
  request.didEnd = std::move(didEnd);
  host->enqueue(std::move(request));
  return true;
}

void endSheet(QDialog *dialog, int code) {
  auto it = sheets().find(dialog);
  if (it == sheets().end() || !it->second)
    return;
  SheetHost *host = it->second;
  if (host->current_ == dialog)
    dialog->done(code);
  else
    host->dismissWaiting(dialog, code);
}

QWidget *windowOfSheet(const QWidget *sheet) {
  auto it = sheets().find(sheet);
  if (it == sheets().end() || !it->second || it->second->attachedSheet() != sheet)
    return nullptr;
  return it->second->window();
}

} // namespace ui
