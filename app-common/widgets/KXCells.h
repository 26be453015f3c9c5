// Cells: small drawing objects that tables and fields use to draw a value
// in a frame of a view.  drawWithFrame draws the whole cell,
// drawInteriorWithFrame its content; frames are in the view's (top-down)
// coordinates.
//
//   KXTextFieldCell    attributed text from the frame's top-left
//   KXVCTextCell       text centred vertically (multi-line too)
//   KXColorCell        a colour as a 16 x 16 shaded swatch, an accessible
//                      colour chooser
//   KXPaddedImageCell  an image 8 in from every side
//   KXIconTextField    a KXStringWithIcon: a 16 x 16 icon, then the text
//                      20 to the right
#pragma once

#include <QAccessible>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRectF>
#include <QString>
#include <any>
#include <optional>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXStringWithIcon.h"
#include "app-common/widgets/KXTextLayout.h"
#include "platform/foundation/attributed_text.h"

class QWidget;

class KXCell {
public:
  virtual ~KXCell() = default;

  virtual void drawWithFrame(QPainter &painter, const QRectF &frame, QWidget *view);
  virtual void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) = 0;

  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) { highlighted_ = highlighted; }

private:
  bool highlighted_ = false;
};

class KXTextFieldCell : public KXCell {
public:
  const AttributedText &attributedStringValue() const { return text_; }
  virtual void setAttributedStringValue(const AttributedText &text) { text_ = text; }
  void setStringValue(const std::string &text) { setAttributedStringValue(AttributedText(std::string_view(text))); }

  // The defaults of runs that name no font or colour (the system font,
  // black).
  const QFont &font() const { return font_; }
  void setFont(const QFont &font) { font_ = font; }
  const QColor &textColor() const { return color_; }
  void setTextColor(const QColor &color) { color_ = color; }

  // Draws the text laid out in the frame's width from its top-left.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;

protected:
  AttributedText text_;
  QFont font_ = kxSystemFont();
  QColor color_ = Qt::black;
};

class KXVCTextCell : public KXTextFieldCell {
public:
  void setAttributedStringValue(const AttributedText &text) override;
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;

  // The frame size of the last measurement and the size the text took then.
  QSizeF containerSize() const { return containerSize_; }
  QSizeF layoutSize() const { return layoutSize_; }
  bool textChanged() const { return textChanged_; }

private:
  QSizeF containerSize_;
  QSizeF layoutSize_;
  bool textChanged_ = true;
};

class KXColorCell : public KXCell {
public:
  KXColorCell() = default;
  // A copy has the same colour but no cached shading.
  KXColorCell(const KXColorCell &other);
  KXColorCell &operator=(const KXColorCell &other);

  // The value: a KXColor; anything else counts as no colour.
  void setObjectValue(const std::any &value);
  bool hasValidObjectValue() const { return color_.has_value(); }
  const std::optional<KXColor> &color() const { return color_; }
  void setColor(const std::optional<KXColor> &color);
  std::optional<KXColor> lightColor() const;
  std::optional<KXColor> darkColor() const;

  // Shrinks the frame to the 16 x 16 swatch (colorSwatchFrame) and draws it.
  void drawWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;
  // The shaded swatch over the whole frame.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;

  // Accessibility: a colour chooser, not enabled, whose value is
  // "rgb %f %f %f %f" (empty without a colour).
  QAccessible::Role accessibleRole() const { return QAccessible::ColorChooser; }
  QAccessible::State accessibleState() const;
  QString accessibleValue() const;

  bool hasCachedShading() const { return shading_.has_value(); }

private:
  std::optional<KXColor> color_;
  std::optional<QRadialGradient> shading_;
};

class KXPaddedImageCell : public KXCell {
public:
  const QImage &image() const { return image_; }
  void setImage(const QImage &image) { image_ = image; }
  // The image in the frame inset by 8 on every side, scaled down to fit
  // (never up), centred.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;

private:
  QImage image_;
};

class KXIconTextField : public KXTextFieldCell {
public:
  const KXStringWithIcon &objectValue() const { return value_; }
  void setObjectValue(const KXStringWithIcon &value);
  // The icon at 16 x 16, left in the frame and centred vertically, then the
  // text in the frame moved 20 right and made 20 narrower (with or without
  // an icon).
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget *view) override;

private:
  KXStringWithIcon value_;
};
