// The application delegate and the terminate road, in a child program
// (terminate ends the process).
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/task.h"

namespace {

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct TerminateCase {
  const char *scenario;
  int status;
  std::vector<std::string> lines;
};

const TerminateCase kCases[] = {
    {"now",
     0,
     {"launched, loop level 1", "should terminate",
      "delegate: KXApplicationWillTerminateNotification of the application", "observer: will terminate"}},
    {"cancel", 3, {"launched, loop level 1", "should terminate", "terminate returned", "event loop goes on", "run returned 3"}},
    {"later-yes",
     0,
     {"launched, loop level 1", "should terminate", "still waiting", "second terminate returned", "reply yes",
      "delegate: KXApplicationWillTerminateNotification of the application", "observer: will terminate"}},
    {"later-no",
     3,
     {"launched, loop level 1", "should terminate", "still waiting", "second terminate returned", "reply no",
      "terminate returned", "event loop goes on", "run returned 3"}},
};

TEST(KXApplicationTerminate, DelegateAnswers) {
  for (const TerminateCase &c : kCases) {
    SCOPED_TRACE(c.scenario);
    const TaskResult result = run_task({KXAPP_TERMINATE_CHILD, c.scenario});
    ASSERT_EQ(result.spawnError, 0);
    EXPECT_EQ(result.terminationSignal, 0) << result.error;
    EXPECT_EQ(result.exitStatus, c.status) << result.error;
    EXPECT_EQ(linesOf(result.output), c.lines) << result.error;
  }
}

} // namespace
