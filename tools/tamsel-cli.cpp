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
#include <sys/stat.h>
#include <unistd.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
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
