// Disk image files opened from the main window: a sparse VMDK ("KDMV") or
// a VMDK descriptor is opened as it is; any other file is taken for a raw
// image and gets a flat descriptor in a private folder of its own (made
// with mkdtemp, removed when the image is ejected or the program quits).
// Files that cannot be a disk are refused with one reason a user can act
// on.
#pragma once

#include <optional>
#include <string>

struct TMPreparedDiskImage {
  std::string imagePath;      // the file the user chose (absolute)
  std::string descriptorPath; // what VMDKDisk opens
  std::string privateFolder;  // the folder of a written descriptor, or ""
};

// The image ready to open, or nothing with the reason in *reason (a
// localised sentence fragment that follows the file's name, "is empty").
std::optional<TMPreparedDiskImage> TMPrepareDiskImage(const std::string &path, std::string *reason);

// Why a VMDK disk's image did not open (the errno value of the open), as a
// fragment like TMPrepareDiskImage's.
std::string TMReasonImageDidNotOpen(int error);

// Removes a private folder made by TMPrepareDiskImage (and nothing else:
// only folders named like ours, under the temporary folder).
void TMRemovePrivateImageFolder(const std::string &folder);
