// install against the production helper, asked by the test user with the
// admin rule NO: a tree of the user's must not replace a root-owned one.
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_polkit_fixture.h"

using namespace helper_polkit;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

// The entries of `folder` whose names start with `prefix`.
std::vector<std::string> entries_starting(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> found;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(dir)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0)
        found.push_back(e->d_name);
    }
    closedir(dir);
  }
  return found;
}

TEST_F(HelperPolkit, InstallWithTheAdminRuleNoChangesNothing) {
  REQUIRE_TOOL("diff");
  // The user's tree, and a root-owned target with a pristine copy to judge
  // it by.
  const std::string source = dir.file("Mine.app"), target = dir.file("Target.app"), pristine = dir.file("Pristine");
  for (const std::string &root : {source, target}) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Contents").c_str(), 0755), 0);
    std::ofstream(root + "/Contents/file") << root;
  }
  ASSERT_EQ(symlink("/etc/shadow", (source + "/Contents/link").c_str()), 0);
  run_tool_ok({"chown", "-R", "--no-dereference", std::to_string(user.uid) + ":" + std::to_string(user.gid), source});
  run_tool_ok({"cp", "-a", target, pristine});
  struct stat before {};
  ASSERT_EQ(lstat((target + "/Contents/file").c_str(), &before), 0);

  std::unique_ptr<PolkitRules> rule =
      rules("  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.NO;\n");
  EXPECT_EQ(perform({"install " + source + " " + target}, nullptr, false), std::vector<std::string>{status(-60005)})
      << log;
  TaskResult diff = run_tool({"diff", "-r", "--no-dereference", pristine, target});
  EXPECT_EQ(diff.exitStatus, 0) << diff.output << diff.error;
  struct stat after {};
  ASSERT_EQ(lstat((target + "/Contents/file").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(entries_starting(dir.path(), "Target.app."), std::vector<std::string>{});
}

} // namespace
