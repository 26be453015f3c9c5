// Sequential and random reads and writes of 1 GiB (or the size given as the
// first argument, in MiB) through a simple cache over an image file, beside
// the same transfers through plain pread and pwrite on the file.  Prints
// both times and their ratio (cache / plain).
//
//   bench_simple_cache [MiB] [folder for the image]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libfsutils/simple-cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()> &work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void die(const char *what) {
  std::perror(what);
  std::exit(1);
}

struct Pattern {
  const char *name;
  bool random;
  bool write;
  uint64_t transfer;
};

} // namespace

int main(int argc, char **argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string folder = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  uint64_t total = mib << 20;
  std::string path = folder + "/tamsel-bench-simple-cache.img";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    die("open");
  if (ftruncate(fd, static_cast<off_t>(total)) < 0)
    die("ftruncate");

  cache *c = simple_cache_open(nullptr, path.c_str(), O_RDWR);
  if (!c)
    die("simple_cache_open");

  const Pattern patterns[] = {
      {"sequential write 1 MiB", false, true, 1 << 20},
      {"sequential read 1 MiB", false, false, 1 << 20},
      {"random write 4 KiB", true, true, 4096},
      {"random read 4 KiB", true, false, 4096},
      {"random write 64 KiB", true, true, 65536},
      {"random read 64 KiB", true, false, 65536},
  };
  std::vector<uint8_t> buffer(1 << 20);
  for (size_t i = 0; i < buffer.size(); i++)
    buffer[i] = static_cast<uint8_t>(i * 31 + 7);

  std::printf("%-26s %12s %12s %8s   (%llu MiB each, image %s)\n", "pattern", "plain s", "cache s", "ratio",
              static_cast<unsigned long long>(mib), path.c_str());
  for (const Pattern &p : patterns) {
    uint64_t count = total / p.transfer;
    auto offsets = [&](uint64_t i, std::mt19937_64 &rng) {
      return p.random ? (rng() % count) * p.transfer : i * p.transfer;
    };
    double plain = seconds([&] {
      std::mt19937_64 rng(1);
      for (uint64_t i = 0; i < count; i++) {
        off_t at = static_cast<off_t>(offsets(i, rng));
        ssize_t n = p.write ? pwrite(fd, buffer.data(), p.transfer, at) : pread(fd, buffer.data(), p.transfer, at);
        if (n != static_cast<ssize_t>(p.transfer))
          die("plain transfer");
      }
      if (p.write && fsync(fd) < 0)
        die("fsync");
    });
    double cached = seconds([&] {
      std::mt19937_64 rng(1);
      for (uint64_t i = 0; i < count; i++) {
        uint64_t at = offsets(i, rng);
        int r = p.write ? cache_write(c, at, buffer.data(), p.transfer) : cache_read(c, at, buffer.data(), p.transfer);
        if (r < 0)
          die("cache transfer");
      }
      if (p.write && (cache_flush(c) < 0 || cache_sync(c) < 0))
        die("cache flush");
    });
    std::printf("%-26s %12.3f %12.3f %8.2f\n", p.name, plain, cached, cached / plain);
  }
  cache_release(c);
  close(fd);
  unlink(path.c_str());
  return 0;
}
