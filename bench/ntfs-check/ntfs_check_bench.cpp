// The consistency check against ntfsresize -i -f, which also reads every MFT
// record and accounts every cluster, on the same NTFS volume of about
// 100 000 files (made once with mkntfs and filled over an ntfs-3g mount, then
// kept in the folder for later runs).  Each side runs several times, in
// turns, from a dropped page cache; ours is timed from opening the volume
// (as ntfsresize opens it) to the check's answer.  Prints min/median/max
// and ntfsresize/ours.
//
//   ntfs_check_bench [folder [files]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "platform/foundation/task.h"

namespace {

bool run(const std::vector<std::string> &argv) {
  TaskResult r = run_task(argv);
  if (r.exitStatus != 0)
    fprintf(stderr, "failed: %s\n%s%s", argv[0].c_str(), r.output.c_str(), r.error.c_str());
  return r.exitStatus == 0;
}

bool write_file(const std::string &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// 1000 files to a folder; every fourth file takes a cluster of its own,
// the others stay resident in their records.
bool build(const std::string &image, const std::string &mnt, unsigned files) {
  unlink(image.c_str());
  if (!run({"truncate", "-s", "2G", image}) || !run({"mkntfs", "-f", "-F", "-q", image}))
    return false;
  mkdir(mnt.c_str(), 0700);
  if (!run({"ntfs-3g", image, mnt}))
    return false;
  std::string small(100, 's'), large(3000, 'l');
  bool ok = true;
  for (unsigned i = 0; i < files && ok; ++i) {
    std::string folder = mnt + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0)
      mkdir(folder.c_str(), 0755);
    ok = write_file(folder + "/f" + std::to_string(i), i % 4 == 0 ? large : small);
  }
  sync();
  if (!run({"umount", mnt}) && !run({"fusermount", "-u", mnt}))
    return false;
  // ntfs-3g finishes writing the image as it exits.
  while (run_task({"pgrep", "-f", "ntfs-3g.*" + mnt}).exitStatus == 0)
    usleep(100000);
  rmdir(mnt.c_str());
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  unsigned files = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 100000;
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfsresize"})
    if (!tool_exists(tool)) {
      fprintf(stderr, "needs %s\n", tool);
      return 1;
    }
  std::string image = folder + "/ntfs_check_" + std::to_string(files) + ".img";
  std::string stamp = image + ".done";
  struct stat st;
  if (stat(stamp.c_str(), &st) != 0) {
    printf("making %u files over FUSE...\n", files);
    fflush(stdout);
    if (!build(image, folder + "/ntfs_check_mnt", files))
      return 1;
    run({"touch", stamp});
  }

  uint64_t used = 0, records = 0;
  int answer = -1, tool_status = -1;
  bench::Side ours{"ours", [&] {
                     int fd = ::open(image.c_str(), O_RDONLY);
                     cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
                     ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
                     if (!vol || ntfs_open_volume(vol, c, 0, cache_size(c), "r") != 0) {
                       fprintf(stderr, "cannot open %s\n", image.c_str());
                       return false;
                     }
                     answer = ntfs_check_volume(vol, 0);
                     used = ntfs_used_clusters(vol);
                     records = ntfs_num_mft_records(vol);
                     ntfs_free_volume(vol);
                     cache_release(c);
                     return true;
                   }};
  bench::Side tool{"ntfsresize -i -f", [&] {
                     tool_status = run_task({"ntfsresize", "-i", "-f", image}).exitStatus;
                     return true;
                   }};
  bench::compare("NTFS check of " + std::to_string(files) + " files against ntfsresize -i -f", {ours, tool});
  printf("   volume: %s, %llu MFT records, %llu clusters in use; check answer %d, ntfsresize exit %d\n", image.c_str(),
         static_cast<unsigned long long>(records), static_cast<unsigned long long>(used), answer, tool_status);
  return answer == 0 && tool_status == 0 ? 0 : 1;
}
