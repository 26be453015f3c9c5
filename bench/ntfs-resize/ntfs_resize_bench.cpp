// Shrinking an 8 GiB NTFS volume (mkntfs, sparse image) holding about 3 GiB
// in 2000 files, of which about 2 GiB lie beyond the 4 GiB target,
// with ntfsresize on one copy and ntfs_resize on another, in the same run
// and to the same size in bytes.  A second variant first deletes every
// other file and writes new ones into the holes.  Each side runs several
// times, in turns, on a fresh copy of the source from a dropped page cache;
// prints min/median/max of both, ntfsresize/ours and the bytes relocated,
// and judges the first result of each side the same way:
// ntfsresize -i -f, the ntfsls -R listing and every file's SHA-256 against
// the source.  Ours must also pass ntfsfix -n once the image is cut to the
// new size; ntfsresize's is reported, not counted (it writes no backup boot
// sector at the new end).
//
//   ntfs_resize_bench [folder [target MiB]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_task.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/task.h"

namespace {

constexpr uint64_t kVolumeBytes = 8ull << 30;
constexpr int kFiles = 2000;

using bench::sh;

std::string q(const std::string &s) { return "'" + s + "'"; }

// Mounts the image over FUSE at `mnt` and runs `script` there.
std::string in_mount(const std::string &img, const std::string &mnt, const std::string &script,
                     const std::string &options = "") {
  sh("mkdir -p " + q(mnt) + "; ntfs-3g " + (options.empty() ? "" : "-o " + options + " ") + q(img) + " " + q(mnt));
  TaskResult r = run_task({"bash", "-c", "set -eo pipefail; cd " + q(mnt) + "; " + script});
  // ntfs-3g finishes writing the image as it exits ("[n]" keeps the wait
  // from matching its own command line).
  sh("sync; umount " + q(mnt) + "; while pgrep -f " + q("[n]tfs-3g .*" + mnt) + " >/dev/null; do sleep 0.05; done");
  if (r.exitStatus != 0) {
    fprintf(stderr, "failed in %s: %s\n%s%s", img.c_str(), script.c_str(), r.output.c_str(), r.error.c_str());
    exit(1);
  }
  return r.output;
}

// Writes files f<first>..f<last> of 64 KiB to about 3 MiB each.
std::string write_files(const std::string &blob, int first, int last, const std::string &prefix) {
  return "for i in $(seq " + std::to_string(first) + " " + std::to_string(last) + "); do "
         "n=$(( (i * 7919 % 47 + 1) * 64 * 1024 )); "
         "dd if=" + q(blob) + " of=d$((i % 20))/" + prefix + "$i.bin bs=64K iflag=skip_bytes,count_bytes "
         "skip=$(( i * 4096 % 1048576 )) count=$n status=none; done";
}

// The listing, and every file's hash as ntfs-3g reads it.
std::string tree_of(const std::string &img, const std::string &mnt) {
  std::string listing = sh("ntfsls -f -R -a " + q(img));
  return listing + in_mount(img, mnt, "find . -type f -print0 | sort -z | xargs -0 sha256sum", "ro");
}

// Clusters of non-resident attributes whose runs end past the new end:
// what the shrink must copy.
uint64_t clusters_to_move(ntfs_volume *vol, uint64_t new_clusters) {
  uint64_t total = 0;
  for (uint64_t index = 0;; ++index) {
    uint8_t *record = ntfs_get_file(vol, index);
    if (!record) {
      if (ntfs_last_error(vol) == NTFS_ESHORT)
        return total;
      continue;
    }
    if (ntfs_record_flags(record) & 1) {
      bool invalid = false;
      for (uint8_t *a = ntfs_first_attr(record, &invalid); a; a = ntfs_next_attr(record, a, &invalid)) {
        const char *name = ntfs_attr_name(a);
        if (index == 8 && name && std::strcmp(name, "$Bad") == 0)
          continue;
        ntfs_run_iterator *it = ntfs_runs_of_attr(a);
        while (const ntfs_run *run = it ? ntfs_next_run(it) : nullptr)
          if (run->offset != NTFS_SPARSE && static_cast<uint64_t>(run->offset) + run->count > new_clusters)
            total += run->count;
        ntfs_free_run_iterator(it);
      }
    }
    ntfs_release_file(record);
  }
}

// The bytes the shrink of `img` to `new_bytes` must copy (read-only, untimed).
uint64_t bytes_to_move(const std::string &img, uint64_t new_bytes) {
  int fd = ::open(img.c_str(), O_RDONLY);
  cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
  ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
  if (!vol || ntfs_open_volume(vol, c, 0, kVolumeBytes, "r") != 0) {
    fprintf(stderr, "ntfs_open_volume failed (%u)\n", vol ? static_cast<unsigned>(ntfs_last_error(vol)) : 0u);
    exit(1);
  }
  uint64_t bytes = clusters_to_move(vol, (new_bytes - ntfs_sector_size(vol)) / ntfs_cluster_size(vol)) *
                   ntfs_cluster_size(vol);
  ntfs_close_volume(vol);
  cache_release(c);
  return bytes;
}

bool resize_ours(const std::string &img, uint64_t new_bytes) {
  int fd = ::open(img.c_str(), O_RDWR);
  cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
  ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
  if (!vol || ntfs_open_volume(vol, c, 0, kVolumeBytes, "w") != 0) {
    fprintf(stderr, "ntfs_open_volume failed (%u)\n", vol ? static_cast<unsigned>(ntfs_last_error(vol)) : 0u);
    return false;
  }
  if (ntfs_resize(vol, new_bytes, nullptr, nullptr) != 0) {
    fprintf(stderr, "ntfs_resize failed (%u)\n", ntfs_last_error(vol));
    return false;
  }
  ntfs_close_volume(vol);
  bool synced = cache_sync(c) == 0;
  cache_release(c);
  return synced;
}

bool resize_tool(const std::string &img, uint64_t new_bytes) {
  TaskOptions options;
  options.input = "y\n";
  TaskResult r = run_task({"ntfsresize", "-f", "-f", "-s", std::to_string(new_bytes), img}, options);
  if (r.exitStatus != 0)
    fprintf(stderr, "ntfsresize failed:\n%s%s", r.output.c_str(), r.error.c_str());
  return r.exitStatus == 0;
}

// Judges one result; true when it passed what counts.
bool judge(const std::string &img, const std::string &mnt, uint64_t new_bytes, const std::string &source_tree,
           bool ours) {
  TaskResult info = run_task({"ntfsresize", "-i", "-f", img});
  bool same = tree_of(img, mnt) == source_tree;
  sh("truncate -s " + std::to_string(new_bytes) + " " + q(img));
  TaskResult fix = run_task({"ntfsfix", "-n", img});
  bool alternate = fix.exitStatus == 0 && fix.output.find("Checking the alternate boot sector... OK") != std::string::npos;
  printf("    %-11s ntfsresize -i -f %s; tree and hashes %s; ntfsfix -n after truncate %s%s\n",
         ours ? "ntfs_resize" : "ntfsresize", info.exitStatus == 0 ? "ok" : "FAILED", same ? "equal" : "DIFFER",
         alternate ? "ok" : "fails", ours || alternate ? "" : " (reported, not counted)");
  return info.exitStatus == 0 && same && (alternate || !ours);
}

} // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  uint64_t target_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4096;
  const uint64_t new_bytes = target_mib << 20;
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "ntfsls"})
    if (!tool_exists(tool)) {
      fprintf(stderr, "needs %s\n", tool);
      return 1;
    }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    fprintf(stderr, "needs FUSE (/dev/fuse)\n");
    return 1;
  }
  const std::string src = folder + "/ntfs_resize_src.img", frag = folder + "/ntfs_resize_frag.img",
                    a = folder + "/ntfs_resize_tool.img", b = folder + "/ntfs_resize_ours.img",
                    blob = folder + "/ntfs_resize_blob.bin", mnt = folder + "/ntfs_resize_mnt";
  sh("rm -f " + q(src) + "; truncate -s " + std::to_string(kVolumeBytes) + " " + q(src) + "; mkntfs -f -F -q " +
     q(src) + " >/dev/null 2>&1; head -c 4M /dev/urandom > " + q(blob));
  // ntfs-3g fills the volume upward from the end of the MFT zone (1 GiB),
  // stepping over $MFTMirr and $LogFile in the middle: a pad of zeros takes
  // the start of that space, so that the files begin below 4 GiB and about
  // 2 GiB of them (with $LogFile) lie past it; the pad then goes, and its
  // zeros leave the image.
  in_mount(src, mnt, "mkdir -p d{0..19}; head -c 800M /dev/zero > pad; " + write_files(blob, 1, kFiles, "f") +
                         "; rm pad");
  sh("fallocate --dig-holes " + q(src));
  sh("cp --sparse=always " + q(src) + " " + q(frag));
  in_mount(frag, mnt, "for i in $(seq 2 2 " + std::to_string(kFiles) + "); do rm d$((i % 20))/f$i.bin; done; " +
                          write_files(blob, 1, kFiles / 2, "g"));

  int failures = 0;
  for (const std::string &source : {src, frag}) {
    std::string source_tree = tree_of(source, mnt);
    uint64_t relocated = bytes_to_move(source, new_bytes);
    bench::Side tool{"ntfsresize", [&] { return resize_tool(a, new_bytes); },
                     [&] { return bench::copy_sparse(source, a); },
                     [&](int run) {
                       failures += run == 0 && !judge(a, mnt, new_bytes, source_tree, false);
                       return true;
                     }};
    bench::Side ours{"ours", [&] { return resize_ours(b, new_bytes); }, [&] { return bench::copy_sparse(source, b); },
                     [&](int run) {
                       failures += run == 0 && !judge(b, mnt, new_bytes, source_tree, true);
                       return true;
                     }};
    char title[200];
    snprintf(title, sizeof title, "NTFS shrink of an 8 GiB volume to %llu bytes (%s; %.1f MiB relocated)",
             static_cast<unsigned long long>(new_bytes), source == src ? "files" : "deleted and refilled",
             static_cast<double>(relocated) / (1 << 20));
    bench::compare(title, {ours, tool});
  }
  sh("rm -rf " + q(src) + " " + q(frag) + " " + q(a) + " " + q(b) + " " + q(blob) + " " + q(mnt));
  return failures ? 1 : 0;
}
