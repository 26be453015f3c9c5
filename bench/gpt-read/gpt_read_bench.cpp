// Reading a 128-entry GUID partition table from an image file: our reader
// (header checks, both tables, entries, sector 0) against `sgdisk -p` on the
// same image, run as a whole process each time as a user would.
//
//   bench_gpt_read [partitions [rounds]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/task.h"
#include "shared/maps/gpt/GPTPartitionMap.h"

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

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main(int argc, char **argv) {
  int partitions = argc > 1 ? std::atoi(argv[1]) : 64;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  if (partitions < 1 || partitions > 128 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [partitions 1-128 [rounds]]\n", argv[0]);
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

  auto device = std::make_shared<ImageDevice>(bytes);
  size_t found = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    ImageCache cache(image);
    Error error;
    auto map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error);
    if (!map)
      return 1;
    found = map->realPartitionCount();
  }
  double ours = seconds(std::chrono::steady_clock::now() - t0) / rounds;

  int sgRounds = std::max(1, rounds / 10);
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < sgRounds; ++r)
    if (!run_task({"sgdisk", "-p", image}, {}).succeeded())
      return 1;
  double theirs = seconds(std::chrono::steady_clock::now() - t0) / sgRounds;

  std::printf("GPT read, 128-entry table with %d partitions (%zu read)\n", partitions, found);
  std::printf("  ours:      %10.1f us per read (%d rounds)\n", ours * 1e6, rounds);
  std::printf("  sgdisk -p: %10.1f us per run  (%d rounds)\n", theirs * 1e6, sgRounds);
  std::printf("  ratio sgdisk/ours: %.1f\n", theirs / ours);
  ::unlink(image.c_str());
  ::rmdir(dir);
  return 0;
}
