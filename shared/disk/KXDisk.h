// Disk objects: the identity of a disk or partition device that every part
// of the application passes around, and the synchroniser that turns the
// asynchronous mount, unmount and claim requests into blocking calls.
//
// KXDisk defines the common operations and their defaults; concrete disks
// (the Disk Arbitration disks, VMDKDisk) override what they know.  Disks are
// always held by std::shared_ptr (KXDiskRef); a disk is its own copy, and
// disks compare by identity unless a class says otherwise.  Text results
// use the empty string for "none".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/plist/plist.h"
#include "shared/disk/KXDiskArbitrationErrors.h"
#include "shared/disk/KXUUID.h"
#include "shared/model/MapDevice.h"

class DiskCache;
struct KXDiskCacheOptions;

// An icon reference: theme icon names to try in order, or an icon file,
// with the size it is to be drawn at (0 for its natural size).  Nothing is
// loaded until the interface draws it.
struct KXImage {
  std::vector<std::string> iconNames;
  std::string filePath;
  double width = 0;
  double height = 0;
  bool operator==(const KXImage &) const = default;
};

// Keys of geometry dictionaries (ataDiskGeometry).
inline constexpr const char *kKXGeometryIsLogicalKey = "isLogical";
inline constexpr const char *kKXGeometryCylindersKey = "Cylinders";
inline constexpr const char *kKXGeometryHeadsKey = "Heads";
inline constexpr const char *kKXGeometrySectorsKey = "Sectors";

// Deadlines of blocking waits; nothing means the distant future.
using KXDeadline = std::optional<std::chrono::steady_clock::time_point>;

class KXDisk : public MapDevice, public std::enable_shared_from_this<KXDisk> {
public:
  ~KXDisk() override = default;

  // The disk itself (a disk's copy is the disk).
  KXDiskRef copy() const { return self(); }

  // ---- what every concrete family provides
  uint64_t mediaSize() const override = 0;
  virtual std::string mediaName() const = 0;
  virtual std::string bestName() const = 0;
  virtual KXImage mediaIcon() const = 0;
  virtual bool mediaIsEjectable() const = 0;
  virtual void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) = 0;
  virtual void unmountWithOptions(uint32_t options, const std::shared_ptr<KXDiskUnmountCallback> &callback) = 0;
  virtual void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &callback) = 0;

  // ---- only the Disk Arbitration disks answer these; the defaults are
  // no UUID and the immediate success of claimWithCallback.
  virtual std::optional<KXUUID> mediaUUID() const { return std::nullopt; }
  virtual void claimWithOptions(uint32_t options, const std::shared_ptr<KXDiskClaimCallback> &callback);

  // ---- operations with defaults
  std::string mediaBSDName() const override { return {}; }
  virtual std::optional<plist::Dictionary> properties() const { return std::nullopt; }
  virtual std::optional<plist::Array> displayProperties() const { return std::nullopt; }
  // "/dev/" + the BSD name; the name itself when it begins with "/".
  virtual std::string diskDeviceName() const;
  // "/dev/rdiskN..." for "/dev/diskN...", the name itself when it is another
  // path, else "/dev/r" + the name.
  virtual std::string rawDiskDeviceName() const;
  // The BSD name, else the text of the media UUID.
  virtual std::string identifier() const;
  // What the kernel's names of this disk's partitions begin with: the name,
  // plus "p" when it ends in a digit (sda: sda1; nvme0n1: nvme0n1p1).
  // Empty without a name.  A name that begins so may still be another
  // disk's (sdaa1 begins with "sda"): compare firstParent as well.
  std::string partitionNamePrefix() const;
  // The BSD name, else the media name, else the media UUID, else bestName.
  virtual std::string shortDisplayName() const;
  virtual bool mediaIsWhole() const { return true; }
  virtual bool canHavePartitionMap() const { return mediaIsWhole(); }
  virtual KXImage mediaIconOfSize32By32() const;
  virtual bool mediaIsWritableWithoutErasing() const { return true; }
  virtual bool mediaIsWritable() const { return true; }
  virtual bool isRootDevice() const { return false; }
  virtual bool mediaIsRemovable() const { return false; }
  virtual void flushCachedInformation() {}
  virtual std::optional<plist::Array> currentMounts() const { return std::nullopt; }
  virtual uint32_t mediaBSDMajor() const { return 0; }
  virtual uint32_t mediaBSDMinor() const { return 0; }
  uint32_t mediaBlockSize() const override { return 512; }
  // Byte offset of the medium on its whole disk; -1 when unknown.
  virtual int64_t mediaBase() const { return -1; }
  // "isLogical" YES, "Cylinders" = whole 255 x 63 cylinders of the block
  // count, "Heads" 255, "Sectors" 63; nothing when the disk has none.
  virtual std::optional<plist::Dictionary> ataDiskGeometry() const;
  // The model's view of the same dictionary.
  bool ataDiskGeometry(ATAGeometry &geometry) const override;
  virtual KXDiskRef wholeDisk() const { return self(); }
  virtual std::vector<KXDiskRef> parents() const { return {}; }
  virtual std::vector<KXDiskRef> children() const { return {}; }
  KXDiskRef firstParent() const;
  virtual std::string devicePath() const { return {}; }
  virtual std::string volumePath() const { return {}; }
  virtual bool visible() const { return true; }
  virtual bool isLogicalVolumeManager() const { return false; }
  virtual uint32_t partitionID() const { return 0; }

  // Claims: the default reports success to the callback at once.
  virtual void claimWithCallback(const std::shared_ptr<KXDiskClaimCallback> &callback);
  virtual void unclaim() {}
  // Mount at a path: the default fails at once with kDAReturnUnsupported.
  virtual void mountAtPath(const std::optional<std::string> &path, uint32_t options,
                           const std::shared_ptr<KXDiskMountCallback> &callback);

  // Blocking forms: they wait for the completion with no time limit, so
  // they must not run on the thread that delivers it.
  bool mountWithOptions(uint32_t options, Error *error = nullptr);
  bool unmountWithOptions(uint32_t options, Error *error = nullptr);
  bool claimWithOptions(uint32_t options, Error *error = nullptr);

  // Disk images answer disk caches of their own; devices are opened by the
  // map controller.  answersDiskCacheWithOptions says which a disk is.
  virtual bool answersDiskCacheWithOptions() const { return false; }
  // Null with errno; the default answers null (ENOTSUP).
  virtual std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options);

protected:
  KXDisk() = default;
  KXDiskRef self() const { return std::const_pointer_cast<KXDisk>(shared_from_this()); }
};

// Waits for one asynchronous mount, unmount or claim.  Completions may
// arrive before the wait starts (they are not lost) or on another thread.
class KXDiskSynchroniser : public KXDiskMountCallback, public KXDiskUnmountCallback, public KXDiskClaimCallback {
public:
  static std::shared_ptr<KXDiskSynchroniser> synchroniser();

  // True once the operation succeeded; false with its error, or with a POSIX
  // ETIMEDOUT error when the deadline passed first.
  bool waitUntilDate(const KXDeadline &deadline, Error *error = nullptr);

  void didSucceedWithDisk(const KXDiskRef &disk);
  void didFailWithDisk(const KXDiskRef &disk, const Error &error);

  void mountSucceededForDisk(const KXDiskRef &disk) override { didSucceedWithDisk(disk); }
  void unmountSucceededForDisk(const KXDiskRef &disk) override { didSucceedWithDisk(disk); }
  void claimSucceededForDisk(const KXDiskRef &disk) override { didSucceedWithDisk(disk); }
  void mountFailedForDisk(const KXDiskRef &disk, int32_t errorCode, const std::optional<std::string> &reason) override;
  void unmountFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                            const std::optional<std::string> &reason) override;
  void claimFailedForDisk(const KXDiskRef &disk, int32_t errorCode, const std::optional<std::string> &reason) override;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  KXDiskRef disk() const;

private:
  void complete(const KXDiskRef &disk, std::optional<Error> error);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int condition_ = 0; // 0 waiting, 1 done
  std::optional<Error> error_;
  KXDiskRef disk_;
};
