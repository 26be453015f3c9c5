// A corpus of small images made by independent tools, for detection.
#pragma once

#include <string>
#include <vector>

#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

namespace detecttest {

struct CorpusImage {
  const char *name;
  const char *expectedClass;
};

inline const std::vector<CorpusImage> &corpus() {
  static const std::vector<CorpusImage> c = {
      {"pc", "PCPartitionMap"},        {"gpt", "GPTPartitionMap"},
      {"hybrid", "GPTPartitionMap"},   {"apple", "ApplePartitionMap"},
      {"blank", "UnrecognisedPartitionMap"}, {"garbage", "UnrecognisedPartitionMap"},
  };
  return c;
}

// Makes the named corpus image (8 MiB, sparse) at `path`.
inline void makeCorpusImage(const std::string &name, const std::string &path) {
  testsupport::make_sparse_image(path, 8 << 20);
  if (name == "pc") {
    testsupport::run_tool_ok({"sfdisk", "-q", path}, "label: dos\nstart=2048, size=4096, type=83\n");
  } else if (name == "gpt") {
    testsupport::run_tool_ok({"sgdisk", "-n", "1:2048:+2M", path});
  } else if (name == "hybrid") {
    testsupport::run_tool_ok({"sgdisk", "-n", "1:2048:+2M", "-t", "1:0700", "-h", "1", path});
  } else if (name == "apple") {
    testsupport::run_tool_ok({"parted", "-s", path, "mklabel", "mac", "mkpart", "v", "hfs+", "1MiB", "3MiB"});
  } else if (name == "garbage") {
    std::string bytes(64 * 1024, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto &b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = char(x);
    }
    // No boot signature; no map signature at any probed block size.
    bytes[510] = bytes[511] = 0;
    for (size_t at = 0; at <= 4096; at += 512)
      bytes[at] = 'x';
    testsupport::write_file_range(path, 0, bytes);
  }
}

} // namespace detecttest
