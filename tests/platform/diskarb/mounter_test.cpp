// The mounter's checks that need no device: mount-point names, kernel
// names, the errno table, and names it refuses before touching anything.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/diskarb/mounter.h"

namespace {

using namespace diskarb;

TEST(Mounter, MountPointNamesAreCleanedAndFallBack) {
  struct Case {
    const char *label, *uuid, *kernel, *expected;
  } cases[] = {
      {"Data", "1234-ABCD", "sdb1", "Data"},
      {"a/b", "", "sdb1", "a_b"},
      {"/", "", "sdb1", "_"},
      {"..", "1234-ABCD", "sdb1", "1234-ABCD"},
      {".", "", "sdb1", "sdb1"},
      {"", "", "sdb1", "sdb1"},
      {"-o", "", "sdb1", "-o"},
      {"tab\there\n", "", "sdb1", "tabhere"},
      {"\x01\x02", "..", "loop3p2", "loop3p2"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(mountPointName(c.label, c.uuid, c.kernel), c.expected) << c.label;
  EXPECT_LE(mountPointName(std::string(1000, 'x'), "", "sdb1").size(), 255u);
}

TEST(Mounter, OnlyPlainKernelNamesPass) {
  for (const char *name : {"sdb1", "loop0p3", "nvme0n1p2", "-o"})
    EXPECT_TRUE(isPlainKernelName(name)) << name;
  for (const char *name : {"", ".", "..", "a/b", "../sda", "/dev/sda", "sd\nb"})
    EXPECT_FALSE(isPlainKernelName(name)) << name;
}

TEST(Mounter, ErrnoValuesMapToStatuses) {
  struct Case {
    int error;
    bool claim;
    int32_t status;
  } cases[] = {
      {0, false, 0},
      {EBUSY, false, kMountStatusBusy},
      {EBUSY, true, kMountStatusExclusiveAccess},
      {EPERM, false, kMountStatusNotPermitted},
      {EACCES, false, kMountStatusNotPermitted},
      {ENOENT, false, kMountStatusNotFound},
      {ENXIO, false, kMountStatusNotFound},
      {ENODEV, false, kMountStatusUnsupported},
      {EROFS, false, kMountStatusNotWritable},
      {EIO, false, kMountStatusError},
      // An unreachable helper (a hold it would make), as a mount through it.
      {ENOTCONN, false, kMountStatusNotPrivileged},
      {ENOTCONN, true, kMountStatusNotPrivileged},
  };
  for (const Case &c : cases)
    EXPECT_EQ(statusForErrno(c.error, c.claim), c.status) << c.error;
}

TEST(Mounter, NamesOutsideSysfsAreRefusedUntouched) {
  const MountOwner owner{0, 0, "root"};
  for (const char *name : {"..", ".", "", "../../etc", "a/b", "no-such-device-here"}) {
    EXPECT_EQ(mountDevice(name, 0, owner).status, kMountStatusNotFound) << name;
    EXPECT_EQ(unmountDevice(name, 0).status, kMountStatusNotFound) << name;
  }
}

TEST(Mounter, MountFoldersUseOnlyPlainUserNames) {
  EXPECT_EQ(mountFolderFor(MountOwner{1000, 1000, "alice"}), "/media/alice");
  EXPECT_EQ(mountFolderFor(MountOwner{1000, 1000, "../etc"}), "/media/1000");
  EXPECT_EQ(mountFolderFor(MountOwner{1000, 1000, ""}), "/media/1000");
  EXPECT_EQ(mountFolderFor(MountOwner{1000, 1000, "a b"}), "/media/1000");
}

} // namespace
