// A widget that paints white and then whatever the test draws: cells and
// paths are judged on its grab.
#pragma once

#include <QPainter>
#include <QWidget>
#include <functional>
#include <utility>

namespace widgetstest {

class PaintWidget : public QWidget {
public:
  using Painter = std::function<void(QPainter &, QWidget &)>;
  PaintWidget(int width, int height, Painter paint) : paint_(std::move(paint)) { setFixedSize(width, height); }
  void setPainter(Painter paint) {
    paint_ = std::move(paint);
    update();
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    if (paint_)
      paint_(painter, *this);
  }

private:
  Painter paint_;
};

// The first and last rows and columns holding a pixel darker than `level`
// (grey value), in device pixels; all -1 when there is none.
struct InkBox {
  int left = -1, top = -1, right = -1, bottom = -1;
  bool empty() const { return left < 0; }
};

inline InkBox inkBox(const QImage &image, const QRect &deviceArea, int level = 160) {
  InkBox box;
  QRect area = deviceArea.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      if (qGray(image.pixel(x, y)) >= level)
        continue;
      if (box.empty()) {
        box = {x, y, x, y};
      } else {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  return box;
}

} // namespace widgetstest
