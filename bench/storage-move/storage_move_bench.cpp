// Moves 1 GiB inside an image file, overlapping, 1 MiB apart, with
// cache_move over a kx_fd, against dd copying the same bytes the same way
// (same block size, conv=notrunc and fsync, as our mover syncs at the end);
// each side several times, in turns, from a dropped page cache.
//
//   storage_move_bench [folder [MiB]]    (default: $TMPDIR or /tmp, 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/common/bench_compare.h"
#include "libfsutils/block_move.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/task.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDistance = kMiB;
constexpr uint64_t kBlock = 16 * kMiB;   // the mover's copy buffer, and dd's bs

bool fill_image(const std::string &path, uint64_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return false;
  std::vector<uint64_t> chunk(kMiB / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes; done += kMiB) {
    for (auto &w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    ok = pwrite(fd, chunk.data(), kMiB, static_cast<off_t>(done)) == static_cast<ssize_t>(kMiB);
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  const char *tmp = getenv("TMPDIR");
  std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  if (mib == 0 || mib % 16 != 0) {
    fprintf(stderr, "size must be a positive multiple of 16 MiB\n");
    return 2;
  }
  const uint64_t length = mib * kMiB;
  std::string path = folder + "/storage-move-bench.img";
  if (!fill_image(path, length + kDistance)) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }

  // Ours: down by 1 MiB (overlapping), through the library's mover.
  bench::Side ours{"cache_move", [&] {
                     cache *k = kx_open(nullptr, path.c_str(), O_RDWR);
                     if (k == nullptr) {
                       fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
                       return false;
                     }
                     int result = cache_move(k, kDistance, 0, length, nullptr);
                     if (result != 0)
                       fprintf(stderr, "cache_move failed: %s\n", strerror(errno));
                     cache_release(k);
                     return result == 0;
                   }};
  // Reference: dd copies the same bytes the same way (bottom-up is safe
  // for a downward move), same block size.
  std::vector<std::string> dd = {"dd",
                                 "if=" + path,
                                 "of=" + path,
                                 "bs=" + std::to_string(kBlock),
                                 "count=" + std::to_string(length / kBlock),
                                 "skip=" + std::to_string(kDistance),
                                 "iflag=skip_bytes",
                                 "conv=notrunc,fsync",
                                 "status=none"};
  bench::Side reference{"dd", [&] {
                          TaskResult r = run_task(dd);
                          if (!r.succeeded())
                            fprintf(stderr, "dd failed: %s\n", r.error.c_str());
                          return r.succeeded();
                        }};
  bench::CompareOptions options;
  options.files = {path};
  bench::Comparison result = bench::compare(
      "move " + std::to_string(mib) + " MiB by 1 MiB in " + folder + " (goal: at least 0.90)", {ours, reference}, options);
  printf("   median throughput: cache_move %.1f MiB/s, dd %.1f MiB/s\n", double(mib) / result.sides[0].median,
         double(mib) / result.sides[1].median);
  unlink(path.c_str());
  return 0;
}
