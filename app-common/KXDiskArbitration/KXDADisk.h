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
#include <vector>

#include "platform/diskarb/diskarb.h"
#include "shared/disk/KXDisk.h"

class KXDiskArbitration;
class KXMediaIcon;

// Keys of mount-table entries (elements of currentMounts).
inline constexpr const char *kKXMountPartitionKey = "Partition";   // "/dev/" + the kernel name
inline constexpr const char *kKXMountMountedAtKey = "Mounted At";  // the mount point
inline constexpr const char *kKXMountFlagsKey = "Flags";           // MS_* bits of the mount
// The mount flag of a file system that is not to be browsed.  No Linux
// mount sets it (the bit is MS_SHARED's, a propagation bit the table never
// lists among a mount's flags).
inline constexpr uint32_t kKXMountDontBrowse = 0x100000;

// Keys of a media icon dictionary.
inline constexpr const char *kKXIconResourceFileKey = "IOBundleResourceFile";
inline constexpr const char *kKXIconBundleIdentifierKey = "CFBundleIdentifier";
// The registry entry a snapshot device sits below.
inline constexpr const char *kKXSnapshotControllerName = "com_osgrove_systems_SnapshotController";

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

  // The visible disks whose parents hold this very object.
  std::vector<KXDiskRef> children() const override;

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

  // ---- cached information (the global lock is always taken before the
  // disk's own; a value that could not be had is not cached)
  // The service's description of the disk, read once per flush.  Nothing
  // when the disk has gone.
  std::optional<plist::Dictionary> properties() const override;
  // Drops the description, the mounts, the icons, the name and the base.
  void flushCachedInformation() override;
  // The display name, worked out once per flush (getBestName).
  std::string bestName() const override;
  std::optional<std::string> getBestName() const;
  // Mount-table entries of the disk and its slices; nothing when the disk
  // has no name or the table cannot be read.
  std::optional<plist::Array> currentMounts() const override;
  // The entry of the disk itself.
  std::optional<plist::Dictionary> mountInfo() const;
  bool isMountedAtRoot() const;
  // Computed once for the object's life.
  bool isRootDevice() const override;
  bool isBrowsable() const;

  // ---- the description (a missing key answers nothing, false or 0)
  std::optional<std::string> volumeKind() const;
  bool volumeIsMountable() const;
  // The snapshot partner's name when the description has none.
  std::optional<std::string> volumeName() const;
  bool volumeIsNetworked() const;
  std::string volumePath() const override;
  std::optional<KXUUID> volumeUUID() const;
  std::optional<KXUUID> mediaUUID() const override;
  uint32_t mediaBSDMajor() const override;
  uint32_t mediaBSDMinor() const override;
  uint32_t mediaBSDUnit() const;
  std::optional<std::string> mediaContent() const;
  bool mediaIsEjectable() const override;
  std::optional<plist::Dictionary> mediaIconDictionary() const;
  std::optional<std::string> mediaKind() const;
  bool mediaIsLeaf() const;
  std::string mediaName() const override;
  std::optional<std::string> mediaPath() const;
  bool mediaIsRemovable() const override;
  std::optional<std::string> mediaType() const;
  bool mediaIsWhole() const override;
  bool mediaIsWritable() const override;
  std::optional<std::vector<uint8_t>> deviceGUID() const;
  bool deviceIsInternal() const;
  std::optional<std::string> deviceModel() const;
  std::optional<std::string> deviceProtocol() const;
  std::optional<std::string> deviceRevision() const;
  std::optional<std::string> deviceVendor() const;
  std::string devicePath() const override;
  uint32_t deviceUnit() const;
  std::optional<std::string> busName() const;
  std::optional<std::string> busPath() const;

  // ---- derived answers
  // The kernel name of the reference ("sdb1"), not the description's.
  std::string mediaBSDName() const override;
  // Linux has no raw device nodes: "/dev/" + the kernel name.
  std::string rawDiskDeviceName() const override;
  // The override when set, else the description's, else 512.
  uint32_t mediaBlockSize() const override;
  void setMediaBlockSize(uint32_t blockSize) { mediaBlockSize_.store(blockSize); }
  // Bytes, rounded down to whole blocks.
  uint64_t mediaSize() const override;
  // volumeName, else the kernel name, else "Unknown" (localised).
  std::string volumeNameForDisplay() const;
  bool mediaIsWritableWithoutErasing() const override;
  bool isDiskImage() const;
  bool isSnapshotDevice() const;
  KXDiskRef snapshotPartner() const;
  bool mightContainKind(const std::string &kind) const;
  // The image of the file at mediaIconURL, at its natural size; made once
  // per flush.
  KXImage mediaIcon() const override;
  // The image of the icon interned for mediaIconURL, 32 by 32 points,
  // shared by every disk with that icon file; made once per flush.
  KXImage mediaIconOfSize32By32() const override;
  // A file URL of the disk's icon; never empty.
  std::string mediaIconURL() const;

  // ---- relations and the device
  // The device number diskFromIOMedia takes; 0 when the disk has gone.
  uint32_t copyIOMediaObject() const;
  KXDiskRef wholeDisk() const override;
  // [the whole disk] for a slice (from the reference, so a vanished slice
  // still answers it), else nothing.
  std::vector<KXDiskRef> parents() const override;
  // Byte offset on the whole disk; -1 when it cannot be had.
  int64_t mediaBase() const override;
  // {"Cylinders", "Heads", "Sectors"} from IDENTIFY DEVICE; not cached.
  std::optional<plist::Dictionary> ataDiskGeometry() const override;
  using KXDisk::ataDiskGeometry;
  uint32_t partitionID() const override;

  // ---- pure rules (public for tests)
  // Steps of the display name after the snapshot test: the media name, for
  // a whole disk cleaned and overridden by the product names (device
  // upwards, later ones win).
  static std::optional<std::string> bestNameFrom(const std::optional<std::string> &mediaName, bool whole,
                                                 const std::optional<std::vector<std::string>> &productNames);
  // Words 54-56 with bit 0 of word 53 set, else words 1, 3 and 6.
  static plist::Dictionary geometryFromIdentify(const diskarb::IdentifyData &data);

  // Whether the calling thread holds some disk's own lock (lock-order checks).
  static bool diskLockHeldByCurrentThread();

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

  // The disk's option bits, kept by the layer; both answer true.
  uint32_t options() const;
  bool setOptions(uint32_t options);
  bool clearOptions(uint32_t options);

private:
  class OwnLock; // the disk's own lock, counted per thread
  template <class T> std::optional<T> descriptionValue(const char *key) const;

  mutable std::recursive_mutex lock_; // the disk's own lock: cached values and the reference
  diskarb::DiskRef diskRef_;
  mutable std::optional<plist::Dictionary> properties_;
  mutable std::optional<std::string> bestName_;
  mutable std::optional<plist::Array> currentMounts_;
  mutable std::optional<KXImage> mediaIcon_;
  mutable std::shared_ptr<KXMediaIcon> mediaIcon32_; // the interned icon
  // Filled without the disk's lock: racing callers compute the same value.
  mutable std::atomic<int32_t> isRootDevice_{-1}; // -1 unknown, 0 no, 1 yes
  mutable std::atomic<int32_t> isBrowsable_{0};   // 0 unknown, 1 yes, -1 no
  mutable std::atomic<int64_t> mediaBase_{-1};
  std::atomic<uint32_t> mediaBlockSize_{0};
  std::atomic<uint32_t> options_{0};
  std::atomic<bool> claimed_{false};
};
