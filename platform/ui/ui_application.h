// The application object of the GUI programs: a QApplication whose event
// loop drives the main run loop (RunLoopBinding), and which keeps an
// exception thrown by an event handler (an assertion failure, a named error
// an action did not catch) from crossing Qt's event loop: its text is
// logged and the next event is handled.
#pragma once

#include <QApplication>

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

private:
  RunLoopBinding *binding_;
};
