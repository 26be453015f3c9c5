// The application class of the framework's GUI programs.
//
// KXApplication holds back the work posted with the safe operations
// (app-common/KXApp/KXApplication.h) while it dispatches a user event, and
// runs that work right after the event's dispatch has finished, so that
// posted work never runs in the middle of an event handler.  User events
// are the spontaneous ones, those the window system delivers (input, focus,
// exposure).  Requests always reach the main thread through the main run
// loop, also when posted on the main thread; those that arrive between
// events run at once.
//
// It also carries the application delegate (which is the action chain's
// application delegate too), the start of the main loop, and the terminate
// road: the delegate is asked, the will-terminate notification goes out,
// and the process ends.
//
// Main thread only, except for the safe operations.
#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "app-common/KXApp/KXApplication.h"
#include "platform/foundation/notification.h"
#include "platform/ui/responder.h"
#include "platform/ui/ui_application.h"

class KXApplication;
class QEventLoop;

// Posted on the main thread when the application is about to end; its
// object is the application.
inline constexpr const char *KXApplicationWillTerminateNotification = "KXApplicationWillTerminateNotification";

// The answers of applicationShouldTerminate.
enum KXApplicationTerminateReply {
  KXTerminateCancel = 0,
  KXTerminateNow = 1,
  // The delegate answers later, with replyToApplicationShouldTerminate().
  KXTerminateLater = 2,
};

class KXApplicationDelegate : public ui::Responder {
public:
  // Once, in the first turn of the running main loop.
  virtual void applicationDidFinishLaunching() {}
  virtual KXApplicationTerminateReply applicationShouldTerminate(KXApplication &) { return KXTerminateNow; }
  // Before the notification's other observers.
  virtual void applicationWillTerminate(const Notification &) {}
};

class KXApplication : public UiApplication, public KXSafePerformer {
  Q_OBJECT
public:
  // `argc` must outlive the application (Qt keeps a reference).
  KXApplication(int &argc, char **argv);
  ~KXApplication() override;

  // The application object when it is a KXApplication, else null.
  static KXApplication *instance();

  // Not owned; null clears it.  Also the action chain's application delegate.
  void setDelegate(KXApplicationDelegate *delegate);
  KXApplicationDelegate *delegate() const { return delegate_; }

  // The application main loop: the delegate's applicationDidFinishLaunching
  // in the loop's first turn, then Qt's loop until it is made to exit;
  // answers exec()'s status.
  int run();

  // Asks the delegate whether to quit (no delegate: quit).  On yes, posts
  // KXApplicationWillTerminateNotification (the delegate's
  // applicationWillTerminate first, then the other observers) and ends the
  // process with status 0.  Returns only when the quit was refused.  While
  // a later answer is awaited, the event loop runs; a second terminate then
  // does nothing.
  void terminate(ui::ValidatedItem *sender = nullptr);
  // The delegate's later answer; ignored when none is awaited.
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  bool processingEvent() const { return processingEvent_; }

  // The safe operations' performer.
  void safelyPerformSelectorOnMainThread(KXPerformRequest request) override;
  void safelyPerformSelector(KXPerformRequest request, TimeInterval delay) override;
  // A request arriving on the main thread: queued while an event is being
  // dispatched, else performed at once.
  void performOnMainThread(KXPerformRequest request);

protected:
  // The event dispatch: an outermost user event sets processingEvent, and
  // when its dispatch has returned (also by an exception) the whole queue
  // is taken and performed in order, then the exception goes on to
  // UiApplication's catch.  User events dispatched while one is in progress
  // only dispatch.
  bool dispatch(QObject *receiver, QEvent *event) override;

private:
  static void deliver(KXPerformRequest request);
  void drainPerformQueue();

  bool processingEvent_ = false;
  // Pending requests: made on first use, absent when empty.
  std::unique_ptr<std::vector<KXPerformRequest>> performQueue_;
  // The event-loop depth of the outermost user event, and the first
  // exception of its own delivery (Qt hands one window-system event to the
  // window and then the widget, each through notify()).
  int eventLoopLevel_ = 0;
  std::exception_ptr heldException_;

  KXApplicationDelegate *delegate_ = nullptr;
  // While a later answer to applicationShouldTerminate is awaited.
  QEventLoop *terminateLoop_ = nullptr;
  bool terminateAnswer_ = false;
};
