// VMDK disks: the disk object of a VMDK virtual disk file (or of a raw
// image behind a flat VMDK descriptor) that the user adds to the main
// window's list of disks.  It has no Disk Arbitration object behind it: it
// is named by its file path, mounts, unmounts and ejects without doing
// anything, and opens its image for disk caches, so its size, geometry and
// partition map are the image's.
//
// All disk caches of one VMDK disk share one image (one kx_fd, one VMDK
// cache object), as a device's disk caches share its one descriptor: what
// is written through one is read back through another at once.  The image
// stays open while any of them is; it is opened for reading and writing when
// the user may write its files, else read-only (writable requests then fail
// with the error of the read-write open, EROFS or EACCES).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libfsutils/cache.h"
#include "shared/disk/KXDisk.h"

class KXDiskArbitration;
struct cache_weak_ref;

// What a VMDK disk tells the main window's controller when it is ejected:
// the disk is gone, so that the window drops it from its list.
class KXDiskDisappearanceDelegate {
public:
  virtual ~KXDiskDisappearanceDelegate() = default;
  // `arbitration` is null for disks without a Disk Arbitration object.
  virtual void diskArbitrationDiskDisappeared(KXDiskArbitration *arbitration, const KXDiskRef &disk) = 0;
};

class VMDKDisk : public KXDisk {
public:
  static std::shared_ptr<VMDKDisk> diskWithPath(const std::string &path);
  // A disk opened from `path` and shown by `shownPath` (the raw image behind
  // a descriptor the program wrote for it).
  static std::shared_ptr<VMDKDisk> diskWithPath(const std::string &path, const std::string &shownPath);
  ~VMDKDisk() override;

  // The main window's controller (null until the window sets itself).
  static void setMainController(std::shared_ptr<KXDiskDisappearanceDelegate> controller);
  static std::shared_ptr<KXDiskDisappearanceDelegate> mainController();

  const std::string &vmdkPath() const { return vmdkPath_; }
  // The shown path when there is one, else the VMDK file's.
  std::string bestName() const override { return shownPath_.empty() ? vmdkPath_ : shownPath_; }
  const std::string &shownPath() const { return shownPath_; }
  std::string identifier() const override { return vmdkPath_; }
  // The name shown for the disk (in texts such as "Moving partition %@ on
  // %@"): the path the user opened, never a private descriptor's.
  std::string mediaName() const override { return bestName(); }
  KXImage mediaIcon() const override;
  // The image's size, asked once (0 when no disk cache can be had).
  uint64_t mediaSize() const override;
  bool mediaIsEjectable() const override { return true; }

  // Success at once; ejecting then tells the main window's controller.
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &callback) override;
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &callback) override;
  void unmountWithOptions(uint32_t options, const std::shared_ptr<KXDiskUnmountCallback> &callback) override;
  using KXDisk::claimWithOptions;
  using KXDisk::unmountWithOptions;

  bool answersDiskCacheWithOptions() const override { return true; }
  // A disk cache straight on the shared image (writable, and any lock,
  // serve alike: the image is one object); null with errno.
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override;

  // The BIOS geometry of the descriptor ("ddb.geometry.biosCylinders",
  // "...biosHeads", "...biosSectors"), else whole 255 x 63 cylinders of the
  // size; nothing (and nothing remembered) when no disk cache can be had.
  std::optional<plist::Dictionary> ataDiskGeometry() const override;
  using KXDisk::ataDiskGeometry;
  // 512, or 4096 for the image of a disk of 4096-byte sectors: no GUID
  // header in the second 512-byte sector but a valid one (signature, its
  // own place and both CRCs) in the second 4096-byte one.  Asked once.
  uint32_t mediaBlockSize() const override;

  std::string description() const override;

private:
  explicit VMDKDisk(std::string path);
  // The shared image, retained, opened when none is open; null with errno.
  ::cache *retainImage(bool writable);
  // Read-write when the files allow it, else read-only with the reason
  // the read-write open failed.
  ::cache *openImage(bool &writable, int &readOnlyReason) const;

  const std::string vmdkPath_;
  std::string shownPath_;
  mutable std::mutex mutex_;
  cache_weak_ref *image_ = nullptr;
  bool imageWritable_ = false;
  int readOnlyReason_ = 0;
  mutable std::optional<uint64_t> mediaSize_;
  mutable std::optional<plist::Dictionary> geometry_;
  mutable std::optional<uint32_t> blockSize_;
};
