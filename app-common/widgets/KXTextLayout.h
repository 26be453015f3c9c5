// Attributed text (platform/foundation/attributed_text.h) laid out and drawn
// with Qt: a QTextLayout whose format ranges carry each run's font, colour,
// underline, link and baseline offset, and a shadow drawn under the runs
// that have one.
//
// One point of the interface is one logical pixel.  The system font is the
// application's font at 13 pixels (small 11, mini 9), bold for the bold
// system face; a run's font of size 0 takes the system size.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QTextLayout>
#include <memory>
#include <vector>

#include "platform/foundation/attributed_text.h"

inline constexpr double kKXSystemFontSize = 13;
inline constexpr double kKXSmallSystemFontSize = 11;
inline constexpr double kKXMiniSystemFontSize = 9;

QFont kxSystemFont(double size = kKXSystemFontSize, bool bold = false);
// The Qt font of a run's font (`systemSize` for a size of 0).
QFont kxFont(const TextFont &font, double systemSize = kKXSystemFontSize);
QColor kxColor(const TextColor &color);

class KXTextLayout {
public:
  // `font` and `color` are the defaults of runs that name none.
  explicit KXTextLayout(const AttributedText &text, const QFont &font = kxSystemFont(),
                        const QColor &color = Qt::black);
  KXTextLayout(const KXTextLayout &) = delete;
  KXTextLayout &operator=(const KXTextLayout &) = delete;

  // Lays the text out in lines of at most `width` (wrapped at word
  // boundaries; a negative width: one line per paragraph) and answers the
  // size of the union of the lines' rectangles.
  QSizeF layOut(double width);
  // The union of the lines' rectangles, relative to the layout's origin.
  QRectF boundingRect() const { return bounds_; }
  // Draws the laid-out text with its top-left at `origin`.
  void draw(QPainter &painter, const QPointF &origin) const;

  QTextLayout &layout() { return *layout_; }

private:
  std::unique_ptr<QTextLayout> layout_;
  // The shadowed runs in their shadow colours (the rest transparent), with
  // the offset of the first shadow; null without shadows.
  std::unique_ptr<QTextLayout> shadow_;
  QPointF shadowOffset_;
  // Runs with a baseline offset (UTF-16 positions, points up).
  struct Offset {
    size_t location, length;
    double offset;
  };
  std::vector<Offset> offsets_;
  QRectF bounds_;
};

// Lays `text` out in `frame`'s width and draws it from the frame's top-left,
// clipped to the frame.
void drawAttributedText(QPainter &painter, const AttributedText &text, const QRectF &frame,
                        const QFont &font = kxSystemFont(), const QColor &color = Qt::black);
