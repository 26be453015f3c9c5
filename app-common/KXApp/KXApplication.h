// Work posted to the main thread "safely": it waits until the user event
// being dispatched has been handled, so that it never runs in the middle of
// an event handler (a tracking loop, a modal panel the handler opened).
//
// The holding back is done by the application object (KXApplication, the
// framework's Qt half), which registers itself here as the performer.  This
// half has no Qt: any thread of any program may post, and a program whose
// application cannot hold work back (none registered) fails the assertion
// "safelyPerformSelectorOnMainThread not supported".
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/foundation/clock.h"

// A pending request: the work and the target it is performed on.  The
// request holds the target, and the work the arguments it copied, from the
// moment it is made until it has been performed.
struct KXPerformRequest {
  std::shared_ptr<const void> target;
  std::function<void()> work;

  // Runs the work, then releases target and arguments (also when the work
  // throws).
  void perform();
};

// What the application registers to take safe requests.
class KXSafePerformer {
public:
  virtual ~KXSafePerformer() = default;
  // Posts the request to the main run loop without waiting (also from the
  // main thread itself).
  virtual void safelyPerformSelectorOnMainThread(KXPerformRequest request) = 0;
  // Schedules the request on the calling thread's run loop after `delay`
  // seconds.
  virtual void safelyPerformSelector(KXPerformRequest request, TimeInterval delay) = 0;
};

// The registered performer (null when none); set and cleared by the
// application object on the main thread.
void setSafePerformer(KXSafePerformer *performer);
KXSafePerformer *safePerformer();

// Performs `work` on the main thread, after the event being dispatched;
// `target` is held until then.
void safelyPerformOnMainThread(std::shared_ptr<const void> target, std::function<void()> work);
// The same, `delay` seconds from now on the calling thread's run loop
// (callers use it on the main thread).
void safelyPerformAfterDelay(std::shared_ptr<const void> target, std::function<void()> work, TimeInterval delay);

// A method of `target` with copies of `args`.
template <class T, class... P, class... A>
void safelyPerformOnMainThread(const std::shared_ptr<T> &target, void (T::*method)(P...), A &&...args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument for each parameter");
  auto copies = std::make_shared<std::tuple<std::decay_t<P>...>>(std::forward<A>(args)...);
  T *object = target.get();
  safelyPerformOnMainThread(target, [object, method, copies] {
    std::apply([&](auto &...a) { (object->*method)(std::forward<P>(a)...); }, *copies);
  });
}

// The delayed form (the delay first, before the method's arguments).
template <class T, class... P, class... A>
void safelyPerformAfterDelay(TimeInterval delay, const std::shared_ptr<T> &target, void (T::*method)(P...),
                             A &&...args) {
  static_assert(sizeof...(P) == sizeof...(A), "one argument for each parameter");
  auto copies = std::make_shared<std::tuple<std::decay_t<P>...>>(std::forward<A>(args)...);
  T *object = target.get();
  safelyPerformAfterDelay(
      target,
      [object, method, copies] { std::apply([&](auto &...a) { (object->*method)(std::forward<P>(a)...); }, *copies); },
      delay);
}
