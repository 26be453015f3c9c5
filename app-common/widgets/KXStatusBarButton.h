// Small borderless controls of the status bar: a button and a pop-up (or
// pull-down) button that enable themselves on every window update by
// asking whoever would receive their action, the way menu items are
// validated (platform/ui/responder.h).
//
// A pressed control is filled with the highlight colour (our control tint)
// at half strength; no bezel is ever drawn.  Pop-up arrows are small
// filled triangles in the rectangles of the arrow table below.
#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>
#include <string>

#include "platform/ui/responder.h"

class QMenu;

// Control sizes (Qt has none): the system font of 13, 11 or 9 pixels.
enum class KXControlSize { Regular = 0, Small = 1, Mini = 2 };

class KXStatusBarButton : public QAbstractButton, public ui::ValidatedItem {
  Q_OBJECT
public:
  KXStatusBarButton(const QString &title, std::string action, QWidget *parent = nullptr);

  ui::ItemKind itemKind() const override { return ui::ItemKind::StatusBarItem; }
  std::string action() const override { return action_; }
  void setAction(std::string action) { action_ = std::move(action); }
  long tag() const override { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  std::string title() const override { return text().toStdString(); }
  void setTitle(const std::string &title) override { setText(QString::fromStdString(title)); }
  ui::Responder *target() const override { return target_; }
  void setTarget(ui::Responder *target) { target_ = target; }
  QWidget *itemWindow() const override { return window(); }

  // Sets the enabled state by validation (after every update of the
  // window; QWidget::update is Qt's repaint).
  void updateEnabledState();

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  std::string action_;
  long tag_ = 0;
  ui::Responder *target_ = nullptr;
};

// The arrow size s of a control size, for a pull-down or a pop-up; 0 for
// an unexpected control size.
int statusBarPopUpArrowSize(KXControlSize size, bool pullsDown);
// The arrow rectangle (x + w - h / 2 - s, (h - s) / 2, 2s, s) of a frame.
QRectF statusBarPopUpArrowRect(const QRectF &frame, int s);

class KXStatusBarPopUpButton : public QAbstractButton, public ui::ValidatedItem {
  Q_OBJECT
public:
  KXStatusBarPopUpButton(const QString &title, std::string action, bool pullsDown, QWidget *parent = nullptr);
  ~KXStatusBarPopUpButton() override;

  ui::ItemKind itemKind() const override { return ui::ItemKind::StatusBarItem; }
  std::string action() const override { return action_; }
  long tag() const override { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  std::string title() const override { return text().toStdString(); }
  void setTitle(const std::string &title) override { setText(QString::fromStdString(title)); }
  ui::Responder *target() const override { return target_; }
  void setTarget(ui::Responder *target) { target_ = target; }
  QWidget *itemWindow() const override { return window(); }
  void updateEnabledState();

  bool pullsDown() const { return pullsDown_; }
  KXControlSize controlSize() const { return controlSize_; }
  void setControlSize(KXControlSize size);
  // The image shown when the title is empty.
  const QPixmap &image() const { return theImage_; }
  void setImage(const QPixmap &image);
  QMenu *menu() const { return menu_; }

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  void showMenu();

  std::string action_;
  long tag_ = 0;
  ui::Responder *target_ = nullptr;
  bool pullsDown_;
  KXControlSize controlSize_ = KXControlSize::Regular;
  QPixmap theImage_;
  QMenu *menu_;
};
