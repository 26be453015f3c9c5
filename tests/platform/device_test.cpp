// platform/device: dropping the page cache of a descriptor's node.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/device/device.h"
#include "tests/support/fixtures.h"

TEST(DeviceDescriptorTest, DroppingCachedPages) {
  testsupport::TempDir dir;
  const std::string path = dir.file("node.img");
  testsupport::make_sparse_image(path, 65536);
  testsupport::write_file_range(path, 0, std::string(65536, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[4096];
  ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), ssize_t(sizeof buffer));
  EXPECT_EQ(device_drop_cached_pages(fd), 0);
  // The data are still there, read from the file again.
  ASSERT_EQ(pread(fd, buffer, sizeof buffer, 0), ssize_t(sizeof buffer));
  EXPECT_EQ(buffer[0], 'x');
  ::close(fd);

  struct Case {
    const char *what;
    int fd;
    int error;
  };
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  for (const Case &c : {Case{"a pipe", pipeEnds[0], ESPIPE}, Case{"no descriptor", -1, EBADF}}) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(device_drop_cached_pages(c.fd), -1);
    EXPECT_EQ(errno, c.error);
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}
