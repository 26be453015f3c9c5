// Shrinking NTFS volumes (mkntfs, sparse images, filled over ntfs-3g) with
// ntfsresize on one copy and ntfs_resize on another, in the same run and to
// the same size in bytes, one row per fill: an 8 GiB volume holding about
// 3 GiB in 2000 files, of which about 2 GiB lie beyond the 4 GiB target;
// the same with every other file deleted and new ones written into the
// holes; a 2 GiB volume of 2400 small files in nested folders and large
// files fragmented by interleaved writes and deletes, shrunk by half; and a
// 2 GiB volume about 90 % full, shrunk by 64 MiB.  Each side runs several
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
#include <vector>

#include "bench/common/bench_compare.h"
#include "bench/common/bench_task.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "platform/foundation/task.h"

namespace {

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
uint64_t bytes_to_move(const std::string &img, uint64_t volume_bytes, uint64_t new_bytes) {
  int fd = ::open(img.c_str(), O_RDONLY);
  cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
  ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
  if (!vol || ntfs_open_volume(vol, c, 0, volume_bytes, "r") != 0) {
    fprintf(stderr, "ntfs_open_volume failed (%u)\n", vol ? static_cast<unsigned>(ntfs_last_error(vol)) : 0u);
    exit(1);
  }
  uint64_t bytes = clusters_to_move(vol, (new_bytes - ntfs_sector_size(vol)) / ntfs_cluster_size(vol)) *
                   ntfs_cluster_size(vol);
  ntfs_close_volume(vol);
  cache_release(c);
  return bytes;
}

bool resize_ours(const std::string &img, uint64_t volume_bytes, uint64_t new_bytes) {
  int fd = ::open(img.c_str(), O_RDWR);
  cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
  ntfs_volume *vol = c ? ntfs_alloc_volume() : nullptr;
  if (!vol || ntfs_open_volume(vol, c, 0, volume_bytes, "w") != 0) {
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

// Many small files (1 to 16 KiB) in two levels of folders.
std::string small_files(int top, int below, int per_folder) {
  return "for a in $(seq 1 " + std::to_string(top) + "); do for b in $(seq 1 " + std::to_string(below) +
         "); do mkdir -p s$a/t$b; for f in $(seq 1 " + std::to_string(per_folder) +
         "); do head -c $(( (RANDOM % 16 + 1) * 1024 )) /dev/urandom > s$a/t$b/f$f.txt; done; done; done";
}

// `count` large files grown in turns by `piece` MiB (fragmented),
// `pieces` times; then every other one deleted and one file of `through`
// MiB written through the holes.
std::string interleaved(const std::string &blob, int count, int pieces, int piece, int through) {
  return "mkdir -p big; for i in $(seq 1 " + std::to_string(pieces) + "); do for k in $(seq 1 " +
         std::to_string(count) + "); do dd if=" + q(blob) + " of=big/p$k.bin bs=" + std::to_string(piece) +
         "M count=1 oflag=append conv=notrunc status=none; done; done; for k in $(seq 2 2 " +
         std::to_string(count) + "); do rm big/p$k.bin; done; for i in $(seq 1 " + std::to_string(through) +
         "); do dd if=" + q(blob) + " of=big/through.bin bs=1M count=1 oflag=append conv=notrunc status=none; done";
}

// One row: a volume made by mkntfs, filled by scripts run in turn over
// ntfs-3g (each in a mount of its own), shrunk to `target` bytes.
struct Fill {
  std::string name;
  uint64_t volume_bytes;
  std::vector<std::string> scripts;
  uint64_t target;
};

} // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  uint64_t target_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4096;
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "ntfsls"})
    if (!tool_exists(tool)) {
      fprintf(stderr, "needs %s\n", tool);
      return 1;
    }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    fprintf(stderr, "needs FUSE (/dev/fuse)\n");
    return 1;
  }
  const std::string src = folder + "/ntfs_resize_src.img", a = folder + "/ntfs_resize_tool.img",
                    b = folder + "/ntfs_resize_ours.img", blob = folder + "/ntfs_resize_blob.bin",
                    mnt = folder + "/ntfs_resize_mnt";
  sh("head -c 4M /dev/urandom > " + q(blob));
  constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  // ntfs-3g fills a volume upward from the end of the MFT zone (an eighth
  // of it), stepping over $MFTMirr and $LogFile in the middle: a pad of
  // zeros takes the start of that space, so that the files begin below the
  // target and much of them lie past it; the pad then goes, and its zeros
  // leave the image.
  const std::string files = write_files(blob, 1, kFiles, "f");
  const std::vector<Fill> rows = {
      {"files", 8 * GiB, {"mkdir -p d{0..19}; head -c 800M /dev/zero > pad; " + files + "; rm pad"},
       target_mib * MiB},
      {"deleted and refilled",
       8 * GiB,
       {"mkdir -p d{0..19}; head -c 800M /dev/zero > pad; " + files + "; rm pad",
        "for i in $(seq 2 2 " + std::to_string(kFiles) + "); do rm d$((i % 20))/f$i.bin; done; " +
            write_files(blob, 1, kFiles / 2, "g")},
       target_mib * MiB},
      {"2400 small files in nested folders, fragmented large files; shrink by half",
       2 * GiB,
       {"head -c 900M /dev/zero > pad; " + small_files(8, 6, 50) + "; " + interleaved(blob, 4, 24, 2, 120) +
        "; rm pad"},
       1 * GiB},
      {"about 90 % full; shrink by 64 MiB",
       2 * GiB,
       {"mkdir -p d{0..19}; " + write_files(blob, 1, 600, "f") +
        "; i=0; while [ \"$(df --output=pcent . | tail -1 | tr -dc 0-9)\" -lt 90 ]; do i=$((i + 1)); "
        "dd if=/dev/urandom of=n$i.bin bs=1M count=32 status=none; done; rm n2.bin"},
       2 * GiB - 64 * MiB},
  };

  int failures = 0;
  for (const Fill &row : rows) {
    sh("rm -f " + q(src) + "; truncate -s " + std::to_string(row.volume_bytes) + " " + q(src) + "; mkntfs -f -F -q " +
       q(src) + " >/dev/null 2>&1");
    for (const std::string &script : row.scripts)
      in_mount(src, mnt, script);
    sh("fallocate --dig-holes " + q(src));
    const uint64_t new_bytes = row.target;
    std::string source_tree = tree_of(src, mnt);
    uint64_t relocated = bytes_to_move(src, row.volume_bytes, new_bytes);
    bench::Side tool{"ntfsresize", [&] { return resize_tool(a, new_bytes); },
                     [&] { return bench::copy_sparse(src, a); },
                     [&](int run) {
                       failures += run == 0 && !judge(a, mnt, new_bytes, source_tree, false);
                       return true;
                     }};
    bench::Side ours{"ours", [&] { return resize_ours(b, row.volume_bytes, new_bytes); },
                     [&] { return bench::copy_sparse(src, b); },
                     [&](int run) {
                       failures += run == 0 && !judge(b, mnt, new_bytes, source_tree, true);
                       return true;
                     }};
    char title[300];
    snprintf(title, sizeof title, "NTFS shrink of a %llu MiB volume to %llu bytes (%s; %.1f MiB relocated)",
             static_cast<unsigned long long>(row.volume_bytes / MiB), static_cast<unsigned long long>(new_bytes),
             row.name.c_str(), static_cast<double>(relocated) / MiB);
    bench::compare(title, {ours, tool});
  }
  sh("rm -rf " + q(src) + " " + q(a) + " " + q(b) + " " + q(blob) + " " + q(mnt));
  return failures ? 1 : 0;
}
