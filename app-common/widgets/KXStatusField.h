// A status text that can look and act like a link: blue, underlined while
// the pointer is over its text, with the pointing hand there.  A click
// always sends the field's action, link or not.  Never editable or
// selectable.
#pragma once

#include <QWidget>
#include <string>

#include "app-common/widgets/KXStatusBarButton.h"
#include "platform/foundation/attributed_text.h"
#include "platform/ui/responder.h"

class KXStatusField : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool isLink READ isLink WRITE setIsLink)
public:
  explicit KXStatusField(QWidget *parent = nullptr);

  QString stringValue() const { return text_; }
  void setObjectValue(const QString &text);
  bool isLink() const { return isLink_; }
  void setIsLink(bool isLink);
  void setAlignment(Qt::Alignment alignment);
  void setControlSize(KXControlSize size);
  void setTarget(ui::Responder *target) { target_ = target; }
  void setAction(std::string action) { action_ = std::move(action); }

  // Restyles the text, with or without an underline.
  void KXSFconfigureCell(bool underline);
  const AttributedText &attributedStringValue() const { return value_; }
  // The link area: the text's width + 3 by the field's height.
  QRectF linkRect() const;

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;

private:
  double textWidth() const;
  void hover(bool inside);

  QString text_;
  AttributedText value_;
  bool isLink_ = false;
  bool inside_ = false;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  KXControlSize controlSize_ = KXControlSize::Regular;
  ui::Responder *target_ = nullptr;
  std::string action_;
};
