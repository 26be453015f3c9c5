// Shrinking a FAT32 partition of about 2 GiB in an MBR disk image, filled
// three ways (large files beyond the new end; many small files in nested
// folders with large fragmented files, shrunk by half; nearly full, shrunk
// by 64 MiB), with fatresize on one copy and fat_fs_resize on another, to
// the byte size fatresize gave its partition (learnt from one untimed fatresize first).  Each side runs
// several times, in turns, on a fresh copy of the source from a dropped
// page cache; the first result of each is judged the same way: fsck.fat -n
// through a loop device (root), and the mdir listing and every file's
// SHA-256 against the source image.
//
//   fat_resize_bench [folder [target MiB]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "libfat/fat.h"
#include "bench/common/bench_compare.h"
#include "bench/common/bench_task.h"
#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/task.h"

namespace {

const uint64_t kOffset = 1 << 20;   // the partition starts at sector 2048

using bench::sh;

// The listing and every file's hash, as one text.
std::string tree_of(const std::string &img) {
  std::string spec = img + "@@" + std::to_string(kOffset);
  return sh("export MTOOLS_SKIP_CHECK=1; mdir -/ -a -i '" + spec + "' :: | grep -v 'bytes free'; "
            "mdir -/ -b -i '" + spec + "' :: | grep -v '/$' | while read -r f; do "
            "printf '%s ' \"$f\"; mtype -i '" + spec + "' \"$f\" | sha256sum; done");
}

// sfdisk -d: start and size in sectors of the first partition.
void partition_of(const std::string &img, uint64_t *start, uint64_t *sectors) {
  std::string line = sh("sfdisk -d '" + img + "' | grep 'start='");
  *start = strtoull(line.substr(line.find("start=") + 6).c_str(), nullptr, 10);
  *sectors = strtoull(line.substr(line.find("size=") + 5).c_str(), nullptr, 10);
}

std::string fsck_loop(const std::string &img, uint64_t bytes) {
  if (geteuid() != 0)
    return "skipped (not root)";
  std::string dev = sh("losetup -f --show -r --offset " + std::to_string(kOffset) + " --sizelimit " +
                       std::to_string(bytes) + " '" + img + "'");
  while (!dev.empty() && dev.back() == '\n')
    dev.pop_back();
  TaskResult r = run_task({"fsck.fat", "-n", dev});
  run_task({"losetup", "-d", dev});
  return r.exitStatus == 0 ? "fsck.fat -n clean" : "fsck.fat -n FAILED:\n" + r.output;
}

// One row: a fill of the source volume and the partition size to shrink to.
struct Fill {
  const char *name;
  std::string script;   // bash, with $spec the mtools image spec and $blob a scratch file
  uint64_t target_mib;
};

std::vector<Fill> fills(uint64_t target_mib) {
  return {
      // Early files, most of them deleted, then more: the later ones lie far out.
      {"large files past the end",
       "head -c 64M /dev/urandom > \"$blob\"; for i in $(seq 1 12); do mcopy -i \"$spec\" \"$blob\" ::/E$i.BIN; done; "
       "for i in $(seq 1 10); do mdel -i \"$spec\" ::/E$i.BIN; done; mmd -i \"$spec\" ::/LATER; "
       "for i in $(seq 1 16); do head -c $((i * 3))M \"$blob\" > \"$blob.part\"; mcopy -i \"$spec\" \"$blob.part\" "
       "::/LATER/L$i.BIN; done",
       target_mib},
      // A filler pushes the rest out, then goes: 2400 small files in three
      // levels of folders, and four large files written in interleaved
      // pieces with every other piece deleted, then one file through the holes.
      {"small files in nested folders, fragmented large files; shrink by half",
       "head -c 900M /dev/zero > \"$blob\"; mcopy -i \"$spec\" \"$blob\" ::/FILLER.BIN; tree=\"$blob.tree\"; "
       "rm -rf \"$tree\"; for a in $(seq 1 8); do for b in $(seq 1 6); do d=\"$tree/A$a/B$b\"; mkdir -p \"$d\"; "
       "for f in $(seq 1 50); do head -c $(( (RANDOM % 16 + 1) * 1024 )) /dev/urandom > \"$d/F$f.TXT\"; done; "
       "done; done; mcopy -s -i \"$spec\" \"$tree\"/* ::/; rm -rf \"$tree\"; head -c 8M /dev/urandom > \"$blob\"; "
       "for i in $(seq 1 12); do for k in 1 2 3 4; do mcopy -i \"$spec\" \"$blob\" ::/P$k.$i; done; done; "
       "for i in $(seq 1 12); do mdel -i \"$spec\" ::/P2.$i ::/P4.$i; done; head -c 150M /dev/urandom > \"$blob\"; "
       "mcopy -i \"$spec\" \"$blob\" ::/THROUGH.BIN; mdel -i \"$spec\" ::/FILLER.BIN",
       1024},
      // Filled to its end, then a file from the middle deleted (86 % in
      // use); the shrink takes off 64 MiB.
      {"86 % full; shrink by 64 MiB",
       "head -c 256M /dev/urandom > \"$blob\"; for i in $(seq 1 7); do mcopy -i \"$spec\" \"$blob\" ::/N$i.BIN; done; "
       "head -c 230M /dev/urandom > \"$blob\"; mcopy -i \"$spec\" \"$blob\" ::/LAST.BIN; mdel -i \"$spec\" ::/N3.BIN",
       1984},
  };
}

} // namespace

int main(int argc, char **argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  uint64_t target_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 768;
  for (const char *tool : {"fatresize", "sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
    if (!tool_exists(tool)) {
      fprintf(stderr, "needs %s\n", tool);
      return 1;
    }
  std::string src = folder + "/fat_resize_src.img", a = folder + "/fat_resize_tool.img",
              b = folder + "/fat_resize_ours.img", blob = folder + "/fat_resize_blob.bin";
  const uint64_t part_sectors = (2ull << 30) / 512;
  int failures = 0;
  for (const Fill &fill : fills(target_mib)) {
    sh("rm -f '" + src + "'; truncate -s " + std::to_string(kOffset + (part_sectors << 9) + kOffset) + " '" + src +
       "'; echo 'start=2048, size=" + std::to_string(part_sectors) + ", type=c' | sfdisk -q '" + src + "'");
    sh("mkfs.fat -F 32 --offset 2048 '" + src + "' " + std::to_string(part_sectors / 2) + " >/dev/null");
    sh("export MTOOLS_SKIP_CHECK=1; spec='" + src + "@@" + std::to_string(kOffset) + "'; blob='" + blob + "'; " +
       fill.script + "; rm -f \"$blob\" \"$blob.part\"");
    std::string source_tree = tree_of(src);
    // The size fatresize gives the partition, from one untimed run.
    if (!bench::copy_sparse(src, a))
      return 1;
    const std::string target = std::to_string(fill.target_mib) + "M";
    sh("fatresize -f -n 1 -s " + target + " '" + a + "' >/dev/null");
    uint64_t pstart = 0, psectors = 0;
    partition_of(a, &pstart, &psectors);
    uint64_t new_bytes = psectors * 512;

    auto judge = [&](const std::string &img) {
      return [&, img](int run) {
        if (run != 0)
          return true;
        std::string verdict = fsck_loop(img, new_bytes);
        bool same = tree_of(img) == source_tree;
        printf("   %s: %s; tree and hashes %s\n", img.c_str(), verdict.c_str(), same ? "equal" : "DIFFER");
        failures += !same || verdict.find("FAILED") != std::string::npos;
        return true;
      };
    };
    bench::Side tool{"fatresize", [&] {
                       TaskResult r = run_task({"fatresize", "-f", "-n", "1", "-s", target, a});
                       if (!r.succeeded())
                         fprintf(stderr, "fatresize failed: %s%s\n", r.output.c_str(), r.error.c_str());
                       return r.succeeded();
                     },
                     [&] { return bench::copy_sparse(src, a); }, judge(a)};
    bench::Side ours{"ours", [&] {
                       int fd = ::open(b.c_str(), O_RDWR);
                       cache *c = fd >= 0 ? kx_fd_create(fd) : nullptr;
                       fat_volume *v = c ? fat_fs_open(c, kOffset, part_sectors * 512, "w") : nullptr;
                       if (!v || !(v = fat_fs_resize(v, new_bytes, nullptr, nullptr))) {
                         fprintf(stderr, "fat_fs_resize failed (%d)\n", fat_last_error());
                         return false;
                       }
                       fat_fs_close(v);
                       bool synced = cache_sync(c) == 0;
                       cache_release(c);
                       return synced;
                     },
                     [&] { return bench::copy_sparse(src, b); }, judge(b)};
    bench::compare("shrink of a 2 GiB FAT32 partition to " + std::to_string(new_bytes) + " bytes (" + fill.name + ")",
                   {ours, tool});
  }
  sh("rm -f '" + src + "' '" + a + "' '" + b + "'");
  return failures ? 1 : 0;
}
