#include "platform/ui/observe.h"

#include <QPointer>
#include <memory>

#include "platform/foundation/runloop.h"

namespace ui {

NotificationCenter::Token observe(QObject *receiver, NotificationCenter &center, const std::string &name,
                                  const void *object, NotificationCenter::Callback callback) {
  if (!receiver || !callback)
    return 0;
  auto token = center.addObserver(receiver, name, object, std::move(callback));
  QObject::connect(receiver, &QObject::destroyed, [&center, token] { center.removeObserver(token); });
  return token;
}

NotificationCenter::Token observeOnMainThread(QObject *receiver, NotificationCenter &center,
                                              const std::string &name, const void *object,
                                              NotificationCenter::Callback callback) {
  if (!receiver || !callback)
    return 0;
  auto shared = std::make_shared<NotificationCenter::Callback>(std::move(callback));
  QPointer<QObject> alive(receiver);
  return observe(receiver, center, name, object, [alive, shared](const Notification &n) {
    if (RunLoop::isMainThread()) {
      if (alive)
        (*shared)(n);
      return;
    }
    performOnMainThread([alive, shared, n] {
      if (alive)
        (*shared)(n);
    });
  });
}

} // namespace ui
