#include "platform/ui/feedback.h"

#include <QApplication>
#include <QCursor>
#include <atomic>

namespace ui {

namespace {
std::atomic<unsigned long> g_beeps{0};
std::atomic<unsigned long> g_visualBells{0};
std::function<void()> &visualBell() {
  static std::function<void()> bell;
  return bell;
}
size_t g_cursorDepth = 0;
} // namespace

void beep() {
  g_beeps++;
  QApplication::beep();
  if (const std::function<void()> &bell = visualBell()) {
    g_visualBells++;
    bell();
  }
}

unsigned long beepCount() { return g_beeps; }

void setVisualBell(std::function<void()> bell) { visualBell() = std::move(bell); }

unsigned long visualBellCount() { return g_visualBells; }

void CursorStack::push(Qt::CursorShape shape) {
  QGuiApplication::setOverrideCursor(QCursor(shape));
  g_cursorDepth++;
}

void CursorStack::pop() {
  if (g_cursorDepth == 0)
    return;
  QGuiApplication::restoreOverrideCursor();
  g_cursorDepth--;
}

size_t CursorStack::depth() { return g_cursorDepth; }

} // namespace ui
