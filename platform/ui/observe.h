// Notification registrations bound to the life of a QObject.
#pragma once

#include <QObject>
#include <string>

#include "platform/foundation/notification.h"

namespace ui {

// Observes `name` / `object` on `center` (see NotificationCenter::addObserver)
// until `receiver` is destroyed, when the registration is removed.  Delivery
// stays on the posting thread.  Answers the token (for removing it sooner).
// The center must outlive the receiver.
NotificationCenter::Token observe(QObject *receiver, NotificationCenter &center, const std::string &name,
                                  const void *object, NotificationCenter::Callback callback);

// The same, but the callback always runs on the main thread: a notification
// posted on another thread is posted on to the main thread (in the main run
// loop's common modes) and dropped if `receiver` is gone by then.  One posted
// on the main thread is delivered at once.
NotificationCenter::Token observeOnMainThread(QObject *receiver, NotificationCenter &center,
                                              const std::string &name, const void *object,
                                              NotificationCenter::Callback callback);

} // namespace ui
