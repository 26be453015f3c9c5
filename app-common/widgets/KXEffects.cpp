#include "app-common/widgets/KXEffects.h"

#include <QChildEvent>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QPaintEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>

#include "app-common/widgets/KXDrawing.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"

namespace {

TimeInterval now() { return Clock::current()->now(); }

} // namespace

KXFadeView::KXFadeView(QWidget *parent) : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)) {
  effect_->setOpacity(1);
  setGraphicsEffect(effect_);
}

KXFadeView::~KXFadeView() { stopFade(); }

double KXFadeView::opacity() const { return effect_->opacity(); }

bool KXFadeView::shouldBeHidden() const { return isHidden() || effect_->opacity() == 0; }

void KXFadeView::fadeIn() {
  if (state_ == Shown || state_ == FadingIn)
    return;
  NotificationCenter::defaultCenter().post(kKXFadeViewWillFadeInNotification, this);
  startFade(1);
  internalShow_ = true;
  QWidget::setVisible(true);
  internalShow_ = false;
  state_ = FadingIn;
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void KXFadeView::fadeOut() {
  if (state_ == Hidden || state_ == FadingOut)
    return;
  NotificationCenter::defaultCenter().post(kKXFadeViewWillFadeOutNotification, this);
  startFade(0);
  state_ = FadingOut;
  // Clicks pass through a view that is going away.
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void KXFadeView::setVisible(bool visible) {
  if (!internalShow_) {
    stopFade();
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    effect_->setOpacity(visible ? 1 : 0);
    state_ = visible ? Shown : Hidden;
  }
  QWidget::setVisible(visible);
}

void KXFadeView::startFade(double target) {
  stopFade();
  from_ = effect_->opacity();
  to_ = target;
  start_ = now();
  timer_ = Timer::scheduled(kFadeTick, true, [this](Timer &) { tick(); }, kRunLoopCommonModes);
}

void KXFadeView::stopFade() {
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

void KXFadeView::tick() {
  double u = std::clamp((now() - start_) / kFadeDuration, 0.0, 1.0);
  effect_->setOpacity(from_ + (to_ - from_) * u);
  if (u < 1)
    return;
  stopFade();
  if (state_ == FadingOut) {
    NotificationCenter::defaultCenter().post(kKXFadeViewDidFadeOutNotification, this);
    // The post may have started another fade.
    if (state_ == FadingOut && !timer_)
      setHidden(true);
  } else {
    NotificationCenter::defaultCenter().post(kKXFadeViewDidFadeInNotification, this);
  }
}

KXBezelView::KXBezelView(QWidget *parent) : KXFadeView(parent) { coverParent(); }

void KXBezelView::coverParent() {
  QWidget *parent = parentWidget();
  if (watched_ && watched_ != parent)
    watched_->removeEventFilter(this);
  if (!parent)
    return;
  if (watched_ != parent) {
    watched_ = parent;
    parent->installEventFilter(this);
  }
  setGeometry(parent->rect());
}

bool KXBezelView::eventFilter(QObject *watched, QEvent *event) {
  if (watched == watched_ && event->type() == QEvent::Resize)
    setGeometry(watched_->rect());
  return KXFadeView::eventFilter(watched, event);
}

bool KXBezelView::event(QEvent *event) {
  switch (event->type()) {
  case QEvent::ParentChange:
    coverParent();
    break;
  case QEvent::ChildAdded:
  case QEvent::ChildRemoved:
    update();
    break;
  default:
    break;
  }
  return KXFadeView::event(event);
}

void KXBezelView::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), QColor::fromRgbF(0, 0, 0, 0.3f));
  painter.setRenderHint(QPainter::Antialiasing);
  for (QObject *child : children()) {
    auto *view = qobject_cast<QWidget *>(child);
    if (!view || view->isWindow())
      continue;
    painter.fillPath(bezierPathWithRoundedRect(QRectF(view->geometry()), 8), QColor::fromRgbF(1, 1, 1, 0.8f));
  }
}

KXFlashView::KXFlashView(KXFlashWindow *flash, const QRect &frame) : QWidget(flash), flash_(flash) {
  setGeometry(frame);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  show();
}

void KXFlashView::paintEvent(QPaintEvent *event) {
  QWidget *target = flash_->parentWidget();
  QColor colour = (target ? target : this)->palette().color(QPalette::Highlight);
  QPainter painter(this);
  painter.setOpacity(flash_->alpha());
  if (border_) {
    const int w = kBorderWidth;
    const QRect r = rect();
    painter.fillRect(QRect(r.left(), r.top(), r.width(), w), colour);
    painter.fillRect(QRect(r.left(), r.bottom() - w + 1, r.width(), w), colour);
    painter.fillRect(QRect(r.left(), r.top() + w, w, r.height() - 2 * w), colour);
    painter.fillRect(QRect(r.right() - w + 1, r.top() + w, w, r.height() - 2 * w), colour);
  } else {
    QColor half = colour.toRgb();
    half.setAlphaF(half.alphaF() / 2);
    painter.fillRect(event->rect(), half);
  }
}

KXFlashWindow *KXFlashWindow::flashWindowForWindow(QWidget &window) { return new KXFlashWindow(window); }

KXFlashWindow::KXFlashWindow(QWidget &window) : QWidget(&window) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(window.rect());
  window.installEventFilter(this);
  raise();
  show();
}

KXFlashWindow::~KXFlashWindow() {
  if (timer_)
    timer_->invalidate();
}

bool KXFlashWindow::eventFilter(QObject *watched, QEvent *event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize)
    setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void KXFlashWindow::addFlashRect(const QRect &rect) { new KXFlashView(this, rect); }

void KXFlashWindow::addFlashBorder() { (new KXFlashView(this, rect()))->setBorderView(true); }

void KXFlashWindow::flashThenRelease() {
  if (timer_)
    return;
  first_ = true;
  timer_ = Timer::scheduled(kFlashTick, true, [this](Timer &) { tick(); }, kRunLoopCommonModes);
}

void KXFlashWindow::tick() {
  if (first_) {
    start_ = now();
    first_ = false;
  }
  double u = (now() - start_) / kFlashDuration;
  if (u < 1) {
    double s = std::sin(2 * std::numbers::pi * u);
    alpha_ = s * s;
    update();
    for (QWidget *view : findChildren<QWidget *>())
      view->update();
    return;
  }
  alpha_ = 0;
  timer_->invalidate();
  timer_.reset();
  hide();
  deleteLater();
}

QImage KXPDFImage::imageNamed(const std::string &name, const QSizeF &size, qreal devicePixelRatio) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return {};
  const QString svgPath = QString::fromStdString(programResourceFile("images/" + name + ".svg"));
  if (QFile::exists(svgPath)) {
    QSvgRenderer renderer(svgPath);
    if (renderer.isValid()) {
      QSizeF points = size.isEmpty() ? QSizeF(renderer.defaultSize()) : size;
      QImage image(QSize(static_cast<int>(std::ceil(points.width() * devicePixelRatio)),
                         static_cast<int>(std::ceil(points.height() * devicePixelRatio))),
                   QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
      painter.end();
      image.setDevicePixelRatio(devicePixelRatio);
      return image;
    }
    static std::mutex lock;
    static std::set<std::string> *logged = new std::set<std::string>;
    std::lock_guard<std::mutex> hold(lock);
    if (logged->insert(name).second)
      log_printf("The image %s does not read as SVG; it is left out", svgPath.toStdString().c_str());
  }
  const QString pngPath = QString::fromStdString(programResourceFile("images/" + name + ".png"));
  if (QFile::exists(pngPath)) {
    QImage image(pngPath);
    if (!image.isNull())
      return image;
  }
  QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
  if (!icon.isNull()) {
    QSize logical = size.isEmpty() ? QSize(32, 32) : size.toSize();
    QPixmap pixmap = icon.pixmap(logical, devicePixelRatio);
    if (!pixmap.isNull())
      return pixmap.toImage();
  }
  return {};
}
