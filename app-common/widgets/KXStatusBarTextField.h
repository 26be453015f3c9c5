// The one-line status text of the status bar: an optional icon, then a
// text that shortens itself in the middle with "…" when it does not fit,
// and whose link runs report clicks.  The text is never selectable or
// editable.
//
// The cell holds the fitted text, made for one frame and dropped when the
// text, the icon or the frame changes; drawing, the link cursor and link
// clicks all use one layout of it.  Qt has no cursor rectangles: the field
// follows mouse moves and shows the pointing hand over the link runs.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app-common/widgets/KXTextLayout.h"
#include "platform/foundation/attributed_text.h"

class KXStatusBarTextField;

// Told about link clicks (the field falls back to its own handling when it
// has no delegate).
class KXStatusBarTextFieldDelegate {
public:
  virtual ~KXStatusBarTextFieldDelegate() = default;
  // `statusBarTextField:clickedOnLink:`
  virtual void statusBarTextField(KXStatusBarTextField *field, const TextLink &link) = 0;
};

class KXStatusBarTextFieldCell {
public:
  // The layout shared by drawing, cursors and clicks.
  struct Layout {
    std::unique_ptr<KXTextLayout> text; // null when nothing fits
    QPointF origin;
    QRectF iconRect;
  };
  struct LinkRect {
    QRectF rect;
    TextLink link;
  };

  const AttributedText &attributedStringValue() const { return value_; }
  void setAttributedStringValue(const AttributedText &value);
  void setTitle(const std::string &title);
  const QPixmap &icon() const { return icon_; }
  void setIcon(const QPixmap &icon);
  void setFont(const QFont &font);
  const QFont &font() const { return font_; }

  QRectF iconRectForBounds(const QRectF &bounds) const;
  QRectF titleRectForBounds(const QRectF &bounds) const;

  // Draws the icon and the fitted text for `frame` in `view`.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &frame, QWidget &view, const QColor &color);
  // The link runs' rectangles in `view` for `frame` (fitting first when needed).
  std::vector<LinkRect> linkRects(const QRectF &frame, QWidget &view);

  // What fitting left: the fitted text (none: fit again), its size.
  const std::optional<AttributedText> &textThatWillFit() const { return textThatWillFit_; }
  QSizeF textSize() const { return textSize_; }
  QRectF fittedRect() const { return fittedRect_; }

  // Fits the text into `fitRect` (the cell frame), keeping the result.
  void fitTextWithLayoutManager(const QRectF &fitRect);

private:
  double containerWidth(const QRectF &frame) const;
  Layout layoutFor(const QRectF &frame, QWidget &view, const QColor &color);

  AttributedText value_;
  QFont font_ = kxSystemFont();
  QSizeF textSize_;
  std::optional<AttributedText> textThatWillFit_;
  QRectF fittedRect_;
  QPixmap icon_;
};

class KXStatusBarTextField : public QWidget {
  Q_OBJECT
public:
  explicit KXStatusBarTextField(QWidget *parent = nullptr);

  const QPixmap &icon() const { return cell_.icon(); }
  void setIcon(const QPixmap &icon);
  KXStatusBarTextFieldDelegate *delegate() const { return delegate_; }
  void setDelegate(KXStatusBarTextFieldDelegate *delegate) { delegate_ = delegate; }
  void setAttributedStringValue(const AttributedText &value);
  void setStringValue(const std::string &text);
  const AttributedText &attributedStringValue() const { return cell_.attributedStringValue(); }

  KXStatusBarTextFieldCell &cell() { return cell_; }
  // The link runs' rectangles as laid out now for the field's bounds.
  std::vector<KXStatusBarTextFieldCell::LinkRect> linkRects();

  // `statusBarTextFieldCell:detectedClickOnLink:`: the delegate's, else a
  // URL is opened, an invocation run and anything else logged.
  void statusBarTextFieldCell(KXStatusBarTextFieldCell &cell, const TextLink &link);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void changeEvent(QEvent *event) override;

private:
  void updateCursor(const QPointF &point);

  KXStatusBarTextFieldCell cell_;
  KXStatusBarTextFieldDelegate *delegate_ = nullptr;
};
