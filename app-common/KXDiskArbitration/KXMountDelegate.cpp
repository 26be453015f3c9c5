#include "app-common/KXDiskArbitration/KXMountDelegate.h"

#include "platform/foundation/assertion.h"

std::shared_ptr<KXMountDelegate> KXMountDelegate::delegateWithDisk(const KXDiskRef &disk,
                                                                   KXMountCallbackObject callback, bool forUnmount) {
  return std::make_shared<KXMountDelegate>(disk, std::move(callback), forUnmount);
}

KXMountDelegate::KXMountDelegate(const KXDiskRef &disk, KXMountCallbackObject callback, bool forUnmount)
    : callback_(std::move(callback)), disk_(disk), forUnmount_(forUnmount) {
  if (forUnmount_ != std::holds_alternative<std::shared_ptr<KXDiskUnmountCallback>>(callback_))
    assertion_failed("KXMountDelegate: the callback object does not match the request");
}

void KXMountDelegate::helperToolCommandDidFinish(KXHelperCommand &command) {
  if (disk_)
    disk_->flushCachedInformation();
  const int32_t status = command.status();
  std::optional<std::string> reason;
  if (status != 0)
    reason = command.data();
  if (forUnmount_) {
    const auto &callback = std::get<std::shared_ptr<KXDiskUnmountCallback>>(callback_);
    if (!callback)
      return;
    if (status == 0)
      callback->unmountSucceededForDisk(disk_);
    else
      callback->unmountFailedForDisk(disk_, status, reason);
  } else {
    const auto &callback = std::get<std::shared_ptr<KXDiskMountCallback>>(callback_);
    if (!callback)
      return;
    if (status == 0)
      callback->mountSucceededForDisk(disk_);
    else
      callback->mountFailedForDisk(disk_, status, reason);
  }
}
