#include "app-common/widgets/KXThinSplitView.h"

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification.h"
#include "platform/ui/feedback.h"

namespace {

// A burst of window resizes ends after this long without one.
constexpr double kLiveResizePause = 0.5;

QColor gray(double v) { return QColor::fromRgbF(float(v), float(v), float(v)); }

// A resize cursor for one direction: a bar with an arrow pointing away
// from it, black with a white outline, 16 x 16 with the hot spot in the
// middle.
QCursor oneWayResizeCursor(bool left) {
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Pointing right: bar at the left, arrow to the right.
    QPainterPath shape;
    shape.addRect(QRectF(3, 3, 2, 10));
    QPolygonF arrow{QPointF(6, 6.5), QPointF(10, 6.5), QPointF(10, 4), QPointF(14, 8),
                    QPointF(10, 12), QPointF(10, 9.5), QPointF(6, 9.5)};
    shape.addPolygon(arrow);
    shape.closeSubpath();
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(shape);
  }
  // Pointing left: the mirror image.
  if (left)
    image = image.mirrored(true, false);
  return QCursor(QPixmap::fromImage(image), 8, 8);
}

} // namespace

KXThinSplitView::KXThinSplitView(QWidget *parent) : QSplitter(Qt::Horizontal, parent) {
  setHandleWidth(int(kKXThinDividerThickness));
  setChildrenCollapsible(true);
  connect(this, &QSplitter::splitterMoved, this, [this] { postDidResize(); });
}

void KXThinSplitView::awakeFromNib() {
  if (count() != 2)
    assertion_failed("Must have exactly two subviews in a KXThinSplitView.");
  int left = widget(0)->width();
  setSizes({left, std::max(0, width() - left - int(dividerThickness()))});
}

double KXThinSplitView::leftViewWidth() const {
  if (collapsed_ || count() < 1)
    return 0;
  QList<int> s = sizes();
  return s.isEmpty() ? 0 : s[0];
}

void KXThinSplitView::postWillResize() {
  if (delegate_)
    delegate_->splitViewWillResizeSubviews();
  NotificationCenter::defaultCenter().post(kKXSplitViewWillResizeSubviewsNotification, this);
}

void KXThinSplitView::postDidResize() {
  collapsed_ = count() >= 1 && sizes().value(0) == 0;
  if (delegate_)
    delegate_->splitViewDidResizeSubviews();
  NotificationCenter::defaultCenter().post(kKXSplitViewDidResizeSubviewsNotification, this);
}

void KXThinSplitView::layOut(const KXThinSplitPosition &p) {
  postWillResize();
  collapsed_ = p.collapsed;
  // A collapsed pane keeps no width (the splitter moves it out of sight);
  // the right pane starts one divider past the position either way.
  setSizes({int(std::lround(p.leftWidth)), int(std::lround(p.rightWidth))});
  postDidResize();
}

void KXThinSplitView::setLeftViewWidth(double width) {
  if (count() != 2)
    return;
  layOut(thinSplitPosition(width, this->width(), delegate_, dividerThickness()));
}

double KXThinSplitView::originalLeftViewWidth() const {
  double now = Clock::current()->now();
  if (originalLeftViewWidth_ >= 0 && lastResizeTime_ >= 0 && now - lastResizeTime_ <= kLiveResizePause)
    return originalLeftViewWidth_;
  return leftViewWidth();
}

void KXThinSplitView::viewWillStartLiveResize() { originalLeftViewWidth_ = leftViewWidth(); }
void KXThinSplitView::viewDidEndLiveResize() { originalLeftViewWidth_ = -1; }

KXSplitCursor KXThinSplitView::cursorChoiceForCurrentPosition() const {
  return thinSplitCursor(leftViewWidth(), width(), delegate_, dividerThickness());
}

std::optional<QCursor> KXThinSplitView::cursorForCurrentPosition() const {
  return cursorForChoice(cursorChoiceForCurrentPosition());
}

QCursor KXThinSplitView::cursorForChoice(KXSplitCursor choice) {
  switch (choice) {
  case KXSplitCursor::ResizeLeft: {
    static const QCursor c = oneWayResizeCursor(true);
    return c;
  }
  case KXSplitCursor::ResizeRight: {
    static const QCursor c = oneWayResizeCursor(false);
    return c;
  }
  default: return QCursor(Qt::SplitHCursor);
  }
}

void KXThinSplitView::mouseDown(QMouseEvent &event) {
  if (event.button() != Qt::LeftButton || count() != 2)
    return;
  QWidget *top = window();
  QWidget *deepest = top->childAt(top->mapFromGlobal(event.globalPosition()).toPoint());
  auto *bar = qobject_cast<KXStatusBar *>(deepest);
  if (!bar)
    return;
  if (event.type() == QEvent::MouseButtonDblClick && optimalWidth_ > 0.1)
    setLeftViewWidth(optimalWidth_);
  QRectF thumb = bar->rectForSplitViewThumb();
  QPointF inBar = bar->mapFromGlobal(event.globalPosition());
  if (!thumb.contains(inBar))
    return;
  double thumbRight = mapFromGlobal(bar->mapToGlobal(thumb.topRight())).x();
  double clickX = mapFromGlobal(event.globalPosition()).x();
  grabOffset_ = clickX - thumbRight + dividerThickness();
  dragging_ = true;
  dragCursor_.reset();
}

void KXThinSplitView::mouseDragged(QMouseEvent &event) {
  if (!dragging_)
    return;
  setLeftViewWidth(mapFromGlobal(event.globalPosition()).x() - grabOffset_);
  KXSplitCursor choice = cursorChoiceForCurrentPosition();
  if (!dragCursor_) {
    ui::CursorStack::push(Qt::SplitHCursor);
    QGuiApplication::changeOverrideCursor(cursorForChoice(choice));
  } else if (*dragCursor_ != choice) {
    QGuiApplication::changeOverrideCursor(cursorForChoice(choice));
  }
  dragCursor_ = choice;
}

void KXThinSplitView::mouseUp(QMouseEvent &) {
  if (!dragging_)
    return;
  dragging_ = false;
  if (dragCursor_)
    ui::CursorStack::pop();
  dragCursor_.reset();
}

QSplitterHandle *KXThinSplitView::createHandle() { return new KXThinSplitHandle(orientation(), this); }

void KXThinSplitView::resizeEvent(QResizeEvent *event) {
  double now = Clock::current()->now();
  if (lastResizeTime_ < 0 || now - lastResizeTime_ > kLiveResizePause)
    viewWillStartLiveResize();
  lastResizeTime_ = now;
  bool ordinary = !event->oldSize().isValid();
  if (!ordinary)
    postWillResize();
  // The delegate lays the panes out from their frames before the resize.
  std::vector<KXRect> frames = splitterPaneFrames(*this, event->oldSize());
  QSplitter::resizeEvent(event);
  if (delegate_ && count() > 0) {
    KXPoint old{double(event->oldSize().width()), double(event->oldSize().height())};
    if (delegate_->resizeSubviewsWithOldSize(frames, toKXRect(QRectF(rect())), dividerThickness(), old)) {
      QList<int> s;
      for (const KXRect &f : frames)
        s.push_back(int(std::lround(std::max(0.0, f.width))));
      setSizes(s);
    }
  }
  if (!ordinary)
    postDidResize();
}

KXThinSplitHandle::KXThinSplitHandle(Qt::Orientation orientation, KXThinSplitView *parent)
    : QSplitterHandle(orientation, parent), view_(parent) {}

void KXThinSplitHandle::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // The splitter widens a thin handle beyond its contents so that it is
  // easier to hit; only the divider itself is drawn.
  p.fillRect(contentsRect(), gray(0.75));
}

void KXThinSplitHandle::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return QSplitterHandle::mousePressEvent(event);
  offset_ = event->position().x() - contentsRect().left();
  pressed_ = true;
}

void KXThinSplitHandle::mouseMoveEvent(QMouseEvent *event) {
  if (!pressed_)
    return;
  view_->setLeftViewWidth(view_->mapFromGlobal(event->globalPosition()).x() - offset_);
}

void KXThinSplitHandle::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    pressed_ = false;
}

std::vector<KXRect> splitterPaneFrames(const QSplitter &split, const QSize &size) {
  std::vector<KXRect> frames;
  const bool sideBySide = split.orientation() == Qt::Horizontal;
  const QList<int> sizes = split.sizes();
  double pos = 0;
  for (int i = 0; i < sizes.size(); ++i) {
    double s = sizes[i];
    frames.push_back(sideBySide ? KXRect{pos, 0, s, double(size.height())} : KXRect{0, pos, double(size.width()), s});
    pos += s + split.handleWidth();
  }
  return frames;
}
