// Reading a 128-entry GUID partition table from an image file, compared
// like with like:
//   - in process: our reader (`GPTPartitionMap`: header checks, both tables,
//     entries, sector 0) against libfdisk reading the same image
//     (fdisk_assign_device read-only, then its partition table);
//   - as whole processes, as a user runs them: `tamsel-cli list` against
//     `sgdisk -p`, both printing the table to a pipe.
//
//   bench_gpt_read [partitions [reads per run]]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/bench_compare.h"
#include "platform/foundation/error.h"
#include "platform/foundation/task.h"
#include "shared/maps/gpt/GPTPartitionMap.h"

#ifdef HAVE_LIBFDISK
#include <libfdisk.h>
#endif

namespace {

class ImageDevice : public MapDevice {
public:
  explicit ImageDevice(uint64_t bytes) : bytes_(bytes) {}
  uint32_t mediaBlockSize() const override { return 512; }
  uint64_t mediaSize() const override { return bytes_; }

private:
  uint64_t bytes_;
};

class ImageCache : public MapDiskCache {
public:
  explicit ImageCache(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~ImageCache() override { ::close(fd_); }
  bool readFrom(uint64_t offset, void *buffer, uint64_t length) override {
    return ::pread(fd_, buffer, length, off_t(offset)) == ssize_t(length);
  }
  bool writeTo(uint64_t, const void *, uint64_t) override { return false; }
  uint64_t maxOffset() const override { return uint64_t(::lseek(fd_, 0, SEEK_END)); }
  uint32_t sectorSize() const override { return 512; }

private:
  int fd_;
};

#ifdef HAVE_LIBFDISK
// libfdisk's read of the same table: the partitions it lists.
size_t fdisk_read(const std::string &image) {
  fdisk_context *cxt = fdisk_new_context();
  size_t found = 0;
  if (cxt && fdisk_assign_device(cxt, image.c_str(), 1) == 0 && fdisk_is_label(cxt, GPT)) {
    fdisk_table *table = nullptr;
    if (fdisk_get_partitions(cxt, &table) == 0)
      found = fdisk_table_get_nents(table);
    fdisk_unref_table(table);
    fdisk_deassign_device(cxt, 1);
  }
  fdisk_unref_context(cxt);
  return found;
}
#endif

} // namespace

int main(int argc, char **argv) {
  int partitions = argc > 1 ? std::atoi(argv[1]) : 64;
  int reads = argc > 2 ? std::atoi(argv[2]) : 100;
  if (partitions < 1 || partitions > 128 || reads < 1) {
    std::fprintf(stderr, "usage: %s [partitions 1-128 [reads per run]]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/gpt-bench-XXXXXX";
  if (!mkdtemp(dir))
    return 1;
  std::string image = std::string(dir) + "/disk.img";
  const uint64_t bytes = 256ull * 1024 * 1024;
  int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0)
    return 1;
  ::close(fd);
  std::vector<std::string> argv_{"sgdisk", "-o"};
  for (int i = 1; i <= partitions; ++i) {
    argv_.push_back("-n");
    argv_.push_back(std::to_string(i) + ":0:+1M");
    argv_.push_back("-c");
    argv_.push_back(std::to_string(i) + ":partition " + std::to_string(i));
  }
  argv_.push_back(image);
  if (!run_task(argv_, {}).succeeded()) {
    std::fprintf(stderr, "sgdisk could not make the image\n");
    return 1;
  }
  std::printf("GPT read: 128-entry table with %d partitions on a 256 MiB image\n", partitions);

  auto device = std::make_shared<ImageDevice>(bytes);
  size_t ours_found = 0;
  bench::Side ours{"ours", [&] {
                     for (int r = 0; r < reads; ++r) {
                       ImageCache cache(image);
                       Error error;
                       auto map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error);
                       if (!map)
                         return false;
                       ours_found = map->realPartitionCount();
                     }
                     return ours_found == size_t(partitions);
                   }};
  bench::CompareOptions in_process;
  in_process.units_per_run = reads;
  in_process.unit = "read";
#ifdef HAVE_LIBFDISK
  bench::Side fdisk{"libfdisk", [&] {
                      for (int r = 0; r < reads; ++r)
                        if (fdisk_read(image) != size_t(partitions))
                          return false;
                      return true;
                    }};
  bench::compare("GPT read in process", {ours, fdisk}, in_process);
#else
  bench::compare("GPT read in process (ours only: libfdisk-dev not installed)", {ours}, in_process);
#endif

  // Whole processes: each run starts the program this many times.
  int starts = std::max(1, reads / 10);
  bench::CompareOptions processes;
  processes.units_per_run = starts;
  processes.unit = "process";
  auto process_side = [&](const std::string &name, std::vector<std::string> command) {
    return bench::Side{name, [command, starts] {
                         for (int r = 0; r < starts; ++r)
                           if (!run_task(command, {}).succeeded())
                             return false;
                         return true;
                       }};
  };
  bench::Side sgdisk = process_side("sgdisk -p", {"sgdisk", "-p", image});
#ifdef TAMSEL_CLI
  bench::compare("GPT list as a process", {process_side("tamsel-cli list", {TAMSEL_CLI, "list", image}), sgdisk},
                 processes);
#else
  bench::compare("GPT list as a process (sgdisk only: tamsel-cli not built)", {sgdisk}, processes);
#endif
  ::unlink(image.c_str());
  ::rmdir(dir);
  return 0;
}
