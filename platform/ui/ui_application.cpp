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
    return dispatch(receiver, event);
  } catch (...) {
    ui::logEscapedException(std::current_exception());
  }
  return false;
}

bool UiApplication::dispatch(QObject *receiver, QEvent *event) { return QApplication::notify(receiver, event); }

namespace ui {

void logEscapedException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &x) {
    log_printf("Exception raised while handling an event: %s", x.what());
  } catch (...) {
    log_line("Exception raised while handling an event");
  }
}

} // namespace ui
