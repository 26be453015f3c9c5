// Directory look-ups: every name ntfsls and fls list resolves, component by
// component from the root, to their record; case forms; absent names;
// collation; damaged roots and blocks; a sub-node pointing back at its own
// block; and the names of records against ntfsinfo.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "libntfs/ntfs.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
#include "tests/support/fixtures.h"

using namespace ntfstest;
using namespace ntfsfixtures;

namespace {

// path ("dir/name") -> record index, as ntfsls -R -i -a -s lists them.
std::map<std::string, uint64_t> ntfsls_paths(const std::string &image) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(testsupport::run_tool({"ntfsls", "-R", "-i", "-a", "-s", image}).output);
  std::string line, dir;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '/' && line.back() == ':') {
      dir = line.substr(1, line.size() - 2);
      continue;
    }
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos)
      continue;
    size_t sp = line.find(' ', a);
    if (sp == std::string::npos)
      continue;
    std::string name = line.substr(sp + 1);
    if (name == "." || name == "..")
      continue;
    out[dir.empty() ? name : dir + "/" + name] = std::stoull(line.substr(a, sp - a));
  }
  return out;
}

// Resolves a path from the root, one component at a time.
uint64_t resolve(ntfs_volume *vol, const std::string &path) {
  uint64_t dir = NTFS_FILE_ROOT;
  std::istringstream in(path);
  std::string part;
  uint64_t ref = NTFS_NO_REFERENCE;
  while (std::getline(in, part, '/')) {
    ref = ntfs_lookup_name(vol, dir, part.c_str());
    if (ref == NTFS_NO_REFERENCE)
      return ref;
    dir = ntfs_ref_index(ref);
  }
  return ref;
}

std::string upper_of(std::string s) {
  static const std::pair<const char *, const char *> pairs[] = {
      {"é", "É"}, {"ķ", "Ķ"}, {"ü", "Ü"}, {"ñ", "Ñ"}, {"λ", "Λ"}, {"ω", "Ω"}};
  for (auto &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  for (auto &[lo, up] : pairs)
    for (size_t at; (at = s.find(lo)) != std::string::npos;)
      s.replace(at, std::strlen(lo), up);
  return s;
}
std::string lower_of(std::string s) {
  static const std::pair<const char *, const char *> pairs[] = {
      {"É", "é"}, {"Ķ", "ķ"}, {"Ü", "ü"}, {"Ñ", "ñ"}, {"Λ", "λ"}, {"Ω", "ω"}};
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  for (auto &[up, lo] : pairs)
    for (size_t at; (at = s.find(up)) != std::string::npos;)
      s.replace(at, std::strlen(up), lo);
  return s;
}

class NtfsLookups : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsLookups, EveryListedNameResolvesToTheToolsRecord) {
  USE_FIXTURE(f, GetParam());
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  auto listed = ntfsls_paths(f.image);
  ASSERT_GT(listed.size(), 10u);
  auto fls = fls_streams(f.image);
  size_t checked = 0, cased = 0;
  for (const auto &[path, inode] : listed) {
    uint64_t ref = resolve(vol, path);
    ASSERT_NE(ref, NTFS_NO_REFERENCE) << path << " (code " << ntfs_last_error(vol) << ")";
    EXPECT_EQ(ntfs_ref_index(ref), inode) << path;
    auto in_fls = fls.find(path);
    if (in_fls != fls.end()) {
      EXPECT_EQ(ntfs_ref_index(ref), std::stoull(in_fls->second)) << path;
    }
    ++checked;
    // Case forms of the last component find the same record.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string last = path.substr(dir.size());
    if (last[0] == '$')
      continue;
    for (const std::string &form : {upper_of(last), lower_of(last)}) {
      uint64_t r = resolve(vol, dir + form);
      EXPECT_EQ(r, ref) << dir + form;
      ++cased;
    }
    // Absent: no such name, and no code recorded for it.
    ntfs_error_code before = ntfs_last_error(vol);
    EXPECT_EQ(resolve(vol, dir + last + ".absent~"), NTFS_NO_REFERENCE);
    EXPECT_EQ(ntfs_last_error(vol), before);
  }
  EXPECT_GT(cased, 0u);
  RecordProperty("names", static_cast<int>(checked));
  ntfs_close_volume(vol);
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtfsLookups,
                         ::testing::Values("c4096", "c512", "c65536", "s2048", "s4096", "fuse", "compressed",
                                           "names64k"),
                         [](const auto &info) { return std::string(info.param); });

TEST(NtfsIndex, LargeDirectoriesHaveBlocksBelowTheRoot) {
  for (const char *name : {"compressed", "names64k"}) {
    USE_FIXTURE(f, name);
    cache *c = open_image(f.image);
    ntfs_volume *vol = open_volume(c);
    uint64_t dir = ntfs_ref_index(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "names"));
    ntfs_stream *alloc = ntfs_open_stream(vol, dir, NTFS_AT_INDEX_ALLOCATION, "$I30");
    ASSERT_NE(alloc, nullptr) << name;
    EXPECT_GE(ntfs_stream_size(alloc), 4u * 4096) << name;
    ntfs_close_stream(alloc);
    ntfs_close_volume(vol);
    cache_release(c);
  }
}

TEST(NtfsIndex, CollationThroughUpcase) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  auto units = [](const char *s) {
    std::vector<uint16_t> u;
    for (; *s; ++s)
      u.push_back(static_cast<uint8_t>(*s));
    return u;
  };
  auto cmp = [&](const char *a, const char *b) {
    auto x = units(a), y = units(b);
    return ntfs_collate_names(vol, x.data(), x.size(), y.data(), y.size());
  };
  EXPECT_EQ(cmp("BOOT.INI", "boot.ini"), 0);
  EXPECT_EQ(cmp("boot.in", "boot.ini"), -1);
  EXPECT_EQ(cmp("boot.ini", "boot.in"), 1);
  EXPECT_EQ(cmp("a", "B"), -1);
  EXPECT_EQ(cmp("_", "a"), 1);   // compared upper case: '_' (0x5F) sorts after 'A' (0x41)
  uint64_t lower = ntfs_lookup_name(vol, NTFS_FILE_ROOT, "boot.ini");
  ASSERT_NE(lower, NTFS_NO_REFERENCE);
  EXPECT_EQ(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "BOOT.INI"), lower);
  EXPECT_EQ(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "boot.in"), NTFS_NO_REFERENCE);
  ntfs_close_volume(vol);
  cache_release(c);
}

// The root record's $INDEX_ROOT value in a memory copy.
TEST(NtfsIndex, RootWithAnotherCollationRuleIsCode9) {
  USE_FIXTURE(f, "c4096");
  cache *c = memory_copy(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t at = record_image_offset(vol, NTFS_FILE_ROOT);
  uint32_t size = ntfs_mft_record_size(vol);
  ntfs_close_volume(vol);
  uint8_t *raw = memory_bytes(c) + at;
  std::string record(reinterpret_cast<char *>(raw), size);
  int root = find_raw_attr(record, NTFS_AT_INDEX_ROOT);
  ASSERT_GT(root, 0);
  uint32_t value = static_cast<uint32_t>(get_le(record, root + 20, 2));
  ASSERT_EQ(get_le(record, root + value + 4, 4), 1u);
  raw[root + value + 4] = 2;
  vol = open_volume(c);
  EXPECT_EQ(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "hello.txt"), NTFS_NO_REFERENCE);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_EINVAL);
  ntfs_close_volume(vol);
  cache_release(c);
}

// The image offset of the "names" directory's index block at `vcn` (4096-byte
// blocks and clusters).
struct NamesDirectory {
  cache *c = nullptr;
  uint64_t dir = 0;
  uint64_t block_at(uint64_t vcn) {
    ntfs_volume *vol = open_volume(c);
    dir = ntfs_ref_index(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "names"));
    ntfs_stream *s = ntfs_open_stream(vol, dir, NTFS_AT_INDEX_ALLOCATION, "$I30");
    uint64_t at = UINT64_MAX;
    ntfs_run_iterator *it = ntfs_runs_of_stream(s, 0);
    while (const ntfs_run *r = ntfs_next_run(it)) {
      uint64_t v = ntfs_run_iterator_vcn(it);
      if (vcn >= v && vcn < v + r->count)
        at = (r->offset + (vcn - v)) * ntfs_cluster_size(vol);
    }
    ntfs_free_run_iterator(it);
    ntfs_close_stream(s);
    ntfs_close_volume(vol);
    return at;
  }
};

TEST(NtfsIndex, BlockWhoseHeaderNamesAnotherVcnIsCode9) {
  USE_FIXTURE(f, "compressed");
  NamesDirectory nd{memory_copy(f.image)};
  uint64_t at = nd.block_at(4);
  ASSERT_NE(at, UINT64_MAX);
  uint8_t *block = memory_bytes(nd.c) + at;
  ASSERT_EQ(std::memcmp(block, "INDX", 4), 0);
  ASSERT_EQ(block[16], 4);
  block[16] = 5;
  ntfs_volume *vol = open_volume(nd.c);
  size_t damaged = 0, found = 0;
  for (const std::string &name : big_directory_names(1500)) {
    uint64_t ref = ntfs_lookup_name(vol, nd.dir, name.c_str());
    if (ref == NTFS_NO_REFERENCE) {
      EXPECT_EQ(ntfs_last_error(vol), NTFS_EINVAL) << name;
      ++damaged;
    } else {
      ++found;
    }
  }
  EXPECT_GT(damaged, 0u);
  EXPECT_GT(found, 0u);
  ntfs_close_volume(vol);
  cache_release(nd.c);
}

TEST(NtfsIndex, SubNodePointingAtItsOwnBlockEndsWithCode9) {
  USE_FIXTURE(f, "compressed");
  NamesDirectory nd{memory_copy(f.image)};
  // A leaf block: its end entry gets a sub-node that is the block itself.
  uint64_t vcn = 1;
  uint64_t at = nd.block_at(vcn);
  ASSERT_NE(at, UINT64_MAX);
  uint8_t *block = memory_bytes(nd.c) + at;
  ASSERT_EQ(std::memcmp(block, "INDX", 4), 0);
  auto rd16 = [](const uint8_t *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); };
  auto rd32 = [](const uint8_t *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24)); };
  uint8_t *node = block + 24;
  const uint32_t first = rd32(node), in_use = rd32(node + 4), allocated = rd32(node + 8);
  ASSERT_LE(in_use + 8, allocated) << "room in the block's slack";
  uint8_t *e = node + first;
  std::string last_name;
  while (!(rd16(e + 12) & 2)) {
    ASSERT_FALSE(rd16(e + 12) & 1) << "block 1 is a leaf";
    const uint8_t *key = e + 16;
    last_name.clear();
    for (unsigned i = 0; i < key[64]; ++i) {
      uint16_t u = rd16(key + 66 + 2 * i);
      if (u < 0x80)
        last_name += static_cast<char>(u);
      else if (u < 0x800) {
        last_name += static_cast<char>(0xC0 | (u >> 6));
        last_name += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        last_name += static_cast<char>(0xE0 | (u >> 12));
        last_name += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        last_name += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    e += rd16(e + 8);
  }
  ASSERT_FALSE(last_name.empty());
  ASSERT_EQ(rd16(e + 8), 16u);
  // The entry grows by the 8 bytes of its sub-node VCN.
  e[8] = 24;
  e[12] |= 1;
  std::memset(e + 16, 0, 8);
  e[16] = static_cast<uint8_t>(vcn);
  const uint32_t grown = in_use + 8;
  for (int i = 0; i < 4; ++i)
    node[4 + i] = static_cast<uint8_t>(grown >> (8 * i));
  ntfs_volume *vol = open_volume(nd.c);
  // A name just above the block's last one ends at the end entry.
  const std::string probe = last_name + "~";
  EXPECT_EQ(ntfs_lookup_name(vol, nd.dir, probe.c_str()), NTFS_NO_REFERENCE);
  EXPECT_EQ(ntfs_last_error(vol), NTFS_EINVAL);
  // Names of the block itself still resolve.
  EXPECT_NE(ntfs_lookup_name(vol, nd.dir, last_name.c_str()), NTFS_NO_REFERENCE);
  ntfs_close_volume(vol);
  cache_release(nd.c);
}

TEST(NtfsFileNames, EqualTheNamesNtfsinfoShows) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  for (uint64_t i : {0ull, 3ull, 5ull, 10ull, 64ull, 65ull, 66ull}) {
    TaskResult r = testsupport::run_tool({"ntfsinfo", "-v", "-i", std::to_string(i), f.image});
    size_t at = r.output.find("Filename:");
    ASSERT_NE(at, std::string::npos) << i;
    size_t q1 = r.output.find('\'', at), q2 = r.output.find('\'', q1 + 1);
    std::string tool = r.output.substr(q1 + 1, q2 - q1 - 1);
    char *ours = ntfs_file_name(vol, i);
    ASSERT_NE(ours, nullptr) << i;
    EXPECT_EQ(std::string(ours), tool) << i;
    std::free(ours);
    size_t alloc_at = r.output.find("Allocated Size:", at - 400 > at ? 0 : at - 400);
    if (alloc_at != std::string::npos && alloc_at < at) {
      uint64_t tool_alloc = std::stoull(r.output.substr(r.output.find_first_of("0123456789", alloc_at)));
      EXPECT_EQ(ntfs_file_name_allocated_size(vol, i), tool_alloc) << i;
    }
  }
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsFileNames, DumpStreamPrintsHex) {
  USE_FIXTURE(f, "c4096");
  cache *c = open_image(f.image);
  ntfs_volume *vol = open_volume(c);
  uint64_t hello = ntfs_ref_index(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "hello.txt"));
  LogCapture log;
  ntfs_dump_stream(vol, hello, 0, 20);
  ASSERT_EQ(log.lines().size(), 1u);   // 13 bytes, one line
  EXPECT_EQ(log.lines()[0], "48 65 6c 6c 6f 2c 20 4e 54 46 53 21 0a ");
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace
