// The volume check on a volume of 100,000 files (by default) that the
// engine wrote, against sleuthkit's fls -r listing the same image (a walk
// of the catalog, not a check: a yardstick).  Each side runs as its own
// process, several times, in turns, from a dropped page cache; the check's
// peak memory is that process's.
//
//   hfs_check_bench [files [folder]]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_hfs_util.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"

using bench::seconds_since;

namespace {

// Runs `child` in a process of its own; answers its wall time, its exit
// status and its peak resident size in KiB.
template <typename F> double in_child(F child, int *status, long *peak_kib) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0)
    _exit(child());
  struct rusage usage {};
  wait4(pid, status, 0, &usage);
  *peak_kib = usage.ru_maxrss;
  return seconds_since(t0);
}

bool make_volume(const std::string &image, uint64_t size, int files) {
  cache *c = nullptr;
  HFSVolume *v = bench::format_hfs_image(image, size, size, "Check Bench", &c);
  if (!v)
    return false;
  std::string data(3000, 'x');
  uint32_t folder = 0;
  for (int i = 0; i < files; i++) {
    std::string name = "d";
    name += std::to_string(i / 1000);
    if (i % 1000 == 0 && hfs_mkdir(v, kHFSRootFolderID, name.c_str(), &folder) < 0) {
      fprintf(stderr, "mkdir failed\n");
      return false;
    }
    HFSFile *f = hfs_open_in_folder(v, folder, ("file " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f) {
      fprintf(stderr, "file %d failed\n", i);
      return false;
    }
    hfs_write(f, HFSDataFork, 0, data.data(), size_t(i % 3) * 1000);
    hfs_close(f);
  }
  hfs_fs_close(v);
  cache_release(c);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  int files = argc > 1 ? atoi(argv[1]) : 100000;
  std::string dir = bench::folder_argument(argc, argv, 2);
  std::string image = dir + "/hfs_check_bench.img";
  const uint64_t size = 4ull << 30;
  auto t0 = std::chrono::steady_clock::now();
  if (!make_volume(image, size, files))
    return 1;
  printf("made %d files in %.1f s\n", files, seconds_since(t0));

  long ours_kib = 0, fls_kib = 0;
  bench::Side ours{"ours", [&] {
                     int status = 0;
                     in_child(
                         [&] {
                           int fd = open(image.c_str(), O_RDONLY);
                           cache *c = kx_fd_create(fd);
                           HFSVolume *v = hfs_open(c, 0, 0, size, "r");
                           int rc = v ? hfs_check_volume(v, false, false) : -1;
                           hfs_fs_close(v);
                           cache_release(c);
                           return rc == 0 ? 0 : 1;
                         },
                         &status, &ours_kib);
                     return WIFEXITED(status) && WEXITSTATUS(status) == 0;
                   }};
  bench::Side fls{"fls -r", [&] {
                    int status = 0;
                    in_child(
                        [&] {
                          // The listing is fls's work; where it goes is not.
                          int null = open("/dev/null", O_WRONLY);
                          dup2(null, STDOUT_FILENO);
                          execlp("fls", "fls", "-r", image.c_str(), (char *)nullptr);
                          return 127;
                        },
                        &status, &fls_kib);
                    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
                  }};
  bench::compare("HFS Plus check of " + std::to_string(files) + " files against fls -r", {ours, fls});
  printf("   peak resident: ours %ld KiB, fls -r %ld KiB\n", ours_kib, fls_kib);
  unlink(image.c_str());
  return 0;
}
