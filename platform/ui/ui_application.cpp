#include "platform/ui/ui_application.h"

#include <exception>

#include "platform/foundation/log.h"
#include "platform/ui/run_loop_binding.h"

UiApplication::UiApplication(int &argc, char **argv)
    : QApplication(argc, argv), binding_(new RunLoopBinding(this)) {}

UiApplication::~UiApplication() = default;

UiApplication *UiApplication::instance() { return qobject_cast<UiApplication *>(QCoreApplication::instance()); }

bool UiApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception &e) {
    log_printf("Exception raised while handling an event: %s", e.what());
  } catch (...) {
    log_line("Exception raised while handling an event");
  }
  return false;
}
