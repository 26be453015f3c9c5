#include "app-common/KXApp/ui/KXApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/runloop.h"

KXApplication::KXApplication(int &argc, char **argv) : UiApplication(argc, argv) { setSafePerformer(this); }

KXApplication::~KXApplication() {
  if (safePerformer() == this)
    setSafePerformer(nullptr);
  if (ui::applicationDelegate() == delegate_ && delegate_)
    ui::setApplicationDelegate(nullptr);
}

KXApplication *KXApplication::instance() { return qobject_cast<KXApplication *>(QCoreApplication::instance()); }

void KXApplication::setDelegate(KXApplicationDelegate *delegate) {
  delegate_ = delegate;
  ui::setApplicationDelegate(delegate);
}

int KXApplication::run() {
  RunLoop::main().perform([] {
    KXApplication *app = instance();
    if (app && app->delegate_)
      app->delegate_->applicationDidFinishLaunching();
  });
  return exec();
}

// --- Safe operations

void KXApplication::deliver(KXPerformRequest request) {
  // The application may have gone while the request travelled: it is then
  // dropped (and its target released).
  if (KXApplication *app = instance())
    app->performOnMainThread(std::move(request));
}

void KXApplication::safelyPerformSelectorOnMainThread(KXPerformRequest request) {
  auto shared = std::make_shared<KXPerformRequest>(std::move(request));
  ::performOnMainThread([shared] { deliver(std::move(*shared)); }, false);
}

void KXApplication::safelyPerformSelector(KXPerformRequest request, TimeInterval delay) {
  auto shared = std::make_shared<KXPerformRequest>(std::move(request));
  RunLoop::current().performAfterDelay(
      [shared] {
        // The queue is the main thread's alone: a request whose timer fired
        // on another thread's loop travels on to the main thread.
        if (RunLoop::isMainThread())
          deliver(std::move(*shared));
        else
          ::performOnMainThread([shared] { deliver(std::move(*shared)); }, false);
      },
      delay);
}

void KXApplication::performOnMainThread(KXPerformRequest request) {
  if (processingEvent_) {
    if (!performQueue_)
      performQueue_ = std::make_unique<std::vector<KXPerformRequest>>();
    performQueue_->push_back(std::move(request));
    return;
  }
  request.perform();
}

void KXApplication::drainPerformQueue() {
  std::unique_ptr<std::vector<KXPerformRequest>> queue = std::move(performQueue_);
  if (!queue)
    return;
  for (KXPerformRequest &request : *queue) {
    // One failing request does not cost the others theirs.
    try {
      performOnMainThread(std::move(request));
    } catch (...) {
      ui::logEscapedException(std::current_exception());
    }
  }
}

bool KXApplication::dispatch(QObject *receiver, QEvent *event) {
  if (!event->spontaneous())
    return UiApplication::dispatch(receiver, event);
  const int loopLevel = QThread::currentThread()->loopLevel();
  if (processingEvent_) {
    // A user event of a loop nested inside the handler (a modal dialog, a
    // menu, a drag): dispatched normally.
    if (loopLevel != eventLoopLevel_)
      return UiApplication::dispatch(receiver, event);
    // The outermost event's own delivery, one receiver further on: what it
    // throws belongs to the outermost dispatch and goes on after the queue.
    try {
      return UiApplication::dispatch(receiver, event);
    } catch (...) {
      if (!heldException_)
        heldException_ = std::current_exception();
      else
        ui::logEscapedException(std::current_exception());
    }
    return false;
  }

  processingEvent_ = true;
  eventLoopLevel_ = loopLevel;
  bool handled = false;
  std::exception_ptr failure;
  try {
    handled = UiApplication::dispatch(receiver, event);
  } catch (...) {
    failure = std::current_exception();
  }
  if (heldException_) {
    if (failure)
      ui::logEscapedException(heldException_);
    else
      failure = heldException_;
    heldException_ = nullptr;
  }
  processingEvent_ = false;
  drainPerformQueue();
  if (failure)
    std::rethrow_exception(failure);
  return handled;
}

// --- Terminating

void KXApplication::terminate(ui::ValidatedItem *) {
  if (terminateLoop_)
    return;
  const KXApplicationTerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate(*this) : KXTerminateNow;
  bool quit = reply == KXTerminateNow;
  if (reply == KXTerminateLater) {
    QEventLoop loop;
    terminateLoop_ = &loop;
    terminateAnswer_ = false;
    loop.exec();
    terminateLoop_ = nullptr;
    quit = terminateAnswer_;
  }
  if (!quit)
    return;

  const Notification notification(KXApplicationWillTerminateNotification, this);
  if (delegate_)
    delegate_->applicationWillTerminate(notification);
  NotificationCenter::defaultCenter().post(notification);
  fflush(stdout);
  fflush(stderr);
  std::exit(0);
}

void KXApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminateLoop_)
    return;
  terminateAnswer_ = shouldTerminate;
  terminateLoop_->exit(0);
}
