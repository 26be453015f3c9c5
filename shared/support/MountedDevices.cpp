/*
 * Shows which disk and partition the entries of a Windows installation's MountedDevices registry
 * key point to. One call of showMountedDevices runs the whole path: folder, mount, whole disk,
 * partition map, volume, hive, rows and finally the modal panel. The rows live in entries_, which
 * the table reads back through the data source methods while the panel runs. Each step needs the
 * result of the one before, so the first that fails ends the call, and what was opened until then
 * is closed by a local holder.
 */
#include "shared/support/MountedDevices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "platform/diskarb/mountinfo.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/controllers/PartMapController.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"
#include "shared/support/KXFileSystem.h"
#include "shared/support/WindowsFixups.h"
#include "shared/support/winreg.h"

namespace {

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Copying the bytes avoids a misaligned read, since a value's data may start at any address in the
// hive.
uint32_t le32At(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v; // little-endian host
}

uint64_t le64At(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// "SYSTEM32/CONFIG/SYSTEM" inside a Windows directory given as a path in
// the volume ("" or "/" for its root).
std::string hivePathIn(const std::string &directory) {
  std::string path = directory;
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  // "/Windows/" is trimmed to "/Windows" and gives "/Windows/SYSTEM32/CONFIG/SYSTEM". The root "/"
  // is trimmed to nothing, gets its slash back here and no second one below, giving
  // "/SYSTEM32/CONFIG/SYSTEM".
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  if (path.size() > 1)
    path += '/';
  return path + "SYSTEM32/CONFIG/SYSTEM";
}

// Turns a byte offset into a count of 512-byte blocks: 1048576 becomes "partition at 2048 blocks"
// in the unlocalised text. A translation without the placeholder is returned whole, with no
// number.
std::string partitionAtBlocksText(uint64_t offset) {
  const std::string format = KXLocalizedString("partition at %llu blocks");
  // The number goes in place of the format's %llu; the text is never
  // used as a format itself.
  const size_t at = format.find("%llu");
  if (at == std::string::npos)
    return format;
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(offset / 512));
  return format.substr(0, at) + text + format.substr(at + 4);
}

// A reader over a hive's bytes, freed when it goes.
struct HiveReader {
  winreg *reg;
  explicit HiveReader(std::vector<uint8_t> &bytes) : reg(winreg_open(bytes.data(), bytes.size())) {}
  ~HiveReader() { winreg_close(reg); }
  HiveReader(const HiveReader &) = delete;
  HiveReader &operator=(const HiveReader &) = delete;
};

// What one show holds open, closed in the reverse order whichever way the
// show ends: the hive file, the volume, the disk cache.
struct Opened {
  // The fields are filled one at a time as the show proceeds, so an early return closes just what
  // has been opened by then.
  std::shared_ptr<DiskCache> diskCache;
  std::shared_ptr<DiskCache> window;
  std::shared_ptr<KXFileSystem> fileSystem;
  std::shared_ptr<KXFile> file;
  ~Opened() {
    if (file)
      file->closeFile();
    if (fileSystem)
      fileSystem->closeFileSystem();
    if (window)
      window->close();
    if (diskCache)
      diskCache->close();
  }
};

// A disk named by a signature, and its map.
struct KnownDisk {
  KXDiskRef disk;
  FrozenPartitionMapRef map;
};

} // namespace

std::optional<MountedDevicesMount> mountedDevicesMountOfPath(const std::string &path,
                                                             const std::string &mountInfoPath) {
  char resolved[PATH_MAX];
  // Links and ".." are resolved first, because the mount points below are compared with the path
  // as plain text.
  if (!realpath(path.c_str(), resolved))
    return std::nullopt;
  struct stat st;
  if (stat(resolved, &st) != 0)
    return std::nullopt;
  std::ifstream in(mountInfoPath);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string chosen = resolved;
  // Of the mounts with the path's device number, the one whose mount point
  // holds the path most closely (bind mounts repeat a device).
  std::optional<MountedDevicesMount> found;
  size_t bestLength = 0;
  for (const diskarb::MountInfoLine &line : diskarb::parseMountInfo(text.str())) {
    if (line.major != major(st.st_dev) || line.minor != minor(st.st_dev))
      continue;
    const std::string &point = line.mountPoint;
    // The test for a following slash keeps a mount at "/mnt/win" from claiming "/mnt/windows".
    const bool holds = point == "/" || chosen == point ||
                       (chosen.compare(0, point.size(), point) == 0 && chosen.size() > point.size() &&
                        chosen[point.size()] == '/');
    // A mount point of equal length is let through, so the later line of the table wins when two
    // mounts share a point.
    if (!holds || (found && point.size() < bestLength))
      continue;
    // For the mount point "/mnt/win" and the path "/mnt/win/Windows" the rest is "/Windows". If
    // the mount's root is "/data", the path inside the volume becomes "/data/Windows".
    std::string rest = point == "/" ? chosen : chosen.substr(point.size());
    // A mount of a folder inside the file system shows that folder.
    std::string inside = line.root == "/" ? rest : line.root + rest;
    if (inside.empty())
      inside = "/";
    found = MountedDevicesMount{line.source, point, inside};
    bestLength = point.size();
  }
  return found;
}

MountedDevices &MountedDevices::mountedDevices() {
  // The object is never deleted, so it stays usable until the process ends, whatever order other
  // statics are destroyed in.
  static MountedDevices *shared = new MountedDevices;
  return *shared;
}

std::shared_ptr<PartMapController> MountedDevices::mapController() const {
  return mapController_ ? mapController_ : PartMapController::sharedController();
}

void MountedDevices::showMountedDevices() {
  if (!chooser_)
    return;
  const std::optional<std::string> chosen = chooser_();
  if (!chosen)
    return;
  // A return before entries_ is cleared further down leaves the rows of an earlier show in place.
  const std::optional<MountedDevicesMount> mount = mountedDevicesMountOfPath(*chosen);
  if (!mount)
    return;
  std::string bsdName = mount->source;
  // "/dev/sda2" becomes "sda2", the form in which both the disk and, later, the partition are
  // looked up.
  if (startsWith(bsdName, "/dev/"))
    bsdName.erase(0, 5);

  KXDiskArbitrationInterface *arbitration = arbitration_ ? arbitration_ : KXDiskArbitration::instanceIfExists();
  if (!arbitration || bsdName.empty())
    return;
  KXDiskRef disk = arbitration->diskFromBSDName(bsdName);
  KXDiskRef whole = disk ? disk->wholeDisk() : nullptr;
  if (!whole)
    return;
  std::shared_ptr<PartMapController> controller = mapController();
  if (!controller)
    return;

  // Declared before the hive's bytes and its reader, so it is destroyed after them and the
  // registry is closed before the file and the caches.
  Opened opened;
  KXDiskCacheOptions options;
  options.setAllowInteraction(true);
  if (diskCacheOpener_)
    opened.diskCache = diskCacheOpener_(whole, options);
  else
    opened.diskCache = controller->diskCacheForDevice(whole, &options);
  if (!opened.diskCache)
    return;
  const FrozenPartitionMapRef map = controller->partitionMapForDevice(whole);
  if (!map)
    return;
  const std::shared_ptr<PartitionObj> partition = map->partitionFromBSDName(bsdName);
  if (!partition)
    return;
  opened.window = opened.diskCache->diskCacheForPartition(*partition);
  if (!opened.window)
    return;
  opened.fileSystem = KXFileSystem::fileSystemWithDiskCache(*opened.window, kKXFileSystemAllowDirty);
  if (!opened.fileSystem)
    return;

  // The SYSTEM hive, with the checks of the map write's fix-up.
  opened.file = opened.fileSystem->fileForWritingAtPath(hivePathIn(mount->pathInVolume));
  if (!opened.file) {
    log_printf("Unable to open SYSTEM hive file on %s", partition->name().c_str());
    return;
  }
  const int64_t size = opened.file->size();
  // Checked before contents() so that an oversized file is never read into memory.
  if (size < 0 || uint64_t(size) >= kSystemHiveLimit) {
    log_printf("SYSTEM hive file is too big");
    return;
  }
  std::optional<std::vector<uint8_t>> bytes = opened.file->contents();
  if (!bytes) {
    log_printf("Failed to read SYSTEM registry file");
    return;
  }
  HiveReader hive(*bytes);
  if (!hive.reg) {
    log_printf("Failed to open SYSTEM registry file");
    return;
  }
  winreg *reg = hive.reg;
  winreg_key *mounted = winreg_find_key(reg, nullptr, "MountedDevices");
  if (!mounted) {
    log_printf("SYSTEM registry hive missing MountedDevices key");
    return;
  }

  // The entries, rebuilt from scratch.
  entries_.clear();
  // The chosen disk is entered at the start, so entries that name it are matched without walking
  // other disks.
  std::map<uint32_t, KnownDisk> known{{map->diskSignature(), KnownDisk{whole, map}}};
  std::vector<KXDiskRef> walk = disks_ ? disks_() : std::vector<KXDiskRef>{};
  size_t walked = 0;
  std::vector<KXDiskRef> seen{whole};
  // Finds the disk for a signature, reading other disks' maps only when needed. The position in
  // the walk is kept between calls, so each listed disk is visited at most once, and disks passed
  // on the way are remembered for later entries. The returned pointer stays valid because
  // inserting into a std::map does not move its elements.
  auto diskWithSignature = [&](uint32_t signature) -> const KnownDisk * {
    auto found = known.find(signature);
    if (found != known.end())
      return &found->second;
    while (walked < walk.size()) {
      const KXDiskRef candidate = walk[walked++];
      if (!candidate)
        continue;
      bool already = false;
      for (const KXDiskRef &s : seen)
        already = already || s == candidate || s->isEqual(*candidate);
      if (already)
        continue;
      seen.push_back(candidate);
      const FrozenPartitionMapRef candidateMap = controller->partitionMapForDevice(candidate);
      if (!candidateMap || candidateMap->diskSignature() == 0)
        continue;
      // If two disks carry the same signature, emplace keeps the one entered first.
      auto placed = known.emplace(candidateMap->diskSignature(), KnownDisk{candidate, candidateMap});
      if (candidateMap->diskSignature() == signature)
        return &placed.first->second;
    }
    return nullptr;
  };

  const uint32_t count = winreg_value_count(mounted);
  for (uint32_t i = 0; i < count; ++i) {
    char name[1024];
    uint32_t length = 0;
    auto *data = static_cast<const uint8_t *>(winreg_value_at(reg, mounted, i, name, sizeof name, nullptr, &length));
    // Only 12-byte data has the layout of signature and offset that Key describes; values of other
    // lengths are skipped.
    if (!data || length != 12)
      continue;
    Key key;
    std::memcpy(key.data(), data, key.size());
    // Asked before the next line creates the row. A drive letter and a volume name with the same
    // 12 bytes share one row, and the disk and partition cells are worked out only for the first
    // of them.
    const bool made = entries_.find(key) == entries_.end();
    Row &row = entries_[key];
    const std::string valueName = name;
    // The 36 characters after the prefix are the UUID, which leaves out the closing brace. For a
    // drive value such as "\DosDevices\C:" the rest is "C:".
    if (startsWith(valueName, kMountedDevicesVolumePrefix))
      row[kMountedDevicesUUIDColumn] = valueName.substr(std::strlen(kMountedDevicesVolumePrefix), 36);
    else if (startsWith(valueName, kMountedDevicesDosDevicesPrefix))
      row[kMountedDevicesDriveColumn] = valueName.substr(std::strlen(kMountedDevicesDosDevicesPrefix));
    if (!made)
      continue;
    const uint64_t offset = le64At(data + 4);
    const KnownDisk *named = diskWithSignature(le32At(data));
    std::string partitionText = partitionAtBlocksText(offset);
    if (named) {
      row[kMountedDevicesDiskColumn] = named->disk->bestName();
      // The partition is the one starting exactly at the offset. If none does, the disk is still
      // named and the cell keeps the block text.
      for (const std::shared_ptr<PartitionObj> &p : named->map->partitions())
        if (uint64_t(p->baseInBytes()) == offset) {
          partitionText = p->name();
          break;
        }
    }
    row[kMountedDevicesPartitionColumn] = partitionText;
  }

  // The panel is loaded on the first show that gets this far and kept for later ones. Without it
  // the rows are filled but not shown.
  if (!nibObjects_) {
    if (!nibLoader_)
      return;
    nibObjects_ = nibLoader_(*this);
    if (!nibObjects_)
      return;
  }
  // The table must be reloaded first, as runModal does not return until the panel closes. The
  // volume and its caches stay open until then.
  nibObjects_->reloadTable();
  nibObjects_->runModal();
}

long MountedDevices::numberOfRowsInTableView() const { return long(entries_.size()); }

std::optional<std::string> MountedDevices::tableView(const std::string &columnIdentifier, long row) const {
  if (row < 0 || row >= long(entries_.size()))
    return std::nullopt;
  // Map iterators cannot jump, so this walks from the first entry. The range check above keeps it
  // from running past the end.
  auto entry = entries_.begin();
  std::advance(entry, row);
  auto value = entry->second.find(columnIdentifier);
  if (value == entry->second.end())
    return std::nullopt;
  return value->second;
}

void MountedDevices::windowWillClose() {
  if (nibObjects_)
    nibObjects_->stopModal();
}
