// A non-blocking pipe for tests whose read end serves as a run-loop source:
// poke() makes it readable, drain() empties it again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

struct TestPipe {
  int fd[2] = {-1, -1};
  TestPipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~TestPipe() {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  TestPipe(const TestPipe &) = delete;
  TestPipe &operator=(const TestPipe &) = delete;
  void poke() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
  void drain() {
    char buf[64];
    while (read(fd[0], buf, sizeof buf) > 0) {
    }
  }
};

} // namespace testsupport
