// Moving a 4 GiB HFS Plus volume that holds 1 GiB of files (by default) to
// a place apart from it, with hfs_fs_move (only the used sectors), against
// dd copying the whole range and dd copying only the used runs that blkls
// lists.  Every run starts with the image dropped from the page cache and
// ends with its writes on the disk (fsync).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_move.h"

using bench::drop_cache;
using bench::seconds_since;

namespace {

constexpr uint64_t MiB = 1ull << 20;

int run(const std::string &cmd) { return system(cmd.c_str()); }

// blkls -a -l: the allocated blocks, joined into runs (start -> count).
std::map<uint64_t, uint64_t> used_runs(const std::string &image) {
  std::map<uint64_t, uint64_t> runs;
  FILE *p = popen(("blkls -a -l " + image).c_str(), "r");
  if (!p)
    return runs;
  char line[256];
  uint64_t start = 0, count = 0;
  while (fgets(line, sizeof line, p)) {
    unsigned long block;
    char state;
    if (sscanf(line, "%lu|%c", &block, &state) != 2 || state != 'a')
      continue;
    if (count && block == start + count) {
      count++;
      continue;
    }
    if (count)
      runs[start] = count;
    start = block;
    count = 1;
  }
  if (count)
    runs[start] = count;
  pclose(p);
  return runs;
}

} // namespace

int main(int argc, char **argv) {
  std::string dir = bench::folder_argument(argc, argv, 1);
  uint64_t volume_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4096;
  uint64_t data_mib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 1024;
  const uint64_t length = volume_mib * MiB, destination = length + MiB;
  std::string image = dir + "/hfs_move_bench.img";
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, destination + length, length, "Bench", &c);
  if (!v)
    return 1;
  // Files of 16 MiB until the data is written.
  std::vector<char> chunk(MiB);
  std::mt19937 rng(1);
  for (auto &b : chunk)
    b = char(rng());
  for (uint64_t written = 0, n = 0; written < data_mib; n++) {
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, (std::string("f") + std::to_string(n)).c_str(), "w", 0u, 0u, 0);
    if (!f) {
      fprintf(stderr, "cannot create a file\n");
      return 1;
    }
    for (uint64_t i = 0; i < 16 && written < data_mib; i++, written++) {
      chunk[0] = char(written);
      if (hfs_write(f, HFSDataFork, int64_t(i * MiB), chunk.data(), MiB) != int64_t(MiB)) {
        fprintf(stderr, "write failed\n");
        return 1;
      }
    }
    hfs_close(f);
  }
  uint32_t block_size = hfs_fs_block_size(v);
  hfs_fs_close(v);
  cache_release(c);

  // One read of the volume first, so that no run pays for data the setup
  // left on its way to the disk.
  drop_cache(image);
  if (run("dd if=" + image + " of=/dev/null bs=1M count=" + std::to_string(volume_mib) + " status=none") != 0)
    return 1;

  // dd of the used runs only (the tail after the last block as well).
  std::map<uint64_t, uint64_t> runs = used_runs(image);
  uint64_t blocks = length / block_size;
  if (length > blocks * block_size)
    runs[blocks] = 1;
  drop_cache(image);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t used_bytes = 0;
  for (const auto &[start, count] : runs) {
    uint64_t from = start * block_size, bytes = std::min(count * block_size, length - from);
    used_bytes += bytes;
    std::string cmd = "dd if=" + image + " of=" + image + " bs=1M iflag=skip_bytes,count_bytes oflag=seek_bytes" +
                      " skip=" + std::to_string(from) + " seek=" + std::to_string(destination + from) +
                      " count=" + std::to_string(bytes) + " conv=notrunc status=none";
    if (run(cmd) != 0)
      return 1;
  }
  int fd = open(image.c_str(), O_RDWR);
  fsync(fd);
  close(fd);
  double dd_used = seconds_since(t0);

  // Ours.
  drop_cache(image);
  fd = open(image.c_str(), O_RDWR);
  c = kx_fd_create(fd);
  v = hfs_open(c, 0, 0, length, "r");
  if (!v)
    return 1;
  t0 = std::chrono::steady_clock::now();
  if (hfs_fs_move(v, destination, 0, nullptr, nullptr) != 0) {
    perror("hfs_fs_move");
    return 1;
  }
  cache_sync(c);
  double ours = seconds_since(t0);
  cache_release(c);

  // dd of the whole range.
  drop_cache(image);
  std::string whole = "dd if=" + image + " of=" + image + " bs=1M count=" + std::to_string(volume_mib) +
                      " seek=" + std::to_string(destination / MiB) + " conv=notrunc,fsync status=none";
  t0 = std::chrono::steady_clock::now();
  if (run(whole) != 0)
    return 1;
  double dd_whole = seconds_since(t0);


  printf("move of a %llu MiB volume holding %llu MiB (%llu used bytes in %zu runs):\n", (unsigned long long)volume_mib,
         (unsigned long long)data_mib, (unsigned long long)used_bytes, runs.size());
  printf("  hfs_fs_move %.3f s, dd whole range %.3f s, dd used runs %.3f s\n", ours, dd_whole, dd_used);
  printf("  dd-whole/ours %.2f, dd-used/ours %.2f\n", dd_whole / ours, dd_used / ours);
  unlink(image.c_str());
  return 0;
}
