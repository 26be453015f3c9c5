#include "tests/support/ui/gallery/alert_sheet_demo.h"

#include <QDialog>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "platform/ui/alert.h"
#include "platform/ui/sheet.h"

namespace gallery {

const QColor AlertSheetDemo::kBackground(0x30, 0x60, 0xc0);

AlertSheetDemo::AlertSheetDemo(Report report, QWidget *parent) : QWidget(parent), report_(std::move(report)) {
  setFixedSize(480, 320);
}

void AlertSheetDemo::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
}

void AlertSheetDemo::showEvent(QShowEvent *) {
  if (begun_)
    return;
  begun_ = true;
  QTimer::singleShot(0, this, [this] { begin(); });
}

void AlertSheetDemo::begin() {
  ui::Alert alert;
  alert.setMessageText(kMessage);
  alert.setInformativeText("Everything on it will be lost.");
  alert.addButton("Erase");
  alert.addButton("Cancel");
  ui::beginSheet(this, alert, [this](int code) {
    if (report_)
      report_("sheet ended " + std::to_string(code));
  });
  QDialog *sheet = ui::SheetHost::find(this)->attachedSheet();
  if (!sheet || !QTest::qWaitForWindowExposed(sheet, 20000))
    return;
  const QRect frame = sheet->frameGeometry();
  char line[128];
  std::snprintf(line, sizeof line, "sheet geometry %d %d %d %d %s", frame.x(), frame.y(), frame.width(),
                frame.height(), sheet->palette().color(QPalette::Window).name().toStdString().c_str());
  if (report_) {
    report_(line);
    report_("sheet shown");
  }
}

} // namespace gallery
