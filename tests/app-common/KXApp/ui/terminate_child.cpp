// A program with a KXApplication and a delegate, for the terminate tests:
// argv[1] names how the delegate answers applicationShouldTerminate ("now",
// "cancel", "later-yes", "later-no").  Each step is one line on standard
// output.  A quit that is refused ends with status 3 from the event loop.
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app-common/KXApp/ui/KXApplication.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"

namespace {

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

class Delegate : public KXApplicationDelegate {
public:
  explicit Delegate(std::string scenario) : scenario_(std::move(scenario)) {}

  void applicationDidFinishLaunching() override {
    say("launched, loop level " + std::to_string(QThread::currentThread()->loopLevel()));
    RunLoop::main().perform([] {
      KXApplication::instance()->terminate();
      say("terminate returned");
      RunLoop::main().perform([] {
        say("event loop goes on");
        QCoreApplication::exit(3);
      });
    });
  }

  KXApplicationTerminateReply applicationShouldTerminate(KXApplication &) override {
    say("should terminate");
    if (scenario_ == "now")
      return KXTerminateNow;
    if (scenario_ == "cancel")
      return KXTerminateCancel;
    const bool yes = scenario_ == "later-yes";
    RunLoop::main().perform([yes] {
      say("still waiting");
      KXApplication::instance()->terminate();
      say("second terminate returned");
      RunLoop::main().perform([yes] {
        say(yes ? "reply yes" : "reply no");
        KXApplication::instance()->replyToApplicationShouldTerminate(yes);
      });
    });
    return KXTerminateLater;
  }

  void applicationWillTerminate(const Notification &notification) override {
    say(std::string("delegate: ") + notification.name() +
        (notification.objectAs<KXApplication>() == KXApplication::instance() ? " of the application" : ""));
  }

private:
  std::string scenario_;
};

} // namespace

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int qtArgc = 1;
  KXApplication app(qtArgc, argv);
  // Observes before the delegate is set: the delegate still hears first.
  ScopedObservation observation(NotificationCenter::defaultCenter(),
                                NotificationCenter::defaultCenter().addObserver(
                                    nullptr, KXApplicationWillTerminateNotification, nullptr,
                                    [](const Notification &) { say("observer: will terminate"); }));
  Delegate delegate(argc > 1 ? argv[1] : "");
  app.setDelegate(&delegate);
  const int status = app.run();
  say("run returned " + std::to_string(status));
  return status;
}
