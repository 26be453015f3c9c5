// Ties a resource that is not an object (a pointer released by a plain
// function), or an object that needs a particular closing call, to a shared
// object: the resource is released once, on releaseResource() or when the
// holder goes away.
#pragma once

#include <functional>
#include <memory>

class KXResourceHolder {
public:
  using ReleaseFunction = void (*)(void *);

  KXResourceHolder(void *resource, ReleaseFunction releaseFunction);
  // Keeps a reference to `object`; releasing calls `releaseMethod` on it and
  // then drops the reference.
  template <typename T> KXResourceHolder(std::shared_ptr<T> object, void (T::*releaseMethod)()) {
    resource_ = object.get();
    object_ = object;
    releaseMethod_ = [object = std::move(object), releaseMethod]() { ((*object).*releaseMethod)(); };
  }
  ~KXResourceHolder();
  KXResourceHolder(const KXResourceHolder &) = delete;
  KXResourceHolder &operator=(const KXResourceHolder &) = delete;

  static std::shared_ptr<KXResourceHolder> holderWithResource(void *resource, ReleaseFunction releaseFunction);
  template <typename T>
  static std::shared_ptr<KXResourceHolder> holderWithObject(std::shared_ptr<T> object, void (T::*releaseMethod)()) {
    return std::make_shared<KXResourceHolder>(std::move(object), releaseMethod);
  }

  void releaseResource();
  // The held pointer; null once released.
  void *resource() const { return resource_; }

private:
  void *resource_ = nullptr;
  ReleaseFunction releaseFunction_ = nullptr;
  std::shared_ptr<void> object_;
  std::function<void()> releaseMethod_;
};
