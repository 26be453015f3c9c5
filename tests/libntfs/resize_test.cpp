// Growing and shrinking NTFS volumes in place, judged by ntfs-3g's tools:
// ntfsfix -n (with the alternate boot sector at the new end), ntfsresize -i
// -f, ntfsinfo's cluster count and dirty flag, the ntfsls -R tree, every
// file's and stream's SHA-256 through ntfscat, ntfscmp of before and after,
// and ntfs-3g mounting and filling the result.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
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
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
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
  if (std::getenv("TAMSEL_NTFS_ERRORS"))
    ntfs_set_option_flags(NTFS_OPTION_PRINT_ERRORS);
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

// Our own check of the image's volume answers 0.
void expect_check(const std::string &image) {
  cache *c = ntfsfixtures::open_image(image);
  ASSERT_NE(c, nullptr);
  ntfs_error_code code = NTFS_OK;
  ntfs_volume *vol = ntfsfixtures::open_volume(c, "r!", &code);
  EXPECT_NE(vol, nullptr) << "open failed with code " << code;
  if (vol) {
    EXPECT_EQ(ntfs_check_volume(vol, 0), 0) << "code " << ntfs_last_error(vol);
    ntfs_free_volume(vol);
  }
  cache_release(c);
}

// Phase 1 begins indeterminate and never goes back; phase 0 ends it,
// indeterminate.  `moved` says whether any data was copied.
void expect_progress(const Outcome &o, bool moved) {
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(o.progress.back(), std::make_pair(NTFS_PHASE_RESIZE, NTFS_PROGRESS_INDETERMINATE));
  const bool shrink = o.progress.front().first == NTFS_PHASE_RELOCATE;
  if (shrink) {
    EXPECT_EQ(o.progress.front().second, NTFS_PROGRESS_INDETERMINATE);
  }
  uint32_t last = 0;
  size_t values = 0;
  for (size_t i = 1; i + 1 < o.progress.size(); ++i) {
    EXPECT_EQ(o.progress[i].first, NTFS_PHASE_RELOCATE) << "at " << i;
    EXPECT_NE(o.progress[i].second, NTFS_PROGRESS_INDETERMINATE) << "at " << i;
    EXPECT_GE(o.progress[i].second, last) << "at " << i;
    EXPECT_LE(o.progress[i].second, 10000u) << "at " << i;
    last = o.progress[i].second;
    ++values;
  }
  EXPECT_EQ(values > 0, moved);
  if (moved) {
    EXPECT_EQ(last, 10000u);
  }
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
  const std::string &root() const { return root_; }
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
  // A file in one run past the end that lands in several free runs.
  std::string lands_in_pieces;
};

size_t run_count(const std::string &dump) {
  size_t n = 0;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long vcn, lcn, length;
    n += std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) == 3;
  }
  return n;
}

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
     "/attrlist.bin", "/straddle.bin"},
    {"system_files", 64 * MiB, 4096, 24 * MiB, system_files_layout, {"#1", "#2", "/b.txt", "/sparse.bin"}, "", ""},
    {"small_clusters", 32 * MiB, 512, 12 * MiB, small_cluster_layout, {"#1", "#2", "/moved.bin"}, "", "/moved.bin"},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class NtfsResizeLayout : public ::testing::TestWithParam<Layout> {};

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

TEST_P(NtfsResizeLayout, ShrinkKeepsTreeAndContents) {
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
  for (const std::string &what : l.beyond) {
    EXPECT_GT(highest_cluster_end(ntfsinfo_dump(image, what)), new_clusters) << what << " is not beyond the end";
  }
  expect_check(image);
  if (!l.attribute_list.empty()) {
    EXPECT_NE(ntfsinfo_dump(image, l.attribute_list).find("$ATTRIBUTE_LIST"), std::string::npos);
  }
  if (!l.lands_in_pieces.empty()) {
    EXPECT_EQ(run_count(ntfsinfo_dump(image, l.lands_in_pieces)), 1u);
  }

  Outcome o = resize_image(image, l.size, l.target);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  EXPECT_EQ(o.clusters_after, new_clusters);
  truncate_image(image, l.target);
  expect_valid(image, l.target, 512, l.cluster, l.name);
  expect_dirty(image);
  expect_progress(o, true);
  if (!l.lands_in_pieces.empty()) {
    EXPECT_GT(run_count(ntfsinfo_dump(image, l.lands_in_pieces)), 1u);
  }
  EXPECT_EQ(listing(image), tree);
  expect_check(image);
  expect_contents(image, contents);
  for (const std::string &d : data_content_differences(before, image))
    ADD_FAILURE() << "ntfscmp: " << d;
  expect_fills(image, dir.file("mnt"), fuse_free_bytes(image, dir.file("mnt")) * 9 / 10);
  expect_check(image);
}

INSTANTIATE_TEST_SUITE_P(NtfsLayouts, NtfsResizeLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Volumes made by mkntfs with files copied in by ntfscp

struct PlainFile {
  std::string path;
  std::string bytes;
};

std::vector<Content> plain_volume(const std::string &image, uint64_t size, uint32_t cluster,
                                  const std::vector<PlainFile> &files) {
  ntfsfixtures::FormatOptions o;
  o.size = size;
  o.cluster = cluster;
  std::vector<Content> contents;
  if (!ntfsfixtures::make_volume(image, o))
    return contents;
  for (const PlainFile &f : files) {
    ntfsfixtures::put_file(image, f.path, f.bytes);
    contents.push_back({f.path, "", ntfsfixtures::sha256(f.bytes)});
  }
  return contents;
}

uint64_t info_number(const std::string &image, const std::string &key) {
  std::string out = run_tool({"ntfsinfo", "-f", "-m", image}).output;
  size_t at = out.find(key + ": ");
  return at == std::string::npos ? UINT64_MAX : std::strtoull(out.c_str() + at + key.size() + 2, nullptr, 10);
}

// Reads $Bitmap and $BadClus:$Bad through the engine.
struct SystemLengths {
  uint64_t bitmap_bytes = 0;
  uint64_t bad_bytes = 0;
  std::string bitmap;
};

SystemLengths system_lengths(const std::string &image) {
  SystemLengths l;
  cache *c = ntfsfixtures::open_image(image);
  ntfs_volume *vol = c ? ntfsfixtures::open_volume(c, "r!") : nullptr;
  EXPECT_NE(vol, nullptr);
  if (vol) {
    bool ok = false;
    l.bitmap = ntfsfixtures::read_all(ntfs_volume_bitmap(vol), &ok);
    EXPECT_TRUE(ok);
    l.bitmap_bytes = l.bitmap.size();
    ntfs_stream *bad = ntfs_open_stream(vol, 8, NTFS_AT_DATA, "$Bad");
    EXPECT_NE(bad, nullptr);
    if (bad) {
      l.bad_bytes = ntfs_stream_size(bad);
      ntfs_close_stream(bad);
    }
    ntfs_free_volume(vol);
  }
  if (c)
    cache_release(c);
  return l;
}

bool bit_set(const std::string &bitmap, uint64_t cluster) {
  return (static_cast<uint8_t>(bitmap.at(cluster / 8)) >> (cluster % 8)) & 1;
}

struct SizeCase {
  const char *name;
  uint64_t image_size;    // what mkntfs formats
  uint64_t new_size;      // the partition after the resize
  uint64_t bitmap_bytes;  // $Bitmap's length after it
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// 64 MiB gives 16383 clusters; 64 MiB + 4 KiB gives 16384.
const SizeCase kSizeCases[] = {
    {"same_cluster_count", 64 * MiB, 64 * MiB, 2048},
    {"grow_one_cluster_same_words", 64 * MiB, 16384ull * 4096 + 512, 2048},
    {"grow_one_cluster_new_word", 64 * MiB + 4096, 16385ull * 4096 + 512, 2056},
};

class NtfsResizeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NtfsResizeSizes, MovesNothingAndSetsLengths) {
  const SizeCase &sc = GetParam();
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents = plain_volume(image, sc.image_size, 4096, {{"/a.bin", pseudo_random(300000, 1)}});
  ASSERT_FALSE(contents.empty());
  expect_check(image);
  const uint64_t old_clusters = info_number(image, "Volume Size in Clusters");
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  if (sc.new_size > sc.image_size)
    truncate_image(image, sc.new_size);
  Outcome o = resize_image(image, sc.new_size, sc.new_size);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  truncate_image(image, sc.new_size);
  const uint64_t new_clusters = (sc.new_size - 512) / 4096;
  EXPECT_EQ(o.clusters_after, new_clusters);
  EXPECT_EQ(o.clusters_before, old_clusters);
  expect_valid(image, sc.new_size, 512, 4096, sc.name);
  expect_dirty(image);
  expect_check(image);
  expect_contents(image, contents);
  expect_progress(o, false);
  EXPECT_EQ(o.progress.size(), 1u);   // no relocation phase at all
  EXPECT_EQ(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
  SystemLengths l = system_lengths(image);
  EXPECT_EQ(l.bitmap_bytes, sc.bitmap_bytes);
  EXPECT_EQ(l.bad_bytes, new_clusters * 4096);
  for (uint64_t c = old_clusters; c < new_clusters; ++c)
    EXPECT_FALSE(bit_set(l.bitmap, c)) << "cluster " << c;
  for (uint64_t c = new_clusters; c < 8 * l.bitmap_bytes; ++c)
    EXPECT_TRUE(bit_set(l.bitmap, c)) << "bit " << c << " past the end";
  // The boot sector's count (total sectors at byte 40).
  std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_EQ(ntfsfixtures::get_le(boot, 40, 8), new_clusters * 8);
}

INSTANTIATE_TEST_SUITE_P(NtfsSizes, NtfsResizeSizes, ::testing::ValuesIn(kSizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NtfsResize, ShrinkWithNothingPastTheEndMovesNothing) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  // ntfscp puts files after $LogFile (34 MiB); the mirror is at 32 MiB.
  std::vector<Content> contents = plain_volume(image, 64 * MiB, 4096, {{"/a.bin", pseudo_random(200000, 2)}});
  ASSERT_FALSE(contents.empty());
  ASSERT_LT(highest_cluster_end(ntfsinfo_dump(image, "/a.bin")), 40 * MiB / 4096);
  expect_check(image);
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  Outcome o = resize_image(image, 64 * MiB, 40 * MiB);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  truncate_image(image, 40 * MiB);
  expect_valid(image, 40 * MiB, 512, 4096, "nothing beyond");
  expect_check(image);
  expect_contents(image, contents);
  expect_progress(o, false);
  EXPECT_EQ(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
}

TEST(NtfsResize, BelowTheUsedSpaceFailsWithCode10AndKeepsTheVolume) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents = plain_volume(
      image, 64 * MiB, 4096, {{"/small.bin", pseudo_random(50000, 3)}, {"/big.bin", pseudo_random(30 * MiB, 4)}});
  ASSERT_FALSE(contents.empty());
  expect_check(image);
  const uint64_t old_clusters = info_number(image, "Volume Size in Clusters");
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  Outcome o = resize_image(image, 64 * MiB, 24 * MiB);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.code, NTFS_ENOSPC);
  EXPECT_EQ(o.clusters_after, old_clusters);
  // Records before the big file's moved and stay moved.
  EXPECT_LT(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
  TaskResult fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
  EXPECT_EQ(info_number(image, "Volume Size in Clusters"), old_clusters);
  expect_check(image);
  expect_contents(image, contents);
}

// Fails only when the volume was opened over the partition's own size.
TEST(NtfsResize, ClampedPartitionKeepsTheMirrorsMiddleCluster) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  // The 12 MiB file lies from 34 MiB to 46 MiB, across the new end (40 MiB)
  // and inside the smaller partition (48 MiB).
  std::vector<Content> contents = plain_volume(
      image, 64 * MiB, 4096, {{"/small.bin", pseudo_random(50000, 5)}, {"/big.bin", pseudo_random(12 * MiB, 6)}});
  ASSERT_FALSE(contents.empty());
  ASSERT_GT(highest_cluster_end(ntfsinfo_dump(image, "/big.bin")), 40 * MiB / 4096);
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  ASSERT_EQ(mirror, info_number(image, "Volume Size in Clusters") / 2);   // mkntfs's middle cluster
  expect_check(image);
  Outcome o = resize_image(image, 48 * MiB, 40 * MiB, "w*");
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  truncate_image(image, 40 * MiB);
  expect_valid(image, 40 * MiB, 512, 4096, "w* over 48 MiB");
  expect_check(image);
  expect_contents(image, contents);
  EXPECT_EQ(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
  EXPECT_TRUE(bit_set(system_lengths(image).bitmap, mirror));
}

// A volume whose sector count fills its partition, with its middle cluster
// reserved for the backup boot sector: mkntfs's 64 MiB volume cut to 16000
// clusters (its files lie below 54 MiB), the image cut to the volume, the
// bits past the new end and the middle cluster's bit set.
constexpr uint64_t kFilledClusters = 16000;

void filled_partition_volume(const std::string &image, const std::vector<PlainFile> &files,
                             std::vector<Content> *contents) {
  *contents = plain_volume(image, 64 * MiB, 4096, files);
  ASSERT_FALSE(contents->empty());
  for (const PlainFile &f : files)
    ASSERT_LE(highest_cluster_end(ntfsinfo_dump(image, f.path)), kFilledClusters) << f.path;
  std::string boot = testsupport::read_file_range(image, 0, 512);
  ntfsfixtures::put_le(boot, 40, 8, kFilledClusters * 8);
  testsupport::write_file_range(image, 0, boot);
  truncate_image(image, kFilledClusters * 4096);
  std::string dump = ntfsinfo_dump(image, "#6");
  unsigned long long vcn = 0, lcn = 0, length = 0;
  ASSERT_NE(dump.find("Runlist"), std::string::npos);
  ASSERT_EQ(std::sscanf(dump.c_str() + dump.find("\n", dump.find("Runlist")), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn,
                        &length),
            3);
  const uint64_t bitmap_at = lcn * 4096;
  std::string bits = testsupport::read_file_range(image, bitmap_at, 2048);
  for (uint64_t c = kFilledClusters; c < 8 * bits.size(); ++c)
    bits[c / 8] = static_cast<char>(bits[c / 8] | (1 << (c % 8)));
  const uint64_t middle = kFilledClusters / 2;
  ASSERT_FALSE(bit_set(bits, middle));
  bits[middle / 8] = static_cast<char>(bits[middle / 8] | (1 << (middle % 8)));
  testsupport::write_file_range(image, bitmap_at, bits);
}

TEST(NtfsResize, FilledPartitionBelowTheUsedSpaceFailsAndStillChecks) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents;
  filled_partition_volume(image, {{"/big.bin", pseudo_random(19 * MiB, 7)}}, &contents);
  expect_check(image);
  Outcome o = resize_image(image, kFilledClusters * 4096, 16 * MiB);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.code, NTFS_ENOSPC);
  EXPECT_EQ(o.clusters_after, kFilledClusters);
  expect_check(image);
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
  expect_contents(image, contents);
  EXPECT_TRUE(bit_set(system_lengths(image).bitmap, kFilledClusters / 2));
}

TEST(NtfsResize, FilledPartitionShrinkReleasesTheMiddleCluster) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents;
  filled_partition_volume(image, {{"/a.bin", pseudo_random(4 * MiB, 8)}}, &contents);
  expect_check(image);
  Outcome o = resize_image(image, kFilledClusters * 4096, 48 * MiB);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  truncate_image(image, 48 * MiB);
  expect_valid(image, 48 * MiB, 512, 4096, "filled partition");
  expect_check(image);
  expect_contents(image, contents);
  EXPECT_FALSE(bit_set(system_lengths(image).bitmap, kFilledClusters / 2));
}

// A cluster in use past the new end that no file holds fails the final
// check (code 12) after $MFTMirr moved (the boot sector changed); the volume
// keeps its old cluster count, so the close writes the backup boot sector
// into the old, reserved middle cluster, never into the middle of the
// smaller count, where relocated data may lie.
TEST(NtfsResize, ClusterInUsePastTheEndWithoutOwnerFailsWithCode12) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents;
  filled_partition_volume(image, {{"/a.bin", pseudo_random(2 * MiB, 9)}}, &contents);
  std::string dump = ntfsinfo_dump(image, "#6");
  unsigned long long vcn = 0, lcn = 0, length = 0;
  ASSERT_EQ(std::sscanf(dump.c_str() + dump.find("\n", dump.find("Runlist")), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn,
                        &length),
            3);
  const uint64_t orphan = 15000;
  std::string byte = testsupport::read_file_range(image, lcn * 4096 + orphan / 8, 1);
  byte[0] = static_cast<char>(byte[0] | (1 << (orphan % 8)));
  testsupport::write_file_range(image, lcn * 4096 + orphan / 8, byte);
  const uint64_t new_size = 24 * MiB;
  const uint64_t new_middle = (new_size - 512) / 4096 / 2;
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  Outcome o = resize_image(image, kFilledClusters * 4096, new_size);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.code, NTFS_EINCONSISTENT);
  EXPECT_EQ(o.clusters_after, kFilledClusters);
  const std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_NE(ntfsfixtures::get_le(boot, 56, 8), mirror);   // the mirror moved
  EXPECT_EQ(testsupport::read_file_range(image, kFilledClusters / 2 * 4096, 512), boot);
  EXPECT_NE(testsupport::read_file_range(image, new_middle * 4096, 512), boot);
  expect_contents(image, contents);
}

// A volume that fills its partition but whose middle cluster a file holds
// (mkntfs's image without the sector after the volume: $MFTMirr is there).
// Our check refuses it; resizing it anyway keeps the mirror's cluster.
TEST(NtfsResize, MiddleClusterThatAFileHoldsStaysAllocated) {
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents = plain_volume(image, 64 * MiB, 4096, {{"/a.bin", pseudo_random(9 * MiB, 8)}});
  ASSERT_FALSE(contents.empty());
  const uint64_t sectors = ntfsfixtures::get_le(testsupport::read_file_range(image, 0, 512), 40, 8);
  truncate_image(image, sectors * 512);
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  ASSERT_EQ(mirror, sectors / 8 / 2);
  Outcome o = resize_image(image, sectors * 512, 40 * MiB);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  truncate_image(image, 40 * MiB);
  expect_valid(image, 40 * MiB, 512, 4096, "mirror in the middle cluster");
  expect_check(image);
  expect_contents(image, contents);
  EXPECT_EQ(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
  EXPECT_TRUE(bit_set(system_lengths(image).bitmap, mirror));
}

// ---------------------------------------------------------------------------
// Over FUSE

TEST(NtfsResize, GrowLetsNtfs3gStoreMoreThanTheOldFreeSpace) {
  REQUIRE_FUSE();
  TempDir dir;
  std::string image = dir.file("vol.img");
  std::vector<Content> contents = plain_volume(image, 32 * MiB, 4096,
                                               {{"/a.bin", pseudo_random(5 * MiB, 9)}, {"/b.txt", "b\n"}});
  ASSERT_FALSE(contents.empty());
  const uint64_t old_free = fuse_free_bytes(image, dir.file("mnt"));
  std::string tree = listing(image);
  expect_check(image);
  truncate_image(image, 64 * MiB);
  Outcome o = resize_image(image, 64 * MiB, 64 * MiB);
  ASSERT_EQ(o.result, 0) << "code " << o.code;
  expect_valid(image, 64 * MiB, 512, 4096, "grown");
  expect_dirty(image);
  expect_check(image);
  EXPECT_EQ(listing(image), tree);
  expect_contents(image, contents);
  expect_progress(o, false);
  expect_fills(image, dir.file("mnt"), old_free + 16 * MiB);
  expect_check(image);
}

// The mirror's first piece would hold fewer than four records: eight
// 512-byte clusters are needed, and the free space below the end is only
// holes of six.
TEST(NtfsResize, MirrorInShortPiecesFailsWithCode10) {
  REQUIRE_FUSE();
  TempDir dir;
  std::string image = dir.file("vol.img");
  ntfsfixtures::FormatOptions fo;
  fo.size = 16 * MiB;
  fo.cluster = 512;
  ASSERT_TRUE(ntfsfixtures::make_volume(image, fo));
  {
    FuseMount m(image, dir.file("mnt"));
    ASSERT_TRUE(m.ok()) << m.error();
    Writer w(m.path());
    ASSERT_TRUE(w.file("/pad.bin", pseudo_random(9 * MiB, 10), false));
    ASSERT_TRUE(scatter_holes(w, 3 * 1024, 2, 11)) << w.error;
    // Smaller files into the holes and the gaps the first round left.
    w.dir("/second");
    std::string bytes = pseudo_random(2 * 1024, 12);
    for (int n = 0; w.file("/second/" + std::to_string(n), bytes, false);)
      ++n;
    ASSERT_TRUE(m.unmount());
  }
  const uint64_t new_size = 6 * MiB;
  const uint64_t new_clusters = (new_size - 512) / 512;
  const uint64_t mirror = info_number(image, "LCN of Data Attribute for File_MFTMirr");
  ASSERT_GE(mirror, new_clusters);
  expect_check(image);
  if (std::getenv("TAMSEL_KEEP"))
    testsupport::run_tool_ok({"cp", image, std::getenv("TAMSEL_KEEP")});
  Outcome o = resize_image(image, 16 * MiB, new_size);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.code, NTFS_ENOSPC);
  EXPECT_EQ(o.clusters_after, o.clusters_before);
  EXPECT_EQ(info_number(image, "LCN of Data Attribute for File_MFTMirr"), mirror);
  {
    // What is free below the end would hold the mirror, only not in one
    // piece: the failure is the mirror's.
    std::string bitmap = system_lengths(image).bitmap;
    uint64_t free_total = 0, run = 0, longest = 0;
    for (uint64_t c = 0; c < new_clusters; ++c) {
      run = bit_set(bitmap, c) ? 0 : run + 1;
      free_total += run ? 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 8u);
    EXPECT_GE(free_total, 8u);
  }
  TaskResult fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.exitStatus, 0) << info.output << info.error;
  expect_check(image);
}

} // namespace

// ---------------------------------------------------------------------------
// The matrix: mkntfs volumes of every cluster size class, 4096-byte sectors
// and a volume inside an MBR partition, filled over ntfs-3g, each shrunk to
// half, then to just above the clusters in use, then grown back; after each
// step ntfs-3g mounts it and reads every file and stream back, ntfsresize
// -i -f and ntfsfix -n pass with nothing on standard error, and our check
// answers 0.

namespace {

struct MatrixCase {
  const char *name;
  uint64_t size;
  uint32_t cluster;
  uint32_t sector;
  uint64_t offset;    // of the partition in an MBR disk; 0: the volume is the image
  bool loop = false;  // resized through a loop device of the volume's sector size
};
void PrintTo(const MatrixCase &c, std::ostream *os) { *os << c.name; }

const MatrixCase kMatrix[] = {
    {"c512", 24 * MiB, 512, 512, 0},          {"c2048", 32 * MiB, 2048, 512, 0},
    {"c4096", 48 * MiB, 4096, 512, 0},        {"c8192", 48 * MiB, 8192, 512, 0},
    {"c65536", 96 * MiB, 65536, 512, 0},      {"c4096_s4096", 48 * MiB, 4096, 4096, 0},
    {"c65536_s4096", 96 * MiB, 65536, 4096, 0}, {"c4096_mbr", 48 * MiB, 4096, 512, MiB},
    {"c4096_s4096_loop", 48 * MiB, 4096, 4096, 0, true},
};

// Small resident files, a large file, a file in one-cluster fragments, a
// sparse file, compressed files (ntfs-3g compresses only clusters up to
// 4 KiB), hard links, named streams, deep folders, and files written into
// the holes that deleted ones left; a pad written first and deleted last
// keeps most of it in the upper half.
bool matrix_content(Writer &w, uint64_t size, uint32_t cluster) {
  w.dir("/pad");
  const std::string pad = pseudo_random(MiB, 90);
  bool ok = true;
  for (uint64_t i = 0; ok && i < size * 2 / 5 / MiB; ++i)
    ok = w.file("/pad/" + std::to_string(i), pad, false);
  w.dir("/small");
  for (int i = 0; ok && i < 40; ++i)
    ok = w.file("/small/s" + std::to_string(i) + ".txt", "small file " + std::to_string(i) + "\n");
  ok = ok && w.stream("/small/s0.txt", "side", pseudo_random(3000, 91));
  ok = ok && w.file("/big.bin", pseudo_random(3 * MiB, 92));
  ok = ok && w.stream("/big.bin", "tag", "tag");
  ok = ok && w.stream("/big.bin", "wide", pseudo_random(50000, 93));
  ok = ok && w.fragmented("/frag.bin", 60, cluster, 94);
  for (int i = 0; ok && i < 60; ++i)
    ok = w.remove("/gaps/g94-" + std::to_string(i));
  ok = ok && w.file("/sparse.bin", sparse_bytes(2 * MiB, 95), true, true);
  if (ok && cluster <= 4096) {
    w.dir("/z");
    ok = w.compress("/z") && w.file("/z/text.txt", compressible(300000, 96)) &&
         w.file("/z/mixed.bin", compressible(70000, 97) + pseudo_random(40000, 98));
  }
  w.dir("/links");
  ok = ok && ::link((w.root() + "/big.bin").c_str(), (w.root() + "/links/big-again.bin").c_str()) == 0;
  if (ok)
    w.contents.push_back({"/links/big-again.bin", "", ntfsfixtures::sha256(pseudo_random(3 * MiB, 92))});
  std::string deep;
  for (int i = 0; ok && i < 16; ++i) {
    deep += "/d" + std::to_string(i);
    w.dir(deep);
  }
  ok = ok && w.file(deep + "/leaf.txt", pseudo_random(5000, 99));
  w.dir("/holes");
  const std::string hole = pseudo_random(64 * 1024, 100);
  for (int i = 0; ok && i < 40; ++i)
    ok = w.file("/holes/h" + std::to_string(i), hole, i % 2 == 0);
  for (int i = 1; ok && i < 40; i += 2)
    ok = w.remove("/holes/h" + std::to_string(i));
  w.dir("/again");
  for (int i = 0; ok && i < 12; ++i)
    ok = w.file("/again/a" + std::to_string(i), pseudo_random(96 * 1024, 101 + i));
  for (uint64_t i = 0; ok && i < size * 2 / 5 / MiB; ++i)
    ok = w.remove("/pad/" + std::to_string(i));
  return ok;
}

// Every file and stream read back through an ntfs-3g mount.
void expect_mount_reads(const std::string &image, const std::string &mountpoint, const std::vector<Content> &contents) {
  FuseMount m(image, mountpoint, "ro");
  ASSERT_TRUE(m.ok()) << m.error();
  for (const Content &c : contents) {
    std::string bytes;
    const std::string path = mountpoint + c.path;
    if (c.stream.empty()) {
      bytes = testsupport::read_file_range(path, 0, static_cast<size_t>(std::max<off_t>(0, [&] {
                                                        struct stat st {};
                                                        return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
                                                      }())));
    } else {
      const std::string name = "user." + c.stream;
      ssize_t n = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0)
        n = ::getxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
      EXPECT_GE(n, 0) << path << ":" << c.stream << ": " << std::strerror(errno);
    }
    EXPECT_EQ(ntfsfixtures::sha256(bytes), c.sha) << c.path << (c.stream.empty() ? "" : ":" + c.stream);
  }
  EXPECT_TRUE(m.unmount());
}

// The judges of one step, on an image that is the volume.
// A volume with no free cluster (`full`) passes ntfsresize's consistency
// pass and is then refused by it for having nothing to give up.
void expect_judged(const std::string &image, const std::string &mountpoint, const std::vector<Content> &contents,
                   const std::string &step, bool full = false) {
  SCOPED_TRACE(step);
  TaskResult fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  EXPECT_EQ(fix.error, "");
  EXPECT_NE(fix.output.find("Checking the alternate boot sector... OK"), std::string::npos) << fix.output;
  TaskResult info = run_tool({"ntfsresize", "-i", "-f", image});
  const std::string verdict = info.output + info.error;
  if (full) {
    EXPECT_NE(verdict.find("Accounting clusters ..."), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("ERROR: Volume is full."), std::string::npos) << verdict;
    EXPECT_EQ(verdict.find("ERROR:"), verdict.find("ERROR: Volume is full.")) << verdict;
  } else {
    EXPECT_EQ(info.exitStatus, 0) << verdict;
    EXPECT_EQ(info.error, "");
  }
  expect_check(image);
  expect_mount_reads(image, mountpoint, contents);
}

uint64_t used_clusters_of(const std::string &image, uint64_t offset, uint64_t partition) {
  cache *c = ntfsfixtures::open_image(image);
  EXPECT_NE(c, nullptr);
  if (!c)
    return 0;
  ntfs_volume *vol = ntfs_alloc_volume();
  uint64_t used = 0;
  if (ntfs_open_volume(vol, c, offset, partition, "r!") == 0)
    used = ntfs_used_clusters(vol);
  ntfs_free_volume(vol);
  cache_release(c);
  return used;
}

// Opens the volume at `offset` over `partition` bytes, checks it (as the
// program does before a resize, which gives the engine its used count),
// resizes it and closes it.
Outcome checked_resize(const std::string &image, uint64_t offset, uint64_t partition, uint64_t new_size) {
  Outcome o;
  cache *c = ntfsfixtures::open_image(image, true);
  EXPECT_NE(c, nullptr);
  if (!c) {
    o.result = -1;
    return o;
  }
  ntfs_volume *vol = ntfs_alloc_volume();
  if (ntfs_open_volume(vol, c, offset, partition, "w!") != 0 || ntfs_check_volume(vol, 0) != 0) {
    ADD_FAILURE() << "open or check failed with code " << ntfs_last_error(vol);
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

// An MBR disk with one NTFS partition (type 0x07) at `offset`.
void make_mbr_disk(const std::string &disk, const std::string &volume, uint64_t offset, uint64_t size) {
  int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  truncate_image(disk, offset + size + MiB);
  std::string mbr(512, '\0');
  mbr[446 + 4] = 0x07;
  ntfsfixtures::put_le(mbr, 446 + 8, 4, offset / 512);
  ntfsfixtures::put_le(mbr, 446 + 12, 4, size / 512);
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  testsupport::write_file_range(disk, 0, mbr);
  testsupport::run_tool_ok({"dd", "if=" + volume, "of=" + disk, "bs=1M", "seek=" + std::to_string(offset / MiB),
                            "conv=notrunc,sparse", "status=none"});
}

class NtfsResizeMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(NtfsResizeMatrix, HalfThenNearTheMinimumThenGrownStaysReadable) {
  REQUIRE_FUSE();
  const MatrixCase &mc = GetParam();
  if (mc.loop)
    REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string volume = dir.file("vol.img");
  ntfsfixtures::FormatOptions fo;
  fo.size = mc.size;
  fo.cluster = mc.cluster;
  fo.sector = mc.sector;
  fo.hidden = static_cast<uint32_t>(mc.offset / 512);
  ASSERT_TRUE(ntfsfixtures::make_volume(volume, fo));
  std::vector<Content> contents;
  {
    FuseMount m(volume, dir.file("fill"));
    ASSERT_TRUE(m.ok()) << m.error();
    Writer w(m.path());
    ASSERT_TRUE(matrix_content(w, mc.size, mc.cluster)) << w.error;
    ASSERT_TRUE(m.unmount());
    contents = w.contents;
  }
  expect_judged(volume, dir.file("mnt"), contents, "as filled");

  // The image the engine works on: the volume, or the disk holding it.
  const std::string image = mc.offset ? dir.file("disk.img") : volume;
  if (mc.offset)
    make_mbr_disk(image, volume, mc.offset, mc.size);
  const std::string mbr = mc.offset ? testsupport::read_file_range(image, 0, 512) : "";
  const uint64_t cs = mc.cluster, bps = mc.sector;
  uint64_t partition = mc.size;
  auto step = [&](const std::string &what, uint64_t new_size) {
    SCOPED_TRACE(what);
    if (new_size > partition && !mc.offset)
      truncate_image(image, new_size);
    Outcome o;
    if (mc.loop) {
      testsupport::LoopDevice loop(image, mc.sector);
      ASSERT_TRUE(loop.attached()) << loop.error();
      o = checked_resize(loop.path(), mc.offset, partition, new_size);
    } else {
      o = checked_resize(image, mc.offset, partition, new_size);
    }
    ASSERT_EQ(o.result, 0) << "code " << o.code;
    EXPECT_EQ(o.clusters_after, (new_size - bps) / cs);
    partition = new_size;
    std::string judged = volume;
    if (mc.offset) {
      EXPECT_EQ(testsupport::read_file_range(image, 0, 512), mbr);
      judged = dir.file("part.img");
      ::unlink(judged.c_str());
      testsupport::run_tool_ok({"dd", "if=" + image, "of=" + judged, "bs=1M", "skip=" + std::to_string(mc.offset / MiB),
                                "count=" + std::to_string((new_size + MiB - 1) / MiB), "conv=sparse", "status=none"});
      truncate_image(judged, new_size);
    } else {
      truncate_image(image, new_size);
    }
    expect_judged(judged, dir.file("mnt"), contents, what);
  };
  step("half", mc.size / 2);
  if (HasFatalFailure())
    return;
  const uint64_t used = used_clusters_of(image, mc.offset, partition);
  ASSERT_GT(used, 0u);
  // The smallest size offered is the clusters in use plus the sector for
  // the backup boot sector; this step goes 1% above it.
  const uint64_t near = used + used / 100 + 1;
  std::printf("[ %s ] %llu clusters in use after the first shrink; shrinking to %llu\n", mc.name,
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(near));
  step("near the minimum", near * cs + bps);
  if (HasFatalFailure())
    return;
  step("grown", mc.size);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsResizeMatrix, ::testing::ValuesIn(kMatrix),
                         [](const auto &info) { return std::string(info.param.name); });

// After a first shrink, a shrink to exactly the clusters in use (the
// smallest size the program offers) succeeds; one cluster less is refused
// with code 10 before anything is written.
TEST(NtfsResizeMinimum, TheClustersInUseAreReachedAndOneLessIsRefusedUntouched) {
  REQUIRE_FUSE();
  TempDir dir;
  const std::string image = dir.file("vol.img");
  ntfsfixtures::FormatOptions fo;
  fo.size = 48 * MiB;
  ASSERT_TRUE(ntfsfixtures::make_volume(image, fo));
  std::vector<Content> contents;
  {
    FuseMount m(image, dir.file("fill"));
    ASSERT_TRUE(m.ok()) << m.error();
    Writer w(m.path());
    ASSERT_TRUE(matrix_content(w, fo.size, fo.cluster)) << w.error;
    ASSERT_TRUE(m.unmount());
    contents = w.contents;
  }
  uint64_t partition = fo.size;
  Outcome first = checked_resize(image, 0, partition, 32 * MiB);
  ASSERT_EQ(first.result, 0) << "code " << first.code;
  partition = 32 * MiB;
  truncate_image(image, partition);
  const uint64_t used = used_clusters_of(image, 0, partition);
  ASSERT_GT(used, 0u);

  const std::string before = ntfsfixtures::sha256(testsupport::read_file_range(image, 0, partition));
  Outcome below = checked_resize(image, 0, partition, (used - 1) * 4096 + 512);
  EXPECT_EQ(below.result, -1);
  EXPECT_EQ(below.code, NTFS_ENOSPC);
  EXPECT_EQ(below.clusters_after, below.clusters_before);
  EXPECT_EQ(ntfsfixtures::sha256(testsupport::read_file_range(image, 0, partition)), before);

  const uint64_t minimum = used * 4096 + 512;
  Outcome at = checked_resize(image, 0, partition, minimum);
  ASSERT_EQ(at.result, 0) << "code " << at.code;
  EXPECT_EQ(at.clusters_after, used);
  truncate_image(image, minimum);
  expect_judged(image, dir.file("mnt"), contents, "at the minimum", true);
}

// A power loss at any point of a whole resize (the relocation, the new
// lengths and boot sectors, the close), with metadata reaching the disk at
// once and copied data only through a sync: the volume then opens at its
// old size or at its new one (in the partition as it is then: a shrink
// cuts the partition after the volume, a grow enlarges it first), every file reads back whole
// (from its old place or its new one, never from clusters the copy has not
// filled yet) and ntfsfix -n passes at that size.  A shrink relocates
// files across and past the new end; a grow over an enlarged partition
// moves nothing.
// What ntfsfix -n says of a volume whose only fault is a record of the
// first four written to $MFT and not yet to $MFTMirr.  Such a record goes
// to both copies one after the other, and the format has no way (short of
// its journal) to make the pair reach the disk at once: between the two
// writes ntfs-3g refuses the mount until ntfsfix rewrites the mirror.
bool mirror_lags_only(const std::string &verdict) {
  static const std::regex allowed(
      R"(|Mounting volume\.\.\. FAILED|Attempting to correct errors\.\.\. ?|Processing \$MFT and \$MFTMirr\.\.\.|)"
      R"(Reading \$MFT\.\.\. OK|Reading \$MFTMirr\.\.\. OK|Comparing \$MFTMirr to \$MFT\.\.\. FAILED|)"
      R"(Correcting differences in \$MFTMirr record [0-3]\.\.\.OK|)"
      R"(Processing of \$MFT and \$MFTMirr completed successfully\.|Setting required flags on partition\.\.\. OK|)"
      R"(Going to empty the journal \(\$LogFile\)\.\.\. OK|\$MFTMirr does not match \$MFT \(record [0-3]\)\.|)"
      R"(Remount failed: Input/output error)");
  if (verdict.find("Comparing $MFTMirr to $MFT... FAILED") == std::string::npos)
    return false;
  std::istringstream in(verdict);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(line, allowed))
      return false;
  return true;
}

// The first `size` bytes of `bytes` as the whole of `path`.
void write_prefix(const std::string &path, const std::vector<uint8_t> &bytes, uint64_t size) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, bytes.size()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, bytes.data(), n, 0), static_cast<ssize_t>(n)) << std::strerror(errno);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
  ::close(fd);
}

// The same for a grow stopped between the backup boot sector's new count
// and the primary's: where the partition was grown first, both have their
// backup in its last sector, which one write must reach before the other.
// The sectors differ in the count alone, the backup's new, the primary's
// old; ntfs-3g and our open take the primary.
bool backup_ahead_only(const std::vector<uint8_t> &bytes, uint64_t size, uint64_t old_total, uint64_t new_total,
                       const std::string &verdict) {
  auto count = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = v << 8 | bytes[at + 40 + size_t(i)];
    return v;
  };
  const size_t backup = static_cast<size_t>(size - 512);
  for (size_t i = 0; i < 512; ++i)
    if ((i < 40 || i >= 48) && bytes[i] != bytes[backup + i])
      return false;
  return count(0) == old_total && count(backup) == new_total &&
         verdict.find("Checking the alternate boot sector... BAD") != std::string::npos &&
         verdict.find("FAILED") == std::string::npos;
}

struct PowerLossCase {
  const char *name;
  uint64_t volume;      // the volume mkntfs makes
  uint64_t partition;   // the partition (and cache) during the resize
  uint64_t new_size;
};
void PrintTo(const PowerLossCase &c, std::ostream *os) { *os << c.name; }

class NtfsResizeFaults : public ::testing::TestWithParam<PowerLossCase> {};

TEST_P(NtfsResizeFaults, PowerLossAtAnyPointLeavesEveryFileWhole) {
  const PowerLossCase &pc = GetParam();
  const bool shrink = pc.new_size < pc.volume;
  TempDir dir;
  std::string image = dir.file("vol.img"), crash = dir.file("crash.img");
  // ntfscp puts the files after $LogFile (34 MiB on 64 MiB), some of them
  // across and past the new end (40 MiB); each one's data is copied in
  // its own runs.
  std::vector<PlainFile> files;
  for (int i = 0; i < (shrink ? 10 : 3); ++i)
    files.push_back({"/f" + std::to_string(i) + ".bin", pseudo_random((i % 3 + 1) * 1300000 + 4096 * i, 30 + i)});
  std::vector<Content> contents = plain_volume(image, pc.volume, 4096, files);
  ASSERT_EQ(contents.size(), files.size());
  if (shrink) {
    ASSERT_GT(highest_cluster_end(ntfsinfo_dump(image, files.back().path)), pc.new_size / 4096);
  }
  truncate_image(image, pc.partition);

  // The boot sector's count before and after, in 512-byte sectors.
  const uint64_t old_total = pc.volume / 512 - 1;
  const uint64_t new_total = (pc.new_size - 512) / 4096 * 8;
  const uint64_t size_before = pc.partition, size_after = pc.new_size;
  testsupport::make_sparse_image(crash, pc.partition);
  cache *c = ntfstest::memory_copy(image);
  ASSERT_NE(c, nullptr);
  ntfs_volume *vol = ntfsfixtures::open_volume(c, "w");
  ASSERT_NE(vol, nullptr);
  size_t points = 0, fix_runs = 0, at_new_size = 0, mirror_windows = 0, backup_windows = 0;
  std::vector<std::string> faults;
  storagefixtures::fault_cache_set_crash_probe(c, [&](const std::vector<uint8_t> &bytes) {
    ++points;
    if (faults.size() >= 5)
      return;
    const std::string at = "point " + std::to_string(points) + ": ";
    uint64_t total = 0;
    for (int i = 7; i >= 0; --i)
      total = total << 8 | bytes[40 + size_t(i)];
    if (total != old_total && total != new_total) {
      faults.push_back(at + "the boot sector counts " + std::to_string(total) + " sectors");
      return;
    }
    const uint64_t judged = total == new_total ? size_after : size_before;
    at_new_size += total == new_total;
    cache *copy = storagefixtures::fault_cache_create(judged);
    std::memcpy(storagefixtures::fault_cache_bytes(copy), bytes.data(), std::min<uint64_t>(judged, bytes.size()));
    ntfs_error_code code = NTFS_OK;
    ntfs_volume *w = ntfsfixtures::open_volume(copy, "r!", &code);
    if (!w) {
      faults.push_back(at + "the volume does not open at " + std::to_string(judged) + " bytes (code " +
                       std::to_string(code) + ")");
    } else {
      for (size_t i = 0; i < files.size(); ++i) {
        uint64_t ref = ntfs_lookup_name(w, NTFS_FILE_ROOT, files[i].path.c_str() + 1);
        ntfs_stream *s = ntfs_open_stream(w, ref, NTFS_AT_DATA, nullptr);
        bool ok = false;
        if (!s || ntfsfixtures::read_all(s, &ok) != files[i].bytes || !ok)
          faults.push_back(at + files[i].path + " does not read back whole");
        if (s)
          ntfs_close_stream(s);
      }
      ntfs_free_volume(w);
    }
    cache_release(copy);
    // ntfsfix -n, a process each.
    {
      ++fix_runs;
      write_prefix(crash, bytes, judged);
      TaskResult fix = run_tool({"ntfsfix", "-n", crash});
      if (fix.exitStatus != 0 && mirror_lags_only(fix.output + fix.error))
        ++mirror_windows;
      else if (fix.exitStatus != 0 && backup_ahead_only(bytes, judged, old_total, new_total, fix.output + fix.error))
        ++backup_windows;
      else if (fix.exitStatus != 0)
        faults.push_back(at + "ntfsfix -n fails at " + std::to_string(judged) + " bytes:\n" + fix.output + fix.error);
    }
  });
  int result = ntfs_resize(vol, pc.new_size, nullptr, nullptr);
  ntfs_error_code code = ntfs_last_error(vol);
  ntfs_close_volume(vol);
  storagefixtures::fault_cache_set_crash_probe(c, nullptr);
  ASSERT_EQ(result, 0) << "code " << code;
  EXPECT_GE(points, 3u) << "the resize wrote its metadata in fewer steps than expected";
  EXPECT_GE(at_new_size, 1u);
  EXPECT_GE(fix_runs, 3u);
  for (const std::string &f : faults)
    ADD_FAILURE() << f;
  std::printf("[ %s ] %zu points, ntfsfix at %zu, the mirror a record behind at %zu, the backup boot sector a "
              "count ahead at %zu\n",
              pc.name, points, fix_runs, mirror_windows, backup_windows);
  // The resize's own result, cut to the new size.
  testsupport::write_file_range(image, 0, storagefixtures::fault_cache_contents(c, 0, pc.new_size));
  truncate_image(image, pc.new_size);
  expect_valid(image, pc.new_size, 512, 4096, "after the power-loss probe");
  expect_check(image);
  expect_contents(image, contents);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Resizes, NtfsResizeFaults,
                         ::testing::Values(PowerLossCase{"shrink", 64 * MiB, 64 * MiB, 40 * MiB},
                                           PowerLossCase{"grow", 40 * MiB, 64 * MiB, 64 * MiB}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
