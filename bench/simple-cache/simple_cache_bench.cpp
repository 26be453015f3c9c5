// Sequential and random reads and writes of 1 GiB (or the size given as the
// first argument, in MiB) through a simple cache over an image file, beside
// the same transfers through plain pread and pwrite on the file.  Each
// pattern runs several times per side, in turns, each run on a newly opened
// cache (or descriptor) from a dropped page cache; prints min/median/max and
// plain/cache.
//
//   bench_simple_cache [MiB] [folder for the image] [only patterns containing this]
#include <algorithm>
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

#include "bench/common/bench_compare.h"
#include "libfsutils/simple-cache.h"

namespace {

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
  std::string only = argc > 3 ? argv[3] : "";
  uint64_t total = mib << 20;
  std::string path = folder + "/tamsel-bench-simple-cache.img";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    die("open");
  {
    // Every byte written (and on the disk) before the first pattern, so
    // that reads read the disk, not holes.
    std::vector<uint8_t> fill(1 << 20);
    std::mt19937_64 rng(5);
    for (auto &b : fill)
      b = static_cast<uint8_t>(rng());
    for (uint64_t at = 0; at < total; at += fill.size())
      if (pwrite(fd, fill.data(), std::min<uint64_t>(fill.size(), total - at), static_cast<off_t>(at)) < 0)
        die("pwrite");
    if (fsync(fd) < 0)
      die("fsync");
  }
  close(fd);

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

  std::printf("%llu MiB per pattern, image %s\n", static_cast<unsigned long long>(mib), path.c_str());
  for (const Pattern &p : patterns) {
    if (!only.empty() && std::string(p.name).find(only) == std::string::npos)
      continue;
    uint64_t count = total / p.transfer;
    auto offsets = [&](uint64_t i, std::mt19937_64 &rng) {
      return p.random ? (rng() % count) * p.transfer : i * p.transfer;
    };
    bench::Side plain{"plain", [&] {
                        int f = open(path.c_str(), O_RDWR);
                        if (f < 0)
                          die("open");
                        std::mt19937_64 rng(1);
                        for (uint64_t i = 0; i < count; i++) {
                          off_t at = static_cast<off_t>(offsets(i, rng));
                          ssize_t n = p.write ? pwrite(f, buffer.data(), p.transfer, at)
                                              : pread(f, buffer.data(), p.transfer, at);
                          if (n != static_cast<ssize_t>(p.transfer))
                            die("plain transfer");
                        }
                        if (p.write && fsync(f) < 0)
                          die("fsync");
                        close(f);
                        return true;
                      }};
    bench::Side cached{"cache", [&] {
                         cache *c = simple_cache_open(nullptr, path.c_str(), O_RDWR);
                         if (!c)
                           die("simple_cache_open");
                         std::mt19937_64 rng(1);
                         for (uint64_t i = 0; i < count; i++) {
                           uint64_t at = offsets(i, rng);
                           int r = p.write ? cache_write(c, at, buffer.data(), p.transfer)
                                           : cache_read(c, at, buffer.data(), p.transfer);
                           if (r < 0)
                             die("cache transfer");
                         }
                         if (p.write && (cache_flush(c) < 0 || cache_sync(c) < 0))
                           die("cache flush");
                         cache_release(c);
                         return true;
                       }};
    bench::compare(p.name, {cached, plain});
  }
  unlink(path.c_str());
  return 0;
}
