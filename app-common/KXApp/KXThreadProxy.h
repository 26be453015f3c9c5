// Thread proxies: a call made through a proxy is performed on its target
// elsewhere, by the proxy's kind:
//
//   0  mainThreadProxy     on the main thread; the caller waits for the
//                          result (a caller on the main thread has the call
//                          performed at once), unless it calls one-way
//   1  createThreadProxy   on a new detached thread; the caller goes on at once
//   2  safeMainThreadProxy methods without a result: on the main thread after
//                          the event being dispatched (KXApplication.h); any
//                          other method exactly as kind 0
//   3  delayedProxy        on the calling thread's run loop after `delay`
//                          seconds (the thread must run its loop)
//   any other kind         the call is dropped
//
// A call is proxy.invoke(&T::method, arguments...); invokeOneWay() stands
// for a method declared one-way (no result, the caller never waits).  Calls
// that do not wait (kinds 1 to 3 and one-way calls) copy their arguments,
// as the method's parameter types hold them, and hold the target until they
// have run; their caller gets a value-initialised result.  The proxy itself
// does not keep its target alive: a call made when the target is already
// gone does nothing.  Proxies may be used from any thread (kind 3 needs the
// calling thread's run loop running).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app-common/KXApp/KXApplication.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

template <class T> class KXThreadProxy {
public:
  static KXThreadProxy proxyWithObject(const std::shared_ptr<T> &object, int32_t kind) {
    return KXThreadProxy(object, kind, 0);
  }
  // Kind 3.
  static KXThreadProxy delayedProxyWithObject(const std::shared_ptr<T> &object, TimeInterval delay) {
    return KXThreadProxy(object, 3, delay);
  }

  // The target while it lives, else null.
  std::shared_ptr<T> object() const { return object_.lock(); }
  int32_t kind() const { return kind_; }
  TimeInterval delay() const { return delay_; }

  // Methods of T or of a base class of T.
  template <class U, class R, class... P, class... A>
    requires std::is_base_of_v<U, T>
  R invoke(R (U::*method)(P...), A &&...args) const {
    return forwardInvocation(std::type_identity<R(P...)>{}, false, method, std::forward<A>(args)...);
  }
  template <class U, class R, class... P, class... A>
    requires std::is_base_of_v<U, T>
  R invoke(R (U::*method)(P...) const, A &&...args) const {
    return forwardInvocation(std::type_identity<R(P...)>{}, false, method, std::forward<A>(args)...);
  }
  template <class U, class... P, class... A>
    requires std::is_base_of_v<U, T>
  void invokeOneWay(void (U::*method)(P...), A &&...args) const {
    forwardInvocation(std::type_identity<void(P...)>{}, true, method, std::forward<A>(args)...);
  }
  template <class U, class... P, class... A>
    requires std::is_base_of_v<U, T>
  void invokeOneWay(void (U::*method)(P...) const, A &&...args) const {
    forwardInvocation(std::type_identity<void(P...)>{}, true, method, std::forward<A>(args)...);
  }

private:
  KXThreadProxy(const std::shared_ptr<T> &object, int32_t kind, TimeInterval delay)
      : object_(object), kind_(kind), delay_(delay) {}

  template <class R> static R zero() {
    if constexpr (!std::is_void_v<R>)
      return R{};
  }

  // The call with copies of the arguments, holding the target, to be run
  // once somewhere else.
  template <class... P, class Method, class... A>
  static std::function<void()> capture(const std::shared_ptr<T> &target, Method method, A &&...args) {
    auto copies = std::make_shared<std::tuple<std::decay_t<P>...>>(std::forward<A>(args)...);
    return [target, method, copies] {
      std::apply([&](auto &...a) { (target.get()->*method)(std::forward<P>(a)...); }, *copies);
    };
  }

  template <class R, class... P, class Method, class... A>
  R forwardInvocation(std::type_identity<R(P...)>, bool oneWay, Method method, A &&...args) const {
    static_assert(sizeof...(P) == sizeof...(A), "one argument for each parameter");
    static_assert(!std::is_reference_v<R>, "a proxied method answers a value");
    std::shared_ptr<T> target = object_.lock();
    if (!target)
      return zero<R>();
    switch (kind_) {
    case 2:
      if constexpr (std::is_void_v<R>) {
        safelyPerformOnMainThread(target, capture<P...>(target, method, std::forward<A>(args)...));
        return;
      } else {
        return onMainThread<R>(target, method, std::forward<A>(args)...);
      }
    case 0:
      if (oneWay) {
        performOnMainThread(capture<P...>(target, method, std::forward<A>(args)...), false);
        return zero<R>();
      }
      return onMainThread<R>(target, method, std::forward<A>(args)...);
    case 1:
      std::thread([work = capture<P...>(target, method, std::forward<A>(args)...)]() mutable {
        work();
        work = nullptr; // target and arguments go as soon as the call has run
      }).detach();
      return zero<R>();
    case 3:
      RunLoop::current().performAfterDelay(capture<P...>(target, method, std::forward<A>(args)...), delay_);
      return zero<R>();
    default:
      return zero<R>();
    }
  }

  // Kind 0, waiting: the arguments are the caller's own, used in place.
  template <class R, class Method, class... A>
  static R onMainThread(const std::shared_ptr<T> &target, Method method, A &&...args) {
    if constexpr (std::is_void_v<R>) {
      performOnMainThread([&] { (target.get()->*method)(std::forward<A>(args)...); }, true);
    } else {
      std::optional<R> result;
      performOnMainThread([&] { result.emplace((target.get()->*method)(std::forward<A>(args)...)); }, true);
      return result ? std::move(*result) : R{};
    }
  }

  std::weak_ptr<T> object_;
  int32_t kind_;
  TimeInterval delay_;
};

// The ThreadProxy operations of every object: a new proxy on `object`.
template <class T> KXThreadProxy<T> mainThreadProxy(const std::shared_ptr<T> &object) {
  return KXThreadProxy<T>::proxyWithObject(object, 0);
}
template <class T> KXThreadProxy<T> createThreadProxy(const std::shared_ptr<T> &object) {
  return KXThreadProxy<T>::proxyWithObject(object, 1);
}
template <class T> KXThreadProxy<T> safeMainThreadProxy(const std::shared_ptr<T> &object) {
  return KXThreadProxy<T>::proxyWithObject(object, 2);
}
template <class T> KXThreadProxy<T> delayedProxy(const std::shared_ptr<T> &object, TimeInterval seconds) {
  return KXThreadProxy<T>::delayedProxyWithObject(object, seconds);
}
