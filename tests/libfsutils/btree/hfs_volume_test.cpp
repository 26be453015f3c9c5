// Reading B-trees we did not write: the catalog and extents trees of classic
// HFS volumes made by hfsutils.  A full iteration must return every entry
// that `hls -R` lists, in the tree's key order, every in-use node must pass
// the node checks, and the fast pass must see the same records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/cache.h"
#include "libfsutils/kxreadwrite.h"
#include "tests/libfsutils/btree/btree_fixture.h"
#include "tests/support/fixtures.h"

using namespace btreetest;

namespace {

// Classic HFS master directory block fields (offsets inside the block).
constexpr uint64_t kMDBOffset = 1024;
// The last field, at 150, is 12 bytes long and ends at 162, which is the size of the buffer that
// fork() reads.
constexpr uint32_t kAlBlkSiz = 20, kAlBlSt = 28, kXTFlSize = 130, kXTExtRec = 134, kCTFlSize = 146, kCTExtRec = 150;

// One B-tree file of the volume, read through a cache over the image.
struct ForkClient {
  // Borrowed: the test releases the cache after closing the trees that read through it.
  cache *disk = nullptr;
  uint64_t size = 0;
  // byte_offset is a position in the image. The position within the fork is not stored; it follows
  // from the lengths of the extents before this one.
  struct Extent {
    uint64_t byte_offset, length;
  };
  std::vector<Extent> extents;

  // Walks the extents in fork order, with pos as the fork offset where the current one starts.
  // With two extents of 4096 bytes, reading 1024 bytes at 3584 takes 512 from the end of the first
  // and 512 from the start of the second.
  int64_t read(uint64_t offset, void *buffer, uint64_t length) {
    // A request that runs past the end of the fork gets nothing, not a partial read.
    if (offset + length > size)
      return 0;
    uint64_t done = 0, pos = 0;
    for (const Extent &e : extents) {
      while (done < length && offset + done < pos + e.length && offset + done >= pos) {
        uint64_t in = offset + done - pos;
        // Take the rest of the request or the rest of the extent, whichever is smaller. Either way
        // the inner loop ends after one pass for this extent.
        uint64_t n = std::min(length - done, e.length - in);
        if (cache_read(disk, e.byte_offset + in, static_cast<uint8_t *>(buffer) + done, n) < 0)
          return static_cast<int64_t>(done);
        done += n;
      }
      pos += e.length;
    }
    // Less than length if the extents cover less than size.
    return static_cast<int64_t>(done);
  }
};

int64_t fork_read(uint64_t offset, void *buffer, uint64_t length, void *c) {
  return static_cast<ForkClient *>(c)->read(offset, buffer, length);
}
// The volume is read-only here, so writing and growing report failure.
int64_t fork_write(uint64_t, const void *, uint64_t, void *) { return -1; }
int fork_grow(uint32_t *, uint32_t, void *) { return -1; }
int64_t fork_last_error() { return 0; }
void *fork_alloc(size_t n) { return malloc(n); }
void fork_free(void *p, size_t) { free(p); }

// Initialised by position, so the order must match the fields of BTreeCallbacks.
const BTreeCallbacks kForkCallbacks = {fork_read, fork_write, fork_grow, nullptr, nullptr, nullptr,
                                       fork_last_error, fork_alloc, fork_free, nullptr, nullptr};

// The classic HFS catalog order: parent ID, then the name without regard to
// case (the names here are lower-case letters and digits).
int catalog_compare(const void *a, uint16_t al, const void *b, uint16_t bl, void *) {
  // Keys arrive without their length prefix: byte 0 takes no part in the order, bytes 1 to 4 are
  // the parent ID, byte 5 the name length, and the name starts at byte 6.
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  // A key under 6 bytes has no complete parent ID and name length, so such keys are ordered by
  // size without reading their fields.
  if (al < 6 || bl < 6)
    return al < bl ? -1 : al > bl;
  uint32_t px = get32(x + 1), py = get32(y + 1);
  if (px != py)
    return px < py ? -1 : 1;
  // Limit the stated name length to the bytes the key really has; a 10-byte key offers at most 4.
  size_t lx = std::min<size_t>(x[5], al - 6u), ly = std::min<size_t>(y[5], bl - 6u);
  for (size_t i = 0; i < std::min(lx, ly); i++) {
    int cx = toupper(x[6 + i]), cy = toupper(y[6 + i]);
    if (cx != cy)
      return cx < cy ? -1 : 1;
  }
  // With a common prefix the shorter name comes first, so "dir1" precedes "dir10"; equal lengths
  // give 0.
  return lx < ly ? -1 : lx > ly;
}

// The extents order: file ID, fork type, start block.
int extents_compare(const void *a, uint16_t al, const void *b, uint16_t bl, void *) {
  // Fork type is byte 0, file ID bytes 1 to 4 and start block bytes 5 and 6. The ID is compared
  // before the type although it is stored after it, so a plain byte comparison would give another
  // order.
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  if (al < 7 || bl < 7)
    return al < bl ? -1 : al > bl;
  uint32_t fx = get32(x + 1), fy = get32(y + 1);
  if (fx != fy)
    return fx < fy ? -1 : 1;
  if (x[0] != y[0])
    return x[0] < y[0] ? -1 : 1;
  uint16_t sx = get16(x + 5), sy = get16(y + 5);
  return sx < sy ? -1 : sx > sy;
}

struct Entry {
  uint32_t parent;
  std::string name;
  // This order serves std::set and is case-sensitive, unlike catalog_compare. That does no harm,
  // because entries are compared as whole sets and not by position.
  bool operator<(const Entry &o) const { return parent != o.parent ? parent < o.parent : name < o.name; }
  bool operator==(const Entry &o) const { return parent == o.parent && name == o.name; }
};

class BTreeHfsVolume : public ::testing::Test {
protected:
  testsupport::TempDir dir;
  std::string image;
  std::string old_home;

  void SetUp() override {
    REQUIRE_TOOL("hformat");
    REQUIRE_TOOL("hcopy");
    REQUIRE_TOOL("hmkdir");
    REQUIRE_TOOL("hls");
    // hfsutils keeps its current volume under $HOME.
    if (const char *h = getenv("HOME"))
      old_home = h;
    setenv("HOME", dir.path().c_str(), 1);
    image = dir.file("volume.img");
  }
  void TearDown() override {
    if (!old_home.empty())
      setenv("HOME", old_home.c_str(), 1);
  }

  void hfs(const std::vector<std::string> &argv) { testsupport::run_tool_ok(argv); }

  // A volume with nested folders and hundreds of files, and one file so
  // fragmented that its extents overflow into the extents tree.
  void build_volume() {
    testsupport::make_sparse_image(image, 6 * 1024 * 1024);
    hfs({"hformat", "-l", "Catalog", image});
    // Later commands name no image: they act on the volume mounted here, through colon paths.
    hfs({"hmount", image});
    std::string small = dir.file("small"), content = "x\n";
    std::ofstream(small, std::ios::binary) << content;
    for (int d = 0; d < 12; d++) {
      std::string folder = ":dir" + std::to_string(d);
      hfs({"hmkdir", folder});
      for (int s = 0; s < 4; s++)
        hfs({"hmkdir", folder + ":sub" + std::to_string(s)});
      for (int f = 0; f < 12; f++)
        hfs({"hcopy", "-r", small, folder + ":file" + std::to_string(f)});
      hfs({"hcopy", "-r", small, folder + ":sub1:deep" + std::to_string(d)});
    }
    for (int f = 0; f < 120; f++)
      hfs({"hcopy", "-r", small, ":top" + std::to_string(f)});
    // Fill the volume, free every other small root file, and write a file
    // that can only go into the holes.
    std::string out = testsupport::run_tool_ok({"hvol"});
    // The free byte count follows this 11-character phrase, and stoull stops at the first
    // character that is not a digit.
    size_t at = out.find("Volume has ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t free_bytes = std::stoull(out.substr(at + 11));
    // Keeps the subtraction below from wrapping and leaves a filler larger than 8192 bytes.
    ASSERT_GT(free_bytes, 16384u);
    std::string filler = dir.file("filler");
    testsupport::make_sparse_image(filler, free_bytes - 8192);
    hfs({"hcopy", "-r", filler, ":filler"});
    for (int f = 0; f < 120; f += 2)
      hfs({"hdel", ":top" + std::to_string(f)});
    std::string frag = dir.file("frag");
    // If a block is 512 bytes, this file needs 59 blocks. The 8192 bytes left free supply 16, so
    // at least 43 must come from the space of the 60 deleted files, far beyond three extents if
    // those holes are scattered.
    std::ofstream(frag, std::ios::binary) << std::string(30000, 'f');
    hfs({"hcopy", "-r", frag, ":fragmented"});
  }

  // Every (parent ID, name) that `hls -R -i` lists.
  std::set<Entry> listed_entries() {
    std::string out = testsupport::run_tool_ok({"hls", "-R", "-i", "-a", "-1"});
    std::set<Entry> entries;
    // Maps a folder's path, written as in the listing's headings, to its catalog ID. The root
    // folder's ID is 2 in HFS.
    std::map<std::string, uint32_t> ids = {{":", 2}};
    std::string current = ":";
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty())
        continue;
      // A heading such as ":dir0:" names the folder whose entries follow.
      if (line.back() == ':' && line[0] == ':') {
        current = line;
        continue;
      }
      std::istringstream fields(line);
      uint32_t id;
      std::string name;
      fields >> id;
      // Taking the rest of the line, not one word, keeps names that contain spaces whole.
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      // at() throws if a heading names a folder that was not listed earlier, so a parent's listing
      // has to come before its subfolders'.
      entries.insert({ids.at(current), name});
      // From ":" and "dir0" this builds ":dir0:", and from there "sub1" gives ":dir0:sub1:". Files
      // are recorded too, but their paths are not looked up as headings.
      ids[(current == ":" ? std::string(":") : current) + name + ":"] = id;
    }
    return entries;
  }

  // Describes one B-tree file from the master directory block; the two arguments are the offsets
  // of its size and of its first extent descriptor.
  ForkClient fork(cache *disk, uint32_t size_field, uint32_t extents_field) {
    uint8_t mdb[162];
    EXPECT_EQ(cache_read(disk, kMDBOffset, mdb, sizeof mdb), 0);
    // 0x4244 is "BD", the classic HFS signature.
    EXPECT_EQ(get16(mdb), 0x4244u) << "not an HFS volume";
    ForkClient f;
    f.disk = disk;
    f.size = get32(mdb + size_field);
    const uint32_t block = get32(mdb + kAlBlkSiz);
    // The allocation block area starts at a position counted in 512-byte sectors, whatever the
    // allocation block size.
    const uint64_t start = uint64_t(get16(mdb + kAlBlSt)) * 512;
    for (int i = 0; i < 3; i++) {
      // A descriptor is a 16-bit first block and a 16-bit block count, where count 0 means unused.
      // With 512-byte blocks and the area at byte 8192, first 10 and count 20 give byte offset
      // 13312 and length 10240.
      uint16_t first = get16(mdb + extents_field + 4 * i), count = get16(mdb + extents_field + 4 * i + 2);
      if (count)
        f.extents.push_back({start + uint64_t(first) * block, uint64_t(count) * block});
    }
    return f;
  }
};

// Every node the map marks in use is read, which runs the node checks on it.
void expect_every_node_passes(BTree *t) {
  BTreeHeaderRecord *h = bt_header(t);
  ASSERT_NE(h, nullptr);
  unsigned in_use = 0;
  for (uint32_t n = 0; n < h->totalNodes; n++) {
    // Negative means the map could not be read, which must not be taken for either answer.
    int used = bt_node_in_use(t, n);
    ASSERT_GE(used, 0) << "node map unreadable at " << n;
    if (!used)
      continue;
    in_use++;
    uint8_t *b = bt_get_buffer(t, n);
    ASSERT_NE(b, nullptr) << "node " << n << " fails the node checks";
    EXPECT_EQ(bt_check_node_internal(t, b, n), 0);
    bt_release_buffer(t, b);
  }
  // The map and the header keep this count separately, so they must agree.
  EXPECT_EQ(in_use, h->totalNodes - h->freeNodes);
}

int collect_fast(BTreeIterator *it, void *context) {
  // The cast must match the vector that expect_fast_pass_agrees passes as context. The bytes are
  // copied because the vector outlives the callback.
  auto *out = static_cast<std::vector<std::pair<std::string, std::string>> *>(context);
  uint16_t kl, dl;
  const uint8_t *k = bti_key(it, &kl);
  const uint8_t *d = bti_data(it, &dl);
  out->emplace_back(std::string(reinterpret_cast<const char *>(k), kl), std::string(reinterpret_cast<const char *>(d), dl));
  return 0;
}

void expect_fast_pass_agrees(BTree *t, const std::vector<std::pair<std::string, std::string>> &records) {
  std::vector<std::pair<std::string, std::string>> fast;
  ASSERT_EQ(bt_read_fast(t, collect_fast, &fast, nullptr, false), 0) << "tree error " << bt_error(t);
  // The fast pass need not deliver records in key order, so both lists are sorted by their bytes.
  // Comparing vectors, not sets, also exposes a record seen twice.
  auto sorted = records;
  std::sort(sorted.begin(), sorted.end());
  std::sort(fast.begin(), fast.end());
  EXPECT_EQ(fast, sorted);
}

TEST_F(BTreeHfsVolume, CatalogAndExtentsTreesReadCompletelyAndInOrder) {
  build_volume();
  std::set<Entry> listed = listed_entries();
  // The volume should list 278 entries: 60 folders, 156 files inside them, 60 remaining top files,
  // the filler and the fragmented file.
  ASSERT_GT(listed.size(), 250u);
  // hfsutils gives up the volume before the image is opened directly.
  hfs({"humount"});

  int fd = open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  cache *disk = kx_fd_create(fd);
  ASSERT_NE(disk, nullptr);

  // Catalog.
  {
    // The tree gets this object's address as its callback context, so it must stay alive until
    // bt_close.
    ForkClient catalog = fork(disk, kCTFlSize, kCTExtRec);
    int error = 0;
    BTree *t = bt_open(&kForkCallbacks, &catalog, catalog_compare, &error);
    ASSERT_NE(t, nullptr) << "bt_open error " << error;
    // Two levels mean there is an index node above the leaves, so the pass covers more than a lone
    // leaf.
    EXPECT_GE(bt_header(t)->treeDepth, 2);
    expect_every_node_passes(t);
    auto records = iterate_records(t);
    EXPECT_EQ(records.size(), bt_header(t)->leafRecords);
    std::set<Entry> files_and_folders;
    std::set<uint32_t> threads;
    for (size_t i = 0; i < records.size(); i++) {
      const std::string &k = records[i].first, &d = records[i].second;
      if (i > 0) {
        const std::string &p = records[i - 1].first;
        // Strictly less, so two equal neighbouring keys fail as well.
        EXPECT_LT(catalog_compare(p.data(), uint16_t(p.size()), k.data(), uint16_t(k.size()), nullptr), 0)
            << "records " << i - 1 << " and " << i << " out of order";
      }
      // The parent ID and name length are read from the first 6 bytes below.
      ASSERT_GE(k.size(), 6u);
      ASSERT_FALSE(d.empty());
      uint32_t parent = get32(reinterpret_cast<const uint8_t *>(k.data()) + 1);
      std::string name = k.substr(6, uint8_t(k[5]));
      // The first data byte is the HFS record type: 1 is a folder, 2 a file and 3 a folder's
      // thread.
      uint8_t type = uint8_t(d[0]);
      if (type == 1 || type == 2) {
        if (parent != 1) // the root folder's own record
          files_and_folders.insert({parent, name});
      } else if (type == 3) {
        // A thread record is keyed by the folder's own ID, so parent here identifies the folder
        // itself.
        threads.insert(parent);
      }
    }
    EXPECT_EQ(files_and_folders, listed);
    // One thread record per folder (the root's included).
    size_t folders = 1;
    // rfind at position 0 is a prefix test. The 12 "dir" and 48 "sub" folders bring the total to
    // 61; no file name starts with either word.
    for (const Entry &e : listed)
      folders += e.name.rfind("dir", 0) == 0 || e.name.rfind("sub", 0) == 0;
    EXPECT_EQ(threads.size(), folders);
    expect_fast_pass_agrees(t, records);
    EXPECT_EQ(bt_close(t), 0);
  }

  // Extents overflow.
  {
    ForkClient extents = fork(disk, kXTFlSize, kXTExtRec);
    BTree *t = bt_open(&kForkCallbacks, &extents, extents_compare, nullptr);
    ASSERT_NE(t, nullptr);
    expect_every_node_passes(t);
    auto records = iterate_records(t);
    EXPECT_GT(records.size(), 3u) << "the fragmented file should overflow its extents";
    EXPECT_EQ(records.size(), bt_header(t)->leafRecords);
    for (size_t i = 1; i < records.size(); i++) {
      const std::string &p = records[i - 1].first, &k = records[i].first;
      EXPECT_LT(extents_compare(p.data(), uint16_t(p.size()), k.data(), uint16_t(k.size()), nullptr), 0);
    }
    for (const auto &[k, d] : records) {
      // One byte of fork type, four of file ID and two of start block.
      EXPECT_EQ(k.size(), 7u);
      EXPECT_EQ(d.size(), 12u); // three extent descriptors
    }
    expect_fast_pass_agrees(t, records);
    EXPECT_EQ(bt_close(t), 0);
  }
  // Comes after both trees are closed, since their reads go through this cache.
  cache_release(disk);
}

} // namespace
