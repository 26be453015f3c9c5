// The Windows boot fix-ups: just before a PC or GUID map is written, the
// numbers Windows finds its volumes by are brought in line with the new map.
// BOOT.INI names partitions by MBR slot, the BCD store by byte offset and
// disk signature, and the SYSTEM hive's MountedDevices key maps drive
// letters to a disk signature and byte offset.  Each is patched in place in
// the volumes of the map's partitions.
//
// Nothing here stops a map write: every failure is logged and the write
// goes on.  BOOT.INI and BCD are written whole, once, after all their
// changes; a SYSTEM hive value by value, each change written at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/maps/gpt/GPTServices.h"

class KXFile;
class KXFileSystem;
class MapDiskCache;
class PartitionMap;
class PartitionObj;

// Limits on the files read whole into memory.
inline constexpr uint64_t kBootIniMaxSize = 0x20000;   // at most
inline constexpr uint64_t kBCDFileLimit = 0x4000001;   // below
inline constexpr uint64_t kSystemHiveLimit = 0x8000001; // below

// The Windows installations already fixed during one map write, each as
// "<partition ID>/<WINDOWS DIRECTORY>".
using MountedDevicesUpdates = std::set<std::string>;

// The BOOT.INI of the volume on one partition, walked entry by entry.  The
// entries' slot numbers are resolved through the old MBR slots; the fix
// writes new digits into buffer() and then writeChanges.
class KXBootIniFileEnumerator final : public KXBootIniEnumerator {
public:
  // initWithPartition:diskCache:mbrPartitions:readOnly: on the partition's
  // own cache (which the caller keeps open); none when the volume does not
  // open, has no "/BOOT.INI" or it is over kBootIniMaxSize bytes.
  static std::unique_ptr<KXBootIniFileEnumerator> enumeratorWithPartition(
      PartitionObj &partition, MapDiskCache &diskCache, const std::array<int64_t, 4> &mbrPartitions, bool readOnly);
  // The factory the GUID reader and the model's seam use: a window over the
  // partition is made from the whole-disk cache and kept by the enumerator.
  static std::unique_ptr<KXBootIniEnumerator> enumeratorOnWholeDisk(
      PartitionObj &partition, MapDiskCache &wholeDiskCache, const std::array<int64_t, 4> &mbrPartitions,
      bool readOnly);
  ~KXBootIniFileEnumerator() override;

  bool nextEntry(KXBootIniEntry &entry) override;
  // The buffer (without its appended zero byte) written at offset 0.
  bool writeChanges();
  // Closes BOOT.INI and the file system; safe to repeat.
  void close() override;
  const std::shared_ptr<KXFileSystem> &fileSystem() const { return fileSystem_; }
  // The file's bytes, then one zero byte.
  char *buffer() { return reinterpret_cast<char *>(data_.data()); }

private:
  KXBootIniFileEnumerator() = default;

  std::shared_ptr<MapDiskCache> window_; // kept when the enumerator made it
  std::shared_ptr<KXFileSystem> fileSystem_;
  std::shared_ptr<KXFile> file_;
  PartitionMap *partitionMap_ = nullptr;
  std::shared_ptr<PartitionMap> keepMap_; // the map, when it is shared
  std::vector<uint8_t> data_;
  size_t bol_ = 0;
  uint32_t multi_ = 0, disk_ = 0, rdisk_ = 0;
  bool firstTime_ = true;
  std::array<int64_t, 4> mbrPartitions_{-1, -1, -1, -1};
};

// The extension of PartitionMap.  `partitionCache` is the partition's own
// window, `diskCache` the writer's whole-disk cache (windows over the map's
// other partitions are made from it).
void fixWindowsIssuesOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                                 MapDiskCache &diskCache, const std::array<int64_t, 4> &oldMBRPartitions);
void fixBootIniOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                           MapDiskCache &diskCache, const std::array<int64_t, 4> &oldMBRPartitions,
                           MountedDevicesUpdates &updates);
bool fixBCDOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                       MapDiskCache &diskCache, MountedDevicesUpdates &updates);
bool fixMountedDevicesOnFileSystem(PartitionMap &map, KXFileSystem &fileSystem, PartitionObj &partition,
                                   const std::string &windowsDirectory, MountedDevicesUpdates &updates);

// Installs the fix-up handler and the BOOT.INI enumerator factory in the
// model's seams (called by registerFilesystemSupportClasses).
void registerWindowsFixups();
