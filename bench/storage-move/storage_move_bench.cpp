// Moves 1 GiB inside an image file, overlapping, 1 MiB apart, with
// cache_move over a kx_fd, and in the same run copies the same bytes the
// same way with dd (same block size, conv=notrunc and fsync, as our mover
// syncs at the end); prints both throughputs and their ratio.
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  cache *k = kx_open(nullptr, path.c_str(), O_RDWR);
  if (k == nullptr) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  int result = cache_move(k, kDistance, 0, length, nullptr);
  double ours = seconds_since(start);
  cache_release(k);
  if (result != 0) {
    fprintf(stderr, "cache_move failed: %s\n", strerror(errno));
    return 1;
  }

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
  start = std::chrono::steady_clock::now();
  TaskResult r = run_task(dd);
  double reference = seconds_since(start);
  unlink(path.c_str());
  if (!r.succeeded()) {
    fprintf(stderr, "dd failed: %s\n", r.error.c_str());
    return 1;
  }

  double ours_rate = static_cast<double>(length) / kMiB / ours;
  double dd_rate = static_cast<double>(length) / kMiB / reference;
  printf("move %llu MiB by 1 MiB in %s\n", static_cast<unsigned long long>(mib), folder.c_str());
  printf("%-12s %10.1f MiB/s  (%.2f s)\n", "cache_move", ours_rate, ours);
  printf("%-12s %10.1f MiB/s  (%.2f s)\n", "dd", dd_rate, reference);
  printf("%-12s %10.2f  (goal: at least 0.90)\n", "ratio", ours_rate / dd_rate);
  return 0;
}
