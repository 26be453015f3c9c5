#include "tests/support/ui/pixel_probes.h"

#include <QLineF>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <sstream>

namespace uitest {

namespace {

constexpr double kPi = 3.14159265358979323846;

QImage readable(const QImage &image) {
  if (image.format() == QImage::Format_ARGB32)
    return image;
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  out.setDevicePixelRatio(image.devicePixelRatio());
  return out;
}

std::string describe(const QColor &c) {
  if (!c.isValid())
    return "(no pixel)";
  std::string s = c.name(QColor::HexRgb).toStdString();
  if (c.alpha() != 255)
    s += " alpha " + std::to_string(c.alpha());
  return s;
}

std::string describe(QPointF p) {
  std::ostringstream s;
  s << "(" << p.x() << ", " << p.y() << ")";
  return s.str();
}

// The device pixels of a logical rectangle, clipped to the image.
QRect devicePixels(const QImage &image, const QRectF &r) {
  if (r.isNull())
    return image.rect();
  qreal dpr = image.devicePixelRatio();
  int x0 = static_cast<int>(std::floor(r.left() * dpr + 1e-9));
  int y0 = static_cast<int>(std::floor(r.top() * dpr + 1e-9));
  int x1 = static_cast<int>(std::ceil(r.right() * dpr - 1e-9));
  int y1 = static_cast<int>(std::ceil(r.bottom() * dpr - 1e-9));
  return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(image.rect());
}

QPointF logicalCentre(int x, int y, qreal dpr) { return QPointF((x + 0.5) / dpr, (y + 0.5) / dpr); }

double normalisedDegrees(double a) {
  a = std::fmod(a, 360.0);
  if (a < 0)
    a += 360.0;
  return a;
}

double angularDistance(double a, double b) {
  double d = normalisedDegrees(a - b);
  return std::min(d, 360.0 - d);
}

double distanceToSegment(QPointF p, QPointF a, QPointF b) {
  QPointF ab = b - a;
  double len2 = QPointF::dotProduct(ab, ab);
  double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len2, 0.0, 1.0) : 0.0;
  return QLineF(p, a + t * ab).length();
}

::testing::AssertionResult maskWithin(const PixelMask &mask, const std::function<bool(QPointF)> &inside,
                                      const std::string &what) {
  int outside = 0;
  std::ostringstream examples;
  for (int y = 0; y < mask.height(); y++)
    for (int x = 0; x < mask.width(); x++) {
      if (!mask.at(x, y))
        continue;
      QPointF p = logicalCentre(x, y, mask.devicePixelRatio());
      if (inside(p))
        continue;
      if (++outside <= 5)
        examples << " " << describe(p);
    }
  if (outside == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << outside << " of " << mask.count() << " pixels lie outside " << what
                                       << " (bounding box " << describe(mask.boundingBox().topLeft()) << " size "
                                       << mask.boundingBox().width() << " x " << mask.boundingBox().height()
                                       << "), for example" << examples.str();
}

} // namespace

bool coloursNear(const QColor &a, const QColor &b, int tolerance) {
  if (!a.isValid() || !b.isValid())
    return false;
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QColor colourAt(const QImage &image, QPointF p) {
  qreal dpr = image.devicePixelRatio();
  int x = static_cast<int>(std::floor(p.x() * dpr + 1e-9));
  int y = static_cast<int>(std::floor(p.y() * dpr + 1e-9));
  if (!image.valid(x, y))
    return {};
  return image.pixelColor(x, y);
}

::testing::AssertionResult colourIs(const QImage &image, QPointF p, const QColor &expected, int tolerance) {
  QColor seen = colourAt(image, p);
  if (coloursNear(seen, expected, tolerance))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the pixel at " << describe(p) << " is " << describe(seen) << ", not "
                                       << describe(expected) << " (tolerance " << tolerance << ", image "
                                       << image.width() << " x " << image.height() << " at ratio "
                                       << image.devicePixelRatio() << ")";
}

::testing::AssertionResult regionIs(const QImage &source, const QRectF &r, const QColor &expected, int tolerance) {
  QImage image = readable(source);
  QRect pixels = devicePixels(image, r);
  if (pixels.isEmpty())
    return ::testing::AssertionFailure() << "the rectangle " << describe(r.topLeft()) << " size " << r.width()
                                         << " x " << r.height() << " lies outside the image";
  int wrong = 0;
  QPointF first;
  QColor firstColour;
  for (int y = pixels.top(); y <= pixels.bottom(); y++)
    for (int x = pixels.left(); x <= pixels.right(); x++) {
      QColor c = QColor::fromRgba(image.pixel(x, y));
      if (coloursNear(c, expected, tolerance))
        continue;
      if (wrong++ == 0) {
        first = logicalCentre(x, y, image.devicePixelRatio());
        firstColour = c;
      }
    }
  if (wrong == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " of " << pixels.width() * pixels.height()
                                       << " pixels of the rectangle at " << describe(r.topLeft()) << " size "
                                       << r.width() << " x " << r.height() << " are not " << describe(expected)
                                       << "; the first, at " << describe(first) << ", is " << describe(firstColour);
}

std::map<QRgb, int> coloursIn(const QImage &source, const QRectF &r) {
  QImage image = readable(source);
  QRect pixels = devicePixels(image, r);
  std::map<QRgb, int> counts;
  for (int y = pixels.top(); y <= pixels.bottom(); y++)
    for (int x = pixels.left(); x <= pixels.right(); x++)
      counts[image.pixel(x, y)]++;
  return counts;
}

double shareOf(const QImage &image, const QRectF &r, const QColor &colour, int tolerance) {
  int total = 0, near = 0;
  for (const auto &[rgb, n] : coloursIn(image, r)) {
    total += n;
    if (coloursNear(QColor::fromRgba(rgb), colour, tolerance))
      near += n;
  }
  return total ? static_cast<double>(near) / total : 0.0;
}

std::vector<double> colourJumpsAlongCircle(const QImage &image, QPointF centre, double radius, int samples,
                                           int tolerance) {
  if (samples < 360)
    samples = 360;
  const double step = 360.0 / samples;
  std::vector<QColor> c(static_cast<size_t>(samples));
  for (int i = 0; i < samples; i++) {
    double a = i * step * kPi / 180.0;
    c[static_cast<size_t>(i)] = colourAt(image, centre + QPointF(radius * std::cos(a), -radius * std::sin(a)));
  }
  auto colour = [&](int i) { return c[static_cast<size_t>(((i % samples) + samples) % samples)]; };
  // Start at a change, so that no run wraps around sample 0.
  int start = -1;
  for (int i = 0; i < samples && start < 0; i++)
    if (!coloursNear(colour(i), colour(i - 1), tolerance))
      start = i;
  if (start < 0)
    return {};
  struct Run {
    int first, length;
    QColor colour;
  };
  std::vector<Run> runs;
  for (int i = start; i < start + samples; i++) {
    if (runs.empty() || !coloursNear(colour(i), runs.back().colour, tolerance))
      runs.push_back({i, 1, colour(i)});
    else
      runs.back().length++;
  }
  const int shortest = std::max(2, samples / 360);
  std::vector<Run> kept;
  for (const Run &r : runs)
    if (r.length >= shortest)
      kept.push_back(r);
  std::vector<double> jumps;
  if (kept.size() < 2)
    return jumps;
  for (size_t k = 0; k < kept.size(); k++) {
    const Run &a = kept[k];
    const Run &b = kept[(k + 1) % kept.size()];
    if (coloursNear(a.colour, b.colour, tolerance))
      continue;
    int last = a.first + a.length - 1;
    int next = b.first > last ? b.first : b.first + samples;
    jumps.push_back(normalisedDegrees((last + next) / 2.0 * step));
  }
  std::sort(jumps.begin(), jumps.end());
  return jumps;
}

::testing::AssertionResult anglesAre(const std::vector<double> &found, const std::vector<double> &expected,
                                     double toleranceDegrees) {
  std::vector<bool> used(found.size(), false);
  std::vector<double> missing;
  for (double e : expected) {
    int best = -1;
    for (size_t i = 0; i < found.size(); i++)
      if (!used[i] && angularDistance(found[i], e) <= toleranceDegrees &&
          (best < 0 || angularDistance(found[i], e) < angularDistance(found[static_cast<size_t>(best)], e)))
        best = static_cast<int>(i);
    if (best < 0)
      missing.push_back(e);
    else
      used[static_cast<size_t>(best)] = true;
  }
  std::vector<double> unexpected;
  for (size_t i = 0; i < found.size(); i++)
    if (!used[i])
      unexpected.push_back(found[i]);
  if (missing.empty() && unexpected.empty())
    return ::testing::AssertionSuccess();
  auto list = [](const std::vector<double> &v) {
    std::ostringstream s;
    s.precision(4);
    for (size_t i = 0; i < v.size(); i++)
      s << (i ? ", " : "") << v[i];
    return v.empty() ? std::string("none") : s.str();
  };
  return ::testing::AssertionFailure() << "boundaries missing (within " << toleranceDegrees
                                       << " degrees): " << list(missing) << "; unexpected: " << list(unexpected)
                                       << "; found: " << list(found);
}

PixelMask::PixelMask(int width, int height, qreal devicePixelRatio)
    : width_(std::max(0, width)), height_(std::max(0, height)), ratio_(devicePixelRatio),
      bits_(static_cast<size_t>(width_) * height_, false) {}

int PixelMask::count() const { return static_cast<int>(std::count(bits_.begin(), bits_.end(), true)); }

QRectF PixelMask::boundingBox() const {
  int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
  for (int y = 0; y < height_; y++)
    for (int x = 0; x < width_; x++)
      if (at(x, y)) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0)
    return {};
  return QRectF(x0 / ratio_, y0 / ratio_, (x1 - x0 + 1) / ratio_, (y1 - y0 + 1) / ratio_);
}

QImage PixelMask::toImage() const {
  QImage image(width_, height_, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < height_; y++)
    for (int x = 0; x < width_; x++)
      if (at(x, y))
        image.setPixel(x, y, qRgb(0, 0, 0));
  image.setDevicePixelRatio(ratio_);
  return image;
}

PixelMask differingPixels(const QImage &first, const QImage &second, int tolerance) {
  EXPECT_EQ(first.size(), second.size()) << "the two images differ in size";
  EXPECT_EQ(first.devicePixelRatio(), second.devicePixelRatio()) << "the two images differ in pixel ratio";
  QImage a = readable(first), b = readable(second);
  int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
  PixelMask mask(w, h, a.devicePixelRatio());
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (!coloursNear(QColor::fromRgba(a.pixel(x, y)), QColor::fromRgba(b.pixel(x, y)), tolerance))
        mask.set(x, y);
  return mask;
}

::testing::AssertionResult maskWithin(const PixelMask &mask, const QPolygonF &polygon, double margin) {
  return maskWithin(
      mask,
      [&](QPointF p) {
        if (polygon.containsPoint(p, Qt::OddEvenFill))
          return true;
        for (qsizetype i = 0; i < polygon.size(); i++)
          if (distanceToSegment(p, polygon[i], polygon[(i + 1) % polygon.size()]) <= margin)
            return true;
        return false;
      },
      "the polygon");
}

::testing::AssertionResult maskWithin(const PixelMask &mask, const RingSector &sector, double margin) {
  return maskWithin(
      mask,
      [&](QPointF p) {
        QPointF d = p - sector.centre;
        double r = std::hypot(d.x(), d.y());
        if (r < sector.inner - margin || r > sector.outer + margin)
          return false;
        if (sector.spanDegrees >= 360.0 || r <= margin)
          return true;
        double a = normalisedDegrees(std::atan2(-d.y(), d.x()) * 180.0 / kPi);
        double offset = normalisedDegrees(a - sector.startDegrees);
        if (offset <= sector.spanDegrees)
          return true;
        double beyond = std::min(offset - sector.spanDegrees, 360.0 - offset);
        return beyond * kPi / 180.0 * r <= margin;
      },
      "the ring sector");
}

} // namespace uitest
