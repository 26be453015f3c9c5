#include "app-common/widgets/KXStatusBar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QChildEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXTextLayout.h"
#include "platform/foundation/localized.h"

namespace {

const QColor kDividerGray = QColor::fromRgbF(0.75f, 0.75f, 0.75f);
const QColor kLineGray = QColor::fromRgbF(0.6f, 0.6f, 0.6f);
const QColor kDarkGray = QColor::fromRgbF(0.4f, 0.4f, 0.4f);
const QColor kTabGray = QColor::fromRgbF(0.8f, 0.8f, 0.8f);
constexpr double kBaseGray = 0.9;
constexpr double kShadowBlur = 8;
constexpr double kShadowAlpha = 0.5;
// Room around a tab's shape for its blurred shadow.
constexpr double kShadowPad = 12;

QColor gray(double v) { return QColor::fromRgbF(float(v), float(v), float(v)); }

// One pass of a box blur of `radius` over the alpha of `image`, along rows
// (`horizontal`) or columns.
void boxBlurAlpha(QImage &image, int radius, bool horizontal) {
  const int w = image.width(), h = image.height();
  const int lines = horizontal ? h : w, length = horizontal ? w : h;
  std::vector<int> in(length);
  for (int line = 0; line < lines; ++line) {
    for (int i = 0; i < length; ++i)
      in[i] = qAlpha(horizontal ? image.pixel(i, line) : image.pixel(line, i));
    int sum = 0;
    for (int i = -radius; i <= radius; ++i)
      sum += (i >= 0 && i < length) ? in[i] : 0;
    for (int i = 0; i < length; ++i) {
      int a = sum / (2 * radius + 1);
      QRgb px = qRgba(0, 0, 0, a);
      if (horizontal)
        image.setPixel(i, line, px);
      else
        image.setPixel(line, i, px);
      int out = i - radius, next = i + radius + 1;
      sum += (next < length ? in[next] : 0) - (out >= 0 ? in[out] : 0);
    }
  }
}

} // namespace

// The thumb's accessibility element: a splitter over the thumb square that
// answers what it does not answer itself from the split view's first
// splitter.
class KXAXStatusBarThumb : public QAccessibleInterface {
public:
  explicit KXAXStatusBarThumb(KXStatusBar *statusBar) : statusBar_(statusBar) {}

  bool isValid() const override { return statusBar_ && statusBar_->splitView(); }
  QObject *object() const override { return nullptr; }
  QWindow *window() const override {
    return statusBar_ && statusBar_->window() ? statusBar_->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QAccessibleInterface *parent() const override {
    return statusBar_ ? QAccessible::queryAccessibleInterface(statusBar_.data()) : nullptr;
  }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Description)
      return QString::fromStdString(KXStatusBar::thumbAccessibilityRoleDescription());
    QAccessibleInterface *splitter = firstSplitter();
    return splitter ? splitter->text(t) : QString();
  }
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override { return statusBar_ ? statusBar_->thumbScreenRect() : QRect(); }
  QAccessible::Role role() const override { return QAccessible::Splitter; }
  QAccessible::State state() const override {
    QAccessibleInterface *splitter = firstSplitter();
    return splitter ? splitter->state() : QAccessible::State();
  }

private:
  QAccessibleInterface *firstSplitter() const {
    return statusBar_ && statusBar_->splitView() ? statusBar_->splitView()->firstSplitterAccessible() : nullptr;
  }
  QPointer<KXStatusBar> statusBar_;
};

namespace {

// A tab of the bar as an accessibility element: the page tab of its tab
// view's item.
class KXStatusBarTabAccessible : public QAccessibleInterface {
public:
  KXStatusBarTabAccessible(KXStatusBar *statusBar, int index) : statusBar_(statusBar), index_(index) {}

  bool isValid() const override { return statusBar_ && index_ < statusBar_->tabCount(); }
  QObject *object() const override { return nullptr; }
  QWindow *window() const override {
    return statusBar_ && statusBar_->window() ? statusBar_->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QAccessibleInterface *parent() const override {
    return statusBar_ ? QAccessible::queryAccessibleInterface(statusBar_.data()) : nullptr;
  }
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && isValid())
      return statusBar_->tabView()->tabLabel(index_);
    return {};
  }
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override { return isValid() ? statusBar_->accessibilityRectForTabIndex(index_) : QRect(); }
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.selectable = true;
    s.selected = isValid() && statusBar_->tabView()->currentIndex() == index_;
    return s;
  }

private:
  QPointer<KXStatusBar> statusBar_;
  int index_;
};

} // namespace

// The bar's accessibility: a status bar whose children are its items and,
// with a split view, the thumb; its hit test answers the thumb and the tabs.
class KXStatusBarAccessible : public QAccessibleWidget {
public:
  explicit KXStatusBarAccessible(KXStatusBar *bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}

  KXStatusBar *bar() const { return static_cast<KXStatusBar *>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Description)
      return QString::fromStdString(KXStatusBar::accessibilityRoleDescription());
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return QAccessibleWidget::childCount() + (bar()->splitView() ? 1 : 0); }
  QAccessibleInterface *child(int index) const override {
    int own = QAccessibleWidget::childCount();
    if (index == own && bar()->splitView())
      return bar()->thumbAccessible();
    return QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface *child) const override {
    if (bar()->splitView() && child == bar()->thumbAccessible())
      return QAccessibleWidget::childCount();
    return QAccessibleWidget::indexOfChild(child);
  }
  QAccessibleInterface *childAt(int x, int y) const override {
    KXStatusBar *b = bar();
    QPointF p = b->mapFromGlobal(QPointF(x, y));
    if (b->splitView() && b->rectForSplitViewThumb().contains(p))
      return b->thumbAccessible();
    for (int i = 0; i < b->tabCount(); ++i)
      if (toQRectF(statusBarTabRect(b->kxBounds(), std::size_t(i), b->tabWidth())).contains(p))
        return b->tabAccessible(i);
    return QAccessibleWidget::childAt(x, y);
  }
};

namespace {

QAccessibleInterface *statusBarAccessibleFactory(const QString &, QObject *object) {
  if (auto *bar = qobject_cast<KXStatusBar *>(object))
    return new KXStatusBarAccessible(bar);
  return nullptr;
}

} // namespace

// --- KXTabViewWithStatusBarTabs ---------------------------------------------

KXTabViewWithStatusBarTabs::KXTabViewWithStatusBarTabs(QWidget *parent) : QStackedWidget(parent) {
  connect(this, &QStackedWidget::currentChanged, this, [this] { barNeedsDisplay(); });
}

int KXTabViewWithStatusBarTabs::addTab(QWidget *page, const QString &label) {
  int index = addWidget(page);
  labels_.insert(index, label);
  if (statusBar_) {
    statusBar_->computeTabWidth();
    statusBar_->setNeedsTile(true);
  }
  return index;
}

QString KXTabViewWithStatusBarTabs::tabLabel(int index) const {
  return index >= 0 && index < labels_.size() ? labels_[index] : QString();
}

void KXTabViewWithStatusBarTabs::setTabLabel(int index, const QString &label) {
  if (index < 0 || index >= labels_.size())
    return;
  labels_[index] = label;
  if (statusBar_) {
    statusBar_->computeTabWidth();
    statusBar_->setNeedsTile(true);
  }
}

void KXTabViewWithStatusBarTabs::setStatusBar(KXStatusBar *bar) { statusBar_ = bar; }

int KXTabViewWithStatusBarTabs::focusTab() const { return focusTab_ >= 0 ? focusTab_ : currentIndex(); }

void KXTabViewWithStatusBarTabs::setFocusTab(int index) {
  focusTab_ = index;
  barNeedsDisplay();
}

void KXTabViewWithStatusBarTabs::focusInEvent(QFocusEvent *event) {
  QStackedWidget::focusInEvent(event);
  barNeedsDisplay();
}

void KXTabViewWithStatusBarTabs::focusOutEvent(QFocusEvent *event) {
  QStackedWidget::focusOutEvent(event);
  barNeedsDisplay();
}

void KXTabViewWithStatusBarTabs::barNeedsDisplay() {
  if (statusBar_)
    statusBar_->update();
}

// --- KXStatusBar ------------------------------------------------------------

const char *const KXStatusBar::kAXStatusBarRole = "KXAXStatusBarRole";

std::string KXStatusBar::accessibilityRoleDescription() { return KXLocalizedString("status bar"); }
std::string KXStatusBar::thumbAccessibilityRoleDescription() { return KXLocalizedString("splitter thumb"); }

KXStatusBar::KXStatusBar(QWidget *parent) : QWidget(parent) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(statusBarAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  tiling_ = true;
  offBar_ = new QWidget(this);
  offBar_->setObjectName(QStringLiteral("KXStatusBarOffBar"));
  offBar_->hide();
  tiling_ = false;
  resize(parent ? parent->width() : 0, int(kKXStatusBarHeight));
  if (parent) {
    watchedParent_ = parent;
    parent->installEventFilter(this);
    dock();
  }
}

KXStatusBar::~KXStatusBar() {
  if (thumbAccessibleId_)
    QAccessible::deleteAccessibleInterface(thumbAccessibleId_);
  for (unsigned id : tabAccessibleIds_)
    if (id)
      QAccessible::deleteAccessibleInterface(id);
  if (tabView_ && tabView_->statusBar() == this)
    tabView_->setStatusBar(nullptr);
}

void KXStatusBar::setNeedsTile(bool needsTile) {
  needsTile_ = needsTile;
  if (needsTile)
    update();
}

void KXStatusBar::setSplitView(KXStatusBarSplitView *splitView) {
  splitView_ = splitView;
  setNeedsTile(true);
}

void KXStatusBar::setTabView(KXTabViewWithStatusBarTabs *tabView) {
  if (tabView == tabView_)
    return;
  tabView_ = tabView;
  if (tabView)
    tabView->setStatusBar(this);
  computeTabWidth();
  setNeedsTile(true);
}

KXRect KXStatusBar::kxBounds() const { return toKXRect(QRectF(rect())); }

QRectF KXStatusBar::rectForSplitViewThumb() const { return toQRectF(::rectForSplitViewThumb(kxBounds())); }

QRect KXStatusBar::thumbScreenRect() const {
  QRectF r = rectForSplitViewThumb();
  return QRect(mapToGlobal(r.topLeft().toPoint()), r.size().toSize());
}

void KXStatusBar::drawSplitViewThumbInRect(QPainter &painter, const QRectF &rect) const {
  KXThumbGrip grip = splitViewThumbGrip(toKXRect(rect));
  for (int i = 0; i < 3; ++i) {
    painter.fillRect(pixelAlignRect(*this, toQRectF(grip.highlight[i])), Qt::white);
    painter.fillRect(pixelAlignRect(*this, toQRectF(grip.dark[i])), kDarkGray);
  }
}

void KXStatusBar::resetCursorRects() {
  if (pointer_ && splitView_ && rectForSplitViewThumb().contains(*pointer_)) {
    std::optional<QCursor> own = splitView_->cursorForCurrentPosition();
    setCursor(own ? *own : QCursor(Qt::SizeHorCursor));
  } else {
    unsetCursor();
  }
}

bool KXStatusBar::isItemHidden(const QWidget *item) {
  return item->isHidden() && item->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

bool KXStatusBar::isItemWidthSizable(const QWidget *item) {
  QSizePolicy::Policy h = item->sizePolicy().horizontalPolicy();
  return h == QSizePolicy::Expanding || h == QSizePolicy::Ignored;
}

std::vector<QWidget *> KXStatusBar::orderedSubviews() const {
  std::vector<QWidget *> views;
  for (QObject *o : children())
    if (auto *w = qobject_cast<QWidget *>(o); w && w != offBar_)
      views.push_back(w);
  std::vector<QWidget *> off = hiddenSubviews();
  views.insert(views.end(), off.begin(), off.end());
  std::stable_sort(views.begin(), views.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
  return views;
}

std::vector<QWidget *> KXStatusBar::hiddenSubviews() const {
  std::vector<QWidget *> views;
  for (QObject *o : offBar_->children())
    if (auto *w = qobject_cast<QWidget *>(o))
      views.push_back(w);
  return views;
}

QRectF KXStatusBar::resizeIndicatorRect() const { return {}; }

QRectF KXStatusBar::tileableRect() const {
  return toQRectF(statusBarTileableRect(kxBounds(), splitView_ != nullptr, toKXRect(resizeIndicatorRect())));
}

void KXStatusBar::takeOff(QWidget *item) {
  if (item->parentWidget() == offBar_)
    return;
  bool hidden = isItemHidden(item);
  item->setParent(offBar_);
  // Shown or not inside the holder, which is never shown: the owner's flag
  // stays readable and settable while the item is off the bar.
  item->setVisible(!hidden);
}

void KXStatusBar::putBack(QWidget *item) {
  if (item->parentWidget() == this)
    return;
  bool hidden = isItemHidden(item);
  item->setParent(this);
  item->setVisible(!hidden);
}

void KXStatusBar::tile() {
  std::vector<QWidget *> views = orderedSubviews();
  std::vector<KXStatusItem> items;
  for (QWidget *v : views)
    items.push_back({toKXRect(QRectF(v->geometry())), isItemHidden(v), isItemWidthSizable(v), v->parentWidget() == this});
  double slot = statusBarSlotStart(std::size_t(tabCount()), tabWidth_);
  // Child widgets sit on whole logical pixels: align at ratio 1.
  KXStatusBarTiling tiled = tileStatusItems(std::move(items), toKXRect(tileableRect()), slot, 1.0);
  tiling_ = true;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const KXStatusItem &item = tiled.items[i];
    if (item.onBar)
      putBack(views[i]);
    else
      takeOff(views[i]);
    if (!item.hidden)
      views[i]->setGeometry(toQRectF(item.frame).toAlignedRect());
  }
  tiling_ = false;
  notAllStatusItemsFit_ = tiled.notAllStatusItemsFit;
  needsTile_ = false;
}

int KXStatusBar::tabCount() const { return tabView_ ? tabView_->count() : 0; }
int KXStatusBar::selectedTab() const { return tabView_ ? tabView_->currentIndex() : -1; }

double KXStatusBar::tabTop() const { return statusBarTabTop(kxBounds()); }
double KXStatusBar::tabBottom() const { return statusBarTabBottom(kxBounds()); }
double KXStatusBar::tabStartX() const { return statusBarTabStartX(kxBounds()); }

QPainterPath KXStatusBar::pathForTab(int index) const {
  const double r = kKXTabCornerRadius, top = tabTop(), bottom = tabBottom();
  const double x0 = statusBarTabLeft(kxBounds(), std::size_t(index), tabWidth_), x1 = x0 + tabWidth_;
  QPainterPath path;
  path.moveTo(x0 - r, top);
  appendTangentArc(path, QPointF(x0, top), QPointF(x0, top + r), r);
  path.lineTo(x0, bottom - r);
  appendTangentArc(path, QPointF(x0, bottom), QPointF(x0 + r, bottom), r);
  path.lineTo(x1 - r, bottom);
  appendTangentArc(path, QPointF(x1, bottom), QPointF(x1, bottom - r), r);
  path.lineTo(x1, top + r);
  appendTangentArc(path, QPointF(x1, top), QPointF(x1 + r, top), r);
  return path;
}

QPainterPath KXStatusBar::pathForTabs() const {
  QPainterPath path;
  for (int i = 0; i < tabCount(); ++i)
    path.addPath(pathForTab(i));
  path.addRect(QRectF(0, 0, width(), tabTop()));
  return path;
}

QFont KXStatusBar::tabLabelFont() { return kxSystemFont(kKXSmallSystemFontSize, true); }

void KXStatusBar::computeTabWidth() {
  std::vector<double> widths;
  QFontMetricsF metrics(tabLabelFont());
  for (int i = 0; i < tabCount(); ++i)
    widths.push_back(metrics.horizontalAdvance(tabView_->tabLabel(i)));
  tabWidth_ = statusBarTabWidth(widths);
  update();
}

int KXStatusBar::hitTestForTab(const QPointF &point) const {
  for (std::size_t i : statusBarTabHitOrder(std::size_t(tabCount()), std::size_t(selectedTab())))
    if (pathForTab(int(i)).contains(point))
      return int(i);
  return -1;
}

QRectF KXStatusBar::keyboardFocusRect() const {
  int focus = tabView_ ? tabView_->focusTab() : 0;
  return toQRectF(statusBarKeyboardFocusRect(kxBounds(), std::size_t(std::max(focus, 0)), tabWidth_));
}

QRect KXStatusBar::accessibilityRectForTabIndex(int index) const {
  QRectF r = toQRectF(statusBarTabRect(kxBounds(), std::size_t(index), tabWidth_));
  QPointF topLeft = mapToGlobal(r.topLeft());
  return QRectF(topLeft, r.size()).toAlignedRect();
}

const QImage &KXStatusBar::tabShadow(int index) const {
  // The shape of a tab, blurred: every tab has the same shape, so one image
  // per tab size, placed at the tab's left.
  const double pad = kShadowPad;
  const double r = kKXTabCornerRadius;
  QSizeF size(tabWidth_ + 2 * r, height());
  qreal ratio = devicePixelRatioF();
  if (tabShadow_.isNull() || tabShadowSize_ != size || tabShadow_.devicePixelRatio() != ratio) {
    QSize pixels = ((size + QSizeF(2 * pad, 2 * pad)) * ratio).toSize();
    QImage image(pixels, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(ratio, ratio);
      double x0 = statusBarTabLeft(kxBounds(), std::size_t(index), tabWidth_);
      p.translate(pad - (x0 - r), pad);
      QPainterPath shape = pathForTab(index);
      shape.lineTo(x0 + tabWidth_ + r, 0);
      shape.lineTo(x0 - r, 0);
      p.fillPath(shape, QColor(0, 0, 0, int(255 * kShadowAlpha)));
    }
    // Three box blurs come close to the Gaussian of the shadow's blur.
    double sigma = kShadowBlur / 2 * ratio;
    int box = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
      boxBlurAlpha(image, box, true);
      boxBlurAlpha(image, box, false);
    }
    image.setDevicePixelRatio(ratio);
    tabShadow_ = image;
    tabShadowSize_ = size;
  }
  return tabShadow_;
}

void KXStatusBar::drawTab(QPainter &painter, int index) const {
  const double r = kKXTabCornerRadius;
  const double x0 = statusBarTabLeft(kxBounds(), std::size_t(index), tabWidth_), x1 = x0 + tabWidth_;
  QPainterPath outline = pathForTab(index);
  QPainterPath shape = outline;
  shape.lineTo(x1 + r, 0);
  shape.lineTo(x0 - r, 0);
  painter.drawImage(QPointF(x0 - r - kShadowPad, -kShadowPad), tabShadow(index));
  painter.fillPath(shape, index == selectedTab() ? palette().color(QPalette::Window) : kTabGray);
  painter.strokePath(outline, QPen(kLineGray, kKXStatusBarPointSize));
  painter.setFont(tabLabelFont());
  painter.setPen(palette().color(QPalette::WindowText));
  QRectF label(x0, height() - kKXTabLabelHeight, tabWidth_, kKXTabLabelHeight);
  painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop, tabView_->tabLabel(index));
}

QSize KXStatusBar::sizeHint() const { return QSize(parentWidget() ? parentWidget()->width() : 200, int(kKXStatusBarHeight)); }

void KXStatusBar::paintEvent(QPaintEvent *event) {
  const KXRect bounds = kxBounds();
  QRectF aligned = pixelAlignRect(*this, QRectF(rect()));
  if (needsTile_)
    tile();
  QPainter painter(this);

  // The background: a glossy upper half from white to 0.95, a flat 0.9
  // lower half.
  if (!shading_ || aligned.y() != shadingOrigin_ || aligned.height() != shadingHeight_) {
    QLinearGradient g(QPointF(0, aligned.y()), QPointF(0, aligned.y() + aligned.height()));
    g.setColorAt(0, Qt::white);
    g.setColorAt(0.4999, gray(kBaseGray + (1 - kBaseGray) * 0.5));
    g.setColorAt(0.5, gray(kBaseGray));
    g.setColorAt(1, gray(kBaseGray));
    shading_ = g;
    shadingOrigin_ = aligned.y();
    shadingHeight_ = aligned.height();
  }
  painter.fillRect(event->rect(), *shading_);

  // Dividers after the fixed-width items, and the row's end.
  std::vector<KXStatusItem> onBar;
  for (QObject *o : children())
    if (auto *w = qobject_cast<QWidget *>(o); w && w != offBar_)
      onBar.push_back({toKXRect(QRectF(w->geometry())), isItemHidden(w), isItemWidthSizable(w), true});
  KXStatusBarDividers dividers = statusBarDividers(onBar, bounds);
  for (const KXRect &d : dividers.dividers)
    painter.fillRect(toQRectF(d), kDividerGray);

  if (!dividers.anyWidthSizable && notAllStatusItemsFit_) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kDarkGray);
    for (const KXRect &dot : statusBarOverflowDots(dividers.rowEnd, bounds))
      painter.drawEllipse(toQRectF(dot));
    painter.restore();
  }

  if (splitView_ && event->rect().intersects(rectForSplitViewThumb().toAlignedRect()))
    drawSplitViewThumbInRect(painter, rectForSplitViewThumb());

  int count = tabCount();
  if (count == 0) {
    painter.fillRect(QRectF(0, 0, width(), 1), kLineGray);
    return;
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  int selected = selectedTab();
  std::vector<std::size_t> order = statusBarTabHitOrder(std::size_t(count), std::size_t(selected));
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    drawTab(painter, int(*it));
  painter.restore();
  QRectF open = selected >= 0 ? pathForTab(selected).boundingRect() : QRectF();
  if (open.isNull()) {
    painter.fillRect(QRectF(0, 0, width(), 1), kLineGray);
  } else {
    painter.fillRect(QRectF(0, 0, open.left(), 1), kLineGray);
    painter.fillRect(QRectF(open.right(), 0, width() - open.right(), 1), kLineGray);
  }
  if (tabView_->hasFocus()) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = palette().color(QPalette::Highlight);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(keyboardFocusRect().adjusted(-1, -1, 1, 1), 3, 3);
    painter.restore();
  }
}

void KXStatusBar::mousePressEvent(QMouseEvent *event) {
  QPointF p = event->position();
  if (splitView_ && rectForSplitViewThumb().contains(p)) {
    draggingThumb_ = true;
    splitView_->mouseDown(*event);
  }
  tabClicked_ = hitTestForTab(p);
  event->accept();
}

void KXStatusBar::mouseMoveEvent(QMouseEvent *event) {
  pointer_ = event->position();
  if (draggingThumb_ && splitView_) {
    splitView_->mouseDragged(*event);
    return;
  }
  resetCursorRects();
}

void KXStatusBar::mouseReleaseEvent(QMouseEvent *event) {
  QPointF p = event->position();
  if (draggingThumb_) {
    draggingThumb_ = false;
    if (splitView_)
      splitView_->mouseUp(*event);
  }
  if (tabClicked_ >= 0 && tabClicked_ < tabCount() && pathForTab(tabClicked_).contains(p)) {
    tabView_->setCurrentIndex(tabClicked_);
    update();
  }
  tabClicked_ = -1;
}

void KXStatusBar::leaveEvent(QEvent *event) {
  QWidget::leaveEvent(event);
  pointer_.reset();
  resetCursorRects();
}

void KXStatusBar::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  setNeedsTile(true);
}

void KXStatusBar::childEvent(QChildEvent *event) {
  QWidget::childEvent(event);
  if (event->added() && !tiling_ && event->child()->isWidgetType())
    setNeedsTile(true);
}

bool KXStatusBar::event(QEvent *event) {
  if (event->type() == QEvent::ParentChange) {
    if (watchedParent_)
      watchedParent_->removeEventFilter(this);
    watchedParent_ = parentWidget();
    if (watchedParent_)
      watchedParent_->installEventFilter(this);
    dock();
  }
  return QWidget::event(event);
}

bool KXStatusBar::eventFilter(QObject *watched, QEvent *event) {
  if (watched == watchedParent_ && event->type() == QEvent::Resize)
    dock();
  return QWidget::eventFilter(watched, event);
}

void KXStatusBar::dock() {
  QWidget *parent = parentWidget();
  if (!parent)
    return;
  setGeometry(0, parent->height() - int(kKXStatusBarHeight), parent->width(), int(kKXStatusBarHeight));
}

QAccessibleInterface *KXStatusBar::thumbAccessible() {
  if (!thumbAccessibleId_)
    thumbAccessibleId_ = QAccessible::registerAccessibleInterface(new KXAXStatusBarThumb(this));
  return QAccessible::accessibleInterface(thumbAccessibleId_);
}

QAccessibleInterface *KXStatusBar::tabAccessible(int index) {
  if (index < 0)
    return nullptr;
  if (tabAccessibleIds_.size() <= std::size_t(index))
    tabAccessibleIds_.resize(std::size_t(index) + 1, 0);
  unsigned &id = tabAccessibleIds_[std::size_t(index)];
  if (!id)
    id = QAccessible::registerAccessibleInterface(new KXStatusBarTabAccessible(this, index));
  return QAccessible::accessibleInterface(id);
}
