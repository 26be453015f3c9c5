// KXSplitTitle: a label drawn as a pane's title strip: a grey gradient
// lighter at the top, a line of grey 0.75 along the bottom, and the title
// text 4 pixels in, centred vertically.
#pragma once

#include <QLabel>
#include <QLinearGradient>
#include <optional>

class KXSplitTitle : public QLabel {
  Q_OBJECT
public:
  explicit KXSplitTitle(const QString &text = {}, QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  // The gradient and the aligned rectangle's y and height it was made for.
  std::optional<QLinearGradient> shading_;
  float shadingOrigin_ = 0, shadingHeight_ = 0;
};
