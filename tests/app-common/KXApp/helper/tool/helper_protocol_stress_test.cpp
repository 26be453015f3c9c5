// Many commands ending while GET_FD and ABORT arrive for them, and clients
// that end their input right after their GET_FDs.
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/app-common/KXApp/helper/tool/helper_peer_client.h"
#include "tests/support/fixtures.h"

// The ThreadSanitizer build of these tests names its suite apart.
#ifndef HELPER_STRESS_SUITE
#define HELPER_STRESS_SUITE HelperProtocolStress
#endif

namespace {

bool holds(pid_t pid, const std::string &path) {
  for (const std::string &file : open_files(pid))
    if (file == path)
      return true;
  return false;
}

TEST(HELPER_STRESS_SUITE, DescriptorsAndAbortsRaceCommands) {
  testsupport::TempDir dir;
  std::string path = dir.file("scratch");
  std::ofstream(path) << "scratch";
  HelperPeer peer(dir.file("log"), dir.file("stderr"));
  std::mt19937 random(64);
  const int commands = 400;
  std::set<int> sleepers;
  std::string requests;
  for (int id = 1; id <= commands; ++id) {
    bool sleeper = random() % 4 == 0;
    if (sleeper)
      sleepers.insert(id);
    requests += std::to_string(id) + (sleeper ? " sleep\n" : " keepfd " + path + " 0\n");
    if (sleeper || random() % 2)
      requests += std::to_string(id) + " ABORT\n";
    if (random() % 2)
      requests += std::to_string(id) + " GET_FD\n";
  }
  peer.send(requests);

  // One reply per command; descriptors arrive between them.
  std::set<int> replied;
  int descriptors = 0;
  auto take_descriptor = [&] {
    int fd = peer.descriptor();
    ASSERT_GE(fd, 0);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(path.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(fd);
    ++descriptors;
  };
  while (static_cast<int>(replied.size()) < commands && !::testing::Test::HasFailure()) {
    if (peer.descriptor_next()) {
      take_descriptor();
      continue;
    }
    std::string line = peer.line();
    if (line.empty())
      break;
    int id = std::stoi(line);
    EXPECT_TRUE(replied.insert(id).second) << "second reply: " << line;
    std::string expected = sleepers.count(id) ? " REPLY " + std::to_string(ECANCELED) : " REPLY 0 -1";
    EXPECT_EQ(line, std::to_string(id) + expected);
  }
  // Every descriptor still kept is fetched now.
  std::string fetches;
  for (int id = 1; id <= commands; ++id)
    if (!sleepers.count(id))
      fetches += std::to_string(id) + " GET_FD\n";
  peer.send(fetches);
  for (int i = 0; i < 3000 && holds(peer.pid(), path); ++i)
    usleep(10 * 1000);
  EXPECT_FALSE(holds(peer.pid(), path)) << "the helper still holds a descriptor";
  peer.shutdown_write();
  while (peer.descriptor_next())
    take_descriptor();
  EXPECT_EQ(peer.rest(), "");
  EXPECT_LE(descriptors, commands - static_cast<int>(sleepers.size()));
  int status = peer.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string errors = testsupport::read_file(dir.file("stderr"));
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("error:"), std::string::npos) << errors;
}

// The descriptors this process has open.
int count_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  int count = 0;
  while (dir && readdir(dir))
    ++count;
  if (dir)
    closedir(dir);
  return count;
}

// A client sends descriptor-keeping commands, and once they have replied a
// GET_FD for each, and ends its input at once: the GET_FDs race the end of
// input, which drops the descriptors nobody fetched.  Each invocation is
// freed once and each descriptor closed once, in round after round (a new
// helper each): no sanitizer report, the helper ends holding what it held
// before, and every descriptor that arrives is the file's.
TEST(HELPER_STRESS_SUITE, EndOfInputRightAfterGetFd) {
  testsupport::TempDir dir;
  std::string path = dir.file("scratch");
  std::ofstream(path) << "scratch";
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  // 4000 pairs in all; a helper that frees an invocation twice fails
  // within its first few rounds.
  const char *rounds_text = getenv("TAMSEL_GET_FD_ROUNDS");
  const int rounds = rounds_text ? atoi(rounds_text) : 125;
  const int pairs = 32;
  const int client_before = count_descriptors();
  int fetched = 0;
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string log = dir.file("log"), errors = dir.file("stderr"), fds = dir.file("fds");
    unlink(fds.c_str());
    setenv("HELPER_PEER_FDS", fds.c_str(), 1);
    HelperPeer peer(log, errors);
    unsetenv("HELPER_PEER_FDS");
    std::string keep, fetch;
    for (int id = 1; id <= pairs; ++id) {
      keep += std::to_string(id) + " keepfd " + path + " 0\n";
      fetch += std::to_string(id) + " GET_FD\n";
    }
    peer.send(keep);
    for (int i = 0; i < pairs; ++i) {
      std::string reply = peer.line();
      ASSERT_NE(reply.find(" REPLY 0 -1"), std::string::npos) << reply;
    }
    peer.send(fetch);
    peer.shutdown_write();
    while (peer.descriptor_next()) {
      int fd = peer.descriptor();
      ASSERT_GE(fd, 0);
      struct stat got {};
      EXPECT_EQ(fstat(fd, &got), 0);
      EXPECT_EQ(got.st_ino, file.st_ino);
      close(fd);
      ++fetched;
    }
    EXPECT_EQ(peer.rest(), "");
    int status = peer.wait();
    std::string text = testsupport::read_file(errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    std::string logged = testsupport::read_file(fds);
    size_t at = logged.find("fds ");
    ASSERT_NE(at, std::string::npos) << logged << text;
    int before = -1, after = -1;
    sscanf(logged.c_str() + at, "fds %d %d", &before, &after);
    EXPECT_EQ(after, before) << "descriptors of the helper before and after its input ended";
  }
  EXPECT_EQ(count_descriptors(), client_before);
  EXPECT_LE(fetched, rounds * pairs);
}

} // namespace
