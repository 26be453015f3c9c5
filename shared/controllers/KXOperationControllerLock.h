// The owner lock of the operation controller held for a scope, for the
// controller's own sources.
#pragma once

#include <exception>

#include "shared/controllers/KXOperationController.h"

// Holds the owner lock for a scope; an exception unwinding through it gives
// the lock up without the replay of a normal unlock.
class OwnerLockScope {
public:
  explicit OwnerLockScope(KXOperationController &controller)
      : controller_(controller), exceptions_(std::uncaught_exceptions()) {
    controller_.lock();
  }
  ~OwnerLockScope() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_)
      controller_.releaseAfterException();
    else
      controller_.unlock();
  }
  OwnerLockScope(const OwnerLockScope &) = delete;
  OwnerLockScope &operator=(const OwnerLockScope &) = delete;

private:
  KXOperationController &controller_;
  int exceptions_;
};
