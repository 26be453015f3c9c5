// Many commands ending while GET_FD and ABORT arrive for them.
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/app-common/KXApp/helper/tool/helper_peer_client.h"
#include "tests/support/fixtures.h"

namespace {

bool holds(pid_t pid, const std::string &path) {
  for (const std::string &file : open_files(pid))
    if (file == path)
      return true;
  return false;
}

TEST(HelperProtocolStress, DescriptorsAndAbortsRaceCommands) {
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

} // namespace
