// The NTFS tests' fixture set: images made once per build tree (under a file
// lock, so parallel test processes share them) and opened read-only.
#pragma once

#include <cstdint>
#include <string>
#include <map>
#include <vector>

#include "tests/fixtures/ntfs/ntfs_fixtures.h"

namespace ntfstest {

struct FileSpec {
  std::string path;      // in the volume, from the root ("/dir/name")
  std::string stream;    // named $DATA stream, or ""
  std::string bytes;
  bool filler = false;   // only there to make records (not judged one by one)
};

struct Fixture {
  std::string name;
  ntfsfixtures::FormatOptions format;
  bool fuse = false;               // built over an ntfs-3g mount
  std::string image;               // the built image (read-only use)
  std::vector<FileSpec> files;     // content written (holes are zeros)
  std::string skip_reason;         // non-empty when it could not be built
};

// Names of the fixtures made with mkntfs and ntfscp only.
std::vector<std::string> plain_fixture_names();
// Names of the fixtures that need FUSE (built only when it works).
std::vector<std::string> fuse_fixture_names();
// The fixture, built on first use.
const Fixture &fixture(const std::string &name);

// Deterministic bytes.
std::string pseudo_random(size_t length, uint32_t seed);
std::string compressible_text(size_t length, uint32_t seed);

// A private copy of a fixture's image in `dir` (for tests that patch it).
std::string copy_image(const Fixture &f, const std::string &dir);

// Reads one whole MFT record of an image (raw, fix-ups in place) and writes
// it back.
std::string read_raw_record(const std::string &image, uint64_t offset, uint32_t size);
void write_raw_record(const std::string &image, uint64_t offset, const std::string &bytes);

} // namespace ntfstest

#define USE_FIXTURE(var, name)                                                                     \
  const ::ntfstest::Fixture &var = ::ntfstest::fixture(name);                                      \
  do {                                                                                             \
    if (!var.skip_reason.empty()) {                                                                \
      if (var.skip_reason.rfind("FUSE unavailable", 0) == 0)                                       \
        TAMSEL_SKIP(var.skip_reason);                                                              \
      FAIL() << "fixture " << (name) << ": " << var.skip_reason;                                   \
    }                                                                                              \
  } while (0)

namespace ntfstest {
// A memory cache holding a copy of an image file (release with cache_release).
cache *memory_copy(const std::string &image);
// The bytes of a memory copy.
uint8_t *memory_bytes(cache *c);
// Streams that fls -r -p lists: "path" or "path:stream" -> "N-128-ID".
std::map<std::string, std::string> fls_streams(const std::string &image);
// The names of the large directories' files.
std::vector<std::string> big_directory_names(size_t count);
} // namespace ntfstest

#include "tests/support/fixtures.h"

namespace ntfstest {
// A volume open over an image's cache: close() (or the end) closes the
// volume, then releases the cache.
struct OpenVolume {
  cache *c = nullptr;
  ntfs_volume *vol = nullptr;
  OpenVolume() = default;
  OpenVolume(const OpenVolume &) = delete;
  OpenVolume &operator=(const OpenVolume &) = delete;
  void close();
  ~OpenVolume() { close(); }
};

// A private copy of a fixture's image in a folder of its own, opened for
// writing (`vol` null when it does not open).
struct Writable : OpenVolume {
  testsupport::TempDir dir;
  std::string image;
  explicit Writable(const Fixture &f, const char *mode = "w");
  // The volume is closed before its folder goes.
  ~Writable() { close(); }
};
} // namespace ntfstest
