// tamsel-cli: the command-line front end of the engines, for as long as the
// main window is not part of the build.  It opens a disk image (a VMDK image,
// or a raw image behind a flat VMDK descriptor written in a temporary
// folder), detects its partition map and lists it.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/apm/ApplePartitionObj.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/support/PartitionSupportClass.h"

namespace {

int usage(FILE *out) {
  fprintf(out, "usage: tamsel-cli list IMAGE   list the partition map of a disk image (raw or VMDK)\n"
               "       tamsel-cli --version\n");
  return out == stderr ? 2 : 0;
}

bool endsWith(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A temporary folder holding the flat descriptor of a raw image.
struct DescriptorFolder {
  std::string path;
  ~DescriptorFolder() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

std::string sizeText(uint64_t bytes) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = double(bytes);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

// One line naming the image and what is wrong with it; exit status 1.
int refuse(const std::string &image, const char *what) {
  fprintf(stderr, "tamsel-cli: %s %s\n", image.c_str(), KXLocalizedString(what).c_str());
  return 1;
}

// Why the file cannot be a disk, or null when it may be one.  Sparse VMDK
// images start with "KDMV"; compressed grains (flag bit 16) make the
// streamOptimized kind, which is a format for copying, not a disk.
const char *whyNotADisk(const std::string &path, bool vmdk, off_t size) {
  if (size == 0)
    return "is empty";
  if (size < 512)
    return "is smaller than one 512-byte sector";
  if (!vmdk)
    return size % 512 ? "is not a whole number of 512-byte sectors long" : nullptr;
  uint8_t header[12] = {};
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return nullptr;
  size_t got = fread(header, 1, sizeof header, f);
  fclose(f);
  if (got == sizeof header && memcmp(header, "KDMV", 4) == 0) {
    uint32_t flags = uint32_t(header[8]) | uint32_t(header[9]) << 8 | uint32_t(header[10]) << 16 |
                     uint32_t(header[11]) << 24;
    if (flags & 0x10000u)
      return "is a compressed (streamOptimized) VMDK image, which cannot be opened as a disk: convert it with "
             "qemu-img convert -O vmdk";
  }
  return nullptr;
}

// Library lines written while the image is opened are kept out of the
// user's terminal unless debug logging is on; the caller says what failed.
struct QuietOpen {
  LogCapture capture;
  ~QuietOpen() {
    if (!log_debug_enabled())
      return;
    auto lines = capture.lines();
    for (const auto &l : lines)
      fprintf(stderr, "%s\n", l.c_str());
  }
};

// The number a partition's entry has in its map, as sfdisk and sgdisk show
// it: a GUID entry's index from 1; a PC map's primary slots 1 to 4 (the
// extended partition's slot on its first boot record), its logical
// partitions from 5 in the order of their chain; an Apple map's entries in
// map order from 1 (the map's own entry first).  Rows without a number
// (free space, the boot records) are absent.
std::map<int64_t, unsigned> entryNumbers(const PartitionMap &map) {
  std::map<int64_t, unsigned> numbers;
  if (dynamic_cast<const GPTPartitionMap *>(&map)) {
    for (const auto &p : map.partitions())
      if (auto gpt = std::dynamic_pointer_cast<GPTPartitionObj>(p); gpt && gpt->hasMapIndex())
        numbers[p->partitionID()] = unsigned(gpt->mapIndex() + 1);
  } else if (const auto *pc = dynamic_cast<const PCPartitionMap *>(&map)) {
    auto record = [&](int64_t id) { return std::dynamic_pointer_cast<PCPartitionObj>(map.partitionByID(id)); };
    const std::array<int64_t, 4> slots = pc->getMbrPartitions();
    unsigned logical = 5;
    for (unsigned slot = 0; slot < 4; slot++) {
      if (slots[slot] < 0)
        continue;
      numbers[slots[slot]] = slot + 1;
      // An extended partition: its chain of boot records, each with one
      // logical partition and the link to the next record.
      std::shared_ptr<PCPartitionObj> ebr = record(slots[slot]);
      for (size_t hops = 0; ebr && ebr->isBootRecord() && hops < map.partitions().size(); hops++) {
        std::shared_ptr<PCPartitionObj> next;
        for (int64_t id : ebr->bootRecordPartitionIDs()) {
          std::shared_ptr<PCPartitionObj> entry = id < 0 ? nullptr : record(id);
          if (!entry)
            continue;
          if (entry->isBootRecord())
            next = entry;
          else
            numbers[id] = logical++;
        }
        ebr = next;
      }
    }
  } else if (dynamic_cast<const ApplePartitionMap *>(&map)) {
    // Free entries are entries too, counted though not numbered.
    unsigned index = 0;
    for (const auto &p : map.partitions()) {
      if (p->isFree())
        continue;
      index++;
      if (p->type() != "Apple_Free")
        numbers[p->partitionID()] = index;
    }
  }
  return numbers;
}

// The rows of a map: number, start, blocks, size, type, the entry's name
// (maps that keep names) and the volume's label (where a probe reads one).
// A map that reaches past the disk's end is listed all the same, after a
// warning line.
// The end (in 512-byte blocks) of the farthest primary entry of a PC map's
// record in sector 0, as written: the reader leaves out an entry that
// reaches past the disk, so it is read here.
int64_t pcRecordEnd(DiskCache &cache, uint32_t scale) {
  uint8_t sector[512];
  if (!cache.readFrom(0, sector, sizeof sector) || sector[510] != 0x55 || sector[511] != 0xAA)
    return 0;
  int64_t end = 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t *e = sector + 446 + 16 * i;
    auto le32 = [](const uint8_t *b) { return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24; };
    if (e[4] != 0)
      end = std::max<int64_t>(end, int64_t((le32(e + 8) + le32(e + 12)) * scale));
  }
  return end;
}

void printListing(const std::shared_ptr<PartitionMap> &read, DiskCache &cache, uint64_t diskBlocks) {
  // The volumes' labels, read by the filesystem probes (on the map as read,
  // which is its own original).
  PartitionMap &map = *read;
  map.setOriginalPartitionMap(read);
  map.updateFileSystemData();
  int64_t mapEnd = 0;
  for (const auto &p : map.partitions())
    if (!p->isFree())
      mapEnd = std::max(mapEnd, p->end());
  if (dynamic_cast<const PCPartitionMap *>(&map))
    mapEnd = std::max(mapEnd, pcRecordEnd(cache, std::max<uint32_t>(1, map.blockScaleFactor())));
  // A GUID map's backup header: the primary header's "alternate LBA".
  if (auto gpt = dynamic_cast<const GPTPartitionMap *>(&map); gpt && gpt->headerData().size() >= gpt_header::kAlternateLBA + 8) {
    uint64_t alternate = 0;
    for (int i = 7; i >= 0; i--)
      alternate = alternate << 8 | gpt->headerData()[gpt_header::kAlternateLBA + size_t(i)];
    const uint64_t scale = std::max<uint32_t>(1, map.blockScaleFactor());
    if (alternate < (uint64_t(1) << 54))
      mapEnd = std::max<int64_t>(mapEnd, int64_t((alternate + 1) * scale));
  }
  if (diskBlocks && uint64_t(mapEnd) > diskBlocks)
    printf("warning: the map reaches block %" PRId64 " but the disk has %" PRIu64
           " blocks: the disk is shorter than its map says\n",
           mapEnd, diskBlocks);
  const std::map<int64_t, unsigned> numbers = entryNumbers(map);
  const bool names = map.supportsNames();
  printf("%4s  %12s  %12s  %10s  %-28s %-24s %s\n", "#", "start", "blocks", "size", "type", "name", "label");
  for (const auto &p : map.partitions()) {
    auto number = numbers.find(p->partitionID());
    const std::string shown = number == numbers.end() ? std::string() : std::to_string(number->second);
    const std::string name = names ? p->storedPartitionName().value_or("") : std::string();
    const std::string label = p->filesystemName().value_or("");
    printf("%4s  %12" PRId64 "  %12" PRIu64 "  %10s  %-28s %-24s %s\n", shown.c_str(), p->base(), p->size(),
           sizeText(p->size() * 512).c_str(), p->type().c_str(), name.c_str(), label.c_str());
  }
}

int list(const std::string &image) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(image, ec).string();
  struct stat st;
  if (ec || stat(absolute.c_str(), &st) != 0) {
    if (!ec && errno != ENOENT && errno != ENOTDIR) {
      fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), strerror(errno));
      return 1;
    }
    return refuse(image, "does not exist");
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), KXLocalizedString("not a disk image file").c_str());
    return 1;
  }
  const bool vmdk = endsWith(absolute, ".vmdk");
  if (const char *why = whyNotADisk(absolute, vmdk, st.st_size))
    return refuse(image, why);
  DescriptorFolder folder;
  std::string vmdkPath = absolute;
  if (!vmdk) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamsel-cli-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      perror("tamsel-cli: mkdtemp");
      return 1;
    }
    folder.path = pattern;
    vmdkPath = folder.path + "/disk.vmdk";
    if (vmdk_write_flat_descriptor(vmdkPath.c_str(), absolute.c_str()) != 0) {
      fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), strerror(errno));
      return 1;
    }
  }

  auto disk = VMDKDisk::diskWithPath(vmdkPath);
  KXDiskCacheOptions options; // read-only, non-shared
  std::shared_ptr<DiskCache> diskCache;
  int openError = 0;
  {
    QuietOpen quiet;
    errno = 0;
    diskCache = disk ? disk->diskCacheWithOptions(&options) : nullptr;
    openError = errno ? errno : EIO;
  }
  if (!diskCache) {
    // A file named .vmdk that the VMDK reader does not take for either kind.
    if (vmdk && openError == EMEDIUMTYPE)
      return refuse(image, "is not a VMDK descriptor or sparse image");
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), strerror(openError));
    return 1;
  }
  registerFilesystemSupportClasses();
  auto map = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(*diskCache, disk);
  if (!map) {
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), KXLocalizedString("the partition map could not be read").c_str());
    diskCache->close();
    return 1;
  }
  printf("%s: %s, %" PRIu32 "-byte blocks, map %s\n", image.c_str(), sizeText(disk->mediaSize()).c_str(),
         disk->mediaBlockSize(), map->className().c_str());
  printListing(map, *diskCache, disk->mediaSize() / 512);
  diskCache->close();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0)) {
    printf("Tamsel %s\n", TAMSEL_VERSION);
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    return usage(stdout);
  if (argc == 3 && strcmp(argv[1], "list") == 0)
    return list(argv[2]);
  return usage(stderr);
}
