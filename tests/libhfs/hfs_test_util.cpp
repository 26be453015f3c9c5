#include "tests/libhfs/hfs_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "tests/support/fixtures.h"

namespace hfstest {

namespace {

struct Child {
  std::string name;
  uint16_t type;
  uint32_t cnid;
  bool hard_link;
  bool symlink;
};

int collect(const char *name, const uint8_t *record, void *context) {
  auto *out = static_cast<std::vector<Child> *>(context);
  uint16_t type;
  uint32_t cnid;
  memcpy(&type, record, 2);
  if (type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord) {
    memcpy(&cnid, record + 8, 4);
  } else if (type == kHFSFolderRecord) {
    memcpy(&cnid, record + 6, 4);
  } else {
    memcpy(&cnid, record + 20, 4);
  }
  uint32_t finder_type = 0, creator = 0;
  if (type == kHFSPlusFileRecord) {
    memcpy(&finder_type, record + 48, 4);
    memcpy(&creator, record + 52, 4);
  }
  uint16_t mode = 0;
  if (type == kHFSPlusFileRecord)
    memcpy(&mode, record + 42, 2);
  out->push_back({name, type, cnid, finder_type == 0x686C6E6B && creator == 0x6866732B, (mode & 0xF000) == 0xA000});
  return 0;
}

bool walk(HFSVolume *v, uint32_t folder, const std::string &prefix, hfsrig::Listing &out, std::string *failure,
          int depth) {
  if (depth > 64) {
    *failure = "folders nest too deep";
    return false;
  }
  std::vector<Child> children;
  if (hfs_catalog_enumerate_folder_content(v, folder, collect, &children) < 0) {
    *failure = "enumerating " + prefix + ": " + last_error_text();
    return false;
  }
  for (const Child &c : children) {
    std::string path = prefix + "/" + c.name;
    hfsrig::Entry e;
    e.inode = c.cnid;
    if (c.type == kHFSPlusFolderRecord || c.type == kHFSFolderRecord) {
      e.kind = 'd';
      out[path] = e;
      if (!walk(v, c.cnid, path, out, failure, depth + 1))
        return false;
      continue;
    }
    e.kind = 'f';
    // File hard links read as the iNode file behind them.
    HFSFile *f = hfs_fs_is_hfs_plus(v) && !c.hard_link ? hfs_open_by_cnid(v, c.cnid, "r")
                                                       : hfs_open_in_folder(v, folder, c.name.c_str(), "r&");
    if (!f) {
      *failure = "opening " + path + ": " + last_error_text();
      return false;
    }
    uint64_t size = f->data_fork.logicalSize;
    if (size > (64u << 20)) {
      hfs_close(f);
      *failure = "implausible size of " + path;
      return false;
    }
    std::string data(size, '\0');
    int64_t n = size ? hfs_read(f, HFSDataFork, 0, data.data(), size) : 0;
    hfs_close(f);
    if (n != int64_t(size)) {
      *failure = "reading " + path + ": " + last_error_text();
      return false;
    }
    e.size = size;
    e.md5 = hfsrig::md5_hex(data.data(), data.size());
    if (c.symlink) {
      e.kind = 'l';
      e.target = data;
    }
    out[path] = e;
  }
  return true;
}

struct guard_cache {
  cache header;
  std::string *bytes;
  uint32_t sector_length;
};

guard_cache *as_guard(cache *c) { return reinterpret_cast<guard_cache *>(c); }

void guard_check(cache *c, uint64_t offset, uint64_t length) {
  size_t size = as_guard(c)->bytes->size();
  if (offset > size || length > size - offset) {
    fprintf(stderr, "guard cache: access outside the volume (offset %llu, length %llu, size %zu)\n",
            (unsigned long long)offset, (unsigned long long)length, size);
    abort();
  }
}

int guard_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  guard_check(c, offset, length);
  memcpy(buffer, as_guard(c)->bytes->data() + offset, length);
  return 0;
}

int guard_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  guard_check(c, offset, length);
  memcpy(as_guard(c)->bytes->data() + offset, buffer, length);
  return 0;
}

int guard_size(cache *c, uint64_t *size, uint32_t *sector) {
  if (size)
    *size = as_guard(c)->bytes->size();
  if (sector)
    *sector = as_guard(c)->sector_length;
  return 0;
}

uint32_t guard_sector_length(cache *c) { return as_guard(c)->sector_length; }

cache_fns guard_fns = {
    .runtime_class = {.class_name = "HFSGuardCache"},
    .read = guard_read,
    .write = guard_write,
    .sector_length = guard_sector_length,
    .get_size = guard_size,
};

} // namespace

cache *guard_cache_create(std::string *bytes, uint32_t sector_length) {
  auto *g = reinterpret_cast<guard_cache *>(cache_create_instance(&guard_fns, sizeof(guard_cache)));
  if (g) {
    g->bytes = bytes;
    g->sector_length = sector_length;
  }
  return &g->header;
}

hfsrig::Listing walk_volume(HFSVolume *v, std::string *failure) {
  hfsrig::Listing out;
  failure->clear();
  walk(v, kHFSRootFolderID, "", out, failure, 0);
  return out;
}

void initialise_journal(const std::string &image_path) {
  constexpr uint32_t kHeaderSize = 512;
  std::string vh = testsupport::read_file_range(image_path, 1024, 512);
  auto *h = reinterpret_cast<const uint8_t *>(vh.data());
  uint64_t info_at = uint64_t(hfs_be32(h + 12)) * hfs_be32(h + 40);
  std::string info = testsupport::read_file_range(image_path, info_at, 52);
  auto *d = reinterpret_cast<const uint8_t *>(info.data());
  uint64_t offset = hfs_be64(d + 36), size = hfs_be64(d + 44);
  // The header in host order, as journals record their own byte order.
  std::string header(kHeaderSize, '\0');
  auto put32 = [&](size_t at, uint32_t value) { memcpy(&header[at], &value, 4); };
  auto put64 = [&](size_t at, uint64_t value) { memcpy(&header[at], &value, 8); };
  put32(0, kJournalMagic);
  put32(4, kJournalEndian);
  put64(8, kHeaderSize);
  put64(16, kHeaderSize);
  put64(24, size);
  put32(32, 4096);
  put32(40, kHeaderSize);
  put32(36, hfs_journal_checksum(header.data(), 44));
  testsupport::write_file_range(image_path, offset, header);
  std::string flags(4, '\0');
  hfs_put32(reinterpret_cast<uint8_t *>(flags.data()), kJIJournalInFSMask);
  testsupport::write_file_range(image_path, info_at, flags);
}

std::string last_error_text() {
  char *m = hfs_last_error_message();
  std::string s = "(" + std::to_string(hfs_last_error()) + ") " + m;
  free(m);
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s)
    c = char(rng());
  return s;
}

std::string first_lines(const std::vector<std::string> &lines, size_t count) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < count; i++)
    s += lines[i] + "\n";
  return s;
}

uint64_t number_after(const std::string &text, const std::string &label) {
  size_t at = text.find(label);
  if (at == std::string::npos)
    return UINT64_MAX;
  return std::stoull(text.substr(at + label.size()));
}

uint64_t blkls_free_blocks(const std::string &image) {
  std::string list = testsupport::run_tool_ok({"blkls", "-A", "-l", image});
  uint64_t listed = 0;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && line.find("|f") != std::string::npos)
      listed++;
  return listed;
}

void expect_icat_reads(const std::string &image, const hfsrig::Listing &kernel, const hfsrig::Listing &ours,
                       size_t *read) {
  for (const auto &[path, e] : kernel) {
    if (e.kind != 'f' || e.nlink > 1)
      continue;
    ASSERT_TRUE(ours.count(path)) << path;
    std::string bytes = testsupport::run_tool_ok({"icat", image, std::to_string(ours.at(path).inode)});
    EXPECT_EQ(e.md5, hfsrig::md5_hex(bytes.data(), bytes.size())) << path;
    if (read)
      (*read)++;
  }
}

void damage_bytes(std::string &bytes, const std::vector<std::pair<uint64_t, uint64_t>> &regions, int changes,
                  std::mt19937 &rng) {
  for (int i = 0; i < changes; i++) {
    auto [start, len] = regions[rng() % regions.size()];
    if (!len || start >= bytes.size())
      continue;
    uint64_t at = start + rng() % std::min<uint64_t>(len, bytes.size() - start);
    switch (rng() % 3) {
    case 0: bytes[at] = char(rng()); break;
    case 1: bytes[at] = char(0xFF); break;
    default: bytes[at] = 0; break;
    }
  }
}

} // namespace hfstest
