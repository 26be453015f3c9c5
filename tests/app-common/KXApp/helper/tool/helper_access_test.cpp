// Path grants in the helper's test build (the scripted authoriser, whose log
// shows what was asked): which per-path right each access, authorise and
// revoke asks for, what a grant covers (the exact path, a whole disk's
// partitions) and that the descriptor handed back is the judged object,
// opened without following any link, with its lock.  As root, over a socket
// pair in test mode.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/device/device.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using testsupport::LoopDevice;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string hex(int value) {
  char text[16];
  snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

std::string num(int value) { return std::to_string(value); }

// The descriptor message that answers a GET_FD: one LF with one descriptor.
int receive_descriptor(int socket) {
  char byte = 0;
  iovec iov = {&byte, 1};
  union {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = sizeof control.space;
  ssize_t n;
  do
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  if (n != 1 || byte != '\n' || !header || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    ADD_FAILURE() << "no descriptor message";
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

std::vector<std::string> requests_logged(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  const std::string prefix = "scripted authoriser: ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

// One helper with a rules file (rewritable between requests: it is read at
// each request).  "$D" in requests stands for the test's folder.
class HelperAccess : public ::testing::Test {
protected:
  void SetUp() override { REQUIRE_ROOT(); }

  void start(const std::string &rules) {
    rules_path_ = dir.file("rules");
    set_rules(rules);
    err_path_ = dir.file("helper.err");
    child_ = start_over_socket({"env", "TAMSEL_TEST_AUTH_RULES=" + rules_path_, TEST_HELPER, "--test-mode"}, err_path_);
    ASSERT_GE(child_.pid, 0);
  }
  void set_rules(const std::string &rules) {
    std::ofstream(rules_path_, std::ios::trunc) << replace_all(rules, "$D", dir.path());
  }

  // Sends one request and answers its reply line.
  std::string ask(const std::string &request) {
    EXPECT_TRUE(send_all(child_.fd, replace_all(request, "$D", dir.path()) + "\n"));
    return read_line(child_.fd);
  }
  // An access request that must succeed: the fetched descriptor.
  int open_through(const std::string &id, const std::string &path, int flags, int mode = 0, const char *right = nullptr) {
    std::string reply = ask(id + " access " + path + " " + hex(flags) + " " + hex(mode) + " 1" +
                            (right ? std::string(" ") + right : ""));
    EXPECT_EQ(reply, id + " REPLY 0 -1") << log();
    if (reply != id + " REPLY 0 -1")
      return -1;
    EXPECT_TRUE(send_all(child_.fd, id + " GET_FD\n"));
    return receive_descriptor(child_.fd);
  }
  std::string log() { return read_file(err_path_); }
  // The requests the authoriser saw since the last call.
  std::vector<std::string> asked() {
    std::vector<std::string> all = requests_logged(log());
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

  void TearDown() override { stop(); }

public:
  // Ends the helper (once): its descriptors are closed when it has gone.
  void stop() {
    if (child_.pid < 0)
      return;
    shutdown(child_.fd, SHUT_WR);
    EXPECT_EQ(read_rest(child_.fd), "");
    close(child_.fd);
    EXPECT_EQ(wait_child(child_.pid), 0);
    child_.pid = -1;
  }

protected:

  std::string file(const std::string &name, const std::string &bytes = "x") {
    std::string path = dir.file(name);
    std::ofstream(path) << bytes;
    return path;
  }

  TempDir dir;
  HelperChild child_;
  std::string rules_path_, err_path_;
  size_t seen_ = 0;
};

struct Step {
  std::string request;
  std::string reply;
  std::vector<std::string> asked;
};

// Which right each request asks for and what it answers, in order on one
// helper (grants are kept between the steps).
TEST_F(HelperAccess, RightsAskedTable) {
  file("f");
  file("g");
  file("big", "0123456789");
  const std::string eacces = num(EACCES);
  ASSERT_EQ(symlink("f", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("folderlink").c_str()), 0);
  start("sys.openfile.read.$D/f grant\nsys.openfile.write.$D/f grant\nsys.openfile.readwritecreate$D/new grant\n"
        "system.privilege.admin grant\nsys.openfile.read.$D/big grant\n"
        "sys.openfile.read.$D/link grant\nsys.openfile.read.$D/folderlink/f grant\n"
        "sys.openfile.readwritecreate$D/dangling grant\n");
  const Step steps[] = {
      {"1 authorise $D/f 0 1", "1 REPLY 0", {"sys.openfile.read.$D/f interaction 1 -> 0"}},
      {"2 authorise $D/f 0 1", "2 REPLY 0", {}},
      {"3 authorise $D/f 2 1", "3 REPLY 0", {"sys.openfile.write.$D/f interaction 1 -> 0"}},
      {"4 authorise $D/f 1 1", "4 REPLY 0", {}},
      {"5 authorise $D/f 0 0", "5 REPLY 0", {}},
      // A level not below the entry's changes nothing; level 1 lowers it.
      {"6 revoke 2 $D/f", "6 REPLY 0", {}},
      {"7 revoke 5 $D/f", "7 REPLY 0", {}},
      {"8 authorise $D/f 2 1", "8 REPLY 0", {}},
      {"9 revoke 1 $D/f", "9 REPLY 0", {}},
      {"10 authorise $D/f 0 1", "10 REPLY 0", {}},
      {"11 authorise $D/f 2 1", "11 REPLY 0", {"sys.openfile.write.$D/f interaction 1 -> 0"}},
      {"12 revoke 0 $D/f", "12 REPLY 0", {}},
      {"13 authorise $D/f 0 2", "13 REPLY 0", {"sys.openfile.read.$D/f interaction 1 -> 0"}},
      // The create right has no dot before the path.
      {"14 authorise $D/new 42 1", "14 REPLY 0", {"sys.openfile.readwritecreate$D/new interaction 1 -> 0"}},
      // Another path's grant covers nothing; a refusal is EACCES.
      {"15 authorise $D/g 0 1", "15 REPLY " + eacces, {"sys.openfile.read.$D/g interaction 1 -> -60005"}},
      // O_TRUNC and access mode 3 need the write level.
      {"16 access $D/big 200 0 1", "16 REPLY " + eacces, {"sys.openfile.write.$D/big interaction 1 -> -60005"}},
      {"17 access $D/big 3 0 1", "17 REPLY " + eacces, {"sys.openfile.write.$D/big interaction 1 -> -60005"}},
      // A path through a link is not the object's own name: refused before
      // any right is asked, even where the rules would grant it.
      {"18 access $D/link 0 0 1", "18 REPLY " + eacces, {}},
      {"19 access $D/folderlink/f 0 0 1", "19 REPLY " + eacces, {}},
      {"20 access $D/dangling 42 1a4 1", "20 REPLY " + eacces, {}},
      // A sixth token asks the administrator right, whatever it names.
      {"21 access $D/g 0 0 1 \"\"", "21 REPLY 0 -1", {"system.privilege.admin interaction 1 -> 0"}},
      {"22 access $D/g 0 0 1 system.preferences.startupdisk", "22 REPLY 0 -1",
       {"system.privilege.admin interaction 1 -> 0"}},
      // Wrong token counts ask nothing.
      {"23 access $D/g 0 0", "23 REPLY 10004", {}},
      {"24 access $D/g 0 0 1 x y", "24 REPLY 10004", {}},
      {"25 authorise $D/g 0", "25 REPLY 10004", {}},
      {"26 revoke 0", "26 REPLY 10004", {}},
      {"27 access $D/g zz 0 1", "27 REPLY " + num(EINVAL), {}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.request);
    std::string reply = ask(step.request);
    EXPECT_EQ(reply, step.reply) << log();
    if (reply == step.reply && reply.size() > 5 && reply.substr(reply.size() - 5) == "0 -1") {
      std::string id = step.request.substr(0, step.request.find(' '));
      ASSERT_TRUE(send_all(child_.fd, id + " GET_FD\n"));
      close(receive_descriptor(child_.fd));
    }
    std::vector<std::string> expected;
    for (const std::string &line : step.asked)
      expected.push_back(replace_all(line, "$D", dir.path()));
    EXPECT_EQ(asked(), expected) << log();
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_NE(access(dir.file("nowhere").c_str(), F_OK), 0) << "created through a dangling link";
}

// The name judged is the canonical name of the object opened: a request
// written any other way is refused before any right is asked (the rules
// here would grant every one), and opens nothing.  A grant holds for the
// object it was judged for: once another file has taken the name, the
// right is asked again.
TEST_F(HelperAccess, OnlyCanonicalNamesAreJudged) {
  std::string f = file("f", "mine");
  file("g", "other");
  std::string base = dir.path().substr(dir.path().rfind('/') + 1);
  start("* grant\n");
  const std::string eacces = num(EACCES);
  const std::string written[] = {"$D/./f", "$D/../" + base + "/f", "$D//f", "/$D/f", "$D/f/", "f", "./f", "$D/."};
  int id = 1;
  for (const std::string &text : written) {
    SCOPED_TRACE(text);
    for (const char *request : {" access ", " authorise "}) {
      std::string line = num(id++) + request + replace_all(text, "$D", dir.path()) + " 0 " +
                         (std::string(request) == " access " ? "0 1" : "1");
      EXPECT_EQ(ask(line), line.substr(0, line.find(' ')) + " REPLY " + eacces);
    }
    EXPECT_EQ(asked(), std::vector<std::string>{}) << log();
  }

  set_rules("sys.openfile.read." + f + " grant\n");
  ASSERT_EQ(ask("50 authorise " + f + " 0 1"), "50 REPLY 0");
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.read." + f + " interaction 1 -> 0"});
  int fd = open_through("51", f, O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(asked(), std::vector<std::string>{});
  ASSERT_EQ(rename(dir.file("g").c_str(), f.c_str()), 0);
  set_rules("");
  EXPECT_EQ(ask("52 access " + f + " 0 0 1"), "52 REPLY " + eacces);
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.read." + f + " interaction 1 -> -60005"});
}

// After authorise_global only the administrator right is asked, and a
// sixth token naming a right the rules give freely opens nothing.
TEST_F(HelperAccess, GlobalGrantAndNamedRights) {
  file("f");
  start("system.preferences.startupdisk grant\nsystem.privilege.admin deny\n");
  EXPECT_EQ(ask("1 access $D/f 0 0 1 system.preferences.startupdisk"), "1 REPLY " + num(EACCES));
  EXPECT_EQ(asked(), std::vector<std::string>{"system.privilege.admin interaction 1 -> -60005"});
  set_rules("system.privilege.admin grant\ncom.osgrove-systems.repartition grant\n");
  EXPECT_EQ(ask("2 authorise_global com.osgrove-systems.repartition 1"), "2 REPLY 0");
  asked();
  EXPECT_EQ(ask("3 authorise $D/f 2 1"), "3 REPLY 0");
  EXPECT_EQ(asked(), std::vector<std::string>{"system.privilege.admin interaction 1 -> 0"});
}

// The descriptor is the granted file itself; O_CREAT on a path granted at
// the create level opens from the grant with the mode; a lock is held by
// the descriptor handed back.
TEST_F(HelperAccess, DescriptorsAreTheJudgedObjects) {
  std::string f = file("f", "hello");
  start("* grant\n");
  int fd = open_through("1", f, O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat mine {}, theirs {};
  ASSERT_EQ(fstat(fd, &theirs), 0);
  ASSERT_EQ(stat(f.c_str(), &mine), 0);
  EXPECT_EQ(theirs.st_ino, mine.st_ino);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char bytes[8] = {};
  EXPECT_EQ(read(fd, bytes, sizeof bytes), 5);
  close(fd);

  std::string created = dir.file("new");
  ASSERT_EQ(ask("2 authorise " + created + " " + hex(O_RDWR | O_CREAT) + " 1"), "2 REPLY 0");
  asked();
  fd = open_through("3", created, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(asked(), std::vector<std::string>{});
  ASSERT_EQ(stat(created.c_str(), &mine), 0);
  EXPECT_EQ(mine.st_mode & 07777, 0600u);
  EXPECT_EQ(write(fd, "ab", 2), 2);
  close(fd);
  // O_EXCL on the now existing file: EEXIST.
  EXPECT_EQ(ask("4 access " + created + " " + hex(O_RDWR | O_CREAT | O_EXCL) + " 180 1"), "4 REPLY " + num(EEXIST));

  fd = open_through("5", f, O_RDWR | O_EXLOCK);
  ASSERT_GE(fd, 0);
  int other = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(ask("6 access " + f + " " + hex(O_RDONLY | O_SHLOCK) + " 0 1"), "6 REPLY " + num(EBUSY));
  close(fd);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  EXPECT_EQ(ask("7 access " + f + " " + hex(O_RDONLY | O_SHLOCK | O_EXLOCK) + " 0 1"), "7 REPLY " + num(EINVAL));

  // A granted file replaced by a link to another file after the grant:
  // the link is never followed, the request refused.
  std::string secret = file("secret", "keep");
  std::string swapped = file("swapped");
  fd = open_through("8", swapped, O_RDWR);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(secret.c_str(), dir.file("swap-link").c_str()), 0);
  ASSERT_EQ(rename(dir.file("swap-link").c_str(), swapped.c_str()), 0);
  EXPECT_EQ(ask("9 access " + swapped + " " + hex(O_RDWR | O_TRUNC) + " 0 1"), "9 REPLY " + num(EACCES));
  EXPECT_EQ(read_file(secret), "keep");
}

// A write grant on a whole loop device covers its partition (found as
// the kernel sees it, through sysfs); after revoke
// to level 1 a write open asks again; an exclusive lock on the device is
// held by the descriptor (a second one: EBUSY); another disk's grant
// covers nothing.
TEST_F(HelperAccess, WholeDiskGrantsCoverPartitions) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("addpart");
  std::string image = dir.file("disk.img"), other_image = dir.file("other.img");
  for (const std::string &path : {image, other_image}) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
  }
  LoopDevice disk(image), other(other_image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  ASSERT_TRUE(other.attached()) << other.error();
  // Partitions told to the kernel stay after a detach: removed first, once
  // the helper, which may still hold one open, has gone (the kernel
  // refuses to delete a partition in use).
  struct Partitions {
    HelperAccess *fixture;
    std::vector<std::string> disks;
    ~Partitions() {
      fixture->stop();
      for (const std::string &d : disks) {
        TaskResult gone = testsupport::run_tool({"delpart", d, "1"});
        EXPECT_TRUE(gone.succeeded()) << d << ": " << gone.error;
      }
    }
  } partitions{this, {}};
  for (const LoopDevice *d : {&disk, &other}) {
    testsupport::run_tool_ok({"addpart", d->path(), "1", "2048", "4096"});
    partitions.disks.push_back(d->path());
  }
  std::string part = disk.path() + "p1", other_part = other.path() + "p1";
  ASSERT_EQ(access(part.c_str(), F_OK), 0) << part;
  ASSERT_EQ(access(other_part.c_str(), F_OK), 0) << other_part;

  start("sys.openfile.write." + disk.path() + " grant\n");
  ASSERT_EQ(ask("1 authorise " + disk.path() + " 2 1"), "1 REPLY 0");
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.write." + disk.path() + " interaction 1 -> 0"});
  int fd = open_through("2", part, O_RDWR | O_EXLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(asked(), std::vector<std::string>{});
  struct stat st {}, node {};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(stat(part.c_str(), &node), 0);
  EXPECT_EQ(st.st_rdev, node.st_rdev);
  EXPECT_EQ(ask("3 access " + part + " " + hex(O_RDWR | O_EXLOCK) + " 0 1"), "3 REPLY " + num(EBUSY));
  int mine = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  EXPECT_NE(flock(mine, LOCK_EX | LOCK_NB), 0);
  close(mine);
  close(fd);

  EXPECT_EQ(ask("4 access " + other_part + " 2 0 1"), "4 REPLY " + num(EACCES));
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.write." + other_part + " interaction 1 -> -60005"});
  // A disk granted only for reading is not opened for writing.
  ASSERT_EQ(ask("40 authorise " + other.path() + " 0 1"), "40 REPLY " + num(EACCES));
  set_rules("sys.openfile.write." + disk.path() + " grant\nsys.openfile.read." + other.path() + " grant\n");
  ASSERT_EQ(ask("41 authorise " + other.path() + " 0 1"), "41 REPLY 0");
  asked();
  EXPECT_EQ(ask("42 access " + other.path() + " 2 0 1"), "42 REPLY " + num(EACCES));
  EXPECT_EQ(ask("43 access " + other_part + " 2 0 1"), "43 REPLY " + num(EACCES));
  EXPECT_EQ(asked(), (std::vector<std::string>{"sys.openfile.write." + other.path() + " interaction 1 -> -60005",
                                               "sys.openfile.write." + other_part + " interaction 1 -> -60005"}));
  EXPECT_EQ(ask("5 revoke 1 " + disk.path()), "5 REPLY 0");
  EXPECT_EQ(ask("6 access " + part + " 2 0 1"), "6 REPLY " + num(EACCES));
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.write." + part + " interaction 1 -> -60005"});
  fd = open_through("7", part, O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(asked(), std::vector<std::string>{});
  close(fd);
}

} // namespace
