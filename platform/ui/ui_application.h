// The application object of the GUI programs: a QApplication whose event
// loop drives the main run loop (RunLoopBinding), and which keeps an
// exception thrown by an event handler (an assertion failure, a named error
// an action did not catch) from crossing Qt's event loop: its text is
// logged and the next event is handled.
//
// Qt's own frames between notify() and a handler are not all unwound
// cleanly (Qt Widgets is built without exception cleanup), so actions are
// connected through ui::guarded(), which catches at our side of them; the
// catch in notify() is the last line.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>
#include <utility>

class RunLoopBinding;

class UiApplication : public QApplication {
  Q_OBJECT
public:
  // `argc` must outlive the application (Qt keeps a reference).
  UiApplication(int &argc, char **argv);
  ~UiApplication() override;

  static UiApplication *instance();
  RunLoopBinding &runLoopBinding() { return *binding_; }

  bool notify(QObject *receiver, QEvent *event) override;

protected:
  // The delivery step inside notify()'s catch: QApplication::notify here; a
  // subclass may wrap it (what it throws is caught and logged like the rest).
  virtual bool dispatch(QObject *receiver, QEvent *event);

private:
  RunLoopBinding *binding_;
};

namespace ui {

// Logs an exception that reached the event loop ("Exception raised while
// handling an event: <text>").
void logEscapedException(std::exception_ptr e);

// `action` wrapped so that an exception it throws is logged and goes no
// further (for slots and callbacks that Qt calls).
template <class F> auto guarded(F action) {
  return [action = std::move(action)](auto &&...args) {
    try {
      action(std::forward<decltype(args)>(args)...);
    } catch (...) {
      logEscapedException(std::current_exception());
    }
  };
}

} // namespace ui
