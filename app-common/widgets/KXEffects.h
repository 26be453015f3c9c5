// Visual polish of the main window: a container that fades its contents in
// and out (KXFadeView), a fade view that dims what lies under it and puts a
// light panel behind each of its children (KXBezelView), a pulse of colour
// over a window (KXFlashWindow, KXFlashView), and named images drawn sharp
// at any size (KXPDFImage).
//
// Fades run on a 0.05 s foundation timer (so a test's fake clock drives
// them) over 0.5 s: the view's opacity (a QGraphicsOpacityEffect) moves in
// a straight line from where it is to 1 or 0.  Each fade is announced with
// a will- notification at once and a did- notification when it completes
// (none when another fade or setHidden interrupts it), on the default
// center with the view as object.  While it fades out the view lets mouse
// events through to what lies beneath.  A widget carries one graphics
// effect: a fade view's children that need effects of their own keep them
// on their own widgets.  Qt does not paint what lies beneath an opaque
// descendant (one it fills itself: autoFillBackground with a solid brush,
// or WA_OpaquePaintEvent) of a widget with an effect, so a fade view's
// contents paint their own backgrounds.
//
// The flash is an overlay over the target window's contents (not a window
// of its own: neither Wayland nor an X server without a compositor lets a
// client lay a translucent window over another).  It takes no input and
// deletes itself when its two pulses, 0.4 s in 0.01 s ticks, are over.
#pragma once

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <memory>
#include <string>

#include "platform/foundation/clock.h"

class QGraphicsOpacityEffect;
class Timer;

inline constexpr const char *kKXFadeViewWillFadeInNotification = "KXFadeViewWillFadeInNotification";
inline constexpr const char *kKXFadeViewDidFadeInNotification = "KXFadeViewDidFadeInNotification";
inline constexpr const char *kKXFadeViewWillFadeOutNotification = "KXFadeViewWillFadeOutNotification";
inline constexpr const char *kKXFadeViewDidFadeOutNotification = "KXFadeViewDidFadeOutNotification";

class KXFadeView : public QWidget {
  Q_OBJECT
public:
  enum FadeState { Shown = 0, Hidden = 1, FadingIn = 2, FadingOut = 3 };
  static constexpr TimeInterval kFadeDuration = 0.5;
  static constexpr TimeInterval kFadeTick = 0.05;

  explicit KXFadeView(QWidget *parent = nullptr);
  ~KXFadeView() override;

  // Start a fade.  Nothing happens when the view is shown or already fading
  // in (fadeIn), hidden or already fading out (fadeOut).  After a fade in
  // the state stays FadingIn until the next fade or setHidden.  (The
  // argument of the fades, a responder for the focus during a snapshot fade,
  // has no use for opacity fades and is not taken.)
  void fadeIn();
  void fadeOut();

  // Straight to shown (opacity 1) or hidden (opacity 0), ending any fade
  // without a did- notification.  show(), hide() and setVisible() do the
  // same.
  void setHidden(bool hidden) { setVisible(!hidden); }
  void setVisible(bool visible) override;

  // Hidden, or at opacity 0.
  bool shouldBeHidden() const;
  FadeState fadeState() const { return state_; }
  double opacity() const;

private:
  void startFade(double target);
  void tick();
  void stopFade();

  FadeState state_ = Shown;
  QGraphicsOpacityEffect *effect_;
  std::shared_ptr<Timer> timer_;
  double from_ = 1, to_ = 1;
  TimeInterval start_ = 0;
  bool internalShow_ = false;
};

// Covers its parent (resized with it), dims it with black at 0.3 and
// paints a white panel at 0.8 with corners of radius 8 behind each child.
class KXBezelView : public KXFadeView {
  Q_OBJECT
public:
  explicit KXBezelView(QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool event(QEvent *event) override;

private:
  void coverParent();
  QPointer<QWidget> watched_;
};

class KXFlashWindow;

// A rectangle of the flash: filled with the highlight colour at half its
// alpha, or, as a border, a frame 5 wide just inside its bounds.
class KXFlashView : public QWidget {
  Q_OBJECT
public:
  KXFlashView(KXFlashWindow *flash, const QRect &frame);
  bool isBorderView() const { return border_; }
  void setBorderView(bool border) {
    border_ = border;
    update();
  }
  static constexpr int kBorderWidth = 5;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  KXFlashWindow *flash_;
  bool border_ = false;
};

class KXFlashWindow : public QWidget {
  Q_OBJECT
public:
  static constexpr TimeInterval kFlashDuration = 0.4;
  static constexpr TimeInterval kFlashTick = 0.01;

  // A new, invisible (alpha 0) flash over `window`'s contents; it belongs
  // to the window and deletes itself after its flash.
  static KXFlashWindow *flashWindowForWindow(QWidget &window);
  ~KXFlashWindow() override;

  // A filled rectangle, in the window's coordinates.
  void addFlashRect(const QRect &rect);
  // A border just inside the window's edge.
  void addFlashBorder();
  // Starts the flash; nothing while one runs.
  void flashThenRelease();

  double alpha() const { return alpha_; }
  bool isFlashing() const { return timer_ != nullptr; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  explicit KXFlashWindow(QWidget &window);
  void tick();

  double alpha_ = 0;
  std::shared_ptr<Timer> timer_;
  TimeInterval start_ = 0;
  bool first_ = true;
};

class KXPDFImage {
public:
  // The resource image `name`: images/NAME.svg in the resource folder
  // rendered at `size` points (empty: the image's own size) and
  // `devicePixelRatio`; else images/NAME.png; else the icon theme's icon
  // NAME at that size; else a null image.  An SVG file that does not parse
  // counts as absent (one log line names it).  Names holding "/" or ".."
  // name nothing.
  static QImage imageNamed(const std::string &name, const QSizeF &size = {}, qreal devicePixelRatio = 1);
};
