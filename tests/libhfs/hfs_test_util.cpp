#include "tests/libhfs/hfs_test_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace hfstest {

namespace {

struct Child {
  std::string name;
  uint16_t type;
  uint32_t cnid;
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
  out->push_back({name, type, cnid});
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
    HFSFile *f = hfs_fs_is_hfs_plus(v) ? hfs_open_by_cnid(v, c.cnid, "r")
                                       : hfs_open_in_folder(v, folder, c.name.c_str(), "r");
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
    out[path] = e;
  }
  return true;
}

} // namespace

hfsrig::Listing walk_volume(HFSVolume *v, std::string *failure) {
  hfsrig::Listing out;
  failure->clear();
  walk(v, kHFSRootFolderID, "", out, failure, 0);
  return out;
}

std::string last_error_text() {
  char *m = hfs_last_error_message();
  std::string s = "(" + std::to_string(hfs_last_error()) + ") " + m;
  free(m);
  return s;
}

} // namespace hfstest
