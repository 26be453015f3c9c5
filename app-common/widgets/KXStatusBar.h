// KXStatusBar: the 20-pixel strip along the bottom of a window.  It lays
// its child widgets (status texts, small buttons, a progress indicator) out
// from left to right in the order of their x, takes off those that do not
// fit and shows three dots instead, draws a split-view thumb at its right
// end through which the connected split view drags its divider, and can
// draw tabs hanging from its top edge that select the pages of a
// KXTabViewWithStatusBarTabs.
//
// The bar docks itself at the bottom of its parent, full width, whenever
// the parent is resized.  Items are placed vertically by their owner; the
// bar sets their x and width.  An item with a horizontal size policy of
// Expanding (or Ignored) is width-sizable: it takes the rest of the row.
// The owner calls setNeedsTile(true) after showing or hiding an item or
// changing its content; tiling happens at the next paint.
#pragma once

#include <QCursor>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXStatusBarTiling.h"

class QAccessibleInterface;
class QMouseEvent;
class KXStatusBar;

// The split view whose divider the bar's thumb drags.  A press on the
// thumb is handed to mouseDown; the moves and the release of that press
// follow to mouseDragged and mouseUp.  Events are the bar's (positions in
// the bar's coordinates; global positions too).  The bar does not own it:
// its owner disconnects it (setSplitView(nullptr)) before destroying it.
class KXStatusBarSplitView {
public:
  virtual ~KXStatusBarSplitView() = default;
  virtual void mouseDown(QMouseEvent &event) = 0;
  virtual void mouseDragged(QMouseEvent &) {}
  virtual void mouseUp(QMouseEvent &) {}
  // The cursor over the divider as it stands now, when the split view has
  // one of its own (none: the left-right resize cursor).
  virtual std::optional<QCursor> cursorForCurrentPosition() const { return std::nullopt; }
  // The accessibility element of the split view's first splitter (none
  // without splitters); the thumb answers what it does not answer itself
  // from it.
  virtual QAccessibleInterface *firstSplitterAccessible() const { return nullptr; }
};

// A stack of pages selected by the tabs of a status bar: it remembers its
// bar and which tab has keyboard focus (the selected one unless set).
class KXTabViewWithStatusBarTabs : public QStackedWidget {
  Q_OBJECT
public:
  explicit KXTabViewWithStatusBarTabs(QWidget *parent = nullptr);

  int addTab(QWidget *page, const QString &label);
  QString tabLabel(int index) const;
  void setTabLabel(int index, const QString &label);

  KXStatusBar *statusBar() const { return statusBar_; }
  void setStatusBar(KXStatusBar *bar);

  int focusTab() const;
  void setFocusTab(int index);

protected:
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;

private:
  void barNeedsDisplay();

  QStringList labels_;
  QPointer<KXStatusBar> statusBar_;
  int focusTab_ = -1;
};

class KXStatusBar : public QWidget {
  Q_OBJECT
public:
  explicit KXStatusBar(QWidget *parent = nullptr);
  ~KXStatusBar() override;

  // The accessibility role and role descriptions the bar and its thumb
  // carry besides Qt's roles.
  static const char *const kAXStatusBarRole; // "KXAXStatusBarRole"
  static std::string accessibilityRoleDescription();
  static std::string thumbAccessibilityRoleDescription();

  bool needsTile() const { return needsTile_; }
  void setNeedsTile(bool needsTile);
  bool notAllStatusItemsFit() const { return notAllStatusItemsFit_; }

  KXStatusBarSplitView *splitView() const { return splitView_; }
  void setSplitView(KXStatusBarSplitView *splitView);
  KXTabViewWithStatusBarTabs *tabView() const { return tabView_; }
  void setTabView(KXTabViewWithStatusBarTabs *tabView);

  QRectF rectForSplitViewThumb() const;
  void drawSplitViewThumbInRect(QPainter &painter, const QRectF &rect) const;
  // Sets the cursor for the pointer's place (over the thumb: the split
  // view's, else left-right resize; elsewhere the arrow).
  void resetCursorRects();

  // The items on the bar and those taken off, by the x of their frames.
  std::vector<QWidget *> orderedSubviews() const;
  // Items taken off the bar for lack of room (kept by the bar, not shown).
  std::vector<QWidget *> hiddenSubviews() const;
  // The window's resize grip in the bar's coordinates: our windows show
  // none, so it is empty.
  QRectF resizeIndicatorRect() const;
  QRectF tileableRect() const;
  void tile();

  double pointSize() const { return kKXStatusBarPointSize; }
  double tabTop() const;
  double tabBottom() const;
  double tabStartX() const;
  double tabWidth() const { return tabWidth_; }
  int tabCount() const;
  QPainterPath pathForTab(int index) const;
  QPainterPath pathForTabs() const;
  void drawTab(QPainter &painter, int index) const;
  static QFont tabLabelFont();
  void computeTabWidth();
  int hitTestForTab(const QPointF &point) const;
  QRectF keyboardFocusRect() const;
  // Tab `index`'s rectangle in screen coordinates.
  QRect accessibilityRectForTabIndex(int index) const;
  QRect thumbScreenRect() const;

  // Whether a hidden flag set by the item's owner (not by taking it off).
  static bool isItemHidden(const QWidget *item);
  static bool isItemWidthSizable(const QWidget *item);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void childEvent(QChildEvent *event) override;
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  friend class KXStatusBarAccessible;

  void dock();
  void takeOff(QWidget *item);
  void putBack(QWidget *item);
  int selectedTab() const;
  KXRect kxBounds() const;
  const QImage &tabShadow(int index) const;
  QAccessibleInterface *thumbAccessible();
  QAccessibleInterface *tabAccessible(int index);

  KXStatusBarSplitView *splitView_ = nullptr;
  QPointer<KXTabViewWithStatusBarTabs> tabView_;
  // The holder of the items taken off: a child of the bar that is never
  // shown.
  QWidget *offBar_ = nullptr;
  QWidget *watchedParent_ = nullptr;
  bool notAllStatusItemsFit_ = false;
  bool needsTile_ = false;
  bool tiling_ = false;
  bool draggingThumb_ = false;
  // Where the pointer was last seen over the bar (none once it left).
  std::optional<QPointF> pointer_;
  int tabClicked_ = -1;
  double tabWidth_ = 0;
  // The background gradient and the aligned height it was made for.
  std::optional<QLinearGradient> shading_;
  double shadingOrigin_ = 0, shadingHeight_ = 0;
  // Blurred tab shadows by tab size, made on first use.
  mutable QImage tabShadow_;
  mutable QSizeF tabShadowSize_;
  // Accessibility elements made on first need (ids of Qt's registry).
  unsigned thumbAccessibleId_ = 0;
  std::vector<unsigned> tabAccessibleIds_;
};
