#include <gtest/gtest.h>

#include "platform/foundation/task.h"

TEST(Task, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"a b", "\"quoted\"", "-leading", "it's", "", "$HOME", "; rm -rf /", "\t\n"};
  std::vector<std::string> argv = {"printf", "%s\\0"};
  argv.insert(argv.end(), args.begin(), args.end());
  TaskResult r = run_task(argv);
  ASSERT_TRUE(r.succeeded()) << r.error;
  std::string expected;
  for (const auto &a : args)
    expected += a + '\0';
  EXPECT_EQ(r.output, expected);
}

TEST(Task, InputOutputAndStatus) {
  TaskOptions o;
  o.input = std::string(200000, 'z'); // larger than a pipe buffer
  TaskResult r = run_task({"wc", "-c"}, o);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(std::stoul(r.output), 200000u);

  r = run_task({"sh", "-c", "echo err >&2; exit 7"});
  EXPECT_EQ(r.exitStatus, 7);
  EXPECT_EQ(r.error, "err\n");
}

TEST(Task, MissingToolIsASpawnError) {
  TaskResult r = run_task({"/nonexistent/tool"});
  EXPECT_NE(r.spawnError, 0);
  EXPECT_FALSE(r.succeeded());
  EXPECT_FALSE(tool_exists("/nonexistent/tool"));
  EXPECT_TRUE(tool_exists("sh"));
}

TEST(Task, OnlyStandardDescriptorsPass) {
  TaskResult r = run_task({"ls", "/proc/self/fd"});
  ASSERT_TRUE(r.succeeded());
  // 0, 1, 2 and the descriptor ls itself opened to read the folder.
  EXPECT_EQ(r.output.substr(0, 6), "0\n1\n2\n");
  EXPECT_LE(r.output.size(), 8u);
}
