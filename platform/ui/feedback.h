// Small feedback to the user: the system beep, and the override cursor.
#pragma once

#include <Qt>
#include <functional>
#include <vector>

namespace ui {

// QApplication::beep(), counted (for tests), and the visual bell when one
// is installed: most desktops never sound the beep, so a refusal is seen
// as well as heard.
void beep();
unsigned long beepCount();

// What beep() shows besides the sound (a flash of the window the user is
// in); installed by the application, empty for none.  Main thread only.
void setVisualBell(std::function<void()> bell);
// How many times beep() has shown the visual bell (for tests).
unsigned long visualBellCount();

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
