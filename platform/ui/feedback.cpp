#include "platform/ui/feedback.h"

#include <QApplication>
#include <QCursor>
#include <atomic>

namespace ui {

namespace {
std::atomic<unsigned long> g_beeps{0};
size_t g_cursorDepth = 0;
} // namespace

void beep() {
  g_beeps++;
  QApplication::beep();
}

unsigned long beepCount() { return g_beeps; }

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
