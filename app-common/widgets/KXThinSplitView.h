// KXThinSplitView: two panes side by side with a 1-pixel divider, moved by
// dragging the thumb of a status bar in one of the panes (the bar hands
// the press, its moves and its release to the split view) rather than the
// divider itself.  The delegate sets the limits and may let the left pane
// collapse; a double-click on the thumb restores the optimal width.
// Dragging the divider itself works too, under the same limits.
#pragma once

#include <QCursor>
#include <QSplitter>
#include <QSplitterHandle>
#include <optional>

#include "app-common/widgets/KXSplitViewCore.h"
#include "app-common/widgets/KXStatusBar.h"

// The panes' frames as a splitter's sizes place them in a split view of
// `size`, dividers between them (shared by the split views).
std::vector<KXRect> splitterPaneFrames(const QSplitter &split, const QSize &size);

class KXThinSplitView : public QSplitter, public KXStatusBarSplitView {
  Q_OBJECT
public:
  explicit KXThinSplitView(QWidget *parent = nullptr);

  // Once both panes are added: an internal error unless there are exactly
  // two; then the right pane is placed one divider right of the left one.
  void awakeFromNib();

  KXSplitViewDelegate *delegate() const { return delegate_; }
  void setDelegate(KXSplitViewDelegate *delegate) { delegate_ = delegate; }

  double dividerThickness() const { return kKXThinDividerThickness; }
  // Moves the divider to `width` under the delegate's limits.
  void setLeftViewWidth(double width);
  double leftViewWidth() const;
  bool isLeftViewCollapsed() const { return collapsed_; }

  double optimalWidth() const { return optimalWidth_; }
  void setOptimalWidth(double width) { optimalWidth_ = width; }

  // The left width when the current burst of window resizes began, else
  // the current left width.
  double originalLeftViewWidth() const;
  void viewWillStartLiveResize();
  void viewDidEndLiveResize();

  KXSplitCursor cursorChoiceForCurrentPosition() const;
  std::optional<QCursor> cursorForCurrentPosition() const override;
  // The cursor of each choice (resize-left and resize-right are our own
  // images).
  static QCursor cursorForChoice(KXSplitCursor choice);

  // The thumb: a press in a view that answers rectForSplitViewThumb (a
  // status bar), its moves and its release.
  void mouseDown(QMouseEvent &event) override;
  void mouseDragged(QMouseEvent &event) override;
  void mouseUp(QMouseEvent &event) override;
  bool isDraggingThumb() const { return dragging_; }

protected:
  QSplitterHandle *createHandle() override;
  void resizeEvent(QResizeEvent *event) override;

private:
  friend class KXThinSplitHandle;
  void postWillResize();
  void postDidResize();
  void layOut(const KXThinSplitPosition &position);

  KXSplitViewDelegate *delegate_ = nullptr;
  double optimalWidth_ = 0;
  double originalLeftViewWidth_ = -1;
  double lastResizeTime_ = -1;
  bool collapsed_ = false;
  bool dragging_ = false;
  double grabOffset_ = 0;
  std::optional<KXSplitCursor> dragCursor_;
};

// The thin split view's divider: one pixel of grey 0.75.
class KXThinSplitHandle : public QSplitterHandle {
  Q_OBJECT
public:
  KXThinSplitHandle(Qt::Orientation orientation, KXThinSplitView *parent);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  KXThinSplitView *view_;
  double offset_ = 0;
  bool pressed_ = false;
};
