// Growing and shrinking NTFS volumes in place, judged by ntfs-3g's tools:
// ntfsfix -n (with the alternate boot sector at the new end), ntfsresize -i
// -f, ntfsinfo's cluster count and dirty flag, the ntfsls -R tree, every
// file's and stream's SHA-256 through ntfscat, ntfscmp of before and after,
// and ntfs-3g mounting and filling the result.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libntfs/ntfs.h"
#include "tests/libntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {
using ntfsfixtures::FuseMount;
using ntfstest::pseudo_random;
using testsupport::run_tool;
using testsupport::TempDir;

constexpr uint64_t MiB = 1ull << 20;

// A file or named stream that a layout wrote, with its digest.
struct Content {
  std::string path;
  std::string stream;   // "" for the unnamed $DATA
  std::string sha;
};

// What a resize reported.
struct Outcome {
  int result = 0;
  ntfs_error_code code = NTFS_OK;
  uint64_t clusters_before = 0;
  uint64_t clusters_after = 0;
  std::vector<std::pair<unsigned, uint32_t>> progress;
};

void record_progress(unsigned phase, uint32_t progress, void *context) {
  static_cast<Outcome *>(context)->progress.emplace_back(phase, progress);
}

// Opens the image's volume over `partition` bytes under `mode`, resizes it
// to `new_size` and closes it.
Outcome resize_image(const std::string &image, uint64_t partition, uint64_t new_size, const char *mode = "w") {
  Outcome o;
  cache *c = ntfsfixtures::open_image(image, true);
  EXPECT_NE(c, nullptr);
  if (!c) {
    o.result = -1;
    return o;
  }
  ntfs_volume *vol = ntfs_alloc_volume();
  if (ntfs_open_volume(vol, c, 0, partition, mode) != 0) {
    ADD_FAILURE() << "open failed with code " << ntfs_last_error(vol);
    ntfs_free_volume(vol);
    cache_release(c);
    o.result = -1;
    return o;
  }
  o.clusters_before = ntfs_num_clusters(vol);
  o.result = ntfs_resize(vol, new_size, record_progress, &o);
  o.code = ntfs_last_error(vol);
  o.clusters_after = ntfs_num_clusters(vol);
  ntfs_close_volume(vol);
  cache_release(c);
  return o;
}

void truncate_image(const std::string &image, uint64_t size) {
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
}

std::string listing(const std::string &image) {
  TaskResult r = run_tool({"ntfsls", "-f", "-R", "-a", image});
  EXPECT_EQ(r.exitStatus, 0) << r.error;
  return r.output;
}

std::string cat_sha(const std::string &image, const Content &c) {
  std::vector<std::string> argv = {"ntfscat", "-f"};
  if (!c.stream.empty())
    argv.insert(argv.end(), {"-a", "0x80", "-n", c.stream});
  argv.insert(argv.end(), {image, c.path});
  TaskResult r = run_tool(argv);
  if (r.exitStatus != 0)
    return "ntfscat failed: " + r.error;
  return ntfsfixtures::sha256(r.output);
}

// ntfscmp lines that report a changed $DATA content of a record from 16 up.
std::vector<std::string> data_content_differences(const std::string &before, const std::string &after) {
  TaskResult r = run_tool({"ntfscmp", before, after});
  std::vector<std::string> bad;
  std::istringstream in(r.output + "\n" + r.error);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long inode = 0;
    if (line.find("content") == std::string::npos || line.find("0x80") == std::string::npos)
      continue;
    size_t at = line.find("Inode ");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "Inode %llu", &inode) == 1 && inode < 16)
      continue;
    bad.push_back(line);
  }
  return bad;
}

// The judges every resized volume must pass.  `image` has been truncated to
// its new size already.
void expect_valid(const std::string &image, uint64_t new_size, uint32_t sector, uint32_t cluster,
                  const char *what) {
  SCOPED_TRACE(what);
  TaskResult fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  EXPECT_NE(fix.output.find("Checking the alternate boot sector... OK"), std::string::npos) << fix.output;
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
  TaskResult m = run_tool({"ntfsinfo", "-f", "-m", image});
  EXPECT_NE(m.output.find("Volume Size in Clusters: " + std::to_string((new_size - sector) / cluster) + "\n"),
            std::string::npos)
      << m.output;
}

void expect_dirty(const std::string &image) {
  TaskResult m = run_tool({"ntfsinfo", "-f", "-m", image});
  size_t at = m.output.find("Volume Flags: 0x");
  ASSERT_NE(at, std::string::npos) << m.output;
  unsigned flags = static_cast<unsigned>(std::strtoul(m.output.c_str() + at + 16, nullptr, 16));
  EXPECT_TRUE(flags & 0x1) << m.output.substr(at, 40);
}

void expect_contents(const std::string &image, const std::vector<Content> &contents) {
  for (const Content &c : contents)
    EXPECT_EQ(cat_sha(image, c), c.sha) << c.path << (c.stream.empty() ? "" : ":" + c.stream);
}

// ntfs-3g mounts the volume and stores a file of `bytes` bytes in it.
void expect_fills(const std::string &image, const std::string &mountpoint, uint64_t bytes) {
  {
    FuseMount m(image, mountpoint);
    ASSERT_TRUE(m.ok()) << m.error();
    std::string block = pseudo_random(MiB, 77);
    int fd = ::open((mountpoint + "/filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (uint64_t at = 0; at < bytes; at += MiB) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(MiB, bytes - at));
      ASSERT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n))
          << "at " << at << ": " << std::strerror(errno);
    }
    ::close(fd);
    ASSERT_TRUE(m.unmount());
  }
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
}

// Free bytes that ntfs-3g reports for the mounted volume.
uint64_t fuse_free_bytes(const std::string &image, const std::string &mountpoint) {
  FuseMount m(image, mountpoint);
  EXPECT_TRUE(m.ok()) << m.error();
  struct statvfs st {};
  if (::statvfs(mountpoint.c_str(), &st) != 0)
    return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// ---------------------------------------------------------------------------
// Layouts written over FUSE

class Writer {
public:
  explicit Writer(const std::string &root) : root_(root) {}
  void dir(const std::string &path) { ::mkdir((root_ + path).c_str(), 0755); }
  bool file(const std::string &path, const std::string &bytes, bool record = true, bool holes = false) {
    int fd = ::open((root_ + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
      return fail(path);
    bool ok = true;
    for (size_t at = 0; at < bytes.size() && ok; at += 65536) {
      size_t n = std::min<size_t>(65536, bytes.size() - at);
      if (holes && bytes.find_first_not_of('\0', at) >= at + n)
        continue;
      ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    ::close(fd);
    if (!ok)
      return fail(path);
    if (record)
      contents.push_back({path, "", ntfsfixtures::sha256(bytes)});
    return true;
  }
  bool stream(const std::string &path, const std::string &name, const std::string &bytes) {
    if (::setxattr((root_ + path).c_str(), ("user." + name).c_str(), bytes.data(), bytes.size(), 0) != 0)
      return fail(path + ":" + name);
    contents.push_back({path, name, ntfsfixtures::sha256(bytes)});
    return true;
  }
  bool compress(const std::string &path) {
    uint32_t attrib = 0;
    std::string p = root_ + path;
    if (::getxattr(p.c_str(), "system.ntfs_attrib_be", &attrib, 4) != 4)
      return fail(path);
    attrib = __builtin_bswap32(__builtin_bswap32(attrib) | 0x800);
    return ::setxattr(p.c_str(), "system.ntfs_attrib_be", &attrib, 4, 0) == 0 || fail(path);
  }
  bool remove(const std::string &path) { return ::unlink((root_ + path).c_str()) == 0 || fail(path); }
  // A file written one cluster at a time with a throw-away file after each
  // piece: its runs need extension records and an $ATTRIBUTE_LIST.
  bool fragmented(const std::string &path, size_t pieces, uint32_t cluster, uint32_t seed) {
    std::string bytes = pseudo_random(pieces * cluster, seed);
    int fd = ::open((root_ + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
      return fail(path);
    dir("/gaps");
    std::string gap = pseudo_random(cluster, seed + 1);
    for (size_t i = 0; i < pieces; ++i) {
      if (::pwrite(fd, bytes.data() + i * cluster, cluster, static_cast<off_t>(i * cluster)) !=
          static_cast<ssize_t>(cluster)) {
        ::close(fd);
        return fail(path);
      }
      if (!file("/gaps/g" + std::to_string(seed) + "-" + std::to_string(i), gap, false)) {
        ::close(fd);
        return false;
      }
    }
    ::close(fd);
    contents.push_back({path, "", ntfsfixtures::sha256(bytes)});
    return true;
  }
  std::vector<Content> contents;
  std::string error;

private:
  bool fail(const std::string &what) {
    error = what + ": " + std::strerror(errno);
    return false;
  }
  std::string root_;
};

struct Layout {
  const char *name;
  uint64_t size;
  uint32_t cluster;
  uint64_t target;
  std::function<bool(Writer &)> write;
  // Files ("/path") and records ("#N") with clusters past the new end
  // before the resize, and a file that has an $ATTRIBUTE_LIST.
  std::vector<std::string> beyond;
  std::string attribute_list;
};

// ntfsinfo's dump of a file ("/path") or record ("#N").
std::string ntfsinfo_dump(const std::string &image, const std::string &what) {
  std::vector<std::string> argv = {"ntfsinfo", "-f", "-v"};
  if (what[0] == '#')
    argv.insert(argv.end(), {"-i", what.substr(1)});
  else
    argv.insert(argv.end(), {"-F", what});
  argv.push_back(image);
  return run_tool(argv).output;
}

// The end (last cluster + 1) of the highest run ntfsinfo lists.
uint64_t highest_cluster_end(const std::string &dump) {
  uint64_t end = 0;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long vcn, lcn, length;
    if (std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) == 3)
      end = std::max<uint64_t>(end, lcn + length);
  }
  return end;
}

std::string compressible(size_t n, uint32_t seed) { return ntfstest::compressible_text(n, seed); }

std::string sparse_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::string a = pseudo_random(70000, seed), b = pseudo_random(9000, seed + 1);
  s.replace(0, a.size(), a);
  s.replace(n / 2, b.size(), b);
  s.replace(n - 5000, 5000, pseudo_random(5000, seed + 2));
  return s;
}

// Fills the free space with `size`-byte files (until the volume is full),
// then removes all but one in `keep`: what is left free is holes of a few
// fillers each, scattered over the volume, below the new end and past it.
bool scatter_holes(Writer &w, size_t size, int keep, uint32_t seed) {
  w.dir("/fill");
  std::string bytes = pseudo_random(size, seed);
  int n = 0;
  while (w.file("/fill/" + std::to_string(n), bytes, false))
    ++n;
  w.remove("/fill/" + std::to_string(n));   // the one that did not fit
  for (int i = 0; i < n; ++i)
    if (i % keep != 0 && !w.remove("/fill/" + std::to_string(i)))
      return false;
  return n > 0;
}

// 64 MiB with 4 KiB clusters, shrunk to 44 MiB.  ntfs-3g puts the first
// file after $LogFile (from 34 MiB), so the 16 MiB file crosses the new end;
// what follows lies past it.  The fillers leave the free space in holes.
bool files_layout(Writer &w) {
  w.dir("/beyond");
  w.dir("/z");
  w.dir("/names");
  bool ok = w.file("/straddle.bin", pseudo_random(16 * MiB, 2));
  for (int i = 0; ok && i < 6; ++i)
    ok = w.file("/beyond/f" + std::to_string(i) + ".bin", pseudo_random(60000 * (i + 1), 10 + i));
  ok = ok && w.file("/sparse.bin", sparse_bytes(2 * MiB, 20), true, true);
  ok = ok && w.compress("/z");
  ok = ok && w.file("/z/text.txt", compressible(300000, 30));
  ok = ok && w.file("/z/mixed.bin", compressible(70000, 31) + pseudo_random(50000, 32) + compressible(90000, 33));
  ok = ok && w.file("/streams.txt", "has streams\n");
  ok = ok && w.stream("/streams.txt", "big", pseudo_random(40000, 40));
  ok = ok && w.stream("/streams.txt", "tiny", "tiny");
  ok = ok && w.fragmented("/attrlist.bin", 300, 4096, 50);
  for (int i = 0; ok && i < 300; ++i)
    ok = w.remove("/gaps/g50-" + std::to_string(i));
  for (const std::string &n : ntfstest::big_directory_names(ok ? 500 : 0))
    if (!w.file("/names/" + n, n))
      return false;
  return ok && scatter_holes(w, 64 * 1024, 4, 60);
}

// 64 MiB shrunk to 24 MiB: mkntfs's $MFTMirr in the middle and $LogFile
// after it move, with the files, into holes between fillers.
bool system_files_layout(Writer &w) {
  // ntfs-3g puts the data of files with holes from about 8 MiB up: a pad
  // with a hole takes that space, so the sparse file lands past the new end.
  std::string pad = std::string(MiB, '\0') + pseudo_random(16 * MiB, 8);
  bool ok = w.file("/pad.bin", pad, false, true);
  ok = ok && w.file("/sparse.bin", sparse_bytes(2 * MiB, 20), true, true);
  ok = ok && w.file("/a.bin", pseudo_random(3 * MiB, 5));
  ok = ok && w.file("/b.txt", compressible(100000, 6));
  ok = ok && w.stream("/b.txt", "extra", pseudo_random(10000, 7));
  ok = ok && w.remove("/pad.bin");
  return ok && scatter_holes(w, 64 * 1024, 5, 62);
}

// 32 MiB with 512-byte clusters (the mirror takes eight clusters) shrunk to
// 12 MiB.
bool small_cluster_layout(Writer &w) {
  // ntfs-3g fills this volume from 5 MiB up: a pad keeps the files past the
  // new end.
  bool ok = w.file("/pad.bin", pseudo_random(9 * MiB, 3), false);
  ok = ok && w.file("/moved.bin", pseudo_random(MiB, 4));
  ok = ok && w.file("/small.txt", "short text that stays resident\n");
  ok = ok && w.stream("/small.txt", "side", pseudo_random(3000, 5));
  ok = ok && w.remove("/pad.bin");
  return ok && scatter_holes(w, 16 * 1024, 6, 61);
}

const Layout kLayouts[] = {
    {"files", 64 * MiB, 4096, 44 * MiB, files_layout,
     {"/straddle.bin", "/beyond/f0.bin", "/beyond/f5.bin", "/z/text.txt", "/streams.txt",
      "/attrlist.bin", "/names"},
     "/attrlist.bin"},
    {"system_files", 64 * MiB, 4096, 24 * MiB, system_files_layout, {"#1", "#2", "/b.txt", "/sparse.bin"}, ""},
    {"small_clusters", 32 * MiB, 512, 12 * MiB, small_cluster_layout, {"#1", "#2", "/moved.bin"}, ""},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class ResizeLayout : public ::testing::TestWithParam<Layout> {};

std::string build_layout(const Layout &l, const std::string &image, std::vector<Content> *contents) {
  ntfsfixtures::FormatOptions o;
  o.size = l.size;
  o.cluster = l.cluster;
  if (!ntfsfixtures::make_volume(image, o))
    return "mkntfs failed";
  FuseMount m(image, image + ".mnt");
  if (!m.ok())
    return "mount failed: " + m.error();
  Writer w(m.path());
  if (!l.write(w))
    return "layout: " + w.error;
  if (!m.unmount())
    return "unmount failed";
  *contents = w.contents;
  return "";
}

TEST_P(ResizeLayout, ShrinkKeepsTreeAndContents) {
  REQUIRE_FUSE();
  const Layout &l = GetParam();
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents;
  std::string why = build_layout(l, image, &contents);
  ASSERT_EQ(why, "");
  std::string before = dir.file("before.img");
  testsupport::run_tool_ok({"cp", "--sparse=always", image, before});
  std::string tree = listing(image);
  const uint64_t new_clusters = (l.target - 512) / l.cluster;
  if (std::getenv("TAMSEL_SHOW_LAYOUT"))
    for (const std::string &what : l.beyond)
      std::printf("%s\n%s\n", what.c_str(), ntfsinfo_dump(image, what).c_str());
  for (const std::string &what : l.beyond)
    EXPECT_GT(highest_cluster_end(ntfsinfo_dump(image, what)), new_clusters) << what << " is not beyond the end";
  if (!l.attribute_list.empty())
    EXPECT_NE(ntfsinfo_dump(image, l.attribute_list).find("$ATTRIBUTE_LIST"), std::string::npos);

  Outcome o = resize_image(image, l.size, l.target);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  EXPECT_EQ(o.clusters_after, new_clusters);
  truncate_image(image, l.target);
  expect_valid(image, l.target, 512, l.cluster, l.name);
  expect_dirty(image);
  EXPECT_EQ(listing(image), tree);
  expect_contents(image, contents);
  for (const std::string &d : data_content_differences(before, image))
    ADD_FAILURE() << "ntfscmp: " << d;
  expect_fills(image, dir.file("mnt"), fuse_free_bytes(image, dir.file("mnt")) * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResizeLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
