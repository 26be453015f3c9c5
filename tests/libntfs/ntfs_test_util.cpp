#include "tests/libntfs/ntfs_test_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace ntfstest {
using ntfsfixtures::FormatOptions;

// Bump when the recipes change: old images are rebuilt.
static const char kRecipeVersion[] = "7";

std::string pseudo_random(size_t length, uint32_t seed) {
  std::string s(length, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string compressible_text(size_t length, uint32_t seed) {
  static const char *words[] = {"partition ", "volume ", "cluster ", "record ", "stream ", "index ",
                                "sector ", "bitmap ", "journal ", "\n"};
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < length) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 10];
  }
  s.resize(length);
  return s;
}

static std::string fixture_dir() {
  const char *bin = std::getenv("TAMSEL_BINARY_DIR");
  std::string dir = std::string(bin && *bin ? bin : "/tmp") + "/ntfs-fixtures";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

static std::map<std::string, Fixture> recipes() {
  std::map<std::string, Fixture> m;
  auto add = [&](Fixture f) { m[f.name] = f; };
  {
    Fixture f;
    f.name = "c4096";
    f.format.cluster = 4096;
    f.format.hidden = 63;
    f.format.heads = 255;
    f.format.sectors = 63;
    f.format.label = "Tamsel Vol";
    f.files = {{"/hello.txt", "", "Hello, NTFS!\n"},
               {"/hello.txt", "alt", "alternate stream"},
               {"/big.bin", "", pseudo_random(300000, 1)},
               {"/big.bin", "meta", pseudo_random(20000, 2)},
               {"/empty.txt", "", ""},
               {"/boot.ini", "", "[boot loader]\r\n"}};
    add(f);
  }
  {
    Fixture f;
    f.name = "c512";
    f.format.cluster = 512;
    f.format.hidden = 2048;
    f.files = {{"/data.bin", "", pseudo_random(100000, 3)}, {"/small.txt", "", "small"}};
    // Enough records to overflow the record cache.
    for (int i = 0; i < 72; ++i)
      f.files.push_back({"/f" + std::to_string(i), "", "file " + std::to_string(i), true});
    add(f);
  }
  {
    Fixture f;
    f.name = "c65536";
    f.format.cluster = 65536;
    f.format.size = 32ull << 20;
    f.files = {{"/data.bin", "", pseudo_random(200000, 4)}};
    add(f);
  }
  {
    Fixture f;
    f.name = "s2048";
    f.format.sector = 2048;
    f.files = {{"/data.bin", "", pseudo_random(70000, 5)}, {"/data.bin", "alt", pseudo_random(9000, 6)}};
    add(f);
  }
  {
    Fixture f;
    f.name = "s4096";
    f.format.sector = 4096;
    f.files = {{"/data.bin", "", pseudo_random(70000, 7)}};
    add(f);
  }
  {
    Fixture f;
    f.name = "fuse";
    f.fuse = true;
    f.format.size = 32ull << 20;
    std::string sparse(1 << 20, '\0');
    std::string a = pseudo_random(5000, 8), b = pseudo_random(70000, 9), c = pseudo_random(3000, 10);
    sparse.replace(0, a.size(), a);
    sparse.replace(300000, b.size(), b);
    sparse.replace(sparse.size() - c.size(), c.size(), c);
    f.files = {{"/dir1/dir2/nested.txt", "", "nested file\n"},
               {"/dir1/sibling.bin", "", pseudo_random(40000, 11)},
               {"/sparse.bin", "", sparse},
               {"/streams.txt", "", "has streams\n"},
               {"/streams.txt", "meta", pseudo_random(5000, 12)},
               {"/streams.txt", "small", "tiny"},
               {"/fill/big.bin", "", pseudo_random(1100 * 4096 + 1234, 13)}};
    add(f);
  }
  {
    Fixture f;
    f.name = "compressed";
    f.fuse = true;
    f.format.size = 32ull << 20;
    std::string mixed;
    for (int i = 0; i < 4; ++i)
      mixed += compressible_text(40000, 20 + i) + pseudo_random(30000, 30 + i);
    std::string holes(600000, '\0');
    std::string t1 = compressible_text(20000, 40), t2 = compressible_text(70000, 41);
    holes.replace(0, t1.size(), t1);
    holes.replace(300000, t2.size(), t2);
    f.files = {{"/z/text.txt", "", compressible_text(200000, 14)},
               {"/z/random.bin", "", pseudo_random(100000, 15)},
               {"/z/mixed.bin", "", mixed},
               {"/z/u65535.txt", "", compressible_text(65535, 16)},
               {"/z/u65536.txt", "", compressible_text(65536, 17)},
               {"/z/u65537.txt", "", compressible_text(65537, 18)},
               {"/z/u131071.txt", "", compressible_text(131071, 19)},
               {"/z/holes.txt", "", holes}};
    add(f);
  }
  {
    Fixture f;
    f.name = "names64k";
    f.fuse = true;
    f.format.cluster = 65536;
    f.format.size = 64ull << 20;
    add(f);
  }
  return m;
}

std::vector<std::string> plain_fixture_names() { return {"c4096", "c512", "c65536", "s2048", "s4096"}; }
std::vector<std::string> fuse_fixture_names() { return {"fuse", "compressed", "names64k"}; }

// The 1500 names of the large directories: mixed case, some non-ASCII,
// none equal to another apart from case.
std::vector<std::string> big_directory_names(size_t count) {
  static const char *stems[] = {"Alpha", "beta", "GAMMA", "Délta", "épsilon", "Zeta", "ÉTA", "theta",
                                "Iota", "ķappa", "Λambda", "mü", "ñu", "Xi", "Ωmega"};
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i)
    names.push_back(std::string(stems[i % 15]) + "-" + std::to_string(i) + (i % 3 == 0 ? ".TXT" : ".txt"));
  return names;
}

static bool write_host_file(const std::string &path, const std::string &bytes, bool sparse_holes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  bool ok = true;
  if (!sparse_holes) {
    ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  } else {
    // Only 4096-byte blocks that are not all zeros are written.
    for (size_t at = 0; at < bytes.size() && ok; at += 4096) {
      size_t n = std::min<size_t>(4096, bytes.size() - at);
      if (bytes.find_first_not_of('\0', at) >= at + n)
        continue;
      ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  }
  ::close(fd);
  return ok;
}

static void mkdirs(const std::string &root, const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir((root + path.substr(0, slash)).c_str(), 0755);
}

static std::string build_fuse(Fixture &f, const std::string &image) {
  std::string mnt = image + ".mnt";
  std::string extra = f.name == "compressed" ? "compression" : "";
  ntfsfixtures::FuseMount m(image, mnt, extra);
  if (!m.ok())
    return "mount failed: " + m.error();
  if (f.name == "fuse") {
    // The big file grows one cluster at a time with a small file written
    // after each piece, so that its runs need several extension records.
    ::mkdir((mnt + "/fill").c_str(), 0755);
    const FileSpec *big = nullptr;
    for (const FileSpec &fs : f.files)
      if (fs.path == "/fill/big.bin")
        big = &fs;
    int fd = ::open((mnt + big->path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
      return std::string("cannot create the big file: ") + std::strerror(errno);
    std::string block = pseudo_random(4096, 99);
    for (size_t at = 0, i = 0; at < big->bytes.size(); at += 4096, ++i) {
      size_t n = std::min<size_t>(4096, big->bytes.size() - at);
      if (::pwrite(fd, big->bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        ::close(fd);
        return "cannot write the big file";
      }
      char name[64];
      std::snprintf(name, sizeof name, "/fill/g%05zu", i);
      if (!write_host_file(mnt + name, block, false)) {
        ::close(fd);
        return "cannot write a filler";
      }
    }
    ::close(fd);
  }
  if (f.name == "compressed") {
    ::mkdir((mnt + "/z").c_str(), 0755);
    uint32_t attrib = 0;
    if (::getxattr((mnt + "/z").c_str(), "system.ntfs_attrib_be", &attrib, 4) != 4)
      return "no system.ntfs_attrib_be";
    attrib = __builtin_bswap32(__builtin_bswap32(attrib) | 0x800);
    if (::setxattr((mnt + "/z").c_str(), "system.ntfs_attrib_be", &attrib, 4, 0) != 0)
      return std::string("setxattr compressed: ") + std::strerror(errno);
  }
  if (f.name == "compressed" || f.name == "names64k") {
    ::mkdir((mnt + "/names").c_str(), 0755);
    for (const std::string &n : big_directory_names(f.name == "names64k" ? 400 : 1500)) {
      std::string p = mnt + "/names/" + n;
      if (!write_host_file(p, n, false))
        return "cannot create " + n + ": " + std::strerror(errno);
    }
  }
  for (const FileSpec &fs : f.files) {
    if (fs.path == "/fill/big.bin")
      continue;
    mkdirs(mnt, fs.path);
    std::string p = mnt + fs.path;
    if (fs.stream.empty()) {
      if (!write_host_file(p, fs.bytes, true))
        return "cannot write " + fs.path + ": " + std::strerror(errno);
    } else if (::setxattr(p.c_str(), ("user." + fs.stream).c_str(), fs.bytes.data(), fs.bytes.size(), 0) != 0) {
      return "cannot set stream " + fs.stream + ": " + std::strerror(errno);
    }
  }
  if (!m.unmount())
    return "unmount failed";
  ::rmdir(mnt.c_str());
  return "";
}

static std::string build(Fixture &f, const std::string &image) {
  if (f.fuse) {
    std::string why = ntfsfixtures::why_no_fuse();
    if (!why.empty())
      return "FUSE unavailable: " + why;
  }
  if (!ntfsfixtures::make_volume(image, f.format))
    return "mkntfs failed";
  if (f.fuse)
    return build_fuse(f, image);
  for (const FileSpec &fs : f.files)
    if (!ntfsfixtures::put_file(image, fs.path, fs.bytes, fs.stream))
      return "ntfscp failed for " + fs.path;
  return "";
}

const Fixture &fixture(const std::string &name) {
  static std::mutex mutex;
  static std::map<std::string, Fixture> built;
  std::lock_guard<std::mutex> g(mutex);
  auto found = built.find(name);
  if (found != built.end())
    return found->second;
  auto all = recipes();
  Fixture f = all.at(name);
  std::string dir = fixture_dir();
  f.image = dir + "/" + name + ".img";
  std::string stamp = f.image + ".v" + kRecipeVersion;
  std::string lock_path = dir + "/" + name + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock >= 0)
    ::flock(lock, LOCK_EX);
  struct stat st;
  if (::stat(stamp.c_str(), &st) != 0) {
    std::string why = build(f, f.image);
    if (why.empty()) {
      int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0)
        ::close(fd);
    } else {
      f.skip_reason = why;
    }
  }
  if (lock >= 0) {
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }
  return built.emplace(name, f).first->second;
}

std::string copy_image(const Fixture &f, const std::string &dir) {
  std::string out = dir + "/" + f.name + ".img";
  testsupport::run_tool_ok({"cp", "--sparse=always", f.image, out});
  return out;
}

std::string read_raw_record(const std::string &image, uint64_t offset, uint32_t size) {
  return testsupport::read_file_range(image, offset, size);
}

void write_raw_record(const std::string &image, uint64_t offset, const std::string &bytes) {
  testsupport::write_file_range(image, offset, bytes);
}

} // namespace ntfstest

#include <sstream>
#include "tests/fixtures/storage/fault_cache.h"

namespace ntfstest {
cache *memory_copy(const std::string &image) {
  std::string bytes = testsupport::read_file(image);
  cache *c = storagefixtures::fault_cache_create(bytes.size());
  std::memcpy(storagefixtures::fault_cache_bytes(c), bytes.data(), bytes.size());
  return c;
}

uint8_t *memory_bytes(cache *c) { return storagefixtures::fault_cache_bytes(c); }

std::map<std::string, std::string> fls_streams(const std::string &image) {
  std::map<std::string, std::string> out;
  std::istringstream in(testsupport::run_tool({"fls", "-r", "-p", image}).output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("r/r ", 0) != 0 && line.rfind("d/d ", 0) != 0)
      continue;
    size_t colon = line.find(":\t");
    if (colon == std::string::npos)
      continue;
    out[line.substr(colon + 2)] = line.substr(4, colon - 4);
  }
  return out;
}
} // namespace ntfstest

namespace ntfstest {
void OpenVolume::close() {
  if (vol)
    ntfs_close_volume(vol);
  vol = nullptr;
  if (c)
    cache_release(c);
  c = nullptr;
}

Writable::Writable(const Fixture &f, const char *mode) {
  image = copy_image(f, dir.path());
  c = ntfsfixtures::open_image(image, true);
  vol = c ? ntfsfixtures::open_volume(c, mode) : nullptr;
}
} // namespace ntfstest
