// The map controller's commit on a loop device only root may open, run by
// the test user in a client installed as "Tamsel" beside the production
// helper, with polkit's answers set by rules: the disk's descriptors come
// through the helper's auth_open, the claims' holds and the kernel's new
// partitions through its commands.  sfdisk, sgdisk, findmnt and hashes
// judge, as for the commit run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/shared/controllers/live_slices.h"
#include "tests/support/judges.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"

using testsupport::LoopDevice;
using testsupport::PolkitRules;
using testsupport::PrivilegedLayout;
using testsupport::TempDir;
using testsupport::TestUser;
using testsupport::UserProcess;

namespace {

const char *kAdmin = "com.osgrove-systems.tamsel.admin";
const char *kRead = "com.osgrove-systems.tamsel.openfile.read";
const char *kWrite = "com.osgrove-systems.tamsel.openfile.write";

class MapControllerPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    REQUIRE_POLKIT();
    REQUIRE_LOOP_DEVICES();
    for (const char *tool : {"sgdisk", "sfdisk", "partx", "mkfs.ext4", "findmnt", "sha256sum", "cmp"})
      REQUIRE_TOOL(tool);
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), "bin/Tamsel Helper", 04755));
    ASSERT_TRUE(layout.install(COMMIT_HELPER_CLIENT, "bin/Tamsel", 0755));
    probe = std::make_unique<UserProcess>(user.uid, user.gid);
    ASSERT_TRUE(probe->ok());
  }
  // Rules for the test user: each action YES.
  std::unique_ptr<PolkitRules> allow(const std::vector<const char *> &actions) {
    std::string body = "polkit.addRule(function(action, subject) {\n  if (subject.user != \"" + user.name +
                       "\") return;\n";
    for (const char *action : actions)
      body += std::string("  if (action.id == \"") + action + "\") return polkit.Result.YES;\n";
    body += "});\n";
    auto made = std::make_unique<PolkitRules>(body, probe->process());
    EXPECT_TRUE(made->applied());
    return made;
  }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::unique_ptr<UserProcess> probe;
};

// The GUID commit: a create in free space, a writable cache of the new
// partition (its slice claimed as it appears), a destroy and a wipe, beside
// a mounted partition that stays mounted.
TEST_F(MapControllerPolkit, ACommitAsTheTestUserGoesThroughTheHelper) {
  const std::string image = dir.file("commit.img");
  testsupport::make_sparse_image(image, 96 << 20);
  run_tool_ok({"sgdisk", "-n1:0:+16M", "-n2:0:+16M", "-n3:0:+16M", "-n4:0:+16M", image});
  LoopDevice loop(image);
  ASSERT_TRUE(loop.attached()) << loop.error();
  const std::string whole = loop.path().substr(5);
  auto node = [&](int n) { return loop.path() + "p" + std::to_string(n); };
  const std::string point = dir.path() + "/m1";
  struct Cleanup {
    std::string whole, point;
    ~Cleanup() {
      if (run_tool({"findmnt", "-n", point}).succeeded())
        run_tool({"umount", point});
      run_tool({"partx", "-d", whole});
    }
  } cleanup{loop.path(), point};
  // Only root may open it.
  ASSERT_EQ(chmod(loop.path().c_str(), 0600), 0);
  run_tool_ok({"partx", "-a", loop.path()});
  for (int n = 1; n <= 4; ++n)
    run_tool_ok({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", node(n)});
  const std::string untouchedHash = sha256Of(node(2));
  ASSERT_TRUE(kernelSlices(whole).count(4));
  const uint64_t destroyedStart = kernelSlices(whole).at(4).first;
  run_tool_ok({"mkdir", "-p", point});
  run_tool_ok({"mount", node(1), point});

  TaskResult ran;
  {
    auto rules = allow({kAdmin, kRead, kWrite});
    ran = run_tool(layout.run_as(user, {layout.path("bin/Tamsel"), whole}));
  }
  EXPECT_EQ(ran.exitStatus, 0) << ran.error;
  EXPECT_NE(ran.output.find("commit 1"), std::string::npos) << ran.output << ran.error;
  EXPECT_NE(ran.output.find("claimed 1"), std::string::npos) << ran.output << ran.error;

  EXPECT_TRUE(mounted(node(1))) << "the mounted partition stays mounted";
  // The kernel was told of the new partition (the client may not).
  EXPECT_TRUE(eventually([&] { return kernelSlices(whole) == sfdiskSlices(loop.path(), whole, 512); }));
  const auto slices = kernelSlices(whole);
  EXPECT_EQ(slices, sfdiskSlices(loop.path(), whole, 512)) << ran.error;
  ASSERT_EQ(slices.size(), 4u);
  EXPECT_EQ(slices.at(4).first, destroyedStart + 32768) << "the new partition, after the destroyed one";
  testsupport::JudgeResult judged = testsupport::sgdiskJudge(loop.path());
  EXPECT_TRUE(judged) << judged.why << judged.output;
  EXPECT_EQ(sha256Of(node(2)), untouchedHash);
  EXPECT_TRUE(run_tool({"cmp", "-n", std::to_string(16 << 20), node(3), "/dev/zero"}).succeeded());
  // Every claim given back with the client: an exclusive open works.
  EXPECT_TRUE(eventually([&] {
    const int fd = open(node(4).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  }));
}

} // namespace
