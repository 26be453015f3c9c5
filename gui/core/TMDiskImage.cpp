/*
 * Turns a file path into something the VMDK code can open, and cleans up afterwards. The checks
 * run before anything is written, so a refused file leaves nothing on disk. VMDK files are passed
 * through, while a raw image gets a descriptor in a new folder that outlives the call and is later
 * handed to TMRemovePrivateImageFolder.
 */
#include "gui/core/TMDiskImage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/localized.h"

namespace {

constexpr const char *kFolderPrefix = "tamsel-image-";

std::string temporaryBase() {
  const char *tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

std::optional<TMPreparedDiskImage> TMPrepareDiskImage(const std::string &path, std::string *reason) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  struct stat st;
  // A failed absolute() may leave no usable path, so ec is tested before stat, which follows
  // symbolic links.
  if (ec || stat(absolute.c_str(), &st) != 0) {
    *reason = KXLocalizedString("does not exist");
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = KXLocalizedString("is not a disk image file");
    return std::nullopt;
  }
  if (st.st_size == 0) {
    *reason = KXLocalizedString("is empty");
    return std::nullopt;
  }
  // 21 bytes are enough for the descriptor's signature, and got keeps a shorter file from matching
  // on the zero filling.
  uint8_t head[21] = {};
  size_t got = 0;
  if (FILE *f = fopen(absolute.c_str(), "rb")) {
    got = fread(head, 1, sizeof head, f);
    fclose(f);
  } else {
    *reason = strerror(errno);
    return std::nullopt;
  }
  TMPreparedDiskImage prepared;
  prepared.imagePath = absolute;
  const bool sparse = got >= 12 && memcmp(head, "KDMV", 4) == 0;
  const bool descriptor = got >= 21 && memcmp(head, "# Disk DescriptorFile", 21) == 0;
  if (sparse) {
    // Assembled low byte first whatever the host's byte order: bytes 00 00 01 00 give 0x10000, the
    // bit tested next.
    uint32_t flags = uint32_t(head[8]) | uint32_t(head[9]) << 8 | uint32_t(head[10]) << 16 | uint32_t(head[11]) << 24;
    if (flags & 0x10000u) {
      *reason = KXLocalizedString("is a compressed (streamOptimized) VMDK image, which cannot be opened as a disk: "
                                  "convert it with qemu-img convert -O vmdk");
      return std::nullopt;
    }
  }
  if (sparse || descriptor) {
    prepared.descriptorPath = absolute;
    return prepared;
  }
  // A raw image.
  if (st.st_size < 512) {
    *reason = KXLocalizedString("is smaller than one 512-byte sector");
    return std::nullopt;
  }
  if (st.st_size % 512 != 0) {
    *reason = KXLocalizedString("is not a whole number of 512-byte sectors long");
    return std::nullopt;
  }
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  std::string pattern = temporaryBase() + "/" + kFolderPrefix + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *reason = strerror(errno);
    return std::nullopt;
  }
  prepared.privateFolder = pattern;
  prepared.descriptorPath = pattern + "/disk.vmdk";
  if (vmdk_write_flat_descriptor(prepared.descriptorPath.c_str(), absolute.c_str()) != 0) {
    // Saved first, because removing the folder can overwrite errno.
    int error = errno;
    TMRemovePrivateImageFolder(prepared.privateFolder);
    *reason = error == EINVAL ? KXLocalizedString("has a name that a disk descriptor cannot hold") : strerror(error);
    return std::nullopt;
  }
  return prepared;
}

std::string TMReasonImageDidNotOpen(int error) {
  if (error == EMEDIUMTYPE)
    return KXLocalizedString("is not a VMDK descriptor or sparse image");
  // An errno of 0 is reported as EIO, so the message does not describe success.
  return KXLocalizedString("could not be opened: ") + strerror(error ? error : EIO);
}

void TMRemovePrivateImageFolder(const std::string &folder) {
  if (folder.empty())
    return;
  std::filesystem::path p(folder);
  // With base /tmp, /tmp/tamsel-image-Ab12Cd passes, while anything deeper or named otherwise is
  // left alone.
  if (p.parent_path() != std::filesystem::path(temporaryBase()) ||
      p.filename().string().rfind(kFolderPrefix, 0) != 0)
    return;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}
