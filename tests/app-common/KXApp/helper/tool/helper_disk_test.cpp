// The helper's disk commands in its test build (as root, the scripted
// authoriser, over a socket pair in test mode): the right each one asks,
// mount and unmount through the mounter and through mount(8), the processes
// lsof finds on a disk (fuser is the judge), and blkpg, judged by the
// kernel's own view in sysfs and by lsblk.  Loop devices throughout.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/diskarb/mounter.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using testsupport::LoopDevice;
using testsupport::read_file;
using testsupport::run_tool;
using testsupport::run_tool_ok;
using testsupport::TempDir;

namespace {

std::string num(long long value) { return std::to_string(value); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// One token as the client quotes it: white space, quotes and backslashes
// escaped, the empty token as two double quotes.
std::string as_token(const std::string &token) {
  if (token.empty())
    return "\"\"";
  std::string out;
  for (char c : token) {
    if (c == ' ' || c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// Where `device` is mounted (findmnt -S), "" when it is not.
std::string mounted_at(const std::string &device) {
  return trimmed(run_tool({"findmnt", "-n", "-o", "TARGET", "-S", device}).output);
}
std::string mount_options(const std::string &device) {
  return trimmed(run_tool({"findmnt", "-n", "-o", "OPTIONS", "-S", device}).output);
}

// A file-system image made by an independent tool.
std::string make_image(const TempDir &dir, const std::string &name, const std::vector<std::string> &mkfs,
                       uint64_t size = 32 << 20) {
  std::string image = dir.file(name);
  testsupport::make_sparse_image(image, size);
  std::vector<std::string> argv = mkfs;
  argv.push_back(image);
  run_tool_ok(argv);
  return image;
}

// A label no other test (nor an earlier run) uses.
std::string unique_label(const char *stem) { return std::string(stem) + num(getpid() % 100000); }

// A child that holds `path` open (and its folder as its working folder)
// until the object goes.
class Holder {
public:
  explicit Holder(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      std::string folder = path.substr(0, path.rfind('/'));
      char byte = (fd >= 0 && chdir(folder.c_str()) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(release_[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char byte = 0;
    ok_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~Holder() { release(); }
  void release() {
    if (pid_ <= 0)
      return;
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool ok_ = false;
};

struct Reply {
  std::string line;
  long long status = LLONG_MIN;
  bool has_data = false;
  std::string data;
};

// Reads exactly `length` bytes.
std::string read_bytes(int fd, size_t length) {
  std::string bytes;
  while (bytes.size() < length) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, length - bytes.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// The test build with a rules file; requests one at a time.
class HelperDisk : public ::testing::Test {
protected:
  void SetUp() override { REQUIRE_ROOT(); }

  // `prefix` goes before the helper (strace); `environment` after "env".
  void start(const std::string &rules, const std::vector<std::string> &environment = {},
             const std::vector<std::string> &prefix = {}) {
    rules_path_ = dir.file("rules");
    set_rules(rules);
    err_path_ = dir.file("helper.err");
    std::vector<std::string> argv = {"env", "TAMSEL_TEST_AUTH_RULES=" + rules_path_};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(TEST_HELPER);
    argv.push_back("--test-mode");
    child_ = start_over_socket(argv, err_path_);
    ASSERT_GE(child_.pid, 0);
  }
  void set_rules(const std::string &rules) { std::ofstream(rules_path_, std::ios::trunc) << rules; }

  Reply ask(const std::string &request) {
    Reply reply;
    EXPECT_TRUE(send_all(child_.fd, request + "\n"));
    reply.line = read_line(child_.fd);
    std::istringstream words(reply.line);
    std::string id, word;
    long long length = -1;
    words >> id >> word >> reply.status;
    if (words >> length && length >= 0) {
      reply.has_data = true;
      reply.data = read_bytes(child_.fd, static_cast<size_t>(length));
      EXPECT_EQ(read_bytes(child_.fd, 1), "\n");
    }
    return reply;
  }
  std::string log() { return read_file(err_path_); }
  // The authoriser's requests since the last call.
  std::vector<std::string> asked() {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    const std::string prefix = "scripted authoriser: ";
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0)
        lines.push_back(line.substr(prefix.size()));
    }
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(std::min(seen_, lines.size())), lines.end());
    seen_ = lines.size();
    return fresh;
  }
  // Ends the helper: its exit status.
  int stop() {
    if (child_.pid < 0)
      return 0;
    shutdown(child_.fd, SHUT_WR);
    EXPECT_EQ(read_rest(child_.fd), "");
    close(child_.fd);
    int status = wait_child(child_.pid);
    child_ = {};
    seen_ = 0;
    return status;
  }
  void TearDown() override {
    if (child_.pid >= 0) {
      EXPECT_EQ(stop(), 0);
    }
  }

  TempDir dir;
  HelperChild child_;
  std::string rules_path_, err_path_;
  size_t seen_ = 0;
};

// What each command asks, and that a refusal is the reply and nothing
// happens; then what the commands without a Linux counterpart answer.
TEST_F(HelperDisk, EachCommandAsksItsRightFirst) {
  REQUIRE_LOOP_DEVICES();
  std::string label = unique_label("auth");
  std::string image = make_image(dir, "ext4.img", {"mkfs.ext4", "-q", "-F", "-L", label});
  LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  run_tool({"partx", "-d", disk.path()}); // kept by the kernel from an earlier user
  const std::string name = disk.path().substr(5);
  const std::string target = dir.file("mnt");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  const std::string resized = dir.file("volume");
  std::ofstream(resized) << "x";

  start("system.privilege.admin deny\nsystem.preferences.startupdisk deny\n* deny\n");
  const std::string admin_no = "system.privilege.admin interaction 1 -> -60005";
  struct Case {
    std::string request;
    std::string asked;
  };
  const Case refused[] = {
      {"bless /f /f label", admin_no},
      {"startup_disk " + disk.path() + " 1", "system.preferences.startupdisk interaction 1 -> -60005"},
      {"mount 1 " + name, admin_no},
      {"mount 0 -t ext4 " + disk.path() + " " + target, admin_no},
      {"unmount 1 " + name, admin_no},
      {"unmount 0 " + target, admin_no},
      {"live_resize " + resized + " 1000", admin_no},
      {"processes_using_disk " + disk.path(), admin_no},
  };
  int id = 1;
  for (const Case &c : refused) {
    SCOPED_TRACE(c.request);
    Reply reply = ask(num(id) + " " + c.request);
    EXPECT_EQ(reply.line, num(id) + " REPLY -60005") << log();
    EXPECT_EQ(asked(), std::vector<std::string>{c.asked});
    ++id;
  }
  // blkpg asks the write right of the path and answers as a refused open.
  Reply reply = ask(num(id) + " blkpg add " + disk.path() + " 1 1048576 1048576 1");
  EXPECT_EQ(reply.line, num(id) + " REPLY " + num(EACCES));
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.write." + disk.path() + " interaction 1 -> -60005"});
  ++id;
  // Nothing happened: no mount, no partition, no program run, nothing
  // resized.
  EXPECT_EQ(mounted_at(disk.path()), "");
  EXPECT_NE(access(("/sys/class/block/" + name + "p1").c_str(), F_OK), 0);
  std::string text = log();
  for (const char *absent : {"running 'mount", "live_resize ", "not available", "lsof"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

  // Granted: bless and startup_disk are not available here; live_resize
  // opens the path first (its errno when it cannot) and is not supported.
  set_rules("system.privilege.admin grant\nsystem.preferences.startupdisk grant\n");
  struct Granted {
    std::string request;
    long long status;
    std::string logged; // "" for none
  };
  const Granted granted[] = {
      {"bless /f /f label", ENOTSUP, "tamsel-helper-test: bless is not available on this system\n"},
      {"startup_disk " + disk.path() + " 0", ENOTSUP,
       "tamsel-helper-test: startup_disk is not available on this system\n"},
      {"live_resize " + dir.file("missing") + " 1000", ENOENT, ""},
      {"live_resize " + resized + " 18446744073709551615", ENOTSUP, "live_resize " + resized + " 18446744073709551615\n"},
  };
  for (const Granted &g : granted) {
    SCOPED_TRACE(g.request);
    Reply r = ask(num(id) + " " + g.request);
    EXPECT_EQ(r.line, num(id) + " REPLY " + num(g.status)) << log();
    if (!g.logged.empty()) {
      EXPECT_NE(log().find(g.logged), std::string::npos) << log();
    }
    ++id;
  }
  EXPECT_EQ(log().find("live_resize " + dir.file("missing")), std::string::npos) << "resize attempted";
}

// mount 1 and unmount 1 relay the mounter: where it mounts, its failures
// with their reasons as data, and names it does not find.
TEST_F(HelperDisk, DiskServiceMountAndUnmount) {
  REQUIRE_LOOP_DEVICES();
  std::string label = unique_label("relay");
  LoopDevice ext4(make_image(dir, "ext4.img", {"mkfs.ext4", "-q", "-F", "-L", label}));
  ASSERT_TRUE(ext4.attached()) << ext4.error();
  LoopDevice fat(make_image(dir, "fat.img", {"mkfs.vfat", "-n", "FATVOL"}));
  ASSERT_TRUE(fat.attached()) << fat.error();
  const std::string name = ext4.path().substr(5);
  start("system.privilege.admin grant\n");

  Reply r = ask("1 mount 1 " + name);
  EXPECT_EQ(r.line, "1 REPLY 0") << log();
  // Where and how the mounter mounts for the subject (root here).
  const std::string point = diskarb::mountFolderFor({0, 0, "root"}) + "/" + label;
  EXPECT_EQ(mounted_at(ext4.path()), point);
  std::string options = "," + mount_options(ext4.path()) + ",";
  EXPECT_NE(options.find(",nosuid,"), std::string::npos) << options;
  EXPECT_NE(options.find(",nodev,"), std::string::npos) << options;
  // Mounted already: the mounter's status and reason.
  r = ask("2 mount 1 " + name);
  EXPECT_EQ(r.status, diskarb::kMountStatusBusy) << r.line;
  EXPECT_EQ(r.data, name + " is mounted already at " + point);
  {
    // A process holding a file open makes the unmount busy.
    Holder holder(point + "/held");
    ASSERT_TRUE(holder.ok());
    r = ask("3 unmount 1 " + name);
    EXPECT_EQ(r.status, diskarb::kMountStatusBusy) << r.line;
    EXPECT_EQ(r.data, point + ": " + strerror(EBUSY));
    EXPECT_EQ(mounted_at(ext4.path()), point);
  }
  r = ask("4 unmount 1 " + name);
  EXPECT_EQ(r.line, "4 REPLY 0") << log();
  EXPECT_EQ(mounted_at(ext4.path()), "");
  EXPECT_NE(access(point.c_str(), F_OK), 0) << "the mount point stays";
  r = ask("5 unmount 1 " + name);
  EXPECT_EQ(r.status, diskarb::kMountStatusNotMounted) << r.line;
  EXPECT_EQ(r.data, name + " is not mounted");

  // FAT: this kernel may have no vfat; then the mounter's status and
  // libmount's text are the reply.
  bool vfat = read_file("/proc/filesystems").find("\tvfat\n") != std::string::npos;
  r = ask("6 mount 1 " + fat.path().substr(5));
  if (vfat) {
    EXPECT_EQ(r.line, "6 REPLY 0") << log();
    EXPECT_EQ(ask("7 unmount 1 " + fat.path().substr(5)).line, "7 REPLY 0");
  } else {
    EXPECT_EQ(r.status, diskarb::kMountStatusUnsupported) << r.line;
    EXPECT_EQ(r.data, "unknown filesystem type 'vfat'");
  }
  EXPECT_EQ(mounted_at(fat.path()), "");

  // Names /sys/class/block lacks, or that are no plain kernel name.
  int id = 10;
  for (const std::string &missing : std::vector<std::string>{"nosuchdisk0", name + "/../" + name, "..", "."}) {
    for (const char *command : {"mount 1 ", "unmount 1 "}) {
      SCOPED_TRACE(command + missing);
      EXPECT_EQ(ask(num(id) + " " + command + as_token(missing)).line, num(id) + " REPLY 1");
      EXPECT_NE(log().find("No such disk: " + missing + "\n"), std::string::npos) << log();
      ++id;
    }
  }
  EXPECT_EQ(mounted_at(ext4.path()), "");
}

// A token of strace's argument array ("...", with C escapes).
std::vector<std::string> strace_strings(const std::string &text, size_t from, size_t *end) {
  std::vector<std::string> out;
  size_t i = from;
  while (i < text.size() && text[i] != ']') {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string value;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        value += text[i];
        continue;
      }
      char e = text[++i];
      if (e == 'n')
        value += '\n';
      else if (e == 't')
        value += '\t';
      else if (e == 'x') {
        value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else if (e >= '0' && e <= '7') {
        size_t digits = 1;
        while (digits < 3 && text[i + digits] >= '0' && text[i + digits] <= '7')
          ++digits;
        value += static_cast<char>(std::stoi(text.substr(i, digits), nullptr, 8));
        i += digits - 1;
      } else
        value += e;
    }
    ++i;
    out.push_back(value);
  }
  *end = i;
  return out;
}

// mount 0 runs /usr/bin/mount with exactly the tokens, logging them first;
// its output goes to the log, never onto the reply channel.
TEST_F(HelperDisk, MountProgramGetsExactlyTheTokens) {
  REQUIRE_TOOL("strace");
  std::vector<std::string> arguments = {"--fake", "a b", "", "-o", "%s%n", "$(id)", "'q'", "\"", "back\\slash", "+D/"};
  while (arguments.size() < 254)
    arguments.push_back("/n/" + num(static_cast<long long>(arguments.size())));
  std::string request = "1 mount 0";
  std::string logged = "running 'mount";
  for (const std::string &arg : arguments) {
    request += " " + as_token(arg);
    logged += " " + arg;
  }
  logged += "'\n";
  ASSERT_LT(request.size(), 4096u);
  const std::string trace = dir.file("trace");
  // (LeakSanitizer cannot run under strace.)
  start("system.privilege.admin grant\n", {"ASAN_OPTIONS=detect_leaks=0"},
        {"strace", "-f", "-v", "-s", "4096", "-o", trace, "-e", "trace=execve"});
  Reply r = ask(request);
  // Too many arguments: mount's usage error, not a mount.
  EXPECT_EQ(r.line, "1 REPLY 1") << log();
  EXPECT_NE(log().find(logged), std::string::npos) << log();
  // The version text goes to the log; the next thing on the socket is the
  // reply.
  EXPECT_EQ(ask("2 mount 0 -V").line, "2 REPLY 0");
  EXPECT_NE(log().find("mount from util-linux"), std::string::npos) << log();
  EXPECT_EQ(stop(), 0);

  std::string text = read_file(trace);
  size_t at = text.find("execve(\"/usr/bin/mount\", [");
  ASSERT_NE(at, std::string::npos) << text;
  size_t end = 0;
  std::vector<std::string> argv = strace_strings(text, text.find('[', at), &end);
  std::vector<std::string> expected = {"/usr/bin/mount"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(argv, expected);
  // An empty environment.
  EXPECT_EQ(text.compare(end, 5, "], []"), 0) << text.substr(end, 40);
}

// mount 0 onto a scratch folder and unmount 0 of it, judged by findmnt.
TEST_F(HelperDisk, MountProgramAndUnmountOfAPath) {
  REQUIRE_LOOP_DEVICES();
  LoopDevice disk(make_image(dir, "ext4.img", {"mkfs.ext4", "-q", "-F"}));
  ASSERT_TRUE(disk.attached()) << disk.error();
  const std::string target = dir.file("mnt");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  start("system.privilege.admin grant\n");
  EXPECT_EQ(ask("1 mount 0 -t ext4 " + disk.path() + " " + target).line, "1 REPLY 0") << log();
  EXPECT_EQ(mounted_at(disk.path()), target);
  EXPECT_EQ(ask("2 unmount 0 " + target).line, "2 REPLY 0") << log();
  EXPECT_EQ(mounted_at(disk.path()), "");
  EXPECT_EQ(ask("3 unmount 0 " + target).line, "3 REPLY " + num(EINVAL));
  EXPECT_EQ(ask("4 unmount 0 " + dir.file("missing")).line, "4 REPLY " + num(ENOENT));
}

// The process ids of lsof's field output.
std::set<pid_t> lsof_pids(const std::string &data, bool *complete) {
  std::set<pid_t> pids;
  std::istringstream in(data);
  std::string line;
  std::string fields;
  *complete = true;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    if (line[0] == 'p') {
      if (!fields.empty() && fields != "pcL")
        *complete = false;
      fields = "p";
      pids.insert(static_cast<pid_t>(std::stol(line.substr(1))));
    } else {
      fields += line[0];
    }
  }
  if (!fields.empty() && fields != "pcL")
    *complete = false;
  return pids;
}

std::set<pid_t> fuser_pids(const std::string &device) {
  std::set<pid_t> pids;
  std::istringstream in(run_tool({"fuser", "-m", device}).output);
  long pid;
  while (in >> pid)
    pids.insert(static_cast<pid_t>(pid));
  return pids;
}

TEST_F(HelperDisk, ProcessesUsingADisk) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("fuser");
  LoopDevice disk(make_image(dir, "ext4.img", {"mkfs.ext4", "-q", "-F"}));
  ASSERT_TRUE(disk.attached()) << disk.error();
  start("system.privilege.admin grant\n");

  // Idle: lsof finds nothing and exits 1.
  Reply r = ask("1 processes_using_disk " + disk.path());
  EXPECT_EQ(r.line, "1 REPLY 256 0") << log();
  EXPECT_EQ(r.data, "");

  const std::string target = dir.file("mnt");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  run_tool_ok({"mount", "-t", "ext4", disk.path(), target});
  {
    Holder first(target + "/a"), second(target + "/b");
    ASSERT_TRUE(first.ok() && second.ok());
    r = ask("2 processes_using_disk " + disk.path());
    EXPECT_EQ(r.status, 0) << r.line << log();
    bool complete = false;
    std::set<pid_t> pids = lsof_pids(r.data, &complete);
    EXPECT_TRUE(complete) << r.data;
    EXPECT_EQ(pids, fuser_pids(disk.path())) << r.data;
    EXPECT_TRUE(pids.count(first.pid()) && pids.count(second.pid())) << r.data;
  }
  run_tool_ok({"umount", target});

  // A token lsof would take as an option ("+D /": walk the whole tree) is
  // a name, reported missing.
  // lsof's complaint (its exit 1 with nothing listed) is a failed look,
  // never an idle disk.
  r = ask("3 processes_using_disk +D/");
  EXPECT_EQ(r.status, EIO) << r.line << log();
  EXPECT_NE(r.data.find("lsof: status error on +D"), std::string::npos) << r.data;
  EXPECT_NE(log().find("lsof: status error on +D"), std::string::npos) << log();
}

// Stub lsofs (a test-build setting): the arguments it gets, output beyond
// the buffer, and one that never ends.
TEST_F(HelperDisk, LsofIsBoundedInOutputAndTime) {
  const std::string args = dir.file("args");
  struct Case {
    const char *name;
    std::string script;
    int status;              // raw wait status
    size_t length;           // of the data
    std::string logged;      // "" for nothing
  };
  const Case cases[] = {
      {"its arguments", "printf '%s\\n' \"$@\" > " + args + "\nprintf 'p1\\ncx\\nLroot\\n'\n", 0, 12, ""},
      {"output beyond the buffer", "exec /usr/bin/yes p1\n", SIGKILL, 65536, ""},
      {"never ending", "exec /usr/bin/sleep 1000\n", SIGKILL, 0,
       "tamsel-helper-test: lsof timed out, killing (disk -x)\n"},
      // lsof exits 1 both for an idle disk and on its own errors: only the
      // complaint on its standard error tells them apart.
      {"idle", "exit 1\n", 256, 0, ""},
      {"failing", "echo 'lsof: WARNING: can not stat /proc' >&2\nexit 1\n", EIO, 34,
       "lsof: WARNING: can not stat /proc"},
      {"killed", "kill -9 $$\n", SIGKILL, 0, ""},
      {"missing", "", ENOENT, 0, "cannot run"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stub = dir.file(c.script.empty() ? "no-such-lsof" : "lsof");
    if (!c.script.empty()) {
      std::ofstream(stub, std::ios::trunc) << "#!/bin/sh\n" << c.script;
      ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    }
    start("system.privilege.admin grant\n", {"TAMSEL_TEST_LSOF=" + stub, "TAMSEL_TEST_LSOF_DEADLINE=1"});
    Reply r = ask("1 processes_using_disk -x");
    EXPECT_EQ(r.status, c.status) << r.line << log();
    EXPECT_EQ(r.data.size(), c.length);
    if (c.length == 65536) {
      std::string expected;
      while (expected.size() < 65536)
        expected += "p1\n";
      EXPECT_EQ(r.data, expected.substr(0, 65536));
    }
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    EXPECT_EQ(stop(), 0);
  }
  EXPECT_EQ(read_file(args), "-FpcL\n--\n-x\n");
}

// sysfs's start and size of a partition of `disk` (sectors), or -1 -1.
std::pair<long long, long long> kernel_partition(const std::string &disk, int number) {
  std::string base = "/sys/class/block/" + disk.substr(5) + "p" + num(number);
  std::ifstream start(base + "/start"), size(base + "/size");
  long long s = -1, n = -1;
  if (!(start >> s) || !(size >> n))
    return {-1, -1};
  return {s, n};
}

// The partitions the kernel knows of on a loop device go: those a test told
// it of, before the device is detached, and those a detached device kept
// from an earlier user, when a test attaches it.
void forget_partitions(const std::string &disk) { run_tool({"partx", "-d", disk}); }

struct ForgetPartitions {
  std::string disk;
  explicit ForgetPartitions(std::string path) : disk(std::move(path)) { forget_partitions(disk); }
  ~ForgetPartitions() { forget_partitions(disk); }
};

TEST_F(HelperDisk, BlkpgTellsTheKernel) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("lsblk");
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 64 << 20);
  LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  ForgetPartitions forget(disk.path());
  const std::string p1 = disk.path() + "p1";
  ASSERT_EQ(symlink(disk.path().c_str(), dir.file("link").c_str()), 0);
  const std::string file = dir.file("file");
  std::ofstream(file) << "x";
  start("sys.openfile.write." + disk.path() + " grant\nsys.openfile.write." + p1 + " grant\nsys.openfile.write." +
        file + " grant\nsys.openfile.write." + dir.file("link") + " grant\n");

  // The write grant of an access open covers blkpg: no new request.
  EXPECT_EQ(ask("1 authorise " + disk.path() + " 2 1").line, "1 REPLY 0");
  EXPECT_EQ(asked(), std::vector<std::string>{"sys.openfile.write." + disk.path() + " interaction 1 -> 0"});
  EXPECT_EQ(ask("2 blkpg add " + disk.path() + " 1 1048576 8388608 1").line, "2 REPLY 0") << log();
  EXPECT_EQ(asked(), std::vector<std::string>{});
  EXPECT_EQ(kernel_partition(disk.path(), 1), std::make_pair(2048LL, 16384LL));
  EXPECT_EQ(trimmed(run_tool_ok({"lsblk", "-b", "-n", "-o", "SIZE", p1})), "8388608");

  EXPECT_EQ(ask("3 blkpg resize " + disk.path() + " 1 1048576 16777216 1").line, "3 REPLY 0");
  EXPECT_EQ(kernel_partition(disk.path(), 1), std::make_pair(2048LL, 32768LL));
  EXPECT_EQ(trimmed(run_tool_ok({"lsblk", "-b", "-n", "-o", "SIZE", p1})), "16777216");

  // Over the first partition: busy, nothing added.
  EXPECT_EQ(ask("4 blkpg add " + disk.path() + " 2 8388608 8388608 1").line, "4 REPLY " + num(EBUSY));
  EXPECT_EQ(kernel_partition(disk.path(), 2), std::make_pair(-1LL, -1LL));
  {
    // Held exclusively by another open: busy, still there.
    int held = open(p1.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    EXPECT_EQ(ask("5 blkpg delete " + disk.path() + " 1 0 0 1").line, "5 REPLY " + num(EBUSY));
    close(held);
    EXPECT_EQ(kernel_partition(disk.path(), 1), std::make_pair(2048LL, 32768LL));
  }

  // What must change nothing: a partition, a regular file, a link, a
  // missing path, and operations or numbers that do not parse whole.
  struct Case {
    std::string request;
    int error;
  };
  const std::string d = disk.path();
  const Case cases[] = {
      {"blkpg add " + p1 + " 2 33554432 1048576 1", EINVAL},
      {"blkpg add " + file + " 2 33554432 1048576 1", EINVAL},
      {"blkpg add " + dir.file("link") + " 2 33554432 1048576 1", EACCES}, // not the device's own name
      {"blkpg grow " + d + " 2 33554432 1048576 1", EINVAL},
      {"blkpg add " + d + " 2x 33554432 1048576 1", EINVAL},
      {"blkpg add " + d + " 0 33554432 1048576 1", EINVAL},
      {"blkpg add " + d + " 2 -33554432 1048576 1", EINVAL},
      {"blkpg add " + d + " 2 33554432 1048576z 1", EINVAL},
      {"blkpg add " + d + " 2 33554432 99999999999999999999 1", EINVAL},
      {"blkpg add " + d + " \"\" 33554432 1048576 1", EINVAL},
  };
  int id = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(num(id) + " " + c.request).line, num(id) + " REPLY " + num(c.error)) << log();
    EXPECT_EQ(kernel_partition(d, 2), std::make_pair(-1LL, -1LL));
    ++id;
  }
  EXPECT_EQ(kernel_partition(d, 1), std::make_pair(2048LL, 32768LL));

  EXPECT_EQ(ask("6 blkpg delete " + d + " 1 0 0 1").line, "6 REPLY 0");
  EXPECT_EQ(kernel_partition(d, 1), std::make_pair(-1LL, -1LL));
  EXPECT_EQ(trimmed(run_tool_ok({"lsblk", "-n", "-o", "NAME", d})), d.substr(5));
  EXPECT_EQ(ask("7 blkpg delete " + d + " 1 0 0 1").line, "7 REPLY " + num(ENXIO));
}

} // namespace
