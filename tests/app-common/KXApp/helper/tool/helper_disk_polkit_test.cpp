// The production helper's disk commands, asked by the test user through
// the client, with polkit's answers set by rules: what the user may mount
// and unmount with the administrator right (findmnt judges), and requests
// that must change nothing.
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/diskarb/mounter.h"
#include "tests/app-common/KXApp/helper/tool/helper_polkit_fixture.h"

using namespace helper_polkit;
using testsupport::LoopDevice;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

const char *kAdminYes = "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n";
const char *kAdminNo = "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.NO;\n";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string findmnt(const std::string &device, const char *column = "TARGET") {
  return trimmed(run_tool({"findmnt", "-n", "-o", column, "-S", device}).output);
}

std::string kernel_name(const std::string &path) { return path.substr(5); }

// An image made by an independent tool.
std::string make_image(const TempDir &dir, const std::string &name, const std::vector<std::string> &mkfs) {
  std::string image = dir.file(name);
  testsupport::make_sparse_image(image, 32 << 20);
  std::vector<std::string> argv = mkfs;
  argv.push_back(image);
  run_tool_ok(argv);
  return image;
}

// A loop device with one slice the kernel knows of (sfdisk's map, partx's
// BLKPG), the slice made NTFS by mkntfs; the slice is forgotten again
// before the device is detached.
struct NtfsSlice {
  explicit NtfsSlice(const TempDir &dir, const std::string &label) : image(make(dir)), disk(image) {
    if (!disk.attached())
      return;
    run_tool({"partx", "-d", disk.path()}); // kept by the kernel from an earlier user
    run_tool_ok({"partx", "-a", disk.path()});
    slice = disk.path() + "p1";
    run_tool_ok({"mkntfs", "-Q", "-F", "-q", "-L", label, slice});
  }
  ~NtfsSlice() {
    if (!findmnt(slice).empty())
      run_tool({"umount", slice});
    if (disk.attached())
      run_tool({"partx", "-d", disk.path()});
  }
  static std::string make(const TempDir &dir) {
    std::string path = dir.file("ntfs.img");
    testsupport::make_sparse_image(path, 64 << 20);
    run_tool_ok({"sfdisk", "-q", path}, "label: dos\nstart=2048, type=7\n");
    return path;
  }
  std::string image;
  LoopDevice disk;
  std::string slice;
};

// Unmounts what a failed test left mounted.
struct UnmountAfter {
  std::vector<std::string> devices;
  ~UnmountAfter() {
    for (const std::string &device : devices) {
      if (!findmnt(device).empty())
        run_tool({"umount", device});
    }
  }
};

class HelperDiskPolkit : public HelperPolkit {
protected:
  void SetUp() override {
    HelperPolkit::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    REQUIRE_LOOP_DEVICES();
  }
  std::string media_point(const std::string &label) {
    return diskarb::mountFolderFor({user.uid, user.gid, user.name}) + "/" + label;
  }
};

// The admin rule YES: mount(8) of an ext4 volume, the mounter's mount of an
// ext4 disk and of an NTFS slice (its root the user's), and the unmounts.
TEST_F(HelperDiskPolkit, TheUserMountsAndUnmountsWithTheAdminRight) {
  const std::string ext4_label = "pext" + std::to_string(getpid() % 100000);
  const std::string ntfs_label = "pntfs" + std::to_string(getpid() % 100000);
  LoopDevice plain(make_image(dir, "plain.img", {"mkfs.ext4", "-q", "-F"}));
  LoopDevice ext4(make_image(dir, "ext4.img", {"mkfs.ext4", "-q", "-F", "-L", ext4_label}));
  ASSERT_TRUE(plain.attached() && ext4.attached());
  NtfsSlice ntfs(dir, ntfs_label);
  ASSERT_TRUE(ntfs.disk.attached()) << ntfs.disk.error();
  UnmountAfter cleanup{{plain.path(), ext4.path()}};
  const std::string target = dir.file("mnt");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);

  std::unique_ptr<PolkitRules> rule = rules(kAdminYes);
  EXPECT_EQ(perform({"mount 0 -t ext4 " + plain.path() + " " + target, "mount 1 " + kernel_name(ext4.path()),
                     "mount 1 " + kernel_name(ntfs.slice)},
                    nullptr, false),
            (std::vector<std::string>{status(0), status(0), status(0)}))
      << log;
  EXPECT_EQ(findmnt(plain.path()), target);
  EXPECT_EQ(findmnt(ext4.path()), media_point(ext4_label));
  EXPECT_EQ(findmnt(ntfs.slice), media_point(ntfs_label));
  EXPECT_EQ(findmnt(ntfs.slice, "FSTYPE"), "fuseblk");
  struct stat root {};
  EXPECT_EQ(stat(media_point(ntfs_label).c_str(), &root), 0);
  EXPECT_EQ(root.st_uid, user.uid);

  EXPECT_EQ(perform({"unmount 0 " + target, "unmount 1 " + kernel_name(ext4.path()),
                     "unmount 1 " + kernel_name(ntfs.slice)},
                    nullptr, false),
            (std::vector<std::string>{status(0), status(0), status(0)}))
      << log;
  for (const std::string &device : {plain.path(), ext4.path(), ntfs.slice})
    EXPECT_EQ(findmnt(device), "") << device;
}

// Requests that must change nothing, each with its rules.
TEST_F(HelperDiskPolkit, DiskRequestsThatMustChangeNothing) {
  LoopDevice mounted(make_image(dir, "mounted.img", {"mkfs.ext4", "-q", "-F"}));
  LoopDevice idle(make_image(dir, "idle.img", {"mkfs.ext4", "-q", "-F"}));
  ASSERT_TRUE(mounted.attached() && idle.attached());
  run_tool({"partx", "-d", idle.path()}); // kept by the kernel from an earlier user
  NtfsSlice sliced(dir, "pslice");
  ASSERT_TRUE(sliced.disk.attached()) << sliced.disk.error();
  UnmountAfter cleanup{{mounted.path(), idle.path()}};
  const std::string target = dir.file("mnt"), other = dir.file("other");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  run_tool_ok({"mount", "-t", "ext4", mounted.path(), target});
  // Where the test user may look: the helper looks with the client's rights.
  const std::string file = layout.path("file");
  std::ofstream(file) << "x";
  ASSERT_EQ(symlink(idle.path().c_str(), dir.file("link").c_str()), 0);
  const std::string idle_p1 = "/sys/class/block/" + kernel_name(idle.path()) + "p1";
  const std::string write_yes =
      "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.YES;\n";
  const std::string write_no =
      "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.NO;\n";

  // The helper's reply line carrying `bytes`.
  auto dataLine = [](const std::string &bytes) {
    std::string line = "data " + std::to_string(bytes.size()) + " ";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      line += digits[b >> 4];
      line += digits[b & 15];
    }
    return line;
  };
  struct Case {
    const char *name;
    std::string rules;
    std::vector<std::string> commands;
    std::vector<std::string> output;
    std::string logged = "";
  };
  const std::string blkpg_add = " 1 1048576 1048576 0";
  const Case cases[] = {
      {"the admin rule NO",
       kAdminNo,
       {"mount 0 -t ext4 " + idle.path() + " " + other, "mount 1 " + kernel_name(idle.path()), "unmount 0 " + target,
        "unmount 1 " + kernel_name(mounted.path())},
       {status(-60005), status(-60005), status(-60005), status(-60005)}},
      {"a mount name with \"/\" and \"..\"",
       kAdminYes,
       {"mount 1 " + kernel_name(idle.path()) + "/../" + kernel_name(idle.path()), "mount 1 .."},
       {status(1), status(1)},
       "No such disk: " + kernel_name(idle.path()) + "/../" + kernel_name(idle.path()) + "\n"},
      {"an lsof option as the disk",
       kAdminYes,
       {"processes_using_disk +D/"},
       // lsof took it for a file and failed: an error with its complaint.
       {status(EIO), dataLine("lsof: status error on +D: No such file or directory\n")},
       "lsof: status error on +D"},
      {"blkpg with the write rule NO", std::string(kAdminYes) + write_no,
       {"blkpg add " + idle.path() + blkpg_add},
       {status(EACCES)}},
      {"blkpg of a partition, a regular file and a link", write_yes,
       {"blkpg add " + sliced.slice + blkpg_add, "blkpg add " + file + blkpg_add,
        "blkpg add " + dir.file("link") + blkpg_add},
       {status(EINVAL), status(EINVAL), status(EACCES)}}, // a link is not the device's own name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PolkitRules> rule = rules(c.rules);
    EXPECT_EQ(perform(c.commands, nullptr, false), c.output) << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(findmnt(mounted.path()), target);
    EXPECT_EQ(findmnt(idle.path()), "");
    EXPECT_NE(access(idle_p1.c_str(), F_OK), 0) << "a partition was added";
  }
  run_tool_ok({"umount", target});
}

} // namespace
