// Small feedback to the user: the system beep, and the override cursor.
#pragma once

#include <Qt>
#include <vector>

namespace ui {

// QApplication::beep(), counted (for tests).
void beep();
unsigned long beepCount();

// A stack over the application's override cursor: push sets one, pop goes
// back to the one before (no override cursor once the stack is empty).  A
// pop of an empty stack does nothing.  Main thread only.
class CursorStack {
public:
  // The open and closed hands (a draggable thing, a thing being dragged).
  static constexpr Qt::CursorShape kOpenHand = Qt::OpenHandCursor;
  static constexpr Qt::CursorShape kClosedHand = Qt::ClosedHandCursor;

  static void push(Qt::CursorShape shape);
  static void pop();
  static size_t depth();
};

} // namespace ui
