#include "tests/support/ui/gallery/gallery_widgets.h"

#include <QPaintEvent>
#include <QPainter>

#include "tests/support/ui/gallery/alert_sheet_demo.h"

namespace gallery {

namespace {

// A widget that only paints one colour.
class Swatch : public QWidget {
public:
  Swatch(QColor colour, QWidget *parent) : QWidget(parent), colour_(colour) {}

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.fillRect(rect(), colour_);
  }

private:
  QColor colour_;
};

} // namespace

ColourButton::ColourButton(std::vector<QColor> colours, QWidget *parent)
    : QAbstractButton(parent), colours_(std::move(colours)) {
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    current_ = (current_ + 1) % colours_.size();
    update();
    emit colourChanged(colour());
  });
}

void ColourButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), colour());
}

const QColor ColourButtonDemo::kBackground(0xf0, 0xf0, 0xf0);
const QColor ColourButtonDemo::kSwatch(0x00, 0x80, 0xa0);
const QColor ColourButtonDemo::kButtonFirst(0xd0, 0x20, 0x20);
const QColor ColourButtonDemo::kButtonSecond(0x20, 0xb0, 0x40);

ColourButtonDemo::ColourButtonDemo(Report report, QWidget *parent) : QWidget(parent) {
  setFixedSize(240, 120);
  swatch_ = new Swatch(kSwatch, this);
  swatch_->setObjectName(QStringLiteral("swatch"));
  swatch_->setGeometry(20, 20, 90, 80);
  button_ = new ColourButton({kButtonFirst, kButtonSecond}, this);
  button_->setObjectName(QStringLiteral("button"));
  button_->setGeometry(130, 20, 90, 80);
  button_->setFocus();
  connect(button_, &ColourButton::colourChanged, this, [this, report](const QColor &colour) {
    ++clicks_;
    if (report)
      report("clicked " + std::to_string(clicks_) + " colour " + colour.name().toStdString());
  });
}

void ColourButtonDemo::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
}

std::vector<std::string> widgetNames() { return {"alert-sheet", "colour-button"}; }

std::unique_ptr<QWidget> makeWidget(const std::string &name, Report report) {
  if (name == "colour-button")
    return std::make_unique<ColourButtonDemo>(std::move(report));
  if (name == "alert-sheet")
    return std::make_unique<AlertSheetDemo>(std::move(report));
  return nullptr;
}

} // namespace gallery
