// The helper client against the test peer (the helper's own line protocol
// with test commands) and against a fake helper in python that writes
// crafted streams.  The tool is a singleton: CTest runs each test in its own
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"

namespace {

KXHelperTool &tool() { return KXHelperTool::sharedInstance(); }

std::string nulJoined(const std::vector<std::string> &tokens) {
  std::string data;
  for (const std::string &token : tokens)
    data += token + '\0';
  return data;
}

std::vector<std::string> fileLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

size_t countPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
  size_t n = 0;
  for (const std::string &line : lines)
    n += line.rfind(prefix, 0) == 0;
  return n;
}

size_t openDescriptorCount() {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir))
    n += entry->d_name[0] != '.';
  closedir(dir);
  return n - 1; // the directory's own descriptor
}

std::string threadName() {
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs the main thread's loop until `done` holds.
template <class Predicate> void runMainUntil(Predicate done) {
  while (!done()) {
    RunLoop::main().runMode(kRunLoopDefaultMode, 0.01);
    usleep(1000);
  }
}

// Records what a command tells its delegate, and where.
class RecordingDelegate : public KXHelperToolDelegate {
public:
  struct Progress {
    std::string text;
    std::string thread;
    bool onMainThread;
  };
  bool respondsToCommandProgress() const override { return true; }
  bool respondsToCommandDidFinish() const override { return true; }
  void helperToolCommand(KXHelperCommand &, const std::string &text) override {
    std::lock_guard<std::mutex> hold(mutex);
    progress.push_back({text, threadName(), RunLoop::isMainThread()});
  }
  void helperToolCommandDidFinish(KXHelperCommand &command) override {
    std::lock_guard<std::mutex> hold(mutex);
    finished.push_back({command.status(), RunLoop::isMainThread()});
  }
  size_t progressCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return progress.size();
  }
  size_t finishedCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return finished.size();
  }

  std::mutex mutex;
  std::vector<Progress> progress;
  std::vector<std::pair<int32_t, bool>> finished;
};

// The test peer: the helper's protocol with test commands; it reads the
// handshake and logs "handshake PID 0" to peer.log.
class HelperClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    log = dir.file("peer.log");
    setenv("HELPER_PEER_LOG", log.c_str(), 1);
    tool().setHelperPath(std::string(HELPER_PEER));
  }
  void TearDown() override { tool().terminateHelper(); }

  std::vector<std::string> peerLog() { return fileLines(log); }
  // The pid of the latest peer, from its handshake line.
  pid_t peerPid() {
    pid_t pid = -1;
    for (const std::string &line : peerLog())
      if (line.rfind("handshake ", 0) == 0)
        pid = std::stoi(line.substr(10));
    return pid;
  }

  testsupport::TempDir dir;
  std::string log;
};

TEST_F(HelperClientTest, StatusDataAndProgressReachTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  EXPECT_EQ(tool().performCommand("progress \"hello there\"", delegate), 0);
  ASSERT_EQ(delegate->progressCount(), 1u);
  EXPECT_EQ(delegate->progress[0].text, "hello there");
  EXPECT_EQ(delegate->progress[0].thread, "Helper Receiver");
  EXPECT_FALSE(delegate->progress[0].onMainThread);
  runMainUntil([&] { return delegate->finishedCount() == 1; });
  EXPECT_EQ(delegate->finished[0], std::make_pair(int32_t{0}, true));

  std::optional<std::string> data;
  EXPECT_EQ(tool().performCommand(stringWithArguments({"echo", "a b", "c"}), &data), 0);
  EXPECT_EQ(data, nulJoined({"a b", "c"}));
  EXPECT_EQ(tool().performCommand("nosuchcommand"), HELPER_UNAVAILABLE);
  EXPECT_EQ(countPrefix(peerLog(), "handshake "), 1u);
}

TEST_F(HelperClientTest, ProgressOnTheMainThreadWhenAsked) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto command = KXHelperCommand::commandWithString("progress step");
  command->setDelegate(delegate);
  command->setProgressOnMainThread(true);
  ASSERT_TRUE(tool().issue(command));
  EXPECT_EQ(command->getStatus(), 0);
  runMainUntil([&] { return delegate->progressCount() == 1 && delegate->finishedCount() == 1; });
  EXPECT_EQ(delegate->progress[0].text, "step");
  EXPECT_TRUE(delegate->progress[0].onMainThread);
}

TEST_F(HelperClientTest, DataRepliesLongerThanTheBufferArriveWhole) {
  std::string payload;
  for (int i = 0; i < 100000; ++i)
    payload += static_cast<char>(i * 7 + i / 251);
  auto command = KXHelperCommand::commandWithString("payload");
  command->setCommandData(payload);
  ASSERT_TRUE(tool().issue(command));
  EXPECT_EQ(command->getStatus(), 0);
  EXPECT_EQ(command->data(), payload);
  // The LF after the data is skipped, and the stream goes on.
  std::optional<std::string> data;
  EXPECT_EQ(tool().performCommand("echo next", &data), 0);
  EXPECT_EQ(data, nulJoined({"next"}));
}

TEST_F(HelperClientTest, DescriptorIsTheHelpersOpenFileAndCloseOnExec) {
  std::string path = dir.file("a file with blanks");
  std::ofstream(path) << "0123456789";
  int fd = -1;
  EXPECT_EQ(tool().performCommand(stringWithArguments({"keepfd", path, "7"}), &fd), 0);
  ASSERT_GE(fd, 0);
  struct stat mine, theirs;
  ASSERT_EQ(fstat(fd, &mine), 0);
  ASSERT_EQ(stat(path.c_str(), &theirs), 0);
  EXPECT_EQ(mine.st_dev, theirs.st_dev);
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7); // the helper's open file, at its position
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  // No descriptor for a command that failed.
  fd = 12345;
  EXPECT_EQ(tool().performCommand(stringWithArguments({"keepfd", dir.file("missing"), "0"}), &fd), ENOENT);
  EXPECT_EQ(fd, 12345);
}

TEST_F(HelperClientTest, HelperKilledMidCommandEndsEveryCommandAndRestarts) {
  EXPECT_EQ(tool().performCommand("echo"), 0); // the peer has logged its handshake
  auto first = tool().issueCommand("wait g1");
  auto second = tool().issueCommand("wait g2");
  ASSERT_TRUE(first && second);
  pid_t pid = peerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(first->getStatus(), HELPER_UNAVAILABLE);
  EXPECT_EQ(second->getStatus(), HELPER_UNAVAILABLE);
  EXPECT_EQ(first->getFileDescriptor(), -1);

  // The next command starts a new helper with a new handshake; ids go on.
  auto third = tool().issueCommand("echo again");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->commandID(), 4u);
  EXPECT_EQ(third->getStatus(), 0);
  EXPECT_EQ(third->data(), nulJoined({"again"}));
  EXPECT_EQ(countPrefix(peerLog(), "handshake "), 2u);
  EXPECT_NE(peerPid(), pid);
}

TEST_F(HelperClientTest, IdsWrapToOneAndACommandIsIssuedOnce) {
  tool().setLastCommandID(4294967295u);
  auto command = KXHelperCommand::commandWithString("echo wrapped");
  ASSERT_TRUE(tool().issue(command));
  EXPECT_EQ(command->commandID(), 1u);
  EXPECT_EQ(command->getStatus(), 0);
  EXPECT_EQ(command->data(), nulJoined({"wrapped"}));
  EXPECT_FALSE(tool().issue(command));
  EXPECT_EQ(command->commandID(), 1u);
  EXPECT_EQ(command->status(), 0);
  EXPECT_EQ(tool().lastCommandID(), 1u);
}

TEST_F(HelperClientTest, RefusedLinesSendNothingAndTheHelperGoesOn) {
  auto running = tool().issueCommand("wait gate");
  ASSERT_TRUE(running);
  EXPECT_EQ(tool().performCommand("echo a\nb"), EINVAL);
  EXPECT_EQ(tool().performCommand(std::string("echo a\0b", 8)), EINVAL);
  // "ID echo XXX...\n": 4097 bytes are refused, 4096 are served.
  uint32_t next = tool().lastCommandID() + 1;
  size_t overhead = std::to_string(next).size() + std::string(" echo \n").size();
  EXPECT_EQ(tool().performCommand("echo " + std::string(4097 - overhead, 'X')), E2BIG);
  EXPECT_EQ(tool().lastCommandID(), next - 1);
  std::optional<std::string> data;
  EXPECT_EQ(tool().performCommand("echo " + std::string(4096 - overhead, 'X'), &data), 0);
  EXPECT_EQ(data, nulJoined({std::string(4096 - overhead, 'X')}));

  EXPECT_EQ(tool().performCommand("open gate"), 0);
  EXPECT_EQ(running->getStatus(), 0);
  EXPECT_EQ(countPrefix(peerLog(), "handshake "), 1u);
}

TEST_F(HelperClientTest, EveryByteOfAnArgumentComesBackThroughPerformHelperCommand) {
  std::vector<std::string> arguments;
  std::string all;
  for (int c = 1; c <= 127; ++c) {
    arguments.push_back(std::string(1, static_cast<char>(c)));
    all += static_cast<char>(c);
  }
  arguments.push_back(all);
  for (const char *text : {"\xc3\xbc", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xc3\xb1" "and\xc3\xba", "", "a  b"})
    arguments.push_back(text);
  std::vector<const char *> argv{"echo"};
  for (const std::string &argument : arguments)
    argv.push_back(argument.c_str());

  void *data = nullptr;
  uint64_t length = 0;
  helper_command command{};
  command.argc = static_cast<int>(argv.size());
  command.argv = argv.data();
  command.data_out = &data;
  command.length_out = &length;
  ASSERT_EQ(perform_helper_command(&command), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(data), length), nulJoined(arguments));
  free(data);
}

TEST_F(HelperClientTest, PerformHelperCommandDataAndRefusals) {
  // Not UTF-8: nothing is sent, the helper is not even started.
  const char *bad[] = {"echo", "ok", "\xff\xfe"};
  helper_command refused{};
  refused.argc = 3;
  refused.argv = bad;
  EXPECT_EQ(perform_helper_command(&refused), HELPER_UNAVAILABLE);
  EXPECT_EQ(tool().lastCommandID(), 0u);
  EXPECT_EQ(countPrefix(peerLog(), "handshake "), 0u);

  // Empty data is a null pointer; other data a new allocation.
  const char *empty[] = {"echo"};
  void *data = reinterpret_cast<void *>(1);
  uint64_t length = 99;
  helper_command command{};
  command.argc = 1;
  command.argv = empty;
  command.data_out = &data;
  command.length_out = &length;
  EXPECT_EQ(perform_helper_command(&command), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);

  const char *payloadArgv[] = {"payload"};
  std::string payload(9000, 'p');
  command.argv = payloadArgv;
  command.payload = payload.data();
  command.payload_length = payload.size();
  EXPECT_EQ(perform_helper_command(&command), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data, static_cast<void *>(payload.data()));
  EXPECT_EQ(std::string(static_cast<char *>(data), length), payload);
  free(data);
}

TEST_F(HelperClientTest, ProgressFunctionAnsweringNonZeroAbortsTheCommand) {
  struct Seen {
    std::vector<std::string> texts;
  } seen;
  const char *argv[] = {"abortlog"};
  helper_command command{};
  command.argc = 1;
  command.argv = argv;
  command.user = &seen;
  command.progress = [](const char *text, void *user) {
    static_cast<Seen *>(user)->texts.push_back(text);
    return 1;
  };
  EXPECT_EQ(perform_helper_command(&command), 0);
  EXPECT_EQ(seen.texts, std::vector<std::string>{"ready"});
  // The helper runs the abort handler when it frees the invocation, just
  // after its reply.
  while (countPrefix(peerLog(), "abort 1 ") == 0)
    usleep(1000);
}

TEST_F(HelperClientTest, ConcurrentCommandsFromSeveralThreads) {
  std::string path = dir.file("shared");
  std::ofstream(path) << "x";
  struct stat theirs;
  ASSERT_EQ(stat(path.c_str(), &theirs), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          std::optional<std::string> data;
          if (tool().performCommand(stringWithArguments({"echo", token, "two words"}), &data) != 0 ||
              data != nulJoined({token, "two words"}))
            ++failures;
        } else {
          int fd = -1;
          struct stat mine;
          if (tool().performCommand(stringWithArguments({"keepfd", path, std::to_string(i)}), &fd) != 0 ||
              fstat(fd, &mine) != 0 || mine.st_ino != theirs.st_ino || lseek(fd, 0, SEEK_CUR) != i)
            ++failures;
          if (fd >= 0)
            close(fd);
        }
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(tool().lastCommandID(), 240u);
}

// The fake helper in python: crafted streams.
class FakeHelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    log = dir.file("fake.log");
    setenv("FAKE_HELPER_LOG", log.c_str(), 1);
    tool().setHelperPath(std::string(getenv("TAMSEL_SOURCE_DIR")) +
                         "/tests/app-common/KXApp/helper/client/fake_helper.py");
  }
  void TearDown() override { tool().terminateHelper(); }
  void play(const char *scenario) { setenv("FAKE_HELPER_SCENARIO", scenario, 1); }

  testsupport::TempDir dir;
  std::string log;
};

TEST_F(FakeHelperTest, UnmatchedIdsAndUnknownWordsAreLoggedAndSkipped) {
  REQUIRE_TOOL("python3");
  play("unmatched");
  LogCapture capture;
  EXPECT_EQ(tool().performCommand("first"), 0);
  std::vector<std::string> lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Unmatched response from helper: 99 REPLY 0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 BOGUS 3"), lines.end());
  EXPECT_EQ(fileLines(log), (std::vector<std::string>{"handshake 32", "1 first"}));
}

TEST_F(FakeHelperTest, OverlongLineIsLoggedAndDropped) {
  REQUIRE_TOOL("python3");
  play("overlong");
  LogCapture capture;
  EXPECT_EQ(tool().performCommand("first"), 5);
  std::vector<std::string> lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Unexpected reply from helper: " + std::string(4095, 'x')),
            lines.end());
}

TEST_F(FakeHelperTest, DescriptorNobodyWaitsForIsClosed) {
  REQUIRE_TOOL("python3");
  play("stray-fd");
  EXPECT_EQ(tool().performCommand("first"), 0);
  size_t before = openDescriptorCount();
  LogCapture capture;
  EXPECT_EQ(tool().performCommand("second"), 0);
  EXPECT_TRUE(capture.contains("Dumping file descriptor"));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(FakeHelperTest, TwoDescriptorsInOneMessageAreDiscardedAndClosed) {
  REQUIRE_TOOL("python3");
  play("two-fds");
  EXPECT_EQ(tool().performCommand("first"), 0);
  size_t before = openDescriptorCount();
  LogCapture capture;
  EXPECT_EQ(tool().performCommand("second"), 0);
  EXPECT_TRUE(capture.contains("Discarding cmsg"));
  EXPECT_FALSE(capture.contains("Dumping file descriptor"));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(FakeHelperTest, DataCutShortEndsThatCommandAndTheRunningOnes) {
  REQUIRE_TOOL("python3");
  play("cut-short");
  auto waiting = tool().issueCommand("wait");
  ASSERT_TRUE(waiting);
  std::optional<std::string> data;
  EXPECT_EQ(tool().performCommand("data", &data), HELPER_UNAVAILABLE);
  EXPECT_FALSE(data);
  EXPECT_EQ(waiting->getStatus(), HELPER_UNAVAILABLE);
}

TEST_F(FakeHelperTest, HelperDyingWhileGetFdWaitsGivesMinusOne) {
  REQUIRE_TOOL("python3");
  play("dies-during-get-fd");
  int fd = 12345;
  EXPECT_EQ(tool().performCommand("open", &fd), HELPER_UNAVAILABLE);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(fileLines(log), (std::vector<std::string>{"handshake 32", "1 open", "1 GET_FD"}));
}

TEST_F(FakeHelperTest, AbortAfterTheDescriptorReplySendsAbortOnce) {
  REQUIRE_TOOL("python3");
  play("abort-after-descriptor");
  auto command = tool().issueCommand("keep");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->getStatus(), 0);
  EXPECT_TRUE(command->fileDescriptorAvailable());
  command->abort();
  command->abort();
  EXPECT_TRUE(command->aborted());
  EXPECT_EQ(tool().performCommand("done"), 0);
  EXPECT_EQ(fileLines(log), (std::vector<std::string>{"handshake 32", "1 keep", "1 ABORT", "2 done"}));
}

TEST_F(FakeHelperTest, InvalidStatusIsAnAssertionFailure) {
  REQUIRE_TOOL("python3");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  play("invalid-status");
  EXPECT_DEATH(tool().performCommand("first"), "Helper returned invalid error!");
}

} // namespace
