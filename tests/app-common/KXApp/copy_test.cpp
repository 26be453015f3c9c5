#include "app-common/KXApp/utils.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "tests/support/fixtures.h"

namespace {

void write_text(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

void set_mtime(const std::string &path, time_t seconds, bool link = false) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// A POSIX access ACL granting user `uid` read access, in the kernel's
// extended-attribute form.
std::string acl_value(uint32_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, uid}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
                           {0x20, 0, 0xFFFFFFFF}};
  std::string value("\x02\x00\x00\x00", 4);
  value.append(reinterpret_cast<const char *>(entries), sizeof entries);
  return value;
}

// rsync's itemised dry run lists every difference between two trees in
// contents, permissions, times, owner, group, devices, links, ACLs and
// extended attributes.
std::string rsync_differences(const std::string &a, const std::string &b) {
  return testsupport::run_tool_ok({"rsync", "-naiXA", a + "/", b + "/"});
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A source tree with one of every kind of object and metadata we keep.
void build_tree(const std::string &root) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  write_text(root + "/plain", "hello\n");
  chmod((root + "/plain").c_str(), 0640);
  write_text(root + "/setuid", "#!/bin/sh\n");
  chmod((root + "/setuid").c_str(), 04755);
  std::string big(8 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_text(root + "/big", big);
  write_text(root + "/empty", "");
  ASSERT_EQ(setxattr((root + "/plain").c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(setxattr((root + "/plain").c_str(), "user.empty", "", 0, 0), 0);
  std::string acl = acl_value(1234);
  ASSERT_EQ(setxattr((root + "/plain").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(symlink("plain", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
  write_text(root + "/sub/deeper/file", "deep");
  ASSERT_EQ(mkdir((root + "/readonly").c_str(), 0755), 0);
  write_text(root + "/readonly/inside", "x");
  chmod((root + "/readonly").c_str(), 0555);
  ASSERT_EQ(setxattr((root + "/sub").c_str(), "user.folder", "yes", 3, 0), 0);
  ASSERT_EQ(setxattr((root + "/sub").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(lchown((root + "/plain").c_str(), 4321, 4322), 0);
    ASSERT_EQ(lchown((root + "/link").c_str(), 4323, 4324), 0);
    // A file capability (CAP_NET_RAW, permitted and effective), which a
    // change of owner would drop.
    const uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
    std::string tool = root + "/capable";
    write_text(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0755);
    ASSERT_EQ(lchown(tool.c_str(), 4321, 4322), 0);
    ASSERT_EQ(setxattr(tool.c_str(), "security.capability", capability, sizeof capability, 0), 0);
  }
  set_mtime(root + "/plain", 1000000000);
  set_mtime(root + "/link", 1100000000, true);
  set_mtime(root + "/sub/deeper", 1200000000);
  set_mtime(root + "/sub", 1300000000);
  set_mtime(root + "/readonly", 1350000000);
  set_mtime(root, 1400000000);
}

const copy_options kContents{COPY_FOLDER_CONTENTS, 0, nullptr, nullptr};

} // namespace

TEST(KXAppCopyFile, TreeKeepsItsMetadata) {
  REQUIRE_TOOL("rsync");
  testsupport::TempDir dir;
  std::string source = dir.file("source"), copy = dir.file("copy");
  build_tree(source);
  ASSERT_TRUE(copy_file(source.c_str(), copy.c_str(), &kContents));
  EXPECT_EQ(rsync_differences(source, copy), "");
  EXPECT_EQ(testsupport::read_file(copy + "/big"), testsupport::read_file(source + "/big"));

  // The judge sees what a copy would lose: an attribute, an ACL, a time.
  ASSERT_EQ(removexattr((copy + "/plain").c_str(), "user.colour"), 0);
  ASSERT_EQ(removexattr((copy + "/sub").c_str(), "system.posix_acl_default"), 0);
  set_mtime(copy + "/sub/deeper", 1200000001);
  std::string differences = rsync_differences(source, copy);
  EXPECT_NE(differences.find("plain"), std::string::npos) << differences;
  EXPECT_NE(differences.find("sub/\n"), std::string::npos) << differences;
  EXPECT_NE(differences.find("sub/deeper"), std::string::npos) << differences;
}

TEST(KXAppCopyFile, FolderWithoutContentsFlagIsEmptyButKeepsItsAttributes) {
  testsupport::TempDir dir;
  std::string source = dir.file("source");
  build_tree(source);
  const copy_options noFlags{};
  for (const copy_options *options : {static_cast<const copy_options *>(nullptr), &noFlags}) {
    std::string copy = dir.file(options ? "flags0" : "null");
    ASSERT_TRUE(copy_file(source.c_str(), copy.c_str(), options));
    struct stat a, b;
    ASSERT_EQ(stat(source.c_str(), &a), 0);
    ASSERT_EQ(stat(copy.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    EXPECT_FALSE(exists(copy + "/plain"));
  }
}

TEST(KXAppCopyFile, ReplacesLinksFifosAndNodesInTheWay) {
  testsupport::TempDir dir;
  std::string source = dir.file("source");
  build_tree(source);
  std::string victim = dir.file("victim");
  write_text(victim, "must survive");
  for (const char *name : {"link", "fifo", "plain"}) {
    std::string target = dir.file(std::string("existing-") + name);
    // Whatever was there: a link to a file outside, which must not be written through.
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    ASSERT_TRUE(copy_file((source + "/" + name).c_str(), target.c_str(), nullptr)) << name;
    struct stat a, b;
    ASSERT_EQ(lstat((source + "/" + name).c_str(), &a), 0);
    ASSERT_EQ(lstat(target.c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT) << name;
  }
  EXPECT_EQ(testsupport::read_file(victim), "must survive");
}

TEST(KXAppCopyFile, SocketsAreNotCopied) {
  testsupport::TempDir dir;
  std::string socketPath = dir.file("sock");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  LogCapture log;
  errno = 0;
  EXPECT_FALSE(copy_file(socketPath.c_str(), dir.file("copy").c_str(), nullptr));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_FALSE(exists(dir.file("copy")));
  EXPECT_TRUE(log.contains(socketPath + ": ")) << "no diagnostic line";
  EXPECT_TRUE(log.contains("(at utils:"));
  close(s);
}

TEST(KXAppCopyFile, FailedMergeRemovesOnlyWhatTheCopyCreated) {
  testsupport::TempDir dir;
  std::string source = dir.file("source"), destination = dir.file("destination");
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  write_text(source + "/a-new", "new");
  ASSERT_EQ(mkdir((source + "/b-folder").c_str(), 0755), 0);
  write_text(source + "/b-folder/inner", "inner");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", (source + "/b-folder/c-socket").c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  ASSERT_EQ(mkdir(destination.c_str(), 0755), 0);
  write_text(destination + "/user-file", "the user's own");

  LogCapture log;
  EXPECT_FALSE(copy_file(source.c_str(), destination.c_str(), &kContents));
  EXPECT_EQ(testsupport::read_file(destination + "/user-file"), "the user's own");
  // What the failed copy created is gone, whatever order it went in.
  EXPECT_FALSE(exists(destination + "/a-new"));
  EXPECT_FALSE(exists(destination + "/b-folder"));

  copy_options keepGoing{COPY_FOLDER_CONTENTS | COPY_KEEP_GOING, 0, nullptr, nullptr};
  EXPECT_TRUE(copy_file(source.c_str(), destination.c_str(), &keepGoing));
  EXPECT_EQ(testsupport::read_file(destination + "/b-folder/inner"), "inner");
  EXPECT_FALSE(exists(destination + "/b-folder/c-socket"));
  EXPECT_EQ(testsupport::read_file(destination + "/user-file"), "the user's own");
  close(s);
}

TEST(KXAppCopyFile, FailureBeforeTouchingTheDestinationLeavesIt) {
  testsupport::TempDir dir;
  std::string destination = dir.file("existing");
  write_text(destination, "keep");
  LogCapture log;
  EXPECT_FALSE(copy_file(dir.file("missing").c_str(), destination.c_str(), nullptr));
  EXPECT_EQ(testsupport::read_file(destination), "keep");
}

TEST(KXAppCopyFile, CallbackSkipsEntries) {
  testsupport::TempDir dir;
  std::string source = dir.file("source"), copy = dir.file("copy");
  build_tree(source);
  std::vector<std::string> asked;
  copy_options options{COPY_FOLDER_CONTENTS, 0, &asked,
                       [](void *data, const char *path, const copy_options *, int64_t) {
                         static_cast<std::vector<std::string> *>(data)->push_back(path);
                         return std::string(path).find("/sub") == std::string::npos;
                       }};
  ASSERT_TRUE(copy_file(source.c_str(), copy.c_str(), &options));
  EXPECT_TRUE(exists(copy + "/plain"));
  EXPECT_FALSE(exists(copy + "/sub"));
  EXPECT_EQ(asked.front(), source);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), source + "/sub/deeper"), 0); // never entered
}

TEST(KXAppCopyFile, OwnerOptionsAndSetUserIDAsRoot) {
  REQUIRE_ROOT();
  testsupport::TempDir dir;
  std::string source = dir.file("setuid");
  write_text(source, "x");
  ASSERT_EQ(chown(source.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(source.c_str(), 06755), 0);
  copy_options options{COPY_SET_OWNER | COPY_SET_GROUP | (uint64_t(777) << 32), 888, nullptr, nullptr};
  std::string copy = dir.file("copy");
  ASSERT_TRUE(copy_file(source.c_str(), copy.c_str(), &options));
  struct stat st;
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 777u);
  EXPECT_EQ(st.st_gid, 888u);
  // Another owner and group: neither set-ID bit survives.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::string same = dir.file("same");
  ASSERT_TRUE(copy_file(source.c_str(), same.c_str(), nullptr));
  ASSERT_EQ(lstat(same.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

TEST(KXAppCopyRegularFile, StopsAtTheEndOfAFileShorterThanItsStatus) {
  // sysfs attributes report a size of a page and hold a few bytes: a file
  // that ends before the size its status gave.
  std::string attribute;
  for (const char *candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_helper",
                                "/sys/power/state"}) {
    struct stat st;
    if (stat(candidate, &st) == 0 && st.st_size > 0 && access(candidate, R_OK) == 0) {
      attribute = candidate;
      break;
    }
  }
  if (attribute.empty())
    TAMSEL_SKIP("no readable sysfs attribute");
  testsupport::TempDir dir;
  std::string copy = dir.file("copy");
  ASSERT_TRUE(copy_regular_file(-1, attribute.c_str(), copy.c_str()));
  EXPECT_EQ(testsupport::read_file(copy), testsupport::read_file(attribute));
}

TEST(KXAppDeleteFileObject, MissingPathIsQuietENOENT) {
  testsupport::TempDir dir;
  LogCapture log;
  errno = 0;
  EXPECT_EQ(delete_file_object(dir.file("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.lines().empty());
}

TEST(KXAppDeleteFileObject, RemovesExactlyTheTreeGiven) {
  testsupport::TempDir dir;
  std::string tree = dir.file("tree"), outside = dir.file("outside");
  build_tree(tree);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  write_text(outside + "/keep", "keep");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/to-keep").c_str()), 0);
  ASSERT_EQ(delete_file_object(tree.c_str()), 0);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(testsupport::read_file(outside + "/keep"), "keep");
  // A link itself is removed, not what it names.
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(delete_file_object(link.c_str()), 0);
  EXPECT_TRUE(exists(outside + "/keep"));
}

TEST(KXAppDeleteFileObject, TreesDeeperThanAPathCanName) {
  testsupport::TempDir dir;
  std::string root = dir.file("deep");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string name(200, 'd');
  for (int level = 0; level < 30; ++level) { // about 6000 bytes of path
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  int file = openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  close(file);
  close(fd);
  ASSERT_EQ(delete_file_object(root.c_str()), 0);
  EXPECT_FALSE(exists(root));
}

TEST(KXAppDeleteFileObject, ReadOnlyFoldersOfTheCaller) {
  testsupport::TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/ro").c_str(), 0755), 0);
  write_text(tree + "/ro/file", "x");
  chmod((tree + "/ro").c_str(), 0555);
  chmod(tree.c_str(), 0555);
  EXPECT_EQ(delete_file_object(tree.c_str()), 0);
  EXPECT_FALSE(exists(tree));
}

TEST(KXAppVolumeAttributes, CachedPerDeviceAndProbed) {
  testsupport::TempDir dir;
  const vol_attrs *attrs = get_vol_attrs(dir.path().c_str(), -1);
  ASSERT_NE(attrs, nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(attrs->device, static_cast<uint64_t>(st.st_dev));
  EXPECT_TRUE(attrs->valid.commonattr & KX_ATTR_CMN_MODTIME);
  EXPECT_TRUE(attrs->valid.commonattr & KX_ATTR_CMN_ACCESSMASK);
  EXPECT_FALSE(attrs->valid.commonattr & KX_ATTR_CMN_FNDRINFO);
  EXPECT_EQ(get_vol_attrs("/", static_cast<int64_t>(st.st_dev)), attrs); // a hit, whatever the path
  LogCapture log;
  EXPECT_EQ(get_vol_attrs(dir.file("missing").c_str(), -1), nullptr);
  EXPECT_TRUE(log.contains("missing: "));
}

// The unprivileged road: run in a child that has given up root.
TEST(KXAppCopyFile, AsAnUnprivilegedUser) {
  REQUIRE_ROOT();
  testsupport::TempDir dir;
  const uid_t nobody = 65534;
  chmod(dir.path().c_str(), 0755);
  std::string source = dir.file("setuid"), work = dir.file("work");
  write_text(source, "x");
  ASSERT_EQ(chmod(source.c_str(), 04755), 0); // root's, set-user-ID
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(chown(work.c_str(), nobody, nobody), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody) != 0 || setuid(nobody) != 0)
      _exit(10);
    std::string copy = work + "/copy";
    if (!copy_file(source.c_str(), copy.c_str(), nullptr))
      _exit(11);
    struct stat st;
    if (lstat(copy.c_str(), &st) != 0 || st.st_uid != nobody || (st.st_mode & 07777) != 0755)
      _exit(12); // ours, without the set-user-ID bit
    // A read-only tree of our own is deleted all the same.
    std::string tree = work + "/tree";
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/ro").c_str(), 0755) != 0)
      _exit(13);
    write_text(tree + "/ro/file", "x");
    chmod((tree + "/ro").c_str(), 0555);
    if (delete_file_object(tree.c_str()) != 0 || exists(tree))
      _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 copy, 12 owner or mode, 13 set-up, 14 delete";
}
