#include "app-common/widgets/KXTableViewWithProgressIndicator.h"

#include <QHeaderView>
#include <QPainter>
#include <cmath>
#include <numbers>

#include "app-common/widgets/KXDrawing.h"
#include "platform/foundation/runloop.h"

KXSpinner::KXSpinner(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

KXSpinner::~KXSpinner() { stopAnimation(); }

void KXSpinner::startAnimation() {
  if (timer_)
    return;
  timer_ = Timer::scheduled(kTickInterval, true, [this](Timer &) {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void KXSpinner::stopAnimation() {
  if (!timer_)
    return;
  timer_->invalidate();
  timer_.reset();
}

void KXSpinner::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double outer = side / 2 - 1, inner = side / 4;
  QColor colour = palette().color(QPalette::WindowText);
  for (int spoke = 0; spoke < kSpokes; ++spoke) {
    // The current step darkest, the spokes behind it fading.
    const int behind = (step_ - spoke + kSpokes) % kSpokes;
    colour.setAlphaF(1.0 - 0.8 * behind / (kSpokes - 1));
    const double angle = 2 * std::numbers::pi * spoke / kSpokes - std::numbers::pi / 2;
    const QPointF direction(std::cos(angle), std::sin(angle));
    painter.setPen(QPen(colour, side / 12, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre + direction * inner, centre + direction * outer);
  }
}

KXTableViewWithProgressIndicator::KXTableViewWithProgressIndicator(QWidget *parent) : QTableView(parent) {
  verticalHeader()->hide();
}

void KXTableViewWithProgressIndicator::showProgressIndicator() {
  if (progressIndicator_)
    return;
  const QPointF origin(std::floor(width() / 2.0 - kIndicatorSize / 2.0),
                       std::floor(height() / 2.0 - kIndicatorSize / 2.0));
  const QRect frame =
      pixelAlignRect(*this, QRectF(origin, QSizeF(kIndicatorSize, kIndicatorSize))).toAlignedRect();
  progressIndicator_ = new KXSpinner(this);
  progressIndicator_->setGeometry(frame);
  progressIndicator_->show();
  progressIndicator_->raise();
  progressIndicator_->startAnimation();
}

void KXTableViewWithProgressIndicator::hideProgressIndicator() {
  delete progressIndicator_;
  progressIndicator_ = nullptr;
}
