// tamsel-cli: the command-line front end of the engines, for as long as the
// main window is not part of the build.  It opens a disk image (a VMDK image,
// or a raw image behind a flat VMDK descriptor written in a temporary
// folder), detects its partition map and lists it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/localized.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/support/WholeDiskVolumeProbe.h"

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

int list(const std::string &image) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(image, ec).string();
  if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), KXLocalizedString("not a disk image file").c_str());
    return 1;
  }
  DescriptorFolder folder;
  std::string vmdkPath = absolute;
  if (!endsWith(absolute, ".vmdk")) {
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
  auto diskCache = disk ? disk->diskCacheWithOptions(&options) : nullptr;
  if (!diskCache) {
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), strerror(errno ? errno : EIO));
    return 1;
  }
  installWholeDiskVolumeProbe();
  auto map = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(*diskCache, disk);
  if (!map) {
    fprintf(stderr, "tamsel-cli: %s: %s\n", image.c_str(), KXLocalizedString("the partition map could not be read").c_str());
    diskCache->close();
    return 1;
  }
  printf("%s: %s, %" PRIu32 "-byte blocks, map %s\n", image.c_str(), sizeText(disk->mediaSize()).c_str(),
         disk->mediaBlockSize(), map->className().c_str());
  printf("%4s  %12s  %12s  %10s  %-28s %s\n", "#", "start", "blocks", "size", "type", "name");
  int index = 0;
  for (const auto &p : map->partitions()) {
    printf("%4d  %12" PRId64 "  %12" PRIu64 "  %10s  %-28s %s\n", ++index, p->base(), p->size(),
           sizeText(p->size() * 512).c_str(), p->type().c_str(), p->name().c_str());
  }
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
