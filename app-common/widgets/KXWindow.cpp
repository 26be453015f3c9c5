#include "app-common/widgets/KXWindow.h"

#include <atomic>

namespace {

std::atomic<bool> g_miniaturizeDisabled{false};

void place(QWidget &window, const QRect &contentRect) {
  if (!contentRect.isNull())
    window.setGeometry(contentRect);
}

} // namespace

void KXWindow::disableMiniaturizeInAllWindows() { g_miniaturizeDisabled = true; }

bool KXWindow::miniaturizeDisabled() { return g_miniaturizeDisabled; }

Qt::WindowFlags KXWindow::windowFlagsFor(Qt::WindowType type, Qt::WindowFlags styleMask) {
  Qt::WindowFlags hints = styleMask & ~Qt::WindowFlags(Qt::WindowType_Mask);
  if (!hints) {
    hints = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (type == Qt::Window)
      hints |= Qt::WindowMinMaxButtonsHint | Qt::WindowFullscreenButtonHint;
  }
  Qt::WindowFlags flags = Qt::WindowFlags(type) | hints;
  if (miniaturizeDisabled())
    flags &= ~Qt::WindowMinimizeButtonHint;
  return flags;
}

KXWindow::KXWindow(const QRect &contentRect, Qt::WindowFlags styleMask, QWidget *parent)
    : QWidget(parent, windowFlagsFor(Qt::Window, styleMask)) {
  place(*this, contentRect);
}

KXPanel::KXPanel(const QRect &contentRect, Qt::WindowFlags styleMask, QWidget *parent)
    : QWidget(parent, KXWindow::windowFlagsFor(Qt::Tool, styleMask)) {
  place(*this, contentRect);
}
