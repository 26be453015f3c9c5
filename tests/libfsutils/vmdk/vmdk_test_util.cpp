#include "tests/libfsutils/vmdk/vmdk_test_util.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "libfsutils/kxreadwrite.h"

namespace vmdktest {

cache *open_image(const std::string &path, bool writable) {
  cache *file = kx_open(nullptr, path.c_str(), writable ? O_RDWR : O_RDONLY);
  if (file == nullptr)
    return nullptr;
  cache *image = vmdk_cache_open(file, nullptr);
  cache_release(file);
  return image;
}

void qemu_create(const std::string &path, const std::string &subformat, const std::string &size,
                 const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "vmdk"};
  if (!subformat.empty()) {
    argv.push_back("-o");
    argv.push_back("subformat=" + subformat);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  if (!size.empty())
    argv.push_back(size);
  testsupport::run_tool_ok(argv);
}

void qemu_write(const std::string &path, uint64_t offset, uint64_t length, unsigned pattern) {
  char command[128];
  std::snprintf(command, sizeof command, "write -P 0x%x %llu %llu", pattern, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length));
  testsupport::run_tool_ok({"qemu-io", "-f", "vmdk", "-c", command, path});
}

void qemu_to_raw(const std::string &image, const std::string &raw) {
  testsupport::run_tool_ok({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", image, raw});
}

std::string read_image(cache *image, uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  if (cache_read(image, offset, bytes.data(), length) != 0) {
    ADD_FAILURE() << "cache_read(" << offset << ", " << length << ") failed: " << strerror(errno);
    return {};
  }
  return bytes;
}

std::vector<Range> ranges_of_interest(uint64_t size, std::vector<Range> extra) {
  const uint64_t mib = 1u << 20;
  extra.push_back({0, std::min(size, mib)});
  if (size > mib)
    extra.push_back({size - mib, mib});
  return extra;
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
  if (actual == expected)
    return ::testing::AssertionSuccess();
  size_t n = std::min(actual.size(), expected.size()), i = 0;
  while (i < n && actual[i] == expected[i])
    i++;
  auto show = [](const std::string &s, size_t at) {
    std::string out;
    char hex[8];
    for (size_t k = at; k < s.size() && k < at + 16; k++) {
      std::snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(s[k]));
      out += hex;
    }
    return out;
  };
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << i << ": " << show(actual, i) << "vs "
                                       << show(expected, i);
}

void write_new_file(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::string embedded_descriptor(const std::string &path) {
  std::string area = testsupport::read_file_range(path, 512, 20 * 512);
  size_t nul = area.find('\0');
  return nul == std::string::npos ? area : area.substr(0, nul);
}

} // namespace vmdktest
