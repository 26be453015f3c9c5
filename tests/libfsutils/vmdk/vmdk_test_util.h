// Helpers of the VMDK tests: images made by qemu-img, opened through our
// caches, and compared with qemu-img's own reading of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfsutils/cache.h"
#include "libfsutils/vmdk-cache.h"
#include "tests/support/fixtures.h"

namespace vmdktest {

// Opens an image file through a re-openable kx_fd and vmdk_cache_open; null
// with errno on failure.
cache *open_image(const std::string &path, bool writable);

// Releases a cache object at the end of a scope.
struct Held {
  cache *c = nullptr;
  explicit Held(cache *object) : c(object) {}
  ~Held() { cache_release(c); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  cache *get() const { return c; }
  cache *release() { cache *r = c; c = nullptr; return r; }
};

// qemu-img create -f vmdk -o subformat=... path size (plus extra arguments).
void qemu_create(const std::string &path, const std::string &subformat, const std::string &size,
                 const std::vector<std::string> &extra = {});
// qemu-io -c "write -P pattern offset length" on an image.
void qemu_write(const std::string &path, uint64_t offset, uint64_t length, unsigned pattern);
// qemu-img convert -O raw image raw.
void qemu_to_raw(const std::string &image, const std::string &raw);

// Bytes of an image read through our cache.
std::string read_image(cache *image, uint64_t offset, uint64_t length);

// Byte ranges worth comparing in an image of `size` bytes: the given ones
// plus its first and last MiB.
struct Range {
  uint64_t offset;
  uint64_t length;
};
std::vector<Range> ranges_of_interest(uint64_t size, std::vector<Range> extra);

// Success when the two byte strings are equal, else where they first differ.
::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// Creates (or replaces) a file holding `bytes`.
void write_new_file(const std::string &path, const std::string &bytes);

// The text of the embedded descriptor of a sparse extent (up to its NUL).
std::string embedded_descriptor(const std::string &path);

} // namespace vmdktest
