// Notifications: a name, an object (whose identity observers may filter on)
// and user info, posted on a center and delivered to every matching observer
// at once, on the posting thread, with no lock of the center held.
//
// An observer that is removed (from any thread, also by another observer
// during the same delivery) is not called again once removal has returned.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

using NotificationUserInfo = std::map<std::string, std::any>;

class Notification {
public:
  Notification() = default;
  explicit Notification(std::string name, NotificationUserInfo userInfo = {})
      : name_(std::move(name)), userInfo_(std::move(userInfo)) {}
  // With a plain object: identified by its address, not kept alive.
  template <class T>
  Notification(std::string name, T *object, NotificationUserInfo userInfo = {})
      : name_(std::move(name)), object_(object), type_(typeid(T)), userInfo_(std::move(userInfo)) {}
  // With a shared object: kept alive as long as the notification.
  template <class T>
  Notification(std::string name, std::shared_ptr<T> object, NotificationUserInfo userInfo = {})
      : name_(std::move(name)), object_(object.get()), owner_(object), type_(typeid(T)),
        userInfo_(std::move(userInfo)) {}

  const std::string &name() const { return name_; }
  // The object's identity (null when none).
  const void *object() const { return object_; }
  // The object as the type it was posted as; null when it was posted as
  // another type (the type must match exactly) or when there is none.
  template <class T> T *objectAs() const {
    return object_ && type_ == std::type_index(typeid(T)) ? static_cast<T *>(const_cast<void *>(object_))
                                                          : nullptr;
  }
  template <class T> std::shared_ptr<T> sharedObjectAs() const {
    if (!owner_ || type_ != std::type_index(typeid(T)))
      return nullptr;
    return std::shared_ptr<T>(owner_, static_cast<T *>(const_cast<void *>(object_)));
  }

  const NotificationUserInfo &userInfo() const { return userInfo_; }
  // A user-info entry of type T, or null.
  template <class T> const T *userInfoValue(const std::string &key) const {
    auto it = userInfo_.find(key);
    return it == userInfo_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

private:
  std::string name_;
  const void *object_ = nullptr;
  std::shared_ptr<const void> owner_;
  std::type_index type_ = typeid(void);
  NotificationUserInfo userInfo_;
};

class NotificationCenter {
public:
  using Callback = std::function<void(const Notification &)>;
  using Token = uint64_t; // 0 is none

  // The process's default center.
  static NotificationCenter &defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter &) = delete;
  NotificationCenter &operator=(const NotificationCenter &) = delete;

  // Observes notifications named `name` (empty: any name) whose object is
  // `object` (null: any object).  `observer` identifies who observes so that
  // removeObserver(observer) can drop all of its registrations; it may be
  // null.  Answers a token for removing this one registration.
  Token addObserver(const void *observer, const std::string &name, const void *object, Callback callback);

  void removeObserver(Token token);
  // Every registration of `observer`; with a name and/or object, only the
  // registrations made for exactly that name and/or object.
  void removeObserver(const void *observer);
  void removeObserver(const void *observer, const std::string &name, const void *object);

  void post(const Notification &notification);
  // post(name), post(name, object), post(name, object, userInfo).
  template <class... Args> void post(Args &&...args) {
    const Notification n(std::forward<Args>(args)...);
    post(n);
  }

private:
  struct Registration;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Registration>> registrations_;
  Token nextToken_ = 1;
  void removeIf(const std::function<bool(const Registration &)> &pred);
};

// Removes an observer registration when it goes (RAII helper).
class ScopedObservation {
public:
  ScopedObservation() = default;
  ScopedObservation(NotificationCenter &center, NotificationCenter::Token token) : center_(&center), token_(token) {}
  ScopedObservation(ScopedObservation &&o) noexcept : center_(o.center_), token_(o.token_) { o.token_ = 0; }
  ScopedObservation &operator=(ScopedObservation &&o) noexcept {
    if (this != &o) {
      reset();
      center_ = o.center_;
      token_ = o.token_;
      o.token_ = 0;
    }
    return *this;
  }
  ~ScopedObservation() { reset(); }
  void reset() {
    if (center_ && token_)
      center_->removeObserver(token_);
    token_ = 0;
  }

private:
  NotificationCenter *center_ = nullptr;
  NotificationCenter::Token token_ = 0;
};
