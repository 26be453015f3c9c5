// KXSmoothSplitView: a split view whose divider is a soft grey gradient
// between two lines of grey 0.75, and which keeps the sizes of its panes
// in the user defaults under its save name, after every resize of its
// panes (the divider moved, the window resized).  A split view without a
// save name never writes.
#pragma once

#include <QLinearGradient>
#include <QSplitter>
#include <QSplitterHandle>
#include <optional>
#include <string>

#include "app-common/widgets/KXSplitViewCore.h"

class UserDefaults;

class KXSmoothSplitView : public QSplitter {
  Q_OBJECT
public:
  // The divider of an ordinary (thick) split view.
  static constexpr double kDividerThickness = 9;

  explicit KXSmoothSplitView(Qt::Orientation orientation = Qt::Vertical, QWidget *parent = nullptr);
  ~KXSmoothSplitView() override;

  KXSplitViewDelegate *delegate() const { return delegate_; }
  void setDelegate(KXSplitViewDelegate *delegate) { delegate_ = delegate; }

  double dividerThickness() const { return kDividerThickness; }
  // Panes side by side (a horizontal splitter): sizes are widths.
  bool isVertical() const { return orientation() == Qt::Horizontal; }

  const std::string &saveName() const { return saveName_; }
  void setSaveName(const std::string &name) { saveName_ = name; }
  // The defaults the sizes go to (the standard ones unless set).
  UserDefaults &userDefaults() const;
  void setUserDefaults(UserDefaults *defaults) { defaults_ = defaults; }

  void saveSizesToDefaults();
  void restoreSizesFromDefaults();

  // Draws the divider in `rect` (the handle's own coordinates).
  void drawDividerInRect(QPainter &painter, const QRectF &rect);

protected:
  QSplitterHandle *createHandle() override;
  void resizeEvent(QResizeEvent *event) override;

private:
  friend class KXSmoothSplitHandle;
  void postWillResize();
  void postDidResize();
  // Moves divider `index` (after pane index - 1) to `position` under the
  // delegate's limits.
  void moveDivider(int position, int index);

  KXSplitViewDelegate *delegate_ = nullptr;
  std::string saveName_;
  UserDefaults *defaults_ = nullptr;
  std::optional<QLinearGradient> shading_;
};

class KXSmoothSplitHandle : public QSplitterHandle {
  Q_OBJECT
public:
  KXSmoothSplitHandle(Qt::Orientation orientation, KXSmoothSplitView *parent);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  KXSmoothSplitView *view_;
  double offset_ = 0;
  bool pressed_ = false;
};
