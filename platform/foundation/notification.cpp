#include "platform/foundation/notification.h"

#include <atomic>

struct NotificationCenter::Registration {
  Token token;
  const void *observer;
  std::string name;
  const void *object;
  Callback callback;
  // Set under the center's lock when the registration is removed; checked
  // (under the lock) right before each call.
  bool removed = false;
};

NotificationCenter &NotificationCenter::defaultCenter() {
  // Never destroyed: observers may be removed during exit.
  static NotificationCenter *center = new NotificationCenter();
  return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(const void *observer, const std::string &name,
                                                          const void *object, Callback callback) {
  auto r = std::make_shared<Registration>();
  r->observer = observer;
  r->name = name;
  r->object = object;
  r->callback = std::move(callback);
  std::lock_guard<std::mutex> lock(m_);
  r->token = nextToken_++;
  registrations_.push_back(std::move(r));
  return registrations_.back()->token;
}

void NotificationCenter::removeIf(const std::function<bool(const Registration &)> &pred) {
  std::vector<std::shared_ptr<Registration>> gone; // callbacks die outside the lock
  {
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = registrations_.begin(); it != registrations_.end();) {
      if (pred(**it)) {
        (*it)->removed = true;
        gone.push_back(std::move(*it));
        it = registrations_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void NotificationCenter::removeObserver(Token token) {
  if (token)
    removeIf([token](const Registration &r) { return r.token == token; });
}

void NotificationCenter::removeObserver(const void *observer) {
  removeIf([observer](const Registration &r) { return r.observer == observer; });
}

void NotificationCenter::removeObserver(const void *observer, const std::string &name, const void *object) {
  removeIf([&](const Registration &r) {
    return r.observer == observer && (name.empty() || r.name == name) && (!object || r.object == object);
  });
}

void NotificationCenter::post(const Notification &n) {
  std::vector<std::shared_ptr<Registration>> matching;
  {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto &r : registrations_)
      if ((r->name.empty() || r->name == n.name()) && (!r->object || r->object == n.object()))
        matching.push_back(r);
  }
  for (const auto &r : matching) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (r->removed)
        continue;
    }
    r->callback(n);
  }
}
