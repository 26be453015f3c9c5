// A pop-up menu drawn as a small capsule inside another control: it shows a
// short value (the unit of a size, "MB") and lightens while the pointer is
// over the capsule itself.
//
// KXRolloverPopupCell holds the menu, the selected item, the shown value and
// the hover and pressed states, and draws them; KXRolloverPopupView is the
// widget that shows a cell.  The view's hit region is masked to the capsule
// outline, so a click beside the capsule, or in a corner outside its rounded
// caps, reaches the widget beneath; it takes no focus, opens the menu on a
// press and is active exactly while the pointer is inside the outline (its
// enter and leave events).
#pragma once

#include <QFont>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-common/widgets/KXStatusBarButton.h"

class QAction;
class QMenu;

// The system font size of a control size: 13, 11 or 9.
double kxSystemFontSize(KXControlSize size);

// The resource image "PopupArrow" (KXPDFImage::imageNamed) rendered at
// `devicePixelRatio`, once per ratio; a null image when it does not load.
QImage kxPopupArrowImage(qreal devicePixelRatio);
// Its size in points (0 x 0 when it does not load).
QSizeF kxPopupArrowSize();

class KXRolloverPopupCell : public QObject {
  Q_OBJECT
public:
  explicit KXRolloverPopupCell(QObject *parent = nullptr);
  ~KXRolloverPopupCell() override;

  // A copy: inactive and not pressed, with the same display value, font,
  // control size and a menu of the same items; the target is the caller's.
  std::unique_ptr<KXRolloverPopupCell> copy() const;

  // The menu (never null); the cell owns it.  setMenu takes `menu` over
  // (null gives a new empty menu) and selects its first unit item.
  QMenu *menu() const { return menu_; }
  void setMenu(QMenu *menu);
  // The item tag of a menu action (-1 for separators and foreign items),
  // kept in its data.
  static long tagOfItem(const QAction *item);
  static void setTagOfItem(QAction *item, long tag);

  // The selected item (null when the menu is empty) and its tag (-1 when
  // there is none); selecting a tag no item has selects nothing.
  QAction *selectedItem() const;
  long selectedTag() const;
  void selectItemWithTag(long tag);
  void selectItem(QAction *item);
  // The selected item's title.
  QString title() const;

  // The text drawn in the capsule; without one, the title.
  const std::optional<QString> &displayValue() const { return displayValue_; }
  void setDisplayValue(const std::optional<QString> &value);
  QString drawnValue() const { return displayValue_ ? *displayValue_ : title(); }

  bool isActive() const { return active_; }
  void setIsActive(bool active);
  // Pressed: the menu is up.
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);

  const QFont &font() const { return font_; }
  void setFont(const QFont &font);
  KXControlSize controlSize() const { return controlSize_; }
  // Sets the size and the system font of that size.
  void setControlSize(KXControlSize size);

  // Sent after the user chose an item (it is selected by then).
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  // Whether `point` lies inside the capsule drawn for `cellFrame`.
  bool pointHitsCellWithFrame(const QPointF &point, const QRectF &cellFrame) const;
  // The capsule, then its arrow when active or pressed, then the text;
  // colours from `view`'s palette (its highlight colour is the control tint).
  void drawWithFrame(QPainter &painter, const QRectF &cellFrame, const QWidget &view) const;
  // The text, centred, its trailing digits at 0.8 of the size.
  void drawInteriorWithFrame(QPainter &painter, const QRectF &cellFrame, const QWidget &view) const;
  // (title width + arrow width + title height + 6, title height + 2).
  QSizeF cellSize() const;

  // The colours of the capsule for the states and a tint.
  static QColor fillColour(const QColor &tint, bool active, bool highlighted);
  static QColor strokeColour(const QColor &tint, bool active, bool highlighted);

  // Shows the menu below `view` (the capsule pressed until it closes).
  void popUpMenu(QWidget &view, const QRectF &capsuleFrame);

signals:
  // Anything drawn changed (state, value, font, selection).
  void changed();

private:
  void chose(QAction *item);
  void adoptMenu(QMenu *menu);

  QMenu *menu_ = nullptr;
  QAction *selected_ = nullptr;
  std::optional<QString> displayValue_;
  bool active_ = false;
  bool highlighted_ = false;
  QFont font_;
  KXControlSize controlSize_ = KXControlSize::Regular;
  std::function<void()> action_;
};

class KXRolloverPopupView : public QWidget {
  Q_OBJECT
public:
  // A view with a cell of its own.
  explicit KXRolloverPopupView(QWidget *parent = nullptr);
  // A view that shows `cell` (not owned; it must outlive the view).
  KXRolloverPopupView(KXRolloverPopupCell *cell, QWidget *parent);
  ~KXRolloverPopupView() override;

  KXRolloverPopupCell *cell() const { return cell_; }
  void setCell(KXRolloverPopupCell *cell);

  // The cell's size; resizeToPreferredSize makes it the view's size.
  QSize preferredSize() const;
  void resizeToPreferredSize();
  QSize sizeHint() const override { return preferredSize(); }

  // Whether a point of the view (its own coordinates) lies on the capsule.
  bool hitsCapsule(const QPointF &point) const;

  // Called when a press on the capsule is about to open the menu.
  void setWillPopUp(std::function<void()> willPopUp) { willPopUp_ = std::move(willPopUp); }

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  void updateMask();
  void attach();

  std::unique_ptr<KXRolloverPopupCell> ownCell_;
  KXRolloverPopupCell *cell_ = nullptr;
  QMetaObject::Connection changed_;
  std::function<void()> willPopUp_;
};
