#include "app-common/KXApp/KXResourceHolder.h"

KXResourceHolder::KXResourceHolder(void *resource, ReleaseFunction releaseFunction)
    : resource_(resource), releaseFunction_(releaseFunction) {}

KXResourceHolder::~KXResourceHolder() { releaseResource(); }

std::shared_ptr<KXResourceHolder> KXResourceHolder::holderWithResource(void *resource,
                                                                       ReleaseFunction releaseFunction) {
  return std::make_shared<KXResourceHolder>(resource, releaseFunction);
}

void KXResourceHolder::releaseResource() {
  if (!resource_)
    return;
  void *resource = resource_;
  resource_ = nullptr;
  if (releaseFunction_) {
    releaseFunction_(resource);
    return;
  }
  if (releaseMethod_) {
    auto method = std::move(releaseMethod_);
    releaseMethod_ = nullptr;
    method();
  }
  object_.reset();
}
