#include "app-common/widgets/KXTextLayout.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QTextCharFormat>
#include <algorithm>
#include <cmath>

QFont kxSystemFont(double size, bool bold) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  font.setBold(bold);
  return font;
}

QFont kxFont(const TextFont &font, double systemSize) {
  double size = (font.pointSize > 0 ? font.pointSize : systemSize) * font.scale;
  switch (font.face) {
  case TextFont::Face::BoldSystem:
    return kxSystemFont(size, true);
  case TextFont::Face::FixedPitch: {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    return fixed;
  }
  case TextFont::Face::System:
  default:
    return kxSystemFont(size, false);
  }
}

QColor kxColor(const TextColor &color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

namespace {

QTextCharFormat formatOf(const TextAttributes &attributes, const QFont &defaultFont, const QColor &defaultColor) {
  QTextCharFormat format;
  QFont font = attributes.font ? kxFont(*attributes.font, defaultFont.pixelSize() > 0 ? defaultFont.pixelSize()
                                                                                        : kKXSystemFontSize)
                               : defaultFont;
  format.setFont(font);
  format.setForeground(attributes.foregroundColor ? kxColor(*attributes.foregroundColor) : defaultColor);
  if (attributes.underline || attributes.link)
    format.setFontUnderline(true);
  if (attributes.link) {
    format.setAnchor(true);
    if (!attributes.link->url.empty())
      format.setAnchorHref(QString::fromStdString(attributes.link->url));
  }
  if (attributes.baselineOffset != 0) {
    // Qt takes the offset as a share of the font's height, upwards.
    double height = QFontMetricsF(font).height();
    if (height > 0)
      format.setBaselineOffset(attributes.baselineOffset / height * 100);
  }
  return format;
}

// A new line ends a paragraph; Qt's layouts break lines only at the line
// separator (one character for one, so the runs keep their places).
QString qtext(const AttributedText &text) {
  QString string = QString::fromUtf16(text.text().data(), static_cast<qsizetype>(text.text().size()));
  string.replace(QChar(u'\n'), QChar::LineSeparator);
  return string;
}

} // namespace

KXTextLayout::KXTextLayout(const AttributedText &text, const QFont &font, const QColor &color) {
  QString string = qtext(text);
  layout_ = std::make_unique<QTextLayout>(string, font);
  QList<QTextLayout::FormatRange> ranges, shadowRanges;
  bool anyShadow = false;
  for (const AttributedText::Run &run : text.runs()) {
    QTextLayout::FormatRange range;
    range.start = static_cast<int>(run.location);
    range.length = static_cast<int>(run.length);
    range.format = formatOf(run.attributes, font, color);
    ranges.append(range);
    if (run.attributes.baselineOffset != 0)
      offsets_.push_back({run.location, run.length, run.attributes.baselineOffset});
    QTextLayout::FormatRange shadow = range;
    if (run.attributes.shadow) {
      shadow.format.setForeground(kxColor(run.attributes.shadow->color));
      if (!anyShadow)
        shadowOffset_ = QPointF(run.attributes.shadow->offsetX, -run.attributes.shadow->offsetY);
      anyShadow = true;
    } else {
      shadow.format.setForeground(Qt::transparent);
    }
    shadow.format.setFontUnderline(false);
    shadowRanges.append(shadow);
  }
  layout_->setFormats(ranges);
  if (anyShadow) {
    shadow_ = std::make_unique<QTextLayout>(string, font);
    shadow_->setFormats(shadowRanges);
  }
}

QSizeF KXTextLayout::layOut(double width) {
  // Qt moves raised and lowered runs without growing their line: the line
  // is given room for them, above and below.
  auto room = [this](const QTextLine &line, double *above, double *below) {
    size_t start = static_cast<size_t>(line.textStart());
    size_t end = start + static_cast<size_t>(line.textLength());
    *above = *below = 0;
    for (const Offset &o : offsets_) {
      if (o.location + o.length <= start || o.location >= end)
        continue;
      *above = std::max(*above, o.offset);
      *below = std::max(*below, -o.offset);
    }
  };
  auto lay = [width, &room](QTextLayout &layout) {
    QTextOption option = layout.textOption();
    option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    QRectF bounds;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid())
        break;
      // Without a width a line holds nothing: unwrapped lines get one far
      // beyond any text (and within Qt's fixed-point range).
      line.setLineWidth(width >= 0 ? width : 1.0e7);
      double above = 0, below = 0;
      room(line, &above, &below);
      line.setPosition(QPointF(0, y + above));
      y += above + line.height() + below;
      QRectF rect = line.naturalTextRect().adjusted(0, -above, 0, below);
      bounds = bounds.isNull() ? rect : bounds.united(rect);
    }
    layout.endLayout();
    return bounds;
  };
  bounds_ = lay(*layout_);
  if (shadow_)
    lay(*shadow_);
  return bounds_.size();
}

void KXTextLayout::draw(QPainter &painter, const QPointF &origin) const {
  if (shadow_)
    shadow_->draw(&painter, origin + shadowOffset_);
  layout_->draw(&painter, origin);
}

void drawAttributedText(QPainter &painter, const AttributedText &text, const QRectF &frame, const QFont &font,
                        const QColor &color) {
  KXTextLayout layout(text, font, color);
  layout.layOut(frame.width());
  painter.save();
  painter.setClipRect(frame, Qt::IntersectClip);
  layout.draw(painter, frame.topLeft());
  painter.restore();
}
