/*
 * Shows a pie chart with a ring-shaped resize slider and turns mouse, key and drag events into
 * calls on core_, which holds slices, selection and geometry, and slider_, which holds the
 * handle's values and animations. Painting is retained: updateChartImage compares each slice's
 * wanted look with the last one drawn, drawChart repaints the stale part of chartImage_, and
 * paintEvent copies that image and lays the focus ring and slider over it. The core calls back
 * through hooks set in the constructor. Slice hit tests need syncBounds first, reading slices for
 * painting needs ensureDataValid, and cursor pushes must be matched by pops.
 */
#include "app-common/widgets/KXFancyPieView.h"

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QEvent>
#include <QMouseEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QAccessible>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXGradientTableColors.h"
#include "app-common/widgets/KXTextLayout.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/feedback.h"

namespace {

// The wedge from fraction `from` to `to`: the arc about `centre` counter-
// clockwise on screen from 360·from to 360·to degrees, a line to the centre,
// closed.
QPainterPath wedgePath(const QPointF &centre, double radius, double from, double to) {
  QPainterPath path;
  path.moveTo(centre);
  // arcTo first draws a straight line from the current point, here the centre, to the start of the
  // arc, which gives the wedge its first edge. Zero degrees points right, so a wedge from 0.25 to
  // 0.5 starts at the top (90 degrees) and sweeps another 90 to the left.
  path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), 360 * from,
             360 * (to - from));
  path.closeSubpath();
  return path;
}

// A colour darkened as black at `alpha` over it darkens an opaque colour.
QColor darkened(const KXColor &color, double alpha) {
  // Black at alpha 0.7 keeps 0.3 of each channel, so 0.8 becomes 0.24. The colour's own alpha
  // passes through unchanged, which matches a real overlay only for opaque colours; drawChart
  // paints the black separately for the others.
  const double keep = 1 - alpha;
  return QColor::fromRgbF(static_cast<float>(color.red * keep), static_cast<float>(color.green * keep),
                          static_cast<float>(color.blue * keep), static_cast<float>(color.alpha));
}

QColor grey(double white, double alpha = 1) {
  return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white), static_cast<float>(white),
                          static_cast<float>(alpha));
}

// How far a box blur reaches on either side, for each of three passes
// that together approximate a Gaussian of `sigma`.
std::array<int, 3> boxRadii(double sigma) {
  std::array<int, 3> radii{0, 0, 0};
  // Written as a negated comparison so that NaN also takes this exit.
  if (!(sigma > 0))
    return radii;
  const int n = 3;
  // A box of width w has variance (w² − 1) / 12, and the variances of successive passes add up.
  // Solving n(w² − 1) / 12 = sigma² for w gives the ideal width, which is seldom a whole odd
  // number, so two neighbouring odd widths are mixed below.
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  // The widths must be odd so that a box is centred on its pixel and shifts nothing.
  if (lower % 2 == 0)
    lower--;
  const int upper = lower + 2;
  // m is how many passes take the narrower box. For sigma 5 the ideal is about 10.05, so lower is
  // 9 and upper 11; m is −60 / −40 = 1.5, rounded to 2, and the radii are 4, 4 and 5. A small
  // sigma can give radii of 0: at 0.5, lower is 1 and m is 3, so no pass blurs.
  const double m = std::round((12 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) /
                              (-4.0 * lower - 4));
  for (int i = 0; i < n; i++)
    radii[static_cast<size_t>(i)] = ((i < m ? lower : upper) - 1) / 2;
  return radii;
}

// One box blur of radius `reach` along `count` lines of `length` pixels;
// pixel j of line i is at base + i·lineStep + j·pixelStep.  Outside the
// image counts as transparent.
template <int Step>
void boxBlur(uint32_t *base, int count, int length, ptrdiff_t lineStep, ptrdiff_t pixelStep, int reach,
             std::vector<uint32_t> &scratch) {
  if (reach <= 0)
    return;
  // The line is blurred in place, so the running sums must read from a copy: a pixel leaving the
  // window has already been overwritten in the image.
  scratch.resize(static_cast<size_t>(length));
  const int window = 2 * reach + 1;
  for (int i = 0; i < count; i++) {
    uint32_t *line = base + i * lineStep;
    for (int j = 0; j < length; j++)
      scratch[static_cast<size_t>(j)] = line[j * pixelStep];
    // One running sum per byte of the pixel. Step 1 covers all four bytes; Step 3 visits bytes 0
    // and 3 alone, blue and alpha, and leaves the other two zero in the output.
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](int j, int sign) {
      if (j < 0 || j >= length)
        return;
      const uint32_t p = scratch[static_cast<size_t>(j)];
      for (int c = 0; c < 4; c += Step)
        sum[c] += sign * static_cast<int>((p >> (8 * c)) & 0xff);
    };
    // Primes the window one pixel short, and the first step of the next loop completes it. With
    // reach 2 this adds −2 to 1; step 0 then adds 2, writes the mean of −2 to 2 and drops −2.
    for (int j = -reach; j < reach; j++)
      add(j, 1);
    for (int j = 0; j < length; j++) {
      add(j + reach, 1);
      uint32_t out = 0;
      // Adding half the window rounds to nearest. The divisor stays the full window at the ends of
      // a line too, which is what makes pixels beyond the edge count as transparent. A sum of 255
      // in every place still gives 255, so no byte spills into the next.
      for (int c = 0; c < 4; c += Step)
        out |= static_cast<uint32_t>((sum[c] + window / 2) / window) << (8 * c);
      line[j * pixelStep] = out;
      add(j - reach, -1);
    }
  }
}

// The same box blur down the columns of a `width` × `height` image of
// `stride` pixels a line, a row at a time: every column keeps its running
// sums, so the image is read and written along its lines.  The arithmetic
// is boxBlur's, column by column.
template <int Step>
void boxBlurColumns(uint32_t *bits, int width, int height, ptrdiff_t stride, int reach,
                    std::vector<uint32_t> &scratch, std::vector<int> &sums) {
  if (reach <= 0 || width <= 0 || height <= 0)
    return;
  // The whole image is copied, not one line, because a row is subtracted `reach` rows after it was
  // overwritten.
  scratch.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; y++)
    std::copy_n(bits + y * stride, width, scratch.data() + static_cast<size_t>(y) * width);
  // Four sums are reserved for each column whatever Step is, so the index arithmetic is the same
  // for both versions.
  sums.assign(static_cast<size_t>(width) * 4, 0);
  const int window = 2 * reach + 1;
  auto add = [&](int y, int sign) {
    if (y < 0 || y >= height)
      return;
    const uint32_t *row = scratch.data() + static_cast<size_t>(y) * width;
    int *sum = sums.data();
    for (int x = 0; x < width; x++, sum += 4) {
      const uint32_t p = row[x];
      for (int c = 0; c < 4; c += Step)
        sum[c] += sign * static_cast<int>((p >> (8 * c)) & 0xff);
    }
  };
  // As in boxBlur, the window starts one row short and is completed by the first step below.
  for (int y = -reach; y < reach; y++)
    add(y, 1);
  for (int y = 0; y < height; y++) {
    add(y + reach, 1);
    uint32_t *line = bits + y * stride;
    const int *sum = sums.data();
    for (int x = 0; x < width; x++, sum += 4) {
      uint32_t out = 0;
      for (int c = 0; c < 4; c += Step)
        out |= static_cast<uint32_t>((sum[c] + window / 2) / window) << (8 * c);
      line[x] = out;
    }
    add(y - reach, -1);
  }
}

} // namespace

// Blurs in place with a Gaussian-like falloff whose sigma is half of `radius`. The radius counts
// device pixels, so callers scale theirs by the device pixel ratio. A null image, or a radius that
// is not above zero, leaves the image untouched.
void kxBlurImage(QImage &image, double radius) {
  if (image.isNull() || !(radius > 0))
    return;
  // Averaging channels separately is right only for premultiplied colours; otherwise the colour
  // stored in fully transparent pixels would bleed into the result.
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // bits() detaches the image from any copy sharing its data. drawLabel depends on this: it blurs
  // a copy of the glyphs and afterwards draws the sharp original.
  uint32_t *bits = reinterpret_cast<uint32_t *>(image.bits());
  const ptrdiff_t stride = image.bytesPerLine() / 4;
  std::vector<uint32_t> scratch;
  std::vector<int> sums;
  // Grey pixels stay grey: their red, green and blue sum alike, so only
  // the blue and the alpha are summed and the blue is copied over.
  bool grey = true;
  // One coloured pixel ends the search and selects the four-channel path. Fully transparent pixels
  // have equal channels and so count as grey.
  for (int y = 0; y < image.height() && grey; y++) {
    const uint32_t *line = bits + y * stride;
    for (int x = 0; x < image.width(); x++) {
      const uint32_t p = line[x], b = p & 0xff;
      if (((p >> 8) & 0xff) != b || ((p >> 16) & 0xff) != b) {
        grey = false;
        break;
      }
    }
  }
  // Each pass blurs along the rows and then down the columns, since a square box blur separates
  // into the two directions.
  for (int reach : boxRadii(radius / 2)) {
    if (grey) {
      boxBlur<3>(bits, image.height(), image.width(), stride, 1, reach, scratch);
      boxBlurColumns<3>(bits, image.width(), image.height(), stride, reach, scratch, sums);
    } else {
      boxBlur<1>(bits, image.height(), image.width(), stride, 1, reach, scratch);
      boxBlurColumns<1>(bits, image.width(), image.height(), stride, reach, scratch, sums);
    }
  }
  if (grey)
    for (int y = 0; y < image.height(); y++) {
      uint32_t *line = bits + y * stride;
      for (int x = 0; x < image.width(); x++) {
        const uint32_t b = line[x] & 0xff;
        // Restores the red and green that the two-channel passes left at zero: 0x40000020 becomes
        // 0x40202020.
        line[x] = (line[x] & 0xff0000ffu) | (b << 8) | (b << 16);
      }
    }
}

// The laid-out label.
struct KXFancyPieView::LabelCache::Layout {
  explicit Layout(const AttributedText &label) : text(label), layout(label) {
    const QSizeF size = layout.layOut(10000);
    used = {static_cast<float>(size.width()), static_cast<float>(size.height())};
  }
  // Kept so that Measurer can tell whether the layout still belongs to the label it is asked
  // about.
  AttributedText text;
  KXTextLayout layout;
  KXPieSize used;
};

// These four are defaulted here and not in the class because destroying a Layout needs its
// complete type, which is known only from this point on.
KXFancyPieView::LabelCache::LabelCache() = default;
KXFancyPieView::LabelCache::~LabelCache() = default;
KXFancyPieView::LabelCache::LabelCache(LabelCache &&) noexcept = default;
KXFancyPieView::LabelCache &KXFancyPieView::LabelCache::operator=(LabelCache &&) noexcept = default;

// Measures labels through the cache of the label being drawn.
class KXFancyPieView::Measurer : public KXPieLabelMeasurer {
public:
  KXPieSize usedSizeOfLabel(const AttributedText &label) override {
    // An unchanged label returns its stored size without being laid out again. A changed one also
    // drops the rendered image, and drawLabel takes the null image as its sign to render anew.
    if (!cache->layout || cache->layout->text != label) {
      cache->layout = std::make_unique<LabelCache::Layout>(label);
      cache->image = QImage();
    }
    return cache->layout->used;
  }
  // Set by drawLabel just for the duration of its placeLabel call and null otherwise. Measuring
  // dereferences it unchecked, so any new caller must set it first.
  LabelCache *cache = nullptr;
};

KXFancyPieView::KXFancyPieView(QWidget *parent)
    : QWidget(parent), measurer_(std::make_unique<Measurer>()), emptyLabelCache_(std::make_unique<LabelCache>()) {
  kxInstallPieViewAccessibility();
  // Qt then skips erasing the background before a paint, so paintEvent has to cover every pixel
  // itself. The gradient in the backdrop does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  syncBounds();
  PieCoreHooks &hooks = core_.hooks();
  // This hook and those below capture `this`, so they must not outlive the view; the destructor
  // clears them.
  hooks.setNeedsDisplayInRect = [this](const KXRect &rect) { setNeedsDisplayInRect(rect); };
  // The view observes what it posts itself, to pass the selection notices
  // on to its delegate.
  hooks.postNotification = [this](const std::string &name) {
    NotificationCenter::defaultCenter().post(name, &core_);
  };
  NotificationCenter::defaultCenter().addObserver(this, "", &core_, [this](const Notification &notification) {
    KXFPV_forwardToDelegate(notification);
  });
  // Also called when a slider move ends, because the handle may have come to rest under a pointer
  // that has not moved.
  hooks.checkMousePosition = [this] {
    // The hover is followed only in the active window.
    if (trackingMouse() && inKeyWindow())
      mouseOverPoint(mapFromGlobal(QCursor::pos()));
  };
  // Lets a change made in the core, for example by a key, bring the slider along without the core
  // knowing about widgets or timers.
  hooks.moveSliderToSlice = [this](uint64_t index) { moveSliderToSlice(index); };
  hooks.fadeSliderIn = [this] { fadeSliderIn(); };
  hooks.fadeSliderOut = [this] { fadeSliderOut(); };
  hooks.beep = [] { ui::beep(); };
  hooks.areSubviewsVisible = [this] { return areSubviewsVisible(); };
  hooks.viewHasFocus = [this] { return hasFocus(); };
  hooks.postAccessibilityNotice = [this](const KXFancyPieSlice *slice, KXAccessibilityNotice notice) {
    postAccessibilityNotice(slice, notice);
  };
  // The hover follows the pointer's moves: Qt's mouse tracking stands in
  // for a tracking rectangle over the bounds (trackingRect) and for the
  // repeating 0.1 s poll of the pointer while it is inside
  // (mouseTrackingTimer); the pointer's moves come as mouseMoveEvent.
  setMouseTracking(true);
  setAcceptDrops(true);
}

KXFancyPieView::~KXFancyPieView() {
  stopFadeTimer();
  stopMoveTimer();
  // Takes back the open hand if it is showing. The cursor stack lives on after this view, so an
  // entry left behind would remain in effect.
  setOpenHandCursor(false);
  // A handle drag still in progress has pushed the closed hand as well, and that needs a pop of
  // its own.
  if (handleDrag_)
    ui::CursorStack::pop();
  NotificationCenter::defaultCenter().removeObserver(this);
  // core_ is a member and is destroyed after this body. With the hooks emptied, nothing it does
  // while going away can reach a view that is already partly destroyed.
  core_.hooks() = {};
  // Qt keeps registered accessibility interfaces by id, so those of the slices are deleted here
  // rather than left referring to a view that is gone.
  for (const SliceAccessible &entry : sliceAccessibles_)
    QAccessible::deleteAccessibleInterface(entry.id);
}

// Passes on two notifications and ignores other names. An operation the delegate does not claim
// through respondsTo is not called.
void KXFancyPieView::KXFPV_forwardToDelegate(const Notification &notification) {
  KXFancyPieViewDelegate *delegate = core_.delegate();
  if (!delegate)
    return;
  using Op = KXFancyPieViewDelegate::Operation;
  if (notification.name() == kKXFancyPieViewSelectionIsChanging && delegate->respondsTo(Op::SelectionIsChanging))
    delegate->pieViewSelectionIsChanging(notification);
  else if (notification.name() == kKXFancyPieViewSelectionDidChange && delegate->respondsTo(Op::SelectionDidChange))
    delegate->pieViewSelectionDidChange(notification);
}

void KXFancyPieView::setNeedsDisplayInRect(const KXRect &rect) {
  // Skipped only when both sides are empty; a rectangle with one empty side still covers an edge
  // and is repainted.
  if (rect.width <= 0 && rect.height <= 0)
    return;
  // Antialiased edges reach a pixel beyond the wedge.
  update(toQRectF(rect).toAlignedRect().adjusted(-2, -2, 2, 2));
}

void KXFancyPieView::syncBounds() {
  // Gives the core the widget's current size, from which the centre and radius are read
  // afterwards. It is cheap enough to be called at the head of the handlers instead of relying on
  // resize events.
  core_.setBounds({0, 0, static_cast<double>(width()), static_cast<double>(height())});
}

void KXFancyPieView::mouseOverPoint(const QPointF &point) {
  syncBounds();
  // The open hand promises that the handle can be grabbed, so it needs a visible slider at rest
  // with the pointer on its handle. While the slider glides the hand stays off, and
  // checkMousePosition looks again at the end.
  setOpenHandCursor(slider_.sliderOpacity() > 0 && !slider_.sliderIsMoving() &&
                    sliderGeometry().handleContains(slider_.values().sliderTrackEnd, {point.x(), point.y()}));
  const int64_t hovered = core_.hitTestSlicesAt({point.x(), point.y()});
  // Leaving early here keeps pointer moves inside one wedge from causing repaints.
  if (hovered == hoverSlice_)
    return;
  const int64_t old = hoverSlice_;
  hoverSlice_ = hovered;
  // The wedge being left has to lose its lighting and the one being entered has to gain it, so
  // both are invalidated. A negative index means no slice.
  if (old >= 0)
    setNeedsDisplayInRect(core_.boundsForSlice(static_cast<uint64_t>(old)));
  if (hovered >= 0)
    setNeedsDisplayInRect(core_.boundsForSlice(static_cast<uint64_t>(hovered)));
}

void KXFancyPieView::setShouldDrawFocusRing(bool draw) {
  if (draw == shouldDrawFocusRing_)
    return;
  shouldDrawFocusRing_ = draw;
  update();
}

void KXFancyPieView::setDragging(bool dragging) {
  if (dragging == dragging_)
    return;
  dragging_ = dragging;
  // A drag turns hover lighting off, so the dimming of the hovered wedge changes in both
  // directions and it needs a repaint.
  if (hoverSlice_ >= 0)
    setNeedsDisplayInRect(core_.boundsForSlice(static_cast<uint64_t>(hoverSlice_)));
}

void KXFancyPieView::setHighlightEmpty(bool highlight) {
  if (highlight == highlightEmpty_)
    return;
  highlightEmpty_ = highlight;
  // The index one past the last slice stands for the free space.
  setNeedsDisplayInRect(core_.boundsForSlice(core_.slices().size()));
}

bool KXFancyPieView::inKeyWindow() const { return isActiveWindow(); }

void KXFancyPieView::resizeEvent(QResizeEvent *event) {
  syncBounds();
  QWidget::resizeEvent(event);
}

void KXFancyPieView::changeEvent(QEvent *event) {
  // Qt tells a widget of its window's activation here, not through the
  // window's own notices.
  if (event->type() == QEvent::ActivationChange) {
    if (inKeyWindow())
      KXFPV_windowDidBecomeKey();
    else
      KXFPV_windowDidResignKey();
  }
  QWidget::changeEvent(event);
}

void KXFancyPieView::KXFPV_windowDidBecomeKey() {
  // The hover follows the pointer again.
  if (trackingMouse())
    mouseOverPoint(mapFromGlobal(QCursor::pos()));
  // Needed even after mouseOverPoint: if the hovered slice is the same as before, that call
  // returns without a repaint, yet the wedge's lighting depends on the window being active.
  if (hoverSlice_ >= 0)
    update();
}

void KXFancyPieView::KXFPV_windowDidResignKey() {
  // No poll to stop: without the active window the moves are not followed
  // (mouseMoveEvent), and the hovered wedge loses its lighting.
  if (hoverSlice_ >= 0)
    update();
}

void KXFancyPieView::focusInEvent(QFocusEvent *event) {
  // The ring lies around the whole pie, outside any single wedge, so the full view is repainted.
  if (shouldDrawFocusRing_)
    update();
  QWidget::focusInEvent(event);
}

void KXFancyPieView::focusOutEvent(QFocusEvent *event) {
  update();
  QWidget::focusOutEvent(event);
}

// Rebuilds the images that depend on size and pixel ratio alone. It must run before ensureLayers,
// which takes its size from gradientImage_.
void KXFancyPieView::ensureBackgroundImages(qreal ratio) {
  // Rounded up so that a partly covered last pixel is included: 101 points at ratio 1.5 are 151.5
  // pixels, hence 152.
  const QSize pixels(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
  if (gradientImage_.size() == pixels && gradientImage_.devicePixelRatio() == ratio && !shadowImage_.isNull())
    return;

  // White at the top edge to 0.8 white at the bottom edge.
  gradientImage_ = QImage(pixels, QImage::Format_RGB32);
  // From here on painters on this image work in the view's logical coordinates. Each painter below
  // sits in its own block so that it has finished before the image is blurred, copied or drawn.
  gradientImage_.setDevicePixelRatio(ratio);
  {
    QPainter p(&gradientImage_);
    QLinearGradient background(0, 0, 0, height());
    background.setColorAt(0, grey(1));
    background.setColorAt(1, grey(0.8));
    p.fillRect(QRectF(0, 0, width(), height()), background);
  }

  // A grey disc of 0.99 r, its shadow blurred by 10 k and 4 k below it.
  const QPointF c = toQPointF(core_.centre());
  const double r = core_.radius();
  // The shadow grows with the pie up to a radius of 100 and then stays the same. At r = 80, k is
  // 4: the shadow lies 16 below the disc and is blurred by 40.
  const double k = r <= 100 ? r / 20 : 5;
  const double disc = 0.99 * r;
  shadowImage_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  shadowImage_.setDevicePixelRatio(ratio);
  shadowImage_.fill(Qt::transparent);
  {
    QPainter p(&shadowImage_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(grey(0.5));
    p.drawEllipse(c + QPointF(0, 4 * k), disc, disc);
  }
  // The blur counts pixels while the radius is in points, hence the ratio: 40 points at ratio 2
  // are 80 pixels.
  kxBlurImage(shadowImage_, 10 * k * ratio);
  {
    // The sharp disc is added after the blur; drawn earlier it would be smeared together with its
    // shadow.
    QPainter p(&shadowImage_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(grey(0.5));
    p.drawEllipse(c, disc, disc);
  }
  // Both as drawn one over the other.
  backdropImage_ = gradientImage_.copy();
  {
    QPainter p(&backdropImage_);
    p.drawImage(QPointF(0, 0), shadowImage_);
  }
}

void KXFancyPieView::ensureLayers(qreal ratio) {
  const QSize pixels = gradientImage_.size();
  // The radius is compared as well as the size, since distances_ and the gloss are built from it.
  if (innerLayer_.size() == pixels && innerLayer_.devicePixelRatio() == ratio && layerRadius_ == core_.radius())
    return;
  // The two layers are left unfilled; drawChart clears the areas it is about to use.
  for (QImage *layer : {&innerLayer_, &outerLayer_}) {
    *layer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    layer->setDevicePixelRatio(ratio);
  }
  const QPointF c = toQPointF(core_.centre());
  const double r = core_.radius();
  layerRadius_ = core_.radius();
  layerWidth_ = pixels.width();
  // Each pixel's t: its centre's distance from the centre over the radius.
  distances_.assign(static_cast<size_t>(pixels.width()) * pixels.height(), 255);
  for (int y = 0; y < pixels.height(); y++)
    for (int x = 0; x < pixels.width(); x++) {
      // The half moves from a pixel's corner to its centre, and dividing by the ratio turns pixels
      // into points, the unit of c and r.
      const double d = std::hypot((x + 0.5) / ratio - c.x(), (y + 0.5) / ratio - c.y());
      // A zero radius would divide by zero; every pixel is then treated as lying on the rim.
      const double t = r > 0 ? d / r : 1;
      // t is stored as a byte so that the mixing in drawChart is integer arithmetic. Half the
      // radius gives 127.5, stored as 128; anything beyond the rim is capped at 255.
      distances_[static_cast<size_t>(y) * pixels.width() + x] =
          static_cast<uint8_t>(std::lround(255 * std::min(t, 1.0)));
    }

  glossImage_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  glossImage_.setDevicePixelRatio(ratio);
  glossImage_.fill(Qt::transparent);
  QPainter p(&glossImage_);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gloss(c + QPointF(0, -0.9 * r), c + QPointF(0, 0.9 * r));
  gloss.setColorAt(0, grey(1, 0.6));
  gloss.setColorAt(1, grey(1, 0));
  QPainterPath circle;
  circle.addEllipse(c, 0.9 * r, 0.9 * r);
  p.fillPath(circle, gloss);
}

namespace {

// How far beyond its wedge's bounds a slice's drawing reaches: the wedge's
// antialiased edge, and its label's shadow (2.5 below, blurred by 1).
constexpr int kWedgeMargin = 2;
constexpr int kLabelMargin = 8;

// toAlignedRect rounds outward to whole pixels first, so the margin is added to a rectangle that
// already covers everything.
QRect marginRect(const KXRect &rect, int margin) {
  return toQRectF(rect).toAlignedRect().adjusted(-margin, -margin, margin, margin);
}

} // namespace

void KXFancyPieView::paintEvent(QPaintEvent *event) {
  if (width() <= 0 || height() <= 0)
    return;
  QPainter painter(this);
  const qreal ratio = painter.device()->devicePixelRatioF();
  // A hidden view is resized without a resize event until it is shown.
  syncBounds();
  // Has to come before updateChartImage, which reads the slices and would otherwise compare and
  // draw outdated ones.
  core_.ensureDataValid();
  updateChartImage(ratio);
  painter.drawImage(QPointF(0, 0), chartImage_);

  const QRect dirty = event->region().boundingRect() & rect();
  const QPointF c = toQPointF(core_.centre());
  const double r = core_.radius();
  painter.setRenderHint(QPainter::Antialiasing);
  if (shouldDrawFocusRing_ && hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::Highlight), 3));
    painter.setBrush(Qt::NoBrush);
    // With a pen of width 3 centred on r + 1, the ring covers r − 0.5 to r + 2.5 and so just
    // overlaps the rim without leaving a gap.
    painter.drawEllipse(c, r + 1, r + 1);
  }

  // The slider and the focus ring are painted straight to the widget and never into chartImage_,
  // so a fade or a move of the slider does not make the chart stale.
  drawSliderWithRect(painter, dirty);
}

// Describes the chart as one ChartState plus one ChartSlice per slice, compares both with what was
// drawn last, and gathers in `stale` the areas that differ. When nothing differs the image is left
// alone and a paint costs just a copy. Anything new that affects the chart's look must become part
// of one of these descriptions, or changes to it will not show.
void KXFancyPieView::updateChartImage(qreal ratio) {
  // What the chart shows now.  While the handle is dragged, the selected
  // slice and the free space show the data source's live labels.
  const auto &slices = core_.slices();
  // Hover lighting needs an active window and no wedge being dragged out.
  const bool hoverLit = inKeyWindow() && !dragging_;
  const double r = core_.radius();
  KXFancyPieViewDataSource *source = core_.dataSource();
  using Op = KXFancyPieViewDataSource::Operation;
  // The handle's distance along the ring from the start of its track, as a fraction of the full
  // circle. The data source gets this value when asked for live labels.
  const float thumb = sliderTrackEnd_ - sliderTrackStart_;
  ChartState state;
  state.pixels = QSize(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
  state.ratio = ratio;
  state.centre = core_.centre();
  state.radius = r;
  state.maxPos = core_.maxPos();
  state.highlightEmpty = highlightEmpty_;
  state.highlight = palette().color(QPalette::Highlight).rgba();
  if (state.maxPos < 1) {
    std::optional<AttributedText> live;
    if (resizingSlice_ && core_.selectedSlice() >= 0 && source &&
        source->respondsTo(Op::LabelForEmptySliceWhilstResizingSliceWithThumbPosition))
      live = source->pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(
          core_, static_cast<uint64_t>(core_.selectedSlice()), thumb);
    // The core's label stands in when no resize is going on, the data source does not offer a live
    // one, or it returns none.
    state.emptyLabel = live ? live : core_.emptyLabel();
  }

  // A change in size, ratio, centre, radius or highlight colour touches everything, so the image
  // is redrawn in full and the comparison per slice is skipped.
  const bool whole = chartImage_.size() != state.pixels || chartImage_.devicePixelRatio() != ratio ||
                     state.pixels != chartState_.pixels || state.ratio != chartState_.ratio ||
                     state.centre != chartState_.centre || state.radius != chartState_.radius ||
                     state.highlight != chartState_.highlight;
  if (whole) {
    chartImage_ = QImage(state.pixels, QImage::Format_ARGB32_Premultiplied);
    chartImage_.setDevicePixelRatio(ratio);
  }
  QRegion stale;
  if (whole)
    stale = rect();
  // Uses the wider label margin so that the label's shadow is erased and redrawn together with the
  // wedge.
  auto wedgeBounds = [&](double from, double to) {
    return marginRect(PieCore::pathForPieFrom(from, to, core_.centre(), r).bounds(), kLabelMargin);
  };
  // The slices whose look changed, where they were and where they are.
  std::vector<ChartSlice> now(slices.size());
  for (size_t i = 0; i < slices.size(); i++) {
    KXFancyPieSlice &slice = *slices[i];
    ChartSlice &key = now[i];
    key.from = slice.position();
    // The drawn end stops at the full circle: position 0.9 with size 0.2 ends at 1. key.size keeps
    // the 0.2, because label placement takes the uncapped size.
    key.to = std::min<double>(slice.position() + slice.size(), 1);
    key.position = slice.position();
    key.size = slice.size();
    const int64_t index = static_cast<int64_t>(i);
    // The alpha of the black laid over the slice: none for the selected one, 0.3 under the
    // pointer, 0.7 for the rest. Selection wins over hover.
    key.dim = index == core_.selectedSlice() ? 0 : (index == hoverSlice_ && hoverLit ? 0.3 : 0.7);
    const KXFancyPieShading &shading = slice.shading();
    key.inner = shading.inner;
    key.outer = shading.outer;
    std::optional<AttributedText> live;
    if (resizingSlice_ && index == core_.selectedSlice() && source &&
        source->respondsTo(Op::LiveResizeLabelForSliceWithThumbPosition))
      live = source->pieViewLiveResizeLabelForSliceWithThumbPosition(core_, i, thumb);
    const std::optional<AttributedText> &label = live ? live : slice.label();
    // Only an index that was also drawn last time, in an image still in use, has an old look to
    // compare with.
    const bool drawn = !whole && i < chartSlices_.size();
    const bool sameLabel = drawn && chartSlices_[i].label == label;
    // The label is copied only when it changed.
    if (sameLabel)
      key.label = std::move(chartSlices_[i].label);
    else
      key.label = label;
    if (whole)
      continue;
    if (sameLabel) {
      // The old label may have been moved out just above, so from here on only the other fields of
      // the old entry may be read.
      const ChartSlice &old = chartSlices_[i];
      if (old.from == key.from && old.to == key.to && old.position == key.position && old.size == key.size &&
          old.inner == key.inner && old.outer == key.outer && old.dim == key.dim)
        continue;
    }
    // Both the new and the old place are redrawn. A slice that went from 0.2–0.5 to 0.3–0.6 must
    // also be cleared from 0.2 to 0.3, where another wedge or free space may now show.
    if (key.to > key.from)
      stale += wedgeBounds(key.from, key.to);
    if (i < chartSlices_.size() && chartSlices_[i].to > chartSlices_[i].from)
      stale += wedgeBounds(chartSlices_[i].from, chartSlices_[i].to);
  }
  if (!whole) {
    // Slices that no longer exist leave their old wedges to be painted over.
    for (size_t i = slices.size(); i < chartSlices_.size(); i++)
      if (chartSlices_[i].to > chartSlices_[i].from)
        stale += wedgeBounds(chartSlices_[i].from, chartSlices_[i].to);
    // The free space follows the same rule: stale where it is now and where it was, if there was
    // any.
    if (state.maxPos != chartState_.maxPos || state.highlightEmpty != chartState_.highlightEmpty ||
        state.emptyLabel != chartState_.emptyLabel) {
      if (state.maxPos < 1)
        stale += wedgeBounds(state.maxPos, 1);
      if (chartState_.maxPos < 1)
        stale += wedgeBounds(chartState_.maxPos, 1);
    }
  }
  stale &= rect();
  // The new descriptions are stored even when nothing is stale, since some old labels have been
  // moved into them.
  chartSlices_ = std::move(now);
  chartState_ = std::move(state);
  if (stale.isEmpty())
    return;
  QPainter chart(&chartImage_);
  // Pixels outside the stale region must stay as they are, and everything drawChart paints is
  // limited by this clip.
  chart.setClipRegion(stale);
  drawChart(chart, stale, ratio, chartSlices_, chartState_);
}

// Paints from back to front: backdrop, wedges, drop highlight, gloss, labels. It reads slices from
// its arguments rather than from the core, so what it draws is exactly what updateChartImage
// compared. The caller must already have clipped the painter to `region`.
void KXFancyPieView::drawChart(QPainter &painter, const QRegion &region, qreal ratio,
                               const std::vector<ChartSlice> &chartSlices, const ChartState &state) {
  auto touches = [&region](const KXRect &rect, int margin) {
    return region.intersects(marginRect(rect, margin));
  };

  // Comes before ensureLayers, which copies its dimensions from the gradient image.
  ensureBackgroundImages(ratio);
  // Also wipes the stale region, as the opaque backdrop replaces whatever was drawn there before.
  painter.drawImage(QPointF(0, 0), backdropImage_);

  const QPointF c = toQPointF(state.centre);
  const double r = state.radius;
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);

  // The wedges and the free space.  Every shading runs linearly from its
  // inner colour at the centre to its outer colour at the rim, so the
  // shaded wedges are the wedges filled with their inner colours, times
  // 1 − t, plus the wedges filled with their outer colours, times t (t
  // being the distance from the centre over the radius).  Both are plain
  // antialiased fills, their edges' coverage the same in both, and the
  // sum is what the shadings give, edges included.  The darkening by
  // black at alpha a of an opaque colour is folded into its colours as
  // 1 − a times them.
  const QRect dirty = region.boundingRect() & rect();
  ensureLayers(ratio);
  struct Fill {
    QPainterPath path;
    QColor inner, outer;
    double dim; // black at this alpha over it still to come
  };
  std::vector<Fill> fills;
  for (const ChartSlice &slice : chartSlices) {
    // Slices without extent are skipped, and so are those whose wedge does not reach the region.
    if (!(slice.to > slice.from) ||
        !touches(PieCore::pathForPieFrom(slice.from, slice.to, state.centre, r).bounds(), kWedgeMargin))
      continue;
    // For opaque colours the darkening goes into the colours and dim becomes 0. Translucent ones
    // keep their colours and have the black filled over them after the mixing.
    if (slice.inner.alpha >= 1 && slice.outer.alpha >= 1)
      fills.push_back({wedgePath(c, r, slice.from, slice.to), darkened(slice.inner, slice.dim),
                       darkened(slice.outer, slice.dim), 0});
    else
      fills.push_back({wedgePath(c, r, slice.from, slice.to), toQColor(slice.inner), toQColor(slice.outer), slice.dim});
  }
  const float maxPos = state.maxPos;
  const std::optional<KXPieWedge> freeWedge =
      maxPos < 1 ? std::optional<KXPieWedge>(PieCore::pathForPieFrom(maxPos, 1, state.centre, r)) : std::nullopt;
  const bool drawFree = freeWedge && touches(freeWedge->bounds(), kWedgeMargin);
  if (drawFree)
    fills.push_back({wedgePath(c, r, maxPos, 1), grey(0.1), grey(0.085), 0});
  if (!fills.empty() && !dirty.isEmpty()) {
    // The update region's rectangles in device pixels.
    std::vector<QRect> areas;
    for (const QRect &area : region) {
      const QRect logical = area & rect();
      // Rounds outward to whole device pixels. QRect's right and bottom are inclusive, hence the +
      // 1 before scaling and the − 1 after it: at ratio 1.5, points 1 to 2 span 1.5 to 4.5 and
      // become pixels 1 to 4.
      const QRect pixels = QRect(QPoint(static_cast<int>(std::floor(logical.left() * ratio)),
                                        static_cast<int>(std::floor(logical.top() * ratio))),
                                 QPoint(static_cast<int>(std::ceil((logical.right() + 1) * ratio)) - 1,
                                        static_cast<int>(std::ceil((logical.bottom() + 1) * ratio)) - 1)) &
                           innerLayer_.rect();
      if (!pixels.isEmpty())
        areas.push_back(pixels);
    }
    // The same paths go into both layers, once in inner and once in outer colours. Only the areas
    // in use are cleared, so the rest may hold pixels from earlier calls; the clip keeps these
    // from being shown.
    for (QImage *layer : {&innerLayer_, &outerLayer_}) {
      for (const QRect &pixels : areas)
        for (int y = pixels.top(); y <= pixels.bottom(); y++)
          std::fill_n(reinterpret_cast<uint32_t *>(layer->scanLine(y)) + pixels.left(), pixels.width(), 0u);
      QPainter p(layer);
      p.setClipRegion(region);
      p.setRenderHint(QPainter::Antialiasing);
      for (const Fill &fill : fills)
        p.fillPath(fill.path, layer == &innerLayer_ ? fill.inner : fill.outer);
    }
    const ptrdiff_t stride = layerWidth_;
    for (const QRect &pixels : areas)
      for (int y = pixels.top(); y <= pixels.bottom(); y++) {
        uint32_t *in = reinterpret_cast<uint32_t *>(innerLayer_.scanLine(y));
        const uint32_t *out = reinterpret_cast<const uint32_t *>(outerLayer_.constScanLine(y));
        const uint8_t *ts = distances_.data() + y * stride;
        for (int x = pixels.left(); x <= pixels.right(); x++) {
          // Both values zero means no wedge covers this pixel, and there is nothing to mix.
          const uint32_t a = in[x], b = out[x];
          if (!(a | b))
            continue;
          // u and t add up to 255, so each byte is a weighted mean, with 127 added to round. For a
          // = 200, b = 100 and t = 51 the sum is 40800 + 5100 + 127, which divided by 255 gives
          // 180. The pixels are premultiplied, so alpha is mixed the same way as colour.
          const uint32_t t = ts[x], u = 255 - t;
          uint32_t mixed = 0;
          for (int shift = 0; shift < 32; shift += 8)
            mixed |= ((((a >> shift) & 0xff) * u + ((b >> shift) & 0xff) * t + 127) / 255) << shift;
          in[x] = mixed;
        }
      }
    // Black over colours that are not opaque, as a fill of its own.
    if (std::any_of(fills.begin(), fills.end(), [](const Fill &f) { return f.dim > 0; })) {
      // Runs after the mixing because black over a translucent colour also changes its alpha,
      // which cannot be folded into the two colours.
      QPainter p(&innerLayer_);
      p.setClipRegion(region);
      p.setRenderHint(QPainter::Antialiasing);
      for (const Fill &fill : fills)
        if (fill.dim > 0)
          p.fillPath(fill.path, grey(0, fill.dim));
    }
    painter.drawImage(QPointF(0, 0), innerLayer_);
  }
  if (drawFree && state.highlightEmpty) {
    const QPainterPath free = wedgePath(c, r, maxPos, 1);
    painter.save();
    // Clipping to the wedge cuts off the outer half of the 4-wide stroke, leaving a 2-wide line
    // inside the edge. IntersectClip keeps the stale region's clip in force, and restore brings it
    // back for the gloss and the labels.
    painter.setClipPath(free, Qt::IntersectClip);
    painter.strokePath(free, QPen(QColor::fromRgba(state.highlight), 4));
    painter.restore();
  }

  // The gloss: 60% white at the top of the circle of 0.9 r, fading to
  // nothing at its bottom (an image made with the layers).
  painter.drawImage(QPointF(0, 0), glossImage_);

  // Labels (the live ones while the handle is dragged), each drawn where
  // its shadow may reach.
  labelCaches_.resize(chartSlices.size());
  // A cache belongs to an index, not to a slice. When slices shift, the text comparison in
  // Measurer notices and the label is rendered again.
  for (size_t i = 0; i < chartSlices.size(); i++) {
    const ChartSlice &slice = chartSlices[i];
    if (!(slice.to > slice.from) ||
        !touches(PieCore::pathForPieFrom(slice.from, slice.to, state.centre, r).bounds(), kLabelMargin))
      continue;
    drawLabel(painter, slice.label, slice.size, slice.position, labelCaches_[i]);
  }
  // A remainder of 0.0001 or less is treated as rounding and gets no label.
  if (maxPos < 0.9999f && freeWedge && touches(freeWedge->bounds(), kLabelMargin))
    drawLabel(painter, state.emptyLabel, std::max(1 - maxPos, 0.0f), maxPos, *emptyLabelCache_);
}

void KXFancyPieView::drawLabel(QPainter &painter, const std::optional<AttributedText> &label, float size,
                               float position, LabelCache &cache) {
  if (!label)
    return;
  // placeLabel calls back into the measurer, which fills this cache's layout. The pointer is
  // cleared right after so that it cannot refer to a cache that a later resize has moved.
  measurer_->cache = &cache;
  const std::optional<KXPieLabelPlacement> placement = core_.placeLabel(label, size, position, *measurer_);
  measurer_->cache = nullptr;
  if (!placement || !(placement->rect.width > 0) || !(placement->rect.height > 0))
    return;

  const QRectF fitted = toQRectF(placement->rect);
  const qreal ratio = painter.device()->devicePixelRatioF();
  // Room for the shadow: 2.5 below, and its blur on every side.
  constexpr double kMargin = 2, kShadowY = 2.5;
  // The image starts on a whole device pixel so that it is copied without resampling. With ratio 2
  // and x = 10.3, 8.3 points are 16.6 pixels, floored to 16, so the origin is 8.
  const QPointF origin(std::floor((fitted.x() - kMargin) * ratio) / ratio,
                       std::floor((fitted.y() - kMargin) * ratio) / ratio);
  // Holds the margin plus the fraction lost to flooring, −2.3 in that example. It serves as part
  // of the cache key: a label that moves by whole device pixels keeps its image, while another
  // fraction would place the glyphs differently and needs a new one.
  const QPointF offset = origin - fitted.topLeft();
  if (cache.image.isNull() || cache.width != static_cast<float>(fitted.width()) ||
      cache.height != static_cast<float>(fitted.height()) || cache.ratio != ratio || cache.imageOffset != offset) {
    const QSize pixels(static_cast<int>(std::ceil((fitted.right() + kMargin - origin.x()) * ratio)) + 1,
                       static_cast<int>(std::ceil((fitted.bottom() + kMargin + kShadowY - origin.y()) * ratio)) + 1);
    QImage glyphs(pixels, QImage::Format_ARGB32_Premultiplied);
    glyphs.setDevicePixelRatio(ratio);
    glyphs.fill(Qt::transparent);
    {
      QPainter p(&glyphs);
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::TextAntialiasing);
      p.translate(fitted.topLeft() - origin);
      // The placement may shrink the label to fit, so the scale is applied to the drawing while
      // the layout itself stays as measured.
      p.scale(placement->scaleX, placement->scaleY);
      cache.layout->layout.draw(p, QPointF(0, 0));
    }
    // The shadow: the glyphs' shape in black, blurred by 1, 2.5 below.
    QImage shadow = glyphs;
    {
      QPainter p(&shadow);
      // SourceIn keeps the alpha already in the image and replaces its colour, so the fill turns
      // the glyphs black without painting the space around them.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(QRectF(0, 0, pixels.width() / ratio, pixels.height() / ratio), Qt::black);
    }
    kxBlurImage(shadow, 1 * ratio);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      // The shadow goes first so that the glyphs lie on top of it.
      p.drawImage(QPointF(0, kShadowY), shadow);
      p.drawImage(QPointF(0, 0), glyphs);
    }
    cache.image = std::move(image);
    cache.width = static_cast<float>(fitted.width());
    cache.height = static_cast<float>(fitted.height());
    cache.ratio = ratio;
    cache.imageOffset = offset;
  }
  painter.drawImage(fitted.topLeft() + cache.imageOffset, cache.image);
}

// --- enabling ------------------------------------------------------------------

void KXFancyPieView::setEnabled(bool enabled) {
  // enabled_ is a flag of this class, read by the press and release handlers. QWidget's own
  // enabled state is not touched, so events keep arriving and hovering and dragging wedges out go
  // on working.
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  if (enabled)
    setFocus(Qt::OtherFocusReason);
}

bool KXFancyPieView::areSubviewsVisible() const {
  // The first child that is a widget gives the answer; children that are plain objects are passed
  // over.
  for (QObject *child : children())
    if (auto *view = qobject_cast<QWidget *>(child))
      return !view->isHidden();
  return false;
}

// --- the slider ----------------------------------------------------------------

namespace {

TimeInterval now() { return Clock::current()->now(); }

// The ring segment between the two radii from fraction `start` to `end`:
// the outer arc, then the inner arc back, closed.
QPainterPath bezierPathForBarWithCentre(const QPointF &centre, double innerRadius, double outerRadius, double start,
                                        double end) {
  QPainterPath path;
  const QRectF outerRect(centre.x() - outerRadius, centre.y() - outerRadius, 2 * outerRadius, 2 * outerRadius);
  const QRectF innerRect(centre.x() - innerRadius, centre.y() - innerRadius, 2 * innerRadius, 2 * innerRadius);
  // arcMoveTo sets the starting point without drawing a line to it.
  path.arcMoveTo(outerRect, 360 * start);
  path.arcTo(outerRect, 360 * start, 360 * (end - start));
  // The negative sweep runs back from end to start, and arcTo adds the straight edge from the
  // outer to the inner radius. From 0.25 to 0.5 the outer arc goes from 90 to 180 degrees and the
  // inner one from 180 back to 90.
  path.arcTo(innerRect, 360 * end, -360 * (end - start));
  path.closeSubpath();
  return path;
}

QColor withAlpha(const KXColor &color, double alpha) {
  QColor c = toQColor(color);
  // Replaces the colour's own alpha instead of multiplying it.
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

} // namespace

// Worked out anew on each call from the current size, so there is nothing to invalidate after a
// resize.
KXPieSliderGeometry KXFancyPieView::sliderGeometry() const {
  return KXPieSliderGeometry::forChart({0, 0, double(width()), double(height())}, core_.centre(), core_.radius());
}

KXRect KXFancyPieView::boundsForSliderBar() const {
  const KXPieSliderValues &v = slider_.values();
  return sliderGeometry().boundsForSliderBar(v.sliderTrackStart, v.sliderTrackEnd, v.sliderMax);
}

std::array<KXPoint, 4> KXFancyPieView::sliderHandleBoundingPath() const {
  return sliderGeometry().handle(slider_.values().sliderTrackEnd);
}

void KXFancyPieView::redrawSliderBar() {
  // The grip's shadow reaches a pixel past the bar.
  setNeedsDisplayInRect(boundsForSliderBar());
}

// Copies the track into the fields updateChartImage uses for live labels. Call it after every
// change to the slider's values, or those labels lag behind the handle.
void KXFancyPieView::syncSliderFields() {
  sliderTrackStart_ = slider_.values().sliderTrackStart;
  sliderTrackEnd_ = slider_.values().sliderTrackEnd;
}

void KXFancyPieView::stopFadeTimer() {
  // Invalidated before the pointer is dropped, so that a repeating timer cannot tick again. The
  // ticks themselves call this when their animation is over.
  if (fadeTimer_)
    fadeTimer_->invalidate();
  fadeTimer_.reset();
}

void KXFancyPieView::stopMoveTimer() {
  if (moveTimer_)
    moveTimer_->invalidate();
  moveTimer_.reset();
}

void KXFancyPieView::fadeSliderIn() {
  // Both fades share one timer; stopping it first keeps two opposing fades from ticking at once.
  stopFadeTimer();
  // A false return means no animation is needed, and a single redraw shows the final state.
  if (slider_.fadeIn(now()))
    fadeTimer_ = Timer::scheduled(KXPieSlider::kTickInterval, true, [this](Timer &) { KXFPV_fadeInTick(); });
  else
    redrawSliderBar();
}

void KXFancyPieView::fadeSliderOut() {
  stopFadeTimer();
  if (slider_.fadeOut(now()))
    fadeTimer_ = Timer::scheduled(KXPieSlider::kTickInterval, true, [this](Timer &) { KXFPV_fadeOutTick(); });
  else
    redrawSliderBar();
}

// Each fade's timer runs its own tick; the slider knows which way it fades
// (a reversed fade restarts the timer with the other tick).
void KXFancyPieView::KXFPV_fadeInTick() {
  if (!slider_.fadeTick(now()))
    stopFadeTimer();
  redrawSliderBar();
}

void KXFancyPieView::KXFPV_fadeOutTick() {
  if (!slider_.fadeTick(now()))
    stopFadeTimer();
  redrawSliderBar();
}

void KXFancyPieView::moveSliderToSlice(uint64_t index) {
  syncBounds();
  core_.ensureDataValid();
  if (index >= core_.slices().size())
    return;
  const KXFancyPieSlice &slice = *core_.slices()[index];
  // In order: track start, track end, smallest size, largest size and colour. A slice at 0.2 of
  // size 0.3 therefore puts the handle at 0.5.
  const KXPieSliderValues destination{slice.position(), slice.position() + slice.size(), slice.minSize(),
                                      slice.maxSize(), slice.color()};
  // Marks the bar's old place before the values change. The call at the end marks the new one;
  // without this first one, traces of the old bar could remain.
  redrawSliderBar();
  stopMoveTimer();
  if (slider_.moveTo(destination, now())) {
    moveTimer_ = Timer::scheduled(KXPieSlider::kTickInterval, true, [this](Timer &) { KXFPV_moveTick(); });
    // The handle is leaving the pointer, so the grab cursor goes until the move has ended.
    setOpenHandCursor(false);
  }
  syncSliderFields();
  redrawSliderBar();
}

void KXFancyPieView::KXFPV_moveTick() {
  redrawSliderBar();
  const bool goesOn = slider_.moveTick(now());
  syncSliderFields();
  redrawSliderBar();
  if (!goesOn) {
    stopMoveTimer();
    // The handle is now at rest, so whether the pointer is on it is decided again.
    core_.hooks().checkMousePosition();
  }
}

void KXFancyPieView::finishAnimationsNow() {
  redrawSliderBar();
  // Read first, because finishing the animations ends the move. A fade alone leaves the handle
  // where it was and needs no new look at the pointer.
  const bool wasMoving = slider_.sliderIsMoving();
  slider_.finishAnimationsNow();
  stopMoveTimer();
  stopFadeTimer();
  syncSliderFields();
  if (wasMoving)
    core_.hooks().checkMousePosition();
  redrawSliderBar();
}

void KXFancyPieView::drawSliderWithRect(QPainter &painter, const QRect &dirty) {
  const float opacity = slider_.sliderOpacity();
  if (opacity <= 0 || !dirty.intersects(toQRectF(boundsForSliderBar()).toAlignedRect().adjusted(-2, -2, 2, 2)))
    return;
  const KXPieSliderGeometry g = sliderGeometry();
  const KXPieSliderValues &v = slider_.values();
  const QPointF c = toQPointF(g.centre);
  const KXColor base = kxBlend(v.sliderBaseColor, 0.6, KXColor::fromRGBA(0, 0, 0, v.sliderBaseColor.alpha));
  // The slider's min and max are sizes, so adding the start turns them into places on the ring:
  // start 0.2 and min 0.1 give m = 0.3.
  const float m = v.sliderTrackStart + v.sliderMin, M = v.sliderTrackStart + v.sliderMax;
  const double ri = g.innerRadius, ro = g.outerRadius, grip = g.grip;
  // The handle is `grip` long, measured here as a fraction of the inner circumference. A grip of
  // 12 on a radius of 100 is 12 / 628.3, about 0.019.
  const double handleArc = grip / (2 * std::numbers::pi * ri);

  // A transparency layer: the shapes overlap, so the opacity is applied
  // once to what they make together.
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QRect area = toQRectF(boundsForSliderBar()).toAlignedRect().adjusted(-2, -2, 2, 2) & rect();
  QImage layer(area.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Lets the shapes below use the view's coordinates although the layer covers just the bar's
    // area.
    p.translate(-area.topLeft());
    // The part above the minimum, which dragging can give back, is lighter than the part below it,
    // drawn next at 0.8.
    if (v.sliderTrackEnd > m)
      p.fillPath(bezierPathForBarWithCentre(c, ri, ro, m, v.sliderTrackEnd), withAlpha(base, 0.5));
    if (m > v.sliderTrackStart)
      p.fillPath(bezierPathForBarWithCentre(c, ri, ro, v.sliderTrackStart, m), withAlpha(base, 0.8));
    // A thin track through the middle of the bar shows how far the handle can still go.
    if (M > v.sliderTrackEnd)
      p.fillPath(bezierPathForBarWithCentre(c, ri + 0.3 * grip, ri + 0.7 * grip, v.sliderTrackEnd, M), QColor(0, 0, 0, 128));
    // The slice is shorter than the handle, so part of the handle lies before the track's start.
    // That part gets a faint fill: with a track of 0.01 and a handle of 0.019, it reaches 0.009
    // back.
    if (grip > (v.sliderTrackEnd - v.sliderTrackStart) * 2 * std::numbers::pi * ri)
      p.fillPath(bezierPathForBarWithCentre(c, ri, ro, v.sliderTrackEnd - handleArc, v.sliderTrackStart), withAlpha(base, 0.15));
    // The grip: three lines across the handle, a white shadow half a point
    // right of and a point below them on screen.
    for (const auto &[offset, colour] :
         {std::pair{QPointF(0.5, 1), QColor(Qt::white)}, std::pair{QPointF(0, 0), withAlpha(base, 0.8)}}) {
      // The list has the white shadow first, so the darker lines are drawn over it.
      p.setPen(QPen(colour, 1));
      for (double y : {0.3 * grip, 0.5 * grip, 0.7 * grip})
        p.drawLine(toQPointF(g.handlePoint(v.sliderTrackEnd, 0.2 * grip, y)) + offset,
                   toQPointF(g.handlePoint(v.sliderTrackEnd, 0.8 * grip, y)) + offset);
    }
  }
  painter.save();
  painter.setOpacity(opacity);
  painter.drawImage(area.topLeft(), layer);
  painter.restore();
}

// --- the mouse -------------------------------------------------------------------

void KXFancyPieView::setOpenHandCursor(bool shown) {
  // Pushing and popping happen only on a change, which keeps this view's open hand on the stack at
  // most once.
  if (shown == cursorInSliderHandle_)
    return;
  cursorInSliderHandle_ = shown;
  if (shown)
    ui::CursorStack::push(ui::CursorStack::kOpenHand);
  else
    ui::CursorStack::pop();
}

void KXFancyPieView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return;
  syncBounds();
  const QPointF p = event->position();
  // The handle is tested before dragStart_ is set, so one press can start a resize or a wedge drag
  // but not both.
  if (enabled_ && slider_.handleDraggable() &&
      sliderGeometry().handleContains(slider_.values().sliderTrackEnd, {p.x(), p.y()})) {
    mouseDownInHandle(p);
    return;
  }
  // Dragging a wedge out works whether or not the view is enabled.
  dragStart_ = p;
}

void KXFancyPieView::mouseDownInHandle(const QPointF &point) {
  const KXPieSliderValues &v = slider_.values();
  // Stores the track, its limits and the pointer's angle at the press. Later steps pass just a new
  // angle, so the drag is measured from where the handle was grabbed.
  handleDrag_.emplace(v.sliderTrackStart, v.sliderTrackEnd, v.sliderMin, v.sliderMax,
                      kxPiePointerAngle(core_.centre(), {point.x(), point.y()}));
  // From now on updateChartImage asks the data source for live labels.
  resizingSlice_ = true;
  // Goes on top of the open hand, which comes back into view when this one is popped.
  ui::CursorStack::push(ui::CursorStack::kClosedHand);
  KXFancyPieViewDataSource *source = core_.dataSource();
  if (source && source->respondsTo(KXFancyPieViewDataSource::Operation::WillResizeSlice) && selectedSlice() >= 0)
    source->pieViewWillResizeSlice(core_, static_cast<uint64_t>(selectedSlice()));
}

void KXFancyPieView::handleDragStep(const QPointF &point) {
  const float thumb = handleDrag_->step(kxPiePointerAngle(core_.centre(), {point.x(), point.y()}));
  redrawSliderBar();
  // The start stays fixed; dragging changes the track's end alone.
  slider_.setTrackEnd(slider_.values().sliderTrackStart + thumb);
  syncSliderFields();
  redrawSliderBar();
  const int64_t selected = selectedSlice();
  // Without a valid selection the slider still follows the pointer, but no slice is resized.
  if (selected < 0 || static_cast<uint64_t>(selected) >= core_.slices().size())
    return;
  KXFancyPieViewDataSource *source = core_.dataSource();
  // The data source may turn the handle's position into a different size, such as a rounded one,
  // so slice and handle need not agree exactly. If it offers no answer, the handle's value is used
  // directly.
  const float size = source && source->respondsTo(KXFancyPieViewDataSource::Operation::SizeOfSliceWithThumbPosition)
                         ? source->pieViewSizeOfSliceWithThumbPosition(core_, static_cast<uint64_t>(selected), thumb)
                         : thumb;
  core_.slices()[selected]->setSize(size);
  // Follows setSize because the later slices start where this one now ends.
  core_.updatePositionsFromSlice(selected);
  // The slice, the slices after it, the free space and their labels.
  update();
}

void KXFancyPieView::endHandleDrag(const QPointF &point) {
  // The release point counts as a last step, since it can differ from the last move.
  handleDragStep(point);
  // Read before the reset below destroys the drag.
  const float thumb = handleDrag_->thumb();
  handleDrag_.reset();
  // The pointer may have left the handle, for instance when the size reached its limit. Then the
  // open hand beneath goes too; otherwise the pop below brings it back.
  if (!sliderGeometry().handleContains(slider_.values().sliderTrackEnd, {point.x(), point.y()}))
    setOpenHandCursor(false);
  ui::CursorStack::pop();
  // Cleared before the data source is told, so anything it causes to be drawn uses the ordinary
  // labels.
  resizingSlice_ = false;
  update();
  KXFancyPieViewDataSource *source = core_.dataSource();
  if (source && source->respondsTo(KXFancyPieViewDataSource::Operation::DidResizeSliceNewSize) && selectedSlice() >= 0)
    source->pieViewDidResizeSliceNewSize(core_, static_cast<uint64_t>(selectedSlice()), thumb);
}

void KXFancyPieView::mouseMoveEvent(QMouseEvent *event) {
  if (handleDrag_) {
    if (event->buttons() & Qt::LeftButton)
      handleDragStep(event->position());
    return;
  }
  // Small movements during a click stay below the platform's drag distance and still count as a
  // click.
  if (dragStart_ && (event->buttons() & Qt::LeftButton) &&
      (event->position() - *dragStart_).manhattanLength() >= QApplication::startDragDistance()) {
    syncBounds();
    // The slice under the pointer now is dragged, not the one under the press. If there is none,
    // dragStart_ stays set and a later move can still start the drag.
    const int64_t index = core_.hitTestSlicesAt({event->position().x(), event->position().y()});
    if (index >= 0) {
      // Cleared first because the drag runs its own event loop and the release that ends it need
      // not reach mouseReleaseEvent.
      dragStart_.reset();
      startDragOfSlice(static_cast<uint64_t>(index), event->position());
      return;
    }
  }
  if (event->buttons() == Qt::NoButton && inKeyWindow())
    mouseOverPoint(event->position());
  QWidget::mouseMoveEvent(event);
}

void KXFancyPieView::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return;
  dragStart_.reset();
  if (handleDrag_) {
    // The release that ends a drag selects nothing.
    endHandleDrag(event->position());
    return;
  }
  if (!enabled_)
    return;
  syncBounds();
  const QPointF p = event->position();
  const int64_t index = core_.hitTestSlicesAt({p.x(), p.y()});
  // The next pointer move finds the hovered slice anew.
  hoverSlice_ = -1;
  KXFancyPieViewDelegate *delegate = core_.delegate();
  // A click outside the slices clears the selection. Otherwise the delegate may refuse; one that
  // does not answer the question counts as agreeing.
  if (index < 0)
    deselectAll();
  else if (!delegate || !delegate->respondsTo(KXFancyPieViewDelegate::Operation::ShouldSelectSlice) ||
           delegate->pieViewShouldSelectSlice(core_, static_cast<uint64_t>(index)))
    setSelectedSlice(index);
  update();
}

void KXFancyPieView::leaveEvent(QEvent *event) {
  mouseExited();
  QWidget::leaveEvent(event);
}

void KXFancyPieView::mouseExited() {
  setOpenHandCursor(false);
  if (hoverSlice_ >= 0) {
    const int64_t old = hoverSlice_;
    hoverSlice_ = -1;
    setNeedsDisplayInRect(core_.boundsForSlice(static_cast<uint64_t>(old)));
  }
}

// --- the keys ----------------------------------------------------------------------

void KXFancyPieView::keyPressEvent(QKeyEvent *event) {
  // A message laid over the chart takes the keys (its parent's handling).
  if (areSubviewsVisible()) {
    // An ignored key event is passed on by Qt to the parent widget.
    event->ignore();
    return;
  }
  // Dropping the keypad flag makes the arrow and paging keys of a numeric pad count as plain ones.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const bool plain = modifiers == Qt::NoModifier;
  // Home and End also work together with Control; the other keys must come without modifiers.
  // Whatever is not handled here reaches QWidget, which lets it go on to the parent.
  const bool home = plain || modifiers == Qt::ControlModifier;
  switch (event->key()) {
  case Qt::Key_Down:
    if (plain)
      return core_.moveDown();
    break;
  case Qt::Key_PageDown:
    if (plain)
      return core_.pageDown();
    break;
  case Qt::Key_Up:
    if (plain)
      return core_.moveUp();
    break;
  case Qt::Key_PageUp:
    if (plain)
      return core_.pageUp();
    break;
  case Qt::Key_Home:
    if (home)
      return core_.moveToBeginningOfDocument();
    break;
  case Qt::Key_End:
    if (home)
      return core_.moveToEndOfDocument();
    break;
  case Qt::Key_Left:
    if (plain)
      return core_.moveLeft();
    break;
  case Qt::Key_Right:
    if (plain)
      return core_.moveRight();
    break;
  case Qt::Key_Backspace:
    if (plain)
      return core_.deleteBackward();
    break;
  case Qt::Key_Delete:
    if (plain)
      return core_.deleteForward();
    break;
  case Qt::Key_Escape:
    if (plain)
      return core_.cancelOperation();
    break;
  default:
    break;
  }
  QWidget::keyPressEvent(event);
}

// --- dragging a wedge out --------------------------------------------------------

QImage KXFancyPieView::dragImageForSlice(uint64_t index, QRect *frameOut) {
  syncBounds();
  core_.ensureDataValid();
  // The empty image tells startDragOfSlice that there is nothing to drag.
  if (index >= core_.slices().size())
    return {};
  // One point on each side makes room for the outer half of the 2-wide outline.
  const QRect frame = toQRectF(core_.boundsForSlice(index)).toAlignedRect().adjusted(-1, -1, 1, 1);
  if (frameOut)
    *frameOut = frame;
  const qreal ratio = devicePixelRatioF();
  // Both may be needed before any paint has happened, and in this order.
  ensureBackgroundImages(ratio);
  ensureLayers(ratio);
  KXFancyPieSlice &slice = *core_.slices()[index];
  const QPointF c = toQPointF(core_.centre());
  const double r = core_.radius();
  const QPainterPath wedge =
      wedgePath(c, r, slice.position(), std::min<double>(slice.position() + slice.size(), 1));

  // The picture as on screen, then the whole of it at half opacity.
  QImage picture(frame.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  {
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-frame.topLeft());
    // Stroked before the clip is set, so the outline's outer half survives; the fills then cover
    // its inner half.
    p.strokePath(wedge, QPen(Qt::black, 2));
    p.setClipPath(wedge);
    p.drawImage(QPointF(0, 0), gradientImage_);
    // Uses the slice's own colours without the darkening seen in the chart, so a slice that is not
    // selected also drags at full brightness.
    QRadialGradient shading(c, r);
    shading.setColorAt(0, toQColor(slice.shading().inner));
    shading.setColorAt(1, toQColor(slice.shading().outer));
    p.fillPath(wedge, shading);
    QPainterPath circle;
    circle.addEllipse(c, 0.9 * r, 0.9 * r);
    p.setClipPath(circle, Qt::IntersectClip);
    p.drawImage(QPointF(0, 0), glossImage_);
  }
  QImage image(picture.size(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setOpacity(0.5);
    p.drawImage(QPointF(0, 0), picture);
  }
  return image;
}

void KXFancyPieView::startDragOfSlice(uint64_t index, const QPointF &point) {
  QRect frame;
  const QImage image = dragImageForSlice(index, &frame);
  if (image.isNull())
    return;
  // The index the wedge has now: a slice deleted by the keys leaves the
  // later ones' own indices behind until the next reload.
  const plist::Value payload(plist::Dictionary{{"slice", plist::Value(static_cast<int64_t>(index))}});
  // Ownership passes to the QDrag through setMimeData, so it is not deleted here.
  auto *data = new QMimeData;
  data->setData(QString::fromLatin1(kKXFancyPieSlicePboardType), QByteArray::fromStdString(payload.toXML()));
  QDrag drag(this);
  drag.setMimeData(data);
  drag.setPixmap(QPixmap::fromImage(image));
  // Measured from the picture's corner so that the wedge does not jump under the pointer: with the
  // frame at (40, 30) and the pointer at (55, 42), the hot spot is (15, 12).
  drag.setHotSpot((point - QPointF(frame.topLeft())).toPoint());
  setDragging(true);
  // Blocks until the drag is over, so setDragging brackets exactly its duration.
  drag.exec(Qt::CopyAction, Qt::CopyAction);
  setDragging(false);
}

// --- dropping on the free space -----------------------------------------------

std::optional<uint64_t> KXFancyPieView::draggedSliceIndex(const QMimeData *data, QObject *source) {
  // Only a drag that began in a pie view of this process: a payload alone
  // could name any partition.
  auto *view = qobject_cast<KXFancyPieView *>(source);
  const QString type = QString::fromLatin1(kKXFancyPieSlicePboardType);
  if (!view || !data || !data->hasFormat(type))
    return std::nullopt;
  // Must stay alive while the string_view made from it is parsed.
  const QByteArray bytes = data->data(type);
  const std::optional<uint64_t> index =
      KXFancyPieSlice::sliceIndexFromPasteboard(kKXFancyPieSlicePboardType, std::string_view(bytes.data(), bytes.size()));
  if (!index)
    return std::nullopt;
  // The index is checked against the slices of the view the drag came from, whose data may have
  // changed since it began.
  view->core_.ensureDataValid();
  if (*index >= view->core_.slices().size())
    return std::nullopt;
  return index;
}

// Decides whether a drop at `point` would be taken and keeps the highlight in step with the
// answer. It serves drag moves and the drop itself, so both follow the same rules.
Qt::DropAction KXFancyPieView::draggingUpdated(const QMimeData *data, QObject *source, const QPointF &point) {
  syncBounds();
  core_.ensureDataValid();
  const float maxPos = core_.maxPos();
  const std::optional<uint64_t> index = draggedSliceIndex(data, source);
  KXFancyPieViewDelegate *delegate = core_.delegate();
  // Needs free space of at least about 0.0001, a valid slice index, no refusal by the delegate and
  // a pointer inside the free wedge. With maxPos 0.75 that wedge runs from 0.75 to 1.
  const bool allowed =
      maxPos <= 0.9999f && index &&
      !(delegate && delegate->respondsTo(KXFancyPieViewDelegate::Operation::CanCloneSlice) &&
        !delegate->pieViewCanCloneSlice(core_, *index)) &&
      PieCore::pathForPieFrom(maxPos, 1, core_.centre(), core_.radius()).contains({point.x(), point.y()});
  setHighlightEmpty(allowed);
  return allowed ? Qt::CopyAction : Qt::IgnoreAction;
}

void KXFancyPieView::draggingExited() { setHighlightEmpty(false); }

bool KXFancyPieView::performDragOperation(const QMimeData *data, QObject *source, const QPointF &point) {
  // Judged again at the drop, because the data or the pointer may have changed since the last
  // move.
  const bool accepted = draggingUpdated(data, source, point) == Qt::CopyAction;
  draggingExited();
  if (!accepted)
    return false;
  // Dereferenced without a check: acceptance above already required this same lookup to succeed.
  const uint64_t index = *draggedSliceIndex(data, source);
  KXFancyPieViewDelegate *delegate = core_.delegate();
  if (delegate && delegate->respondsTo(KXFancyPieViewDelegate::Operation::CloneSlice))
    delegate->pieViewCloneSlice(core_, index);
  return true;
}

// Qt reports a null source for drags from another application, and draggedSliceIndex turns these
// away.
QObject *KXFancyPieView::sourceOfDrag(const QDropEvent *event) const { return event->source(); }

void KXFancyPieView::dragEnterEvent(QDragEnterEvent *event) { dragMoveEvent(event); }

void KXFancyPieView::dragMoveEvent(QDragMoveEvent *event) {
  if (draggingUpdated(event->mimeData(), sourceOfDrag(event), event->position()) == Qt::CopyAction) {
    // Sets the action explicitly so that the drag's source is told of a copy, whatever action was
    // proposed.
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void KXFancyPieView::dragLeaveEvent(QDragLeaveEvent *event) {
  draggingExited();
  event->accept();
}

void KXFancyPieView::dropEvent(QDropEvent *event) {
  if (performDragOperation(event->mimeData(), sourceOfDrag(event), event->position())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}
