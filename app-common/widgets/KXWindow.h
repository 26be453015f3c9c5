// Windows and panels whose minimise button can be switched off for the
// whole process (boot-disc and kiosk modes).  With the switch set, a window
// or panel made afterwards has no minimise hint; windows made before keep
// theirs.
#pragma once

#include <QRect>
#include <QWidget>

// A top-level window.  `styleMask` holds the window hints (the window type
// is always Qt::Window); without hints it has Qt's default ones: title,
// system menu, minimise, maximise, full screen and close.  A null `contentRect` leaves
// the size and place to Qt.
class KXWindow : public QWidget {
  Q_OBJECT
public:
  explicit KXWindow(const QRect &contentRect = {}, Qt::WindowFlags styleMask = {}, QWidget *parent = nullptr);

  // Sets the process-wide switch (it cannot be cleared).
  static void disableMiniaturizeInAllWindows();
  static bool miniaturizeDisabled();

  // The flags a window of `type` is made with from `styleMask`: the type,
  // the hints of the mask or the type's default hints, and no minimise
  // hint while the switch is set.
  static Qt::WindowFlags windowFlagsFor(Qt::WindowType type, Qt::WindowFlags styleMask);
};

// A utility window (Qt::Tool).  Without hints in `styleMask` it has a
// title, a system menu and a close button; a minimise hint only when the
// mask asks for one and the switch is not set.
class KXPanel : public QWidget {
  Q_OBJECT
public:
  explicit KXPanel(const QRect &contentRect = {}, Qt::WindowFlags styleMask = {}, QWidget *parent = nullptr);
};
