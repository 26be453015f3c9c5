/*
 * Decides the order and the visibility of disks from plain values and KXDisk queries, keeping no
 * state. The comparison walks both names in step, and the filter rules disks out one test at a
 * time.
 */
#include "gui/core/TMDiskList.h"

#include <cctype>

#include "app-common/KXDiskArbitration/KXDADisk.h"

bool TMNumericLess(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
        ei++;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
        ej++;
      // Compare by value: strip leading zeros, then length, then digits.
      size_t si = i, sj = j;
      // At least one digit is kept, so "000" becomes "0". With zeros gone a longer run is a larger
      // number, so 2 sorts before 10 without any conversion that could overflow.
      while (si + 1 < ei && a[si] == '0')
        si++;
      while (sj + 1 < ej && b[sj] == '0')
        sj++;
      if (ei - si != ej - sj)
        return ei - si < ej - sj;
      int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0)
        return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    i++;
    j++;
  }
  // One name is a prefix of the other, or they are equivalent: "disk1" sorts before "disk1s1".
  return a.size() - i < b.size() - j;
}

int TMLeadingInteger(const std::optional<std::string> &release) {
  if (!release)
    return 0;
  int value = 0;
  for (char c : *release) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      break;
    value = value * 10 + (c - '0');
    // Stopping here keeps a long digit run from overflowing int; the result is at most 1000009.
    if (value > 100000)
      break;
  }
  return value;
}

bool TMShouldShowDisk(const KXDisk &disk, bool bootDiscMode, int kernelMajor) {
  if (!disk.mediaIsWhole())
    return false;
  if (!bootDiscMode)
    return true;
  if (auto *daDisk = dynamic_cast<const KXDADisk *>(&disk); daDisk && daDisk->isDiskImage())
    return false;
  // The root device is decided here, so its mounts are not examined.
  if (disk.isRootDevice())
    return kernelMajor > 10 && disk.mediaIsWritableWithoutErasing();
  if (auto mounts = disk.currentMounts()) {
    for (const auto &mount : *mounts) {
      const plist::Value *at = mount.find(kKXMountMountedAtKey);
      const std::string *path = at ? at->string() : nullptr;
      if (!path)
        continue;
      // Only the first test is a prefix match: "/private/var" hides the disk, "/Volumes/Data" does
      // not.
      if (path->rfind("/private/", 0) == 0 || *path == "/Volumes" || *path == "/Library" ||
          *path == "/Library/Preferences")
        return false;
    }
  }
  return true;
}
