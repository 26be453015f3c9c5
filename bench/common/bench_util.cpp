#include "bench/common/bench_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int create_image(const std::string &path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    perror(path.c_str());
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  return fd;
}

void make_sparse(const std::string &path, uint64_t size) {
  int fd = create_image(path, size);
  if (fd < 0)
    exit(1);
  ::close(fd);
}

bool punch_hole(const std::string &path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool done = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length)) == 0;
  ::close(fd);
  if (!done)
    std::perror("fallocate");
  return done;
}

bool synchronise(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool done = ::fdatasync(fd) == 0;
  ::close(fd);
  return done;
}

void drop_cache(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::string command_output(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p)
    return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

std::string folder_argument(int argc, char **argv, int index) {
  if (argc > index)
    return argv[index];
  const char *tmp = getenv("TMPDIR");
  return tmp ? tmp : "/tmp";
}

} // namespace bench
