// Moving a 4 GiB HFS Plus volume that holds 1 GiB of files (by default) to
// a place apart from it, with hfs_fs_move (only the used sectors), against
// a plain copy of the used runs that blkls lists in one process
// (pread/pwrite, 1 MiB at a time, one fsync at the end: the same work), and
// dd copying the whole range (more bytes: what a tool that does not read the
// volume does).  Before every run the destination is punched back to a
// hole and the page cache dropped.  Nine runs a side by default (BENCH_RUNS
// raises it; a multiple of the three sides keeps each side first equally
// often), every run's time printed in the order run, after one untimed run
// of each side.
//
//   hfs_move_bench [folder [volume MiB [data MiB]]]
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_move.h"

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

  // The used runs (the tail after the last block as well), as byte ranges.
  std::map<uint64_t, uint64_t> runs = used_runs(image);
  uint64_t blocks = length / block_size;
  if (length > blocks * block_size)
    runs[blocks] = 1;
  uint64_t used_bytes = 0;
  for (auto &[start, count] : runs) {
    count = std::min(count * block_size, length - start * block_size);
    used_bytes += count;
  }

  // Every run starts with nothing at the destination.
  auto clear_destination = [&] {
    int fd = open(image.c_str(), O_RDWR);
    bool ok = fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(destination),
                                   off_t(length)) == 0;
    if (fd >= 0)
      close(fd);
    return ok;
  };
  bench::Side ours{"ours", [&] {
                     int fd = open(image.c_str(), O_RDWR);
                     cache *k = kx_fd_create(fd);
                     HFSVolume *w = hfs_open(k, 0, 0, length, "r");
                     if (!w)
                       return false;
                     if (hfs_fs_move(w, destination, 0, nullptr, nullptr) != 0) {
                       perror("hfs_fs_move");
                       return false;
                     }
                     bool synced = cache_sync(k) == 0;
                     cache_release(k);
                     return synced;
                   },
                   clear_destination};
  bench::Side copy{"copy used runs", [&] {
                     int fd = open(image.c_str(), O_RDWR);
                     if (fd < 0)
                       return false;
                     std::vector<char> buffer(MiB);
                     bool ok = true;
                     for (const auto &[start, bytes] : runs)
                       for (uint64_t from = start * block_size, done = 0; ok && done < bytes;) {
                         size_t n = size_t(std::min<uint64_t>(MiB, bytes - done));
                         ok = pread(fd, buffer.data(), n, off_t(from + done)) == ssize_t(n) &&
                              pwrite(fd, buffer.data(), n, off_t(destination + from + done)) == ssize_t(n);
                         done += n;
                       }
                     ok = ok && fsync(fd) == 0;
                     close(fd);
                     return ok;
                   },
                   clear_destination};
  std::string whole = "dd if=" + image + " of=" + image + " bs=1M count=" + std::to_string(volume_mib) +
                      " seek=" + std::to_string(destination / MiB) + " conv=notrunc,fsync status=none";
  bench::Side dd{"dd whole range", [&] { return run(whole) == 0; }, clear_destination};
  // The copy of the used runs leaves what ours leaves: the volume, readable
  // at the destination.
  auto readable = [&](int) {
    int fd = open(image.c_str(), O_RDONLY);
    cache *k = kx_fd_create(fd);
    HFSVolume *w = hfs_open(k, destination, 0, length, "r");
    if (w)
      hfs_fs_close(w);
    cache_release(k);
    if (!w)
      fprintf(stderr, "no volume at the destination\n");
    return w != nullptr;
  };
  ours.check = copy.check = readable;
  char title[160];
  snprintf(title, sizeof title, "HFS Plus move of a %llu MiB volume holding %llu MiB (%llu used bytes in %zu runs)",
           (unsigned long long)volume_mib, (unsigned long long)data_mib, (unsigned long long)used_bytes, runs.size());
  // One untimed run of each side first: the first timed run after the
  // image was made was seen to take two to three times as long as the
  // others (the disk still busy with the image).
  bench::CompareOptions options;
  options.runs = 9;
  if (!bench::compare_after_warm_up(title, {ours, copy, dd}, options))
    return 1;
  unlink(image.c_str());
  return 0;
}
