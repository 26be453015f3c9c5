// Shows a unit field (IEC units, 5000000 bytes in MB) in a 320 x 90 window
// titled "Tamsel Unit Field", prints the window's and the capsule's global
// rectangles ("window X Y W H", "capsule X Y W H") and the capsule's fill
// colours at rest and under the pointer ("fill-rest #rrggbb", "fill-active
// #rrggbb"), then "ready".  Afterwards it prints "menu shown" when the unit
// menu opens, and after every unit change "unit TAG shown TEXT number N"
// followed by "grabbed" once the window's own grab is saved to the file
// named by its argument, with the capsule's rectangle then.  Runs until its standard input ends.
#include <QLineEdit>
#include <QMenu>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app-common/units/KXUnitChooser.h"
#include "app-common/units/number_separators.h"
#include "app-common/widgets/KXUnitTextField.h"
#include "platform/foundation/defaults.h"
#include "platform/ui/ui_application.h"
#include "tests/support/ui/test_look.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string rectangle(const QWidget &widget) {
  QPoint at = widget.mapToGlobal(QPoint(0, 0));
  return std::to_string(at.x()) + " " + std::to_string(at.y()) + " " + std::to_string(widget.width()) + " " +
         std::to_string(widget.height());
}

// Reports unit changes and saves the window as it then looks.
class Reporter : public ui::Responder {
public:
  Reporter(KXUnitTextField &field, QWidget &window, std::string grabPath)
      : field_(field), window_(window), grabPath_(std::move(grabPath)) {}
  bool respondsToAction(const std::string &action) const override { return action == "unitChanged:"; }
  void performAction(const std::string &, ui::ValidatedItem *) override {
    KXRolloverPopupCell *capsule = field_.cell().popupCell();
    say("unit " + std::to_string(field_.unit()) + " shown " + capsule->drawnValue().toStdString() + " number " +
        std::to_string(field_.objectValue().unsignedLongLongValue()));
    // After the menu has gone and the field has repainted.
    QTimer::singleShot(0, &window_, [this] {
      if (!window_.grab().save(QString::fromStdString(grabPath_)))
        std::fprintf(stderr, "cannot save the grab to %s\n", grabPath_.c_str());
      say("capsule " + rectangle(*field_.popupView()));
      say("grabbed");
    });
  }

private:
  KXUnitTextField &field_;
  QWidget &window_;
  std::string grabPath_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: widgets_unit_field_probe GRAB.png\n");
    return 2;
  }
  int qtArgc = 1;
  UiApplication app(qtArgc, argv);
  uitest::applyTestLook();
  UserDefaults::standard().setArgumentList({"-sizesUseBase10Units", "NO"});
  setNumberSeparatorSource([] { return NumberSeparators{",", "."}; });

  QWidget window;
  window.setWindowTitle("Tamsel Unit Field");
  window.setFixedSize(320, 90);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::Highlight, QColor(0, 0, 200));
  palette.setColor(QPalette::ButtonText, Qt::black);
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  auto *park = new QLineEdit(&window);
  park->setGeometry(20, 54, 120, 24);
  auto *field = new KXUnitTextField(&window);
  field->setObjectName("unit-field");
  field->setGeometry(20, 14, 220, 26);
  field->setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  field->setUnit(kUnitMegabytes);
  field->setObjectValue(ObjectValue(uint64_t(5000000)));
  Reporter reporter(*field, window, argv[1]);
  field->setTarget(&reporter);
  field->setUnitChangedAction("unitChanged:");
  QObject::connect(field->unitMenu(), &QMenu::aboutToShow, [] { say("menu shown"); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });

  window.move(30, 30);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, 20000)) {
    std::fprintf(stderr, "unit field probe: the window was never exposed\n");
    return 1;
  }
  const QColor tint = palette.color(QPalette::Highlight);
  say("window " + rectangle(window));
  say("capsule " + rectangle(*field->popupView()));
  say("fill-rest " + KXRolloverPopupCell::fillColour(tint, false, false).name().toStdString());
  say("fill-active " + KXRolloverPopupCell::fillColour(tint, true, false).name().toStdString());
  say("ready");
  return app.exec();
}
