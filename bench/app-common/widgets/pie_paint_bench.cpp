// pie_paint_bench [frames]: how long the pie chart takes to paint.
//
// For 4, 32 and 128 slices (128: a full GUID partition table, every entry
// used, the disk full), views of 512 x 512 and 1024 x 1024, device pixel
// ratio 1 and 2, labels off and on: the first frame of a new view (its
// background, shadow and label caches cold), the later frames of the whole
// view, and a hover change (the two wedges concerned repainted), each in
// milliseconds and as a share of one 60 Hz frame (16.7 ms).  Beside them
// the reference: the same wedges as plain solid antialiased path fills in
// an image of the same size, the least any chart of these wedges costs.
//
// Then the rows that matter for a full GUID table, 128 slices with labels,
// through the shared runner (medians of at least five runs a side, sides
// taking turns): the later frames at 1024 x 1024 pixels (a 512 x 512 view
// on a 2x display, and a 1024 x 1024 view at ratio 1) and at 512 x 512,
// and the first frame of a new 512 x 512 view, each against the plain
// fills of the same 128 wedges without labels and against one 60 Hz frame.
// Goal: every one of them within a frame.  Runs offscreen
// (QT_QPA_PLATFORM=offscreen unless set); time a release build.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app-common/widgets/KXDrawing.h"
#include "app-common/widgets/KXFancyPieView.h"
#include "bench/common/bench_compare.h"

namespace {

constexpr double kFrameMs = 1000.0 / 60;

class Source : public KXFancyPieViewDataSource {
public:
  Source(size_t count, bool labels) : labels_(labels) {
    std::mt19937 random(static_cast<unsigned>(count));
    std::uniform_real_distribution<double> weight(0.2, 1);
    std::vector<double> w(count);
    double sum = 0;
    for (double &x : w)
      sum += (x = weight(random));
    // A full table fills the disk; smaller ones leave a tenth free.
    const double total = count >= 128 ? 1.0 : 0.9;
    for (size_t i = 0; i < count; i++) {
      sizes_.push_back(static_cast<float>(total * w[i] / sum));
      colours_.push_back(KXColor::fromHSBA(std::fmod(i * 0.17, 1.0), 0.7, 0.9));
    }
  }
  bool respondsTo(Operation op) const override { return op == Operation::LabelForSlice && labels_; }
  uint64_t pieViewNumberOfSlices(PieCore &) override { return sizes_.size(); }
  float pieViewSizeOfSlice(PieCore &, uint64_t i) override { return sizes_[i]; }
  KXColor pieViewColorOfSlice(PieCore &, uint64_t i) override { return colours_[i]; }
  std::optional<AttributedText> pieViewLabelForSlice(PieCore &, uint64_t i) override {
    TextAttributes white;
    white.foregroundColor = TextColor{1, 1, 1, 1};
    return AttributedText("disk0s" + std::to_string(i + 1) + "\n" + std::to_string(sizes_[i] * 500) + " GB",
                          white);
  }
  const std::vector<float> &sizes() const { return sizes_; }
  const std::vector<KXColor> &colours() const { return colours_; }

private:
  bool labels_;
  std::vector<float> sizes_;
  std::vector<KXColor> colours_;
};

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QImage target(int side, qreal ratio) {
  QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  return image;
}

// The same wedges as plain solid antialiased fills.
void referenceFrame(QImage &image, int side, const Source &source) {
  QPainter p(&image);
  p.fillRect(QRectF(0, 0, side, side), Qt::white);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(side / 2.0, side / 2.0);
  const double r = 0.4 * side;
  const QRectF circle(c.x() - r, c.y() - r, 2 * r, 2 * r);
  double pos = 0;
  auto wedge = [&](double from, double to, const QColor &colour) {
    QPainterPath path;
    path.moveTo(c);
    path.arcTo(circle, 360 * from, 360 * (to - from));
    path.closeSubpath();
    p.fillPath(path, colour);
  };
  for (size_t i = 0; i < source.sizes().size(); i++) {
    const double end = std::min(1.0, pos + source.sizes()[i]);
    wedge(pos, end, toQColor(source.colours()[i]));
    pos = end;
  }
  if (pos < 1)
    wedge(pos, 1, QColor(25, 25, 25));
}

struct Result {
  double first = 0, later = 0, reference = 0, hover = 0;
};

Result measure(size_t count, int side, qreal ratio, bool labels, int frames) {
  Source source(count, labels);
  Result result;
  KXFancyPieView view;
  view.resize(side, side);
  view.setDataSource(&source);
  QImage image = target(side, ratio);

  double t = nowMs();
  view.render(&image);
  result.first = nowMs() - t;

  t = nowMs();
  for (int i = 0; i < frames; i++)
    view.render(&image);
  result.later = (nowMs() - t) / frames;

  QImage plain = target(side, ratio);
  t = nowMs();
  for (int i = 0; i < frames; i++)
    referenceFrame(plain, side, source);
  result.reference = (nowMs() - t) / frames;

  // Hover moving between the middles of two wedges: the old and the new
  // wedge repainted.
  PieCore &core = view.core();
  auto middle = [&](uint64_t i) {
    const KXFancyPieSlice &s = *core.slices()[i];
    const double a = 2 * M_PI * (s.position() + s.size() / 2);
    const double d = 0.5 * core.radius();
    return QPointF(side / 2.0 + d * std::cos(a), side / 2.0 - d * std::sin(a));
  };
  const uint64_t a = 0, b = count / 2;
  view.mouseOverPoint(middle(a));
  t = nowMs();
  for (int i = 0; i < frames; i++) {
    const uint64_t from = i % 2 ? b : a, to = i % 2 ? a : b;
    view.mouseOverPoint(middle(to));
    QRegion region(toQRectF(core.boundsForSlice(from)).toAlignedRect().adjusted(-2, -2, 2, 2));
    region += toQRectF(core.boundsForSlice(to)).toAlignedRect().adjusted(-2, -2, 2, 2);
    view.render(&image, QPoint(), region);
  }
  result.hover = (nowMs() - t) / frames;
  return result;
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  std::printf("pie chart paint times, ms (frames of 16.7 ms); later, reference and hover: mean of %d\n", frames);
  std::printf("%6s %9s %5s %6s | %17s | %17s | %17s | %9s | %17s\n", "slices", "size", "ratio", "labels",
              "first frame", "later frames", "plain fills", "later/ref", "hover change");
  auto cell = [](double ms) {
    static char buffer[8][32];
    static int next = 0;
    char *b = buffer[next++ % 8];
    std::snprintf(b, 32, "%8.2f (%6.2f)", ms, ms / kFrameMs);
    return b;
  };
  double goal[2] = {-1, -1};
  for (size_t count : {4, 32, 128})
    for (int side : {512, 1024})
      for (qreal ratio : {1.0, 2.0})
        for (bool labels : {false, true}) {
          const Result r = measure(count, side, ratio, labels, frames);
          std::printf("%6zu %4dx%-4d %5.0f %6s | %17s | %17s | %17s | %9.2f | %17s\n", count, side, side, ratio,
                      labels ? "on" : "off", cell(r.first), cell(r.later), cell(r.reference),
                      r.later / r.reference, cell(r.hover));
          std::fflush(stdout);
          if (count == 128 && side == 512 && ratio == 1)
            goal[labels] = r.later / kFrameMs;
        }
  std::printf("goal: later frames of 128 slices at 512 x 512, ratio 1: %.2f frames without labels, %.2f with "
              "(goal: at most 1)\n",
              goal[0], goal[1]);

  // The full table's rows through the shared runner.
  bench::CompareOptions memory;
  memory.drop_cache = false;
  const bench::Side frame{"one 60 Hz frame", [] {
                            std::this_thread::sleep_for(std::chrono::microseconds(16667));
                            return true;
                          }};
  Source full(128, true);
  for (const auto &[side, ratio] : {std::pair{512, 2.0}, std::pair{1024, 1.0}, std::pair{512, 1.0}}) {
    KXFancyPieView view;
    view.resize(side, side);
    view.setDataSource(&full);
    QImage image = target(side, ratio), plain = target(side, ratio);
    view.render(&image);
    char title[96];
    std::snprintf(title, sizeof title, "later frame, 128 slices with labels, %d x %d view at ratio %.0f", side, side,
                  ratio);
    bench::compare(title,
                   {{"pie chart", [&] {
                       view.render(&image);
                       return true;
                     }},
                    {"plain fills", [&] {
                       referenceFrame(plain, side, full);
                       return true;
                     }},
                    frame},
                   memory);
  }
  {
    QImage image = target(512, 1), plain = target(512, 1);
    bench::compare("first frame of a new view, 128 slices with labels, 512 x 512 at ratio 1",
                   {{"pie chart", [&] {
                       KXFancyPieView view;
                       view.resize(512, 512);
                       view.setDataSource(&full);
                       view.render(&image);
                       return true;
                     }},
                    {"plain fills", [&] {
                       referenceFrame(plain, 512, full);
                       return true;
                     }},
                    frame},
                   memory);
  }
  return 0;
}
