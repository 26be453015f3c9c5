#include "shared/support/WindowsFixups.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/foundation/log.h"
#include "shared/model/MapDevice.h"
#include "shared/model/Partition.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupport.h"
#include "shared/support/KXFileSystem.h"
#include "shared/support/winreg.h"

namespace {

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

void putLE64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// The ID of the partition whose base was `oldBase` (512-byte blocks) when
// the map was read.
std::optional<int64_t> partitionIDAtOldBase(const PartitionMap &map, uint64_t oldBase) {
  const auto positions = map.originalPartitionPositions();
  if (!positions)
    return std::nullopt;
  auto found = positions->find(oldBase);
  if (found == positions->end())
    return std::nullopt;
  return found->second;
}

std::string upperCase(std::string s) {
  for (char &c : s)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A path inside the volume for a Windows directory as BOOT.INI or BCD
// names it ("WINDOWS", "/Windows").
std::string insideDirectory(const std::string &directory, const char *rest) {
  std::string path = directory;
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  return path + "/" + rest;
}

bool isVisibleInWindows(const PartitionObj &partition) {
  auto *windows = dynamic_cast<const KXWindowsPartition *>(&partition);
  return windows && windows->visibleInWindows();
}

// The volume of another partition of the map, opened for writing on a
// window of the whole-disk cache; the window is kept with it.
struct OpenedVolume {
  std::shared_ptr<MapDiskCache> window;
  std::shared_ptr<KXFileSystem> fileSystem;
  void close() {
    if (fileSystem)
      fileSystem->closeFileSystem();
    fileSystem = nullptr;
    if (window)
      window->flush();
    window = nullptr;
  }
};

OpenedVolume openVolumeOfPartition(const PartitionObj &partition, MapDiskCache &diskCache) {
  OpenedVolume v;
  v.window = diskCache.diskCacheForRange(uint64_t(partition.baseInBytes()), partition.sizeInBytes());
  if (v.window)
    v.fileSystem = KXFileSystem::fileSystemWithDiskCache(*v.window, 0);
  if (!v.fileSystem)
    v.window = nullptr;
  return v;
}

// A reader over a hive's bytes, freed when it goes.
struct HiveReader {
  winreg *reg;
  explicit HiveReader(std::vector<uint8_t> &bytes) : reg(winreg_open(bytes.data(), bytes.size())) {}
  ~HiveReader() { winreg_close(reg); }
  HiveReader(const HiveReader &) = delete;
  HiveReader &operator=(const HiveReader &) = delete;
};

// UTF-16 little-endian units to UTF-8; none for an unpaired surrogate or
// when the text does not fit `capacity` bytes.
std::optional<std::string> utf16ToUTF8(const uint8_t *units, size_t count, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = uint32_t(units[2 * i]) | uint32_t(units[2 * i + 1]) << 8;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count)
        return std::nullopt;
      uint32_t low = uint32_t(units[2 * i + 2]) | uint32_t(units[2 * i + 3]) << 8;
      if (low < 0xDC00 || low > 0xDFFF)
        return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
    if (out.size() + 1 > capacity)
      return std::nullopt;
  }
  return out;
}

// The same text for a log line, with '?' for what does not convert.
std::string loggableUTF16(const uint8_t *units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = uint32_t(units[2 * i]) | uint32_t(units[2 * i + 1]) << 8;
    out += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  return out;
}

// ---------------------------------------------------------------- BCD device elements

constexpr uint64_t kBCDWrappedMarker = 0x100000000ull;
constexpr uint64_t kBCDPartitionDevice = 6;
constexpr size_t kBCDRecordLength = 72;
constexpr size_t kBCDPlainLength = 88;
constexpr size_t kBCDWrappedMinimum = 142;

// The 72-byte partition record: length 72, the zero fields zero, MBR style.
bool recordIsAsExpected(const uint8_t *r) {
  if (le64At(r + 8) != kBCDRecordLength || le64At(r + 24) != 0 || le32At(r + 32) != 0 || le32At(r + 36) != 1)
    return false;
  for (size_t at = 44; at < kBCDRecordLength; at += 4)
    if (le32At(r + at) != 0)
      return false;
  return true;
}

// The partition record inside an element value; none after the element's
// log line.
uint8_t *deviceRecordOfElement(uint8_t *value, uint32_t length) {
  const uint64_t word = length >= 24 ? le64At(value + 16) : ~uint64_t{0};
  if (word == kBCDWrappedMarker) {
    if (length >= kBCDWrappedMinimum && le64At(value + 24) == length - 16u && le64At(value + 32) == 3 &&
        le64At(value + 40) == 0 && le64At(value + 48) == 0 && le32At(value + 56) == 1 &&
        le32At(value + 60) == length - 56u && le32At(value + 64) == 5 && recordIsAsExpected(value + 68))
      return value + 68;
    log_printf("BCD device path not as expected");
    return nullptr;
  }
  if (word == kBCDPartitionDevice) {
    if (length == kBCDPlainLength && recordIsAsExpected(value + 16))
      return value + 16;
    log_printf("BCD device partition not as expected");
    return nullptr;
  }
  log_printf("BCD device data unrecognised");
  return nullptr;
}

// The Windows directory of a Windows loader object; none when the object is
// not one, or names no directory.  `bad` is set (with the log line) when
// the directory is there but does not convert.
std::optional<std::string> windowsDirectoryOfObject(winreg *reg, winreg_key *object) {
  winreg_key *description = winreg_find_key(reg, object, "Description");
  if (!description)
    return std::nullopt;
  uint32_t length = 0;
  auto *type = static_cast<const uint8_t *>(winreg_find_value(reg, description, "Type", &length));
  if (!type || length != 4 || le32At(type) != 0x10200003u)
    return std::nullopt;
  winreg_key *pathKey = winreg_find_key(reg, object, "Elements/22000002");
  if (!pathKey)
    return std::nullopt;
  auto *text = static_cast<const uint8_t *>(winreg_find_value(reg, pathKey, "Element", &length));
  if (!text)
    return std::nullopt;
  size_t units = length / 2;
  while (units > 0 && (text[2 * units - 2] | text[2 * units - 1]) == 0)
    --units;
  if (units == 0)
    return std::nullopt;
  std::optional<std::string> path = utf16ToUTF8(text, units, size_t(length) * 2);
  if (!path) {
    log_printf("Bad path in BCD: %s", loggableUTF16(text, units).c_str());
    return std::nullopt;
  }
  for (char &c : *path)
    if (c == '\\')
      c = '/';
  return path;
}

} // namespace

// ---------------------------------------------------------------- BOOT.INI enumerator

std::unique_ptr<KXBootIniFileEnumerator> KXBootIniFileEnumerator::enumeratorWithPartition(
    PartitionObj &partition, MapDiskCache &diskCache, const std::array<int64_t, 4> &mbrPartitions, bool readOnly) {
  std::unique_ptr<KXBootIniFileEnumerator> e(new KXBootIniFileEnumerator);
  e->fileSystem_ = KXFileSystem::fileSystemWithDiskCache(diskCache, readOnly ? kKXFileSystemReadOnly : 0);
  if (!e->fileSystem_)
    return nullptr;
  e->file_ = e->fileSystem_->fileForWritingAtPath("/BOOT.INI");
  if (!e->file_)
    return nullptr;
  const int64_t size = e->file_->size();
  if (size < 0)
    return nullptr;
  if (uint64_t(size) > kBootIniMaxSize) {
    log_printf("BOOT.INI file is too big");
    return nullptr;
  }
  std::optional<std::vector<uint8_t>> bytes = e->file_->contents();
  if (!bytes)
    return nullptr;
  e->data_ = std::move(*bytes);
  e->data_.push_back(0);
  e->bol_ = 0;
  e->firstTime_ = true;
  e->mbrPartitions_ = mbrPartitions;
  e->partitionMap_ = partition.partitionMap();
  if (e->partitionMap_)
    e->keepMap_ = e->partitionMap_->weak_from_this().lock();
  return e;
}

std::unique_ptr<KXBootIniEnumerator> KXBootIniFileEnumerator::enumeratorOnWholeDisk(
    PartitionObj &partition, MapDiskCache &wholeDiskCache, const std::array<int64_t, 4> &mbrPartitions,
    bool readOnly) {
  std::shared_ptr<MapDiskCache> window =
      wholeDiskCache.diskCacheForRange(uint64_t(partition.baseInBytes()), partition.sizeInBytes());
  if (!window)
    return nullptr;
  auto e = enumeratorWithPartition(partition, *window, mbrPartitions, readOnly);
  if (e)
    e->window_ = std::move(window);
  return e;
}

KXBootIniFileEnumerator::~KXBootIniFileEnumerator() { close(); }

bool KXBootIniFileEnumerator::nextEntry(KXBootIniEntry &entry) {
  if (data_.empty())
    return false;
  const char *buf = buffer();
  const size_t end = data_.size() - 1; // the appended zero
  while (bol_ < end) {
    const char *found = std::strstr(buf + bol_, "multi(");
    if (!found)
      return false;
    const size_t at = size_t(found - buf);
    // Only at the start of a line, or of a value after '='.
    size_t back = at;
    while (back > 0 && (buf[back - 1] == ' ' || buf[back - 1] == '\t'))
      --back;
    if (back > 0 && buf[back - 1] != '\n' && buf[back - 1] != '=') {
      bol_ = at + 6;
      continue;
    }
    unsigned multi = 0, disk = 0, rdisk = 0, number = 0;
    int numberAt = 0;
    char path[1025];
    if (std::sscanf(found, "multi(%u)disk(%u)rdisk(%u)partition(%n%u)\\%1024[^=\r\n]", &multi, &disk, &rdisk,
                    &numberAt, &number, path) != 5) {
      log_printf("Could not understand boot.ini entry");
      bol_ = at + 6;
      continue;
    }
    // A successful read spans at least 36 characters, so these steps stay
    // inside the buffer.
    std::shared_ptr<PartitionObj> partition;
    if (number >= 1 && number <= 4 && partitionMap_)
      partition = partitionMap_->partitionByID(mbrPartitions_[number - 1]);
    if (!partition) {
      bol_ = at + 35;
      continue;
    }
    if (firstTime_) {
      multi_ = multi;
      disk_ = disk;
      rdisk_ = rdisk;
      firstTime_ = false;
    } else if (multi != multi_ || disk != disk_ || rdisk != rdisk_) {
      bol_ = at + 35;
      continue;
    }
    path[1023] = 0;
    std::string text(path);
    for (char &c : text)
      if (c == '\\')
        c = '/';
    // The number's first digit: %u passes over white space and a sign.
    size_t digit = at + size_t(numberAt);
    while (buf[digit] == ' ' || buf[digit] == '\t' || buf[digit] == '+')
      ++digit;
    entry.numbers = {multi, disk, rdisk, number};
    entry.partitionID = partition->partitionID();
    entry.text = std::move(text);
    entry.partitionNumberPosition = digit;
    bol_ = at + 35;
    return true;
  }
  return false;
}

bool KXBootIniFileEnumerator::writeChanges() {
  if (!file_ || data_.empty())
    return false;
  return file_->writeData(std::span<const uint8_t>(data_.data(), data_.size() - 1), 0);
}

void KXBootIniFileEnumerator::close() {
  if (file_)
    file_->closeFile();
  file_ = nullptr;
  if (fileSystem_)
    fileSystem_->closeFileSystem();
  fileSystem_ = nullptr;
  if (window_)
    window_->flush();
  window_ = nullptr;
}

// ---------------------------------------------------------------- the fixers

void fixWindowsIssuesOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                                 MapDiskCache &diskCache, const std::array<int64_t, 4> &oldMBRPartitions) {
  MountedDevicesUpdates updates;
  fixBootIniOnPartition(map, partition, partitionCache, diskCache, oldMBRPartitions, updates);
  fixBCDOnPartition(map, partition, partitionCache, diskCache, updates);
}

void fixBootIniOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                           MapDiskCache &diskCache, const std::array<int64_t, 4> &oldMBRPartitions,
                           MountedDevicesUpdates &updates) {
  auto walk = KXBootIniFileEnumerator::enumeratorWithPartition(partition, partitionCache, oldMBRPartitions, false);
  if (!walk)
    return;
  const std::array<int64_t, 4> newSlots = map.getMbrPartitions();
  bool changed = false;
  KXBootIniEntry entry;
  while (walk->nextEntry(entry)) {
    std::shared_ptr<PartitionObj> named = map.partitionByID(entry.partitionID);
    if (!named)
      continue;
    const bool here = named->partitionID() == partition.partitionID();
    OpenedVolume other;
    KXFileSystem *fileSystem = walk->fileSystem().get();
    if (!here) {
      other = openVolumeOfPartition(*named, diskCache);
      fileSystem = other.fileSystem.get();
      // Only the MountedDevices part needs the volume: the slot number
      // below is fixed all the same, or the entry would name another
      // partition once the slots change.
      if (!fileSystem)
        log_printf("Couldn't find a Windows filesystem on multi(%u)disk(%u)rdisk(%u)partition(%u)/%s",
                   entry.numbers[0], entry.numbers[1], entry.numbers[2], entry.numbers[3], entry.text.c_str());
    }
    if (fileSystem)
      fixMountedDevicesOnFileSystem(map, *fileSystem, *named, entry.text, updates);
    other.close();
    if (!isVisibleInWindows(*named))
      continue;
    // Empty slots hold -1, which no partition ID equals.
    for (unsigned i = 0; i < 4; ++i) {
      if (newSlots[i] != named->partitionID() || i == entry.numbers[3] - 1)
        continue;
      // The whole number, written in as many digits as it had ("01"
      // becomes "02"), so that the file keeps its length.
      char *number = walk->buffer() + entry.partitionNumberPosition;
      size_t digits = 0;
      while (number[digits] >= '0' && number[digits] <= '9')
        ++digits;
      if (digits == 0)
        break;
      std::memset(number, '0', digits);
      number[digits - 1] = char('1' + i);
      changed = true;
      break;
    }
  }
  if (changed && !walk->writeChanges())
    log_printf("Failed writing changes to boot.ini");
  walk->close();
}

bool fixBCDOnPartition(PartitionMap &map, PartitionObj &partition, MapDiskCache &partitionCache,
                       MapDiskCache &diskCache, MountedDevicesUpdates &updates) {
  std::shared_ptr<KXFileSystem> fileSystem = KXFileSystem::fileSystemWithDiskCache(partitionCache, 0);
  if (!fileSystem)
    return false;
  struct Closer {
    std::shared_ptr<KXFileSystem> &fs;
    ~Closer() { fs->closeFileSystem(); }
  } closeFileSystem{fileSystem};
  std::shared_ptr<KXFile> file = fileSystem->fileForWritingAtPath("/BOOT/BCD");
  if (!file)
    return true;
  const int64_t size = file->size();
  if (size < 0 || uint64_t(size) >= kBCDFileLimit) {
    log_printf("BCD file is too big");
    return false;
  }
  std::optional<std::vector<uint8_t>> bytes = file->contents();
  if (!bytes) {
    log_printf("Failed to read BCD file");
    return false;
  }
  HiveReader hive(*bytes);
  if (!hive.reg)
    return false;
  winreg *reg = hive.reg;
  winreg_key *objects = winreg_find_key(reg, nullptr, "Objects");
  if (!objects)
    return false;
  const uint32_t signature = map.diskSignature();
  bool changed = false;
  const uint32_t count = winreg_subkey_count(objects);
  for (uint32_t i = 0; i < count; ++i) {
    winreg_key *object = winreg_subkey_at(reg, objects, i);
    if (!object)
      return false;
    for (const char *elementPath : {"Elements/11000001", "Elements/21000001"}) {
      winreg_key *element = winreg_find_key(reg, object, elementPath);
      if (!element)
        continue;
      uint32_t length = 0;
      auto *value = static_cast<uint8_t *>(winreg_find_value(reg, element, "Element", &length));
      if (!value) {
        log_printf("BCD file corrupt");
        continue;
      }
      uint8_t *record = deviceRecordOfElement(value, length);
      if (!record || le32At(record + 40) != signature)
        continue;
      const uint64_t oldBase = le64At(record + 16) / 512;
      const std::optional<int64_t> id = partitionIDAtOldBase(map, oldBase);
      if (!id) {
        log_printf("Unabled to find partition for BCD device element");
        continue;
      }
      std::shared_ptr<PartitionObj> named = map.partitionByID(*id);
      if (!named) {
        log_printf("BCD Device element refers to deleted partition");
        continue;
      }
      if (oldBase != uint64_t(named->base())) {
        putLE64(record + 16, uint64_t(named->baseInBytes()));
        changed = true;
      }
      std::optional<std::string> directory = windowsDirectoryOfObject(reg, object);
      if (!directory)
        continue;
      if (named->partitionID() == partition.partitionID()) {
        fixMountedDevicesOnFileSystem(map, *fileSystem, *named, *directory, updates);
        continue;
      }
      OpenedVolume other = openVolumeOfPartition(*named, diskCache);
      if (!other.fileSystem) {
        log_printf("Couldn't find a Windows filesystem on partition with old base %llu (%u) at path %s",
                   static_cast<unsigned long long>(oldBase), unsigned(named->partitionID()), directory->c_str());
        continue;
      }
      fixMountedDevicesOnFileSystem(map, *other.fileSystem, *named, *directory, updates);
      other.close();
    }
  }
  if (changed && !file->writeData(*bytes, 0))
    log_printf("Problem writing changes to BCD");
  file->closeFile();
  return true;
}

bool fixMountedDevicesOnFileSystem(PartitionMap &map, KXFileSystem &fileSystem, PartitionObj &partition,
                                   const std::string &windowsDirectory, MountedDevicesUpdates &updates) {
  // BOOT.INI names a directory without the leading '/' that BCD gives it:
  // both name one installation.
  std::string directoryKey = windowsDirectory;
  while (!directoryKey.empty() && directoryKey.front() == '/')
    directoryKey.erase(directoryKey.begin());
  const std::string key = std::to_string(partition.partitionID()) + "/" + upperCase(directoryKey);
  if (!updates.insert(key).second)
    return true;
  std::shared_ptr<KXFile> file = fileSystem.fileForWritingAtPath(insideDirectory(windowsDirectory, "SYSTEM32/CONFIG/SYSTEM"));
  if (!file) {
    log_printf("Unable to open SYSTEM hive file on %s", partition.name().c_str());
    return false;
  }
  struct Closer {
    std::shared_ptr<KXFile> &f;
    ~Closer() { f->closeFile(); }
  } closeFile{file};
  const int64_t size = file->size();
  if (size < 0 || uint64_t(size) >= kSystemHiveLimit) {
    log_printf("SYSTEM hive file is too big");
    return false;
  }
  std::optional<std::vector<uint8_t>> bytes = file->contents();
  if (!bytes) {
    log_printf("Failed to read SYSTEM registry file");
    return false;
  }
  HiveReader hive(*bytes);
  if (!hive.reg) {
    log_printf("Failed to open SYSTEM registry file");
    return false;
  }
  winreg *reg = hive.reg;
  winreg_key *mounted = winreg_find_key(reg, nullptr, "MountedDevices");
  if (!mounted) {
    log_printf("SYSTEM registry hive missing MountedDevices key");
    return false;
  }
  const uint32_t signature = map.diskSignature();
  const uint32_t count = winreg_value_count(mounted);
  for (uint32_t i = 0; i < count; ++i) {
    char name[1024];
    uint32_t length = 0;
    auto *data = static_cast<uint8_t *>(winreg_value_at(reg, mounted, i, name, sizeof name, nullptr, &length));
    if (!data || length != 12 || le32At(data) != signature)
      continue;
    const uint64_t oldBase = le64At(data + 4) / 512;
    const std::optional<int64_t> id = partitionIDAtOldBase(map, oldBase);
    if (!id) {
      log_printf("Unable to find partition for MountedDevices entry (%llu) on %s:%s",
                 static_cast<unsigned long long>(oldBase), partition.name().c_str(), windowsDirectory.c_str());
      continue;
    }
    std::shared_ptr<PartitionObj> named = map.partitionByID(*id);
    if (!named) {
      log_printf("MountedDevices entry refers to deleted partition");
      continue;
    }
    if (oldBase == uint64_t(named->base()))
      continue;
    putLE64(data + 4, uint64_t(named->baseInBytes()));
    file->writeBytes(data + 4, 8, uint64_t(data + 4 - bytes->data()));
  }
  return true;
}

// ---------------------------------------------------------------- registration

namespace {

void windowsFixup(PartitionObj &partition, MapDiskCache &partitionCache, MapDiskCache &diskCache,
                  const std::array<int64_t, 4> &oldMBRPartitions) {
  if (PartitionMap *map = partition.partitionMap())
    fixWindowsIssuesOnPartition(*map, partition, partitionCache, diskCache, oldMBRPartitions);
}

} // namespace

void registerWindowsFixups() {
  setWindowsFixupHandler(windowsFixup);
  setBootIniEnumeratorFactory(KXBootIniFileEnumerator::enumeratorOnWholeDisk);
}
