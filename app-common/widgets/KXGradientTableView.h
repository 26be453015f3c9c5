// A table whose selected rows are painted with a vertical gradient in the
// system's selection colour (the palette's highlight colour), with white,
// shadowed text; the base of the disk list.
//
// The table paints itself: its background (a pale tint of the selection
// colour in an active window, its grey otherwise), each run of selected
// rows as a gradient over a 1-pixel line along its bottom edge, then the
// cells.  Text cells (a string and no icon) are drawn by the table, so
// that a selected row's black text turns white (text of other colours
// keeps them) and gets a shadow 1.5 pixels below it; other cells are drawn
// by the delegate with no highlight of their own.
#pragma once

#include <QTableView>

#include "app-common/widgets/KXGradientTableColors.h"

class KXGradientTableView : public QTableView {
  Q_OBJECT
public:
  explicit KXGradientTableView(QWidget *parent = nullptr);

  // Off: the table takes the focus by the keyboard (Tab) only; on: also
  // when clicked.
  bool canClickToFocus() const { return canClickToFocus_; }
  void setCanClickToFocus(bool canClickToFocus);

  // The colours, made once from the application's selection colour.
  static const KXGradientTableColors &colors();

  // The window is active and the focus is in the table.
  bool isActive() const;

  // The text shadow's offset on screen and its alpha (active or not).
  static constexpr double kShadowOffset = 1.5;
  static constexpr double kActiveShadowAlpha = 0.7;
  static constexpr double kInactiveShadowAlpha = 0.3;

protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;

  void drawBackgroundInClipRect(QPainter &painter, const QRect &clip);
  void highlightSelectionInClipRect(QPainter &painter, const QRect &clip);
  void drawRow(QPainter &painter, int row, const QRect &clip);

private:
  QRect rectOfRow(int row) const;

  bool canClickToFocus_ = false;
};
