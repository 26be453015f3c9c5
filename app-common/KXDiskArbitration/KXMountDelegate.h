// Mounting and unmounting through the root helper: while the layer's
// useHelperToMount switch is on, mount and unmount requests become the
// helper's "mount" and "unmount" commands, and a KXMountDelegate turns the
// finished command into the callback messages a Disk Arbitration
// completion sends (on the Disk Arbitration thread, global lock held, the
// disk's cached information flushed first).
#pragma once

#include <memory>
#include <variant>

#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "shared/disk/KXDisk.h"
#include "shared/disk/KXDiskArbitrationErrors.h"

// The callback object of a mount or an unmount.
using KXMountCallbackObject =
    std::variant<std::shared_ptr<KXDiskMountCallback>, std::shared_ptr<KXDiskUnmountCallback>>;

class KXMountDelegate : public KXHelperToolDelegate {
public:
  // A new delegate for the disk and the callback object (a mount callback
  // for a mount, an unmount callback with forUnmount).
  static std::shared_ptr<KXMountDelegate> delegateWithDisk(const KXDiskRef &disk, KXMountCallbackObject callback,
                                                           bool forUnmount);
  KXMountDelegate(const KXDiskRef &disk, KXMountCallbackObject callback, bool forUnmount); // initWithDisk

  bool respondsToCommandDidFinish() const override { return true; }
  // Flushes the disk's cached information, then sends the succeeded
  // message for status 0, else the failed one with the status and the
  // reply data as the reason (none without data).
  void helperToolCommandDidFinish(KXHelperCommand &command) override;

  const KXDiskRef &disk() const { return disk_; }
  bool forUnmount() const { return forUnmount_; }

private:
  KXMountCallbackObject callback_; // kept alive until the result is delivered
  KXDiskRef disk_;
  bool forUnmount_;
};
