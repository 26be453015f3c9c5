// The helper-backed device steps end to end: the layer over the Linux disk
// service in a client installed as "Tamsel" beside the production helper,
// run as the test user on loop devices, with polkit's answers set by rules.
// findmnt, mount(8) and losetup judge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/diskarb/mounter.h"
#include "shared/disk/KXDiskArbitrationErrors.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"

using testsupport::LoopDevice;
using testsupport::PolkitRules;
using testsupport::PrivilegedLayout;
using testsupport::run_tool;
using testsupport::run_tool_ok;
using testsupport::TempDir;
using testsupport::TestUser;
using testsupport::UserProcess;

namespace {

const char *kAdmin = "com.osgrove-systems.tamsel.admin";
const char *kRead = "com.osgrove-systems.tamsel.openfile.read";
const char *kWrite = "com.osgrove-systems.tamsel.openfile.write";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string findmnt(const std::string &device, const char *column = "TARGET") {
  return trimmed(run_tool({"findmnt", "-n", "-o", column, "-S", device}).output);
}

std::string status(int32_t value) { return "status " + std::to_string(value); }

// The client as the test user, spoken to through pipes.
class Client {
public:
  Client(const std::vector<std::string> &argv, const std::string &errPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(e, 2);
      std::vector<char *> args;
      for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Client() { finish(); }
  // The next line of output ("" at its end).
  std::string line() {
    char buffer[512];
    if (!out_ || !fgets(buffer, sizeof buffer, out_))
      return "";
    return trimmed(buffer);
  }
  void go() {
    if (in_ >= 0 && write(in_, "go\n", 3) != 3)
      ADD_FAILURE() << "the client is gone";
  }
  int finish() {
    if (in_ >= 0)
      close(in_);
    in_ = -1;
    if (out_)
      fclose(out_);
    out_ = nullptr;
    int st = -1;
    if (pid_ > 0)
      waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE *out_ = nullptr;
};

class HelperOpsPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    REQUIRE_POLKIT();
    REQUIRE_LOOP_DEVICES();
    REQUIRE_TOOL("mkntfs");
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), "bin/Tamsel Helper", 04755));
    ASSERT_TRUE(layout.install(DA_HELPER_CLIENT, "bin/Tamsel", 0755));
    probe = std::make_unique<UserProcess>(user.uid, user.gid);
    ASSERT_TRUE(probe->ok());
  }
  // Rules for the test user: each action YES or NO.
  std::unique_ptr<PolkitRules> rules(const std::vector<std::pair<const char *, bool>> &answers) {
    std::string body = "polkit.addRule(function(action, subject) {\n  if (subject.user != \"" + user.name +
                       "\") return;\n";
    for (const auto &[action, yes] : answers)
      body += std::string("  if (action.id == \"") + action + "\") return polkit.Result." + (yes ? "YES" : "NO") +
              ";\n";
    body += "});\n";
    auto made = std::make_unique<PolkitRules>(body, probe->process());
    EXPECT_TRUE(made->applied());
    return made;
  }
  std::unique_ptr<Client> client(const std::vector<std::string> &names, const std::vector<std::string> &steps) {
    std::vector<std::string> argv = {layout.path("bin/Tamsel")};
    argv.insert(argv.end(), names.begin(), names.end());
    argv.push_back("--");
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<Client>(layout.run_as(user, argv), dir.file("client.err"));
  }
  // The statuses of a client run without waits.
  std::vector<std::string> run(const std::vector<std::string> &names, const std::vector<std::string> &steps) {
    auto c = client(names, steps);
    std::vector<std::string> lines;
    for (std::string l = c->line(); !l.empty(); l = c->line())
      lines.push_back(l);
    EXPECT_EQ(c->finish(), 0) << testsupport::read_file(dir.file("client.err"));
    return lines;
  }
  std::string image(const std::string &name, const std::vector<std::string> &mkfs) {
    std::string path = dir.file(name);
    testsupport::make_sparse_image(path, 64 << 20);
    std::vector<std::string> argv = mkfs;
    argv.push_back(path);
    run_tool_ok(argv);
    return path;
  }
  std::string mediaPoint(const std::string &label) {
    return diskarb::mountFolderFor({user.uid, user.gid, user.name}) + "/" + label;
  }
  std::string log() { return testsupport::read_file(dir.file("client.err")); }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::unique_ptr<UserProcess> probe;
};

std::string kernelName(const std::string &path) { return path.substr(5); }

// A claim holds the device: an outside mount fails until the unclaim.  With
// the read rule NO the claim is not permitted and nothing is held.
TEST_F(HelperOpsPolkit, ClaimsHoldThroughTheHelper) {
  LoopDevice disk(image("claim.img", {"mkfs.ext4", "-q", "-F"}));
  ASSERT_TRUE(disk.attached()) << disk.error();
  const std::string name = kernelName(disk.path());
  const std::string target = dir.file("mnt");
  run_tool_ok({"mkdir", target});
  struct Cleanup {
    std::string device;
    ~Cleanup() {
      if (!findmnt(device).empty())
        run_tool({"umount", device});
    }
  } cleanup{disk.path()};

  {
    auto rule = rules({{kRead, true}});
    auto c = client({name}, {"claim:" + name, "wait", "unclaim:" + name, "wait"});
    EXPECT_EQ(c->line(), status(0)) << log();
    EXPECT_EQ(c->line(), "waiting");
    EXPECT_NE(run_tool({"mount", disk.path(), target}).exitStatus, 0) << "the claim holds the device";
    EXPECT_EQ(findmnt(disk.path()), "");
    c->go();
    EXPECT_EQ(c->line(), status(0));
    EXPECT_EQ(c->line(), "waiting");
    EXPECT_EQ(run_tool({"mount", disk.path(), target}).exitStatus, 0) << "the unclaim lets it go";
    run_tool_ok({"umount", target});
    c->go();
    EXPECT_EQ(c->finish(), 0);
  }
  {
    auto rule = rules({{kRead, false}});
    auto c = client({name}, {"claim:" + name, "wait"});
    EXPECT_EQ(c->line(), status(kDAReturnNotPermitted)) << log();
    EXPECT_EQ(c->line(), "waiting");
    EXPECT_EQ(run_tool({"mount", disk.path(), target}).exitStatus, 0) << "nothing is held";
    run_tool_ok({"umount", target});
    c->go();
    EXPECT_EQ(c->finish(), 0);
  }
}

// Mounts of an ext4 disk and an NTFS slice at the mounter's places, and
// unmounts; with the admin rule NO a mount is not permitted.
TEST_F(HelperOpsPolkit, MountsAndUnmountsThroughTheHelper) {
  const std::string ext4Label = "hext" + std::to_string(getpid() % 100000);
  const std::string ntfsLabel = "hntfs" + std::to_string(getpid() % 100000);
  LoopDevice ext4(image("ext4.img", {"mkfs.ext4", "-q", "-F", "-L", ext4Label}));
  const std::string ntfsImage = dir.file("ntfs.img");
  testsupport::make_sparse_image(ntfsImage, 64 << 20);
  run_tool_ok({"sfdisk", "-q", ntfsImage}, "label: dos\nstart=2048, type=7\n");
  LoopDevice ntfs(ntfsImage);
  ASSERT_TRUE(ext4.attached() && ntfs.attached());
  run_tool({"partx", "-d", ntfs.path()});
  run_tool_ok({"partx", "-a", ntfs.path()});
  const std::string slice = ntfs.path() + "p1";
  struct Cleanup {
    std::vector<std::string> devices;
    std::string whole;
    ~Cleanup() {
      for (const std::string &device : devices)
        if (!findmnt(device).empty())
          run_tool({"umount", device});
      run_tool({"partx", "-d", whole});
    }
  } cleanup{{ext4.path(), slice}, ntfs.path()};
  run_tool_ok({"mkntfs", "-Q", "-F", "-q", "-L", ntfsLabel, slice});
  const std::string e = kernelName(ext4.path()), n = kernelName(slice);

  {
    auto rule = rules({{kAdmin, false}});
    EXPECT_EQ(run({e}, {"mount:" + e}), (std::vector<std::string>{status(kDAReturnNotPermitted)})) << log();
    EXPECT_EQ(findmnt(ext4.path()), "");
  }
  auto rule = rules({{kAdmin, true}});
  EXPECT_EQ(run({e, kernelName(ntfs.path())}, {"mount:" + e, "mount:" + n}),
            (std::vector<std::string>{status(0), status(0)}))
      << log();
  EXPECT_EQ(findmnt(ext4.path()), mediaPoint(ext4Label));
  EXPECT_EQ(findmnt(slice), mediaPoint(ntfsLabel));
  EXPECT_EQ(findmnt(slice, "FSTYPE"), "fuseblk");
  EXPECT_EQ(run({e, kernelName(ntfs.path())}, {"unmount:" + e, "unmount:" + n}),
            (std::vector<std::string>{status(0), status(0)}))
      << log();
  EXPECT_EQ(findmnt(ext4.path()), "");
  EXPECT_EQ(findmnt(slice), "");
}

// No helper command detaches loop devices: not privileged, still attached.
TEST_F(HelperOpsPolkit, LoopDetachIsNotPrivileged) {
  LoopDevice disk(image("detach.img", {"mkfs.ext4", "-q", "-F"}));
  ASSERT_TRUE(disk.attached());
  const std::string name = kernelName(disk.path());
  auto rule = rules({{kAdmin, true}, {kRead, true}});
  EXPECT_EQ(run({name}, {"eject:" + name}), (std::vector<std::string>{status(kDAReturnNotPrivileged)})) << log();
  EXPECT_NE(trimmed(run_tool({"losetup", "-n", "-O", "NAME", disk.path()}).output), "");
}

// The kernel's slices of a whole disk (sysfs): number -> (start, sectors).
std::map<int, std::pair<uint64_t, uint64_t>> kernelSlices(const std::string &whole) {
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/class/block/" + whole, ec)) {
    std::ifstream number(entry.path() / "partition"), start(entry.path() / "start"), size(entry.path() / "size");
    int n = 0;
    uint64_t s = 0, l = 0;
    if (number >> n && start >> s && size >> l)
      slices[n] = {s, l};
  }
  return slices;
}

// What sfdisk reads of the map: number -> (start, sectors).
std::map<int, std::pair<uint64_t, uint64_t>> sfdiskSlices(const std::string &device) {
  std::map<int, std::pair<uint64_t, uint64_t>> slices;
  const std::string listing = run_tool_ok({"sfdisk", "-d", device});
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    unsigned long long start = 0, size = 0;
    const size_t colon = line.find(" : ");
    if (line.rfind(device, 0) != 0 || colon == std::string::npos)
      continue;
    if (std::sscanf(line.c_str() + colon, " : start= %llu, size= %llu", &start, &size) != 2)
      continue;
    size_t digits = colon;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1])))
      --digits;
    slices[std::stoi(line.substr(digits, colon - digits))] = {start, size};
  }
  return slices;
}

// The kernel is told of a map root wrote, through the helper's blkpg (the
// table read through its read grant); with the write rule NO the slices
// stay as they were.
TEST_F(HelperOpsPolkit, ARereadTellsTheKernelThroughTheHelper) {
  REQUIRE_TOOL("sgdisk");
  const std::string path = dir.file("gpt.img");
  testsupport::make_sparse_image(path, 64 << 20);
  LoopDevice disk(path);
  ASSERT_TRUE(disk.attached());
  struct Cleanup {
    std::string whole;
    ~Cleanup() { run_tool({"partx", "-d", whole}); }
  } cleanup{disk.path()};
  const std::string name = kernelName(disk.path());
  run_tool_ok({"sgdisk", "-n", "1:2048:+8M", "-n", "2:0:+16M", disk.path()});
  ASSERT_TRUE(kernelSlices(name).empty());

  {
    auto rule = rules({{kRead, true}, {kWrite, true}});
    EXPECT_EQ(run({name}, {"reread:" + name}), (std::vector<std::string>{status(0)})) << log();
  }
  const auto told = kernelSlices(name);
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(told, sfdiskSlices(disk.path()));

  run_tool_ok({"sgdisk", "-n", "3:0:+4M", disk.path()});
  {
    auto rule = rules({{kRead, true}, {kWrite, false}});
    std::vector<std::string> refused = run({name}, {"reread:" + name});
    EXPECT_NE(refused, (std::vector<std::string>{status(0)})) << log();
  }
  EXPECT_EQ(kernelSlices(name), told) << "nothing was changed";
}

} // namespace
