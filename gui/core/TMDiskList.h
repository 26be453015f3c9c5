// The rules of the main window's disk list, without Qt: the order of the
// disks (by BSD name, embedded numbers compared as numbers: disk2 before
// disk10) and which disks are shown.
#pragma once

#include <optional>
#include <string>

#include "shared/disk/KXDisk.h"

// `a` sorts before `b`: runs of digits compare by value, the rest by
// character.
bool TMNumericLess(const std::string &a, const std::string &b);

// The leading integer of a kernel release ("6.1.0-18-amd64" -> 6); 0 when
// there is none.
int TMLeadingInteger(const std::optional<std::string> &release);

// Whole disks only; in boot-disc mode no disk images, the root device only
// on a kernel above 10 and when it can be written without erasing, and no
// disk with a mount at "/private/..." or exactly "/Volumes", "/Library" or
// "/Library/Preferences".
bool TMShouldShowDisk(const KXDisk &disk, bool bootDiscMode, int kernelMajor);
