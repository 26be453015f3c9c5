// The MountedDevices panel's controller: the drive letters and volume names
// a Windows installation keeps in its SYSTEM hive, each shown with the disk
// and partition it names.  The user chooses the installation's folder on a
// mounted volume; the controller finds that volume's disk and partition,
// opens the volume itself (read-only: the disk cache it reads through
// cannot write), reads the hive's MountedDevices key and fills `entries`,
// which the panel's table shows as its data source.
//
// The controller links no Qt: the folder chooser and the panel (the
// interface "MountedDevices", a panel with one table) are handed in by the
// window code, which loads them on first use.  Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/disk/DiskCache.h"
#include "shared/disk/KXDisk.h"

class KXDiskArbitrationInterface;
class PartMapController;

// The table's column identifiers, which are also the keys of a row.
inline constexpr const char *kMountedDevicesUUIDColumn = "uuid";
inline constexpr const char *kMountedDevicesDriveColumn = "drive";
inline constexpr const char *kMountedDevicesDiskColumn = "disk";
inline constexpr const char *kMountedDevicesPartitionColumn = "partition";

// The value names whose rest the rows show.
inline constexpr const char *kMountedDevicesVolumePrefix = "\\??\\Volume{";
inline constexpr const char *kMountedDevicesDosDevicesPrefix = "\\DosDevices\\";

// What the interface file gives the controller: the panel and its table.
class MountedDevicesPanel {
public:
  virtual ~MountedDevicesPanel() = default;
  // The table asks its data source for every row and cell again.
  virtual void reloadTable() = 0;
  // Shows the panel and runs it modally; returns once stopModal was called
  // (by the controller's windowWillClose when the panel's window closes).
  virtual void runModal() = 0;
  virtual void stopModal() = 0;
};

// What the panel's table and window ask: the data source and the window
// delegate (the controller).
class MountedDevicesDataSource {
public:
  virtual ~MountedDevicesDataSource() = default;
  virtual long numberOfRowsInTableView() const = 0;
  // The cell of a row for a column identifier; none when the row has none.
  virtual std::optional<std::string> tableView(const std::string &columnIdentifier, long row) const = 0;
  // The panel's window is closing.
  virtual void windowWillClose() = 0;
};

class MountedDevices final : public MountedDevicesDataSource {
public:
  // A value's 12 data bytes: the MBR disk signature, then the partition's
  // byte offset on that disk (both little-endian).
  using Key = std::array<uint8_t, 12>;
  // Column identifier -> text.
  using Row = std::map<std::string, std::string>;
  // Ordered by the key's bytes.
  using Entries = std::map<Key, Row>;

  // Loads the interface; the controller owns what it answers.
  using NibLoader = std::function<std::unique_ptr<MountedDevicesPanel>(MountedDevices &owner)>;
  // Asks for a folder (directories only); none when cancelled.
  using FolderChooser = std::function<std::optional<std::string>()>;
  // Opens a disk cache over a whole disk with the options given.
  using DiskCacheOpener =
      std::function<std::shared_ptr<DiskCache>(const KXDiskRef &disk, const KXDiskCacheOptions &options)>;
  // The disks walked for a signature no disk seen so far carries (the main
  // controller's).
  using DiskList = std::function<std::vector<KXDiskRef>()>;

  // The shared controller, made on first use.
  static MountedDevices &mountedDevices();

  MountedDevices() = default;
  MountedDevices(const MountedDevices &) = delete;
  MountedDevices &operator=(const MountedDevices &) = delete;

  // Asks for a Windows folder and shows the MountedDevices entries of its
  // SYSTEM hive in the panel, run modally.  Shows nothing when the chooser
  // is cancelled, the folder's volume is not on a known disk or does not
  // open, or the hive is missing, unreadable or has no MountedDevices key
  // (the last three logged).  Writes nothing.
  void showMountedDevices();

  // The table's data source: one row per entry in key order; a cell is the
  // row's value for the column's identifier (none when the row has none).
  long numberOfRowsInTableView() const override;
  std::optional<std::string> tableView(const std::string &columnIdentifier, long row) const override;
  // The panel's window delegate: its closing ends the modal run.
  void windowWillClose() override;

  const Entries &entries() const { return entries_; }
  // The panel once loaded, else null.
  MountedDevicesPanel *mountedDevicesPanel() const { return nibObjects_.get(); }

  // What the controller is driven by.  Unset, the chooser and the nib
  // loader leave the panel unshown; the Disk Arbitration object is the
  // singleton when there is one, the map controller the shared one, the
  // disk caches that controller's, and the disk list empty.
  void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }
  void setNibLoader(NibLoader loader) { nibLoader_ = std::move(loader); }
  void setDiskArbitration(KXDiskArbitrationInterface *arbitration) { arbitration_ = arbitration; }
  void setMapController(std::shared_ptr<PartMapController> controller) { mapController_ = std::move(controller); }
  void setDiskCacheOpener(DiskCacheOpener opener) { diskCacheOpener_ = std::move(opener); }
  void setDisks(DiskList disks) { disks_ = std::move(disks); }

private:
  std::shared_ptr<PartMapController> mapController() const;

  // The interface's objects: the panel, which holds the table.
  std::unique_ptr<MountedDevicesPanel> nibObjects_;
  Entries entries_;

  FolderChooser chooser_;
  NibLoader nibLoader_;
  KXDiskArbitrationInterface *arbitration_ = nullptr;
  std::shared_ptr<PartMapController> mapController_;
  DiskCacheOpener diskCacheOpener_;
  DiskList disks_;
};

// The mount that holds a path, from the kernel's mount table: the mount
// source (the device path), the mount point, and the path inside the
// mounted file system.  None when the path cannot be resolved or no mount
// has its device number.
struct MountedDevicesMount {
  std::string source;
  std::string mountPoint;
  std::string pathInVolume;
};
std::optional<MountedDevicesMount> mountedDevicesMountOfPath(const std::string &path,
                                                             const std::string &mountInfoPath = "/proc/self/mountinfo");
