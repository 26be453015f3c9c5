// Disks that the Disk Arbitration object owns.
//
// KXManagedDisk carries the two flags the registry needs: `visible` (the
// disk is present) and `managed` (the object is the registered one).
// KXDADisk is the disk object of one disk of the disk service: it keeps the
// service's reference, compares and hashes by it, caches the disk's
// description and sends its requests through the Disk Arbitration object.
// Only the Disk Arbitration object registers KXDADisk objects; everyone
// else gets them from its look-ups, so the program shares one object per
// disk.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/diskarb/diskarb.h"
#include "shared/disk/KXDisk.h"

class KXDiskArbitration;

class KXManagedDisk : public KXDisk {
public:
  ~KXManagedDisk() override;

  bool visible() const override { return visible_.load(); }
  // Stores the flag and, when it changed, tells the registry.
  void setVisible(bool visible);
  bool managed() const { return managed_.load(); }
  void setManaged(bool managed) { managed_.store(managed); }

  // Leaves the registry (when registered).  Destruction does it too.
  void willDealloc();

protected:
  KXManagedDisk() = default;

private:
  std::atomic<bool> visible_{false};
  std::atomic<bool> managed_{false};
};

class KXDADisk : public KXManagedDisk {
public:
  // A new, unregistered object for the reference (only the registry makes
  // it the registered one).
  static std::shared_ptr<KXDADisk> KXD_diskFromDADiskRef(const diskarb::DiskRef &ref);
  explicit KXDADisk(const diskarb::DiskRef &ref);
  ~KXDADisk() override;

  diskarb::DiskRef diskRef() const;
  // Changes the reference, keeping the registry's map in step.
  void setDiskRef(const diskarb::DiskRef &ref);

  // Equal when both name the same disk of the service.
  bool isEqual(const MapDevice &other) const override;
  size_t hash() const override;
  // "<KXDADisk 0x...: sdb1>" (the media UUID when there is no BSD name).
  std::string description() const override;

  KXDiskArbitration *diskArbitration() const;

  // ---- cached information
  // The service's description of the disk, read once per flush.  Nothing
  // when the disk has gone (not cached, so the next call asks again).
  std::optional<plist::Dictionary> properties() const override;
  void flushCachedInformation() override;

  // ---- from the reference and the description
  std::string mediaBSDName() const override;
  uint64_t mediaSize() const override;
  uint32_t mediaBlockSize() const override;
  std::string mediaName() const override;
  std::string bestName() const override;
  KXImage mediaIcon() const override;
  bool mediaIsEjectable() const override;
  bool mediaIsWhole() const override;

  // ---- requests; results come on the Disk Arbitration thread
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) override;
  void mountAtPath(const std::optional<std::string> &path, uint32_t options,
                   const std::shared_ptr<KXDiskMountCallback> &callback) override;
  using KXDisk::unmountWithOptions;
  void unmountWithCallback(const std::shared_ptr<KXDiskUnmountCallback> &callback);
  void unmountWithOptions(uint32_t options, const std::shared_ptr<KXDiskUnmountCallback> &callback) override;
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &callback) override;
  void ejectWithOptions(uint32_t options, const std::shared_ptr<KXDiskEjectCallback> &callback);
  // A claimed disk answers success at once, on the calling thread.
  using KXDisk::claimWithOptions;
  void claimWithCallback(const std::shared_ptr<KXDiskClaimCallback> &callback) override;
  void claimWithOptions(uint32_t options, const std::shared_ptr<KXDiskClaimCallback> &callback) override;
  void unclaim() override;
  void rename(const std::string &newName, const std::shared_ptr<KXDiskRenameCallback> &callback);
  void rename(const std::string &newName, uint32_t options, const std::shared_ptr<KXDiskRenameCallback> &callback);

  bool claimed() const { return claimed_.load(); }
  void setClaimed(bool claimed) { claimed_.store(claimed); }

private:
  template <class T> std::optional<T> descriptionValue(const char *key) const;

  mutable std::recursive_mutex lock_; // the disk's own lock: cached values and the reference
  diskarb::DiskRef diskRef_;
  mutable std::optional<plist::Dictionary> properties_;
  std::atomic<bool> claimed_{false};
};
