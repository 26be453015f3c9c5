// FAT files and directories by 8.3 path: directory entries, path walks,
// the open-file table with shared records, reads and writes along cluster
// chains and in the fixed FAT12/16 root area, sizes, the root label entry
// and the DOS time helpers.
//
// Every chain walk is bounded by cluster count + 1 steps and every
// directory scan by FAT_MAX_DIR_ENTRIES entries: a cyclic chain on a
// damaged volume ends with error 1 instead of running for ever.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libfat/fat_internal.h"

namespace {

// FAT12/16 keep the root in a fixed area between the FATs and the data, outside the cluster
// chains. Reads, writes and scans must branch on this before they use first_cluster, which is 0
// for such a root.
bool is_fixed_root(const fat_file *f) { return f->entry.root && fat_fs_type(f->volume) != FAT32; }
bool is_directory(const fat_file *f) { return f->entry.root || (f->entry.attributes & FAT_ATTR_DIRECTORY); }

uint64_t root_area_position(const fat_volume *v) {
  // Reserved sectors, then the FAT copies, come before the area. With base 0, 1 reserved sector, 2
  // FATs of 200 sectors and 512-byte sectors the result is 401 * 512 = 205312.
  return v->base + (static_cast<uint64_t>(v->bpb.reserved_sectors) +
                    static_cast<uint64_t>(v->bpb.fat_count) * v->bpb.fat_size) *
                       v->bpb.bytes_per_sector;
}
uint64_t root_area_bytes(const fat_volume *v) {
  return static_cast<uint64_t>(v->root_dir_sectors) * v->bpb.bytes_per_sector;
}

// Name to the 11-byte 8.3 form; false (error 4, logged) when too long.
bool to_83(const char *name, uint8_t out[FAT_DIRENT_NAME_SIZE]) {
  // Base and extension are blank padded separately and copied byte for byte, with no case change:
  // "A.TXT" becomes "A", seven blanks, "TXT". The first dot is the split, so "A.TAR.GZ" has a
  // six-character extension and is refused.
  memset(out, ' ', 11);
  const char *dot = strchr(name, '.');
  size_t base = dot ? static_cast<size_t>(dot - name) : strlen(name);
  size_t ext = dot ? strlen(dot + 1) : 0;
  if (base > 8 || ext > 3) {
    fat_set_error(FAT_ERR_INVALID, "long names unsupported!");
    return false;
  }
  memcpy(out, name, base);
  if (dot)
    memcpy(out + 8, dot + 1, ext);
  return true;
}

uint32_t bucket_of(const fat_file_key &k) {
  // offset / 32 is the entry's index, so neighbouring entries hash apart. The final mask needs
  // FAT_OPEN_FILE_BUCKETS to be a power of two. The root uses a constant because same_key ignores
  // its cluster and offset.
  uint32_t h = k.root ? 0x2A5u : k.dir_cluster * 2654435761u ^ (k.offset / 32) * 40503u;
  return (h ^ (h >> 10) ^ (h >> 20)) & (FAT_OPEN_FILE_BUCKETS - 1);
}

bool same_key(const fat_file_key &a, const fat_file_key &b) {
  return a.root == b.root && (a.root || (a.dir_cluster == b.dir_cluster && a.offset == b.offset));
}

// The shared record for an entry: found (one more reference) or made.
fat_file *get_record(fat_volume *v, const fat_file_key &key, const fat_dirent &entry, fat_file_mode mode,
                     const char *path) {
  // The lock covers both the search and the insertion; otherwise two openers could miss each other
  // and make two records for one entry, each with its own size and first cluster.
  std::lock_guard<std::recursive_mutex> lock(v->mutex);
  uint32_t bucket = bucket_of(key);
  for (fat_file *f = v->open_files[bucket]; f; f = f->next) {
    if (same_key(f->key, key)) {
      // A later opener gets the record as it stands: the entry, path and flags passed with this
      // call are ignored, and those of the first opener stay in force.
      f->references++;
      return f;
    }
  }
  fat_file *f = new (std::nothrow) fat_file();
  char *copy = f ? strdup(path ? path : "") : nullptr;
  if (!f || !copy) {
    delete f;
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  f->volume = v;
  f->key = key;
  f->entry = entry;
  f->path = copy;
  f->references = 1;
  // "w" gives a writable record and "w-" a writable one that keeps its times. "r-" sets just the
  // second flag, and "w" followed by any other character is not writable.
  if (mode && mode[0] == 'w' && (mode[1] == 0 || mode[1] == '-'))
    f->flags |= FAT_FILE_WRITABLE;
  if (mode && mode[0] && mode[1] == '-')
    f->flags |= FAT_FILE_KEEP_TIMES;
  f->next = v->open_files[bucket];
  if (f->next)
    f->next->prev = f;
  v->open_files[bucket] = f;
  return f;
}

// Undoes one get_record. The count drops and the unlinking happens under the same lock as the
// search, so a lookup can't pick up a record that is about to be freed.
void release_record(fat_file *f) {
  fat_volume *v = f->volume;
  std::lock_guard<std::recursive_mutex> lock(v->mutex);
  if (--f->references)
    return;
  // A null prev means the record heads its bucket, so the bucket pointer moves instead. The bucket
  // is computed again from the key, which must therefore not change while the record is linked.
  if (f->prev)
    f->prev->next = f->next;
  else
    v->open_files[bucket_of(f->key)] = f->next;
  if (f->next)
    f->next->prev = f->prev;
  free(f->path);
  delete f;
}

// The key of the entry at `offset` of directory `dir`.
fat_file_key key_in(const fat_file *dir, int64_t offset) {
  fat_file_key k;
  // The fixed root has no cluster, so 0 stands for it in the keys of its entries. Other
  // directories, the FAT32 root among them, are told apart by their first cluster.
  k.dir_cluster = is_fixed_root(dir) ? 0 : dir->entry.first_cluster;
  k.offset = static_cast<uint32_t>(offset);
  return k;
}

// Sequential reader of a directory's entries: one chain walk for the whole
// scan, a cluster at a time.
class DirCursor {
public:
  explicit DirCursor(fat_file *dir) : dir_(dir), v_(dir->volume) {}

  // 1 with the entry at `index` (indexes must not decrease), 0 at the end of
  // the directory, -1 on an error (code set).
  int next(uint32_t index, uint8_t raw[FAT_DIRENT_SIZE]) {
    if (index >= FAT_MAX_DIR_ENTRIES) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    uint64_t offset = static_cast<uint64_t>(index) * 32;
    if (is_fixed_root(dir_)) {
      // An area of 16384 bytes holds indexes 0 to 511: index 511 ends exactly at 16384 and is
      // read, index 512 ends the scan.
      if (offset + 32 > root_area_bytes(v_))
        return 0;
      if (cache_read(v_->cache_object, root_area_position(v_) + offset, raw, 32) < 0) {
        fat_set_error(FAT_ERR_IO, nullptr);
        return -1;
      }
      return 1;
    }
    uint64_t csize = fat_cluster_bytes(v_);
    // The first cluster is loaded on the first call rather than in the constructor, so that a bad
    // cluster or a failed read can be reported through the return value.
    if (!loaded_) {
      cluster_ = dir_->entry.first_cluster;
      if (!fat_cluster_valid(v_, cluster_)) {
        fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
      }
      buffer_.resize(csize);
      start_ = 0;
      if (load() < 0)
        return -1;
      loaded_ = true;
    }
    // Moves on until the loaded cluster covers the offset. With 4096-byte clusters index 130 is
    // byte 4160, so one step sets start_ to 4096 and the entry lies 64 bytes into the buffer.
    // There is no way back, hence the rule on indexes.
    while (offset >= start_ + csize) {
      uint32_t e = fat_get_entry(v_->table, cluster_);
      if (e >= FAT_ENTRY_EOC_MIN)
        return 0;
      // steps_ counts over the whole life of the cursor, not per call, so a cyclic chain is caught
      // even when each call follows just one link.
      if (++steps_ > v_->cluster_count + 1 || !fat_cluster_valid(v_, e)) {
        fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
      }
      cluster_ = e;
      start_ += csize;
      if (load() < 0)
        return -1;
    }
    memcpy(raw, buffer_.data() + (offset - start_), 32);
    return 1;
  }

private:
  int load() {
    if (cache_read(v_->cache_object, fat_cluster_position(v_, cluster_), buffer_.data(), buffer_.size()) < 0) {
      fat_set_error(FAT_ERR_IO, nullptr);
      return -1;
    }
    return 0;
  }

  fat_file *dir_;
  fat_volume *v_;
  std::vector<uint8_t> buffer_;
  uint32_t cluster_ = 0;
  // Byte offset within the directory at which the cluster held in buffer_ begins.
  uint64_t start_ = 0;
  uint32_t steps_ = 0;
  bool loaded_ = false;
};

// Reads or writes along the chain of `f` from byte `o`: bytes moved, or -1.
int64_t chain_io(fat_file *f, uint64_t o, uint8_t *buffer, uint64_t n, bool write) {
  fat_volume *v = f->volume;
  uint64_t csize = fat_cluster_bytes(v);
  uint32_t c = f->entry.first_cluster;
  // An empty file has first cluster 0 and so has no chain to walk. fat_write therefore grows a
  // file before it comes here, and fat_read returns 0 for it earlier.
  if (c < 2) {
    fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
    return -1;
  }
  uint32_t steps = 0;
  // Whole clusters before `o` are passed by following the table alone, without reading their data.
  // A chain that ends within them gives 0 bytes, not an error.
  uint64_t skip = o / csize;
  for (uint64_t i = 0; i < skip; i++) {
    if (!fat_cluster_valid(v, c)) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    uint32_t e = fat_get_entry(v->table, c);
    if (e == FAT_ENTRY_BAD) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    if (e >= FAT_ENTRY_EOC_MIN)
      return 0;
    if (++steps > v->cluster_count + 1) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    c = e;
  }
  // Just the first cluster is entered part way. With 4096-byte clusters, o = 5000 and n = 8000,
  // one cluster is skipped, within is 904, and the chunks are 3192, 4096 and 712 bytes.
  uint64_t within = o % csize;
  uint64_t done = 0;
  for (;;) {
    if (!fat_cluster_valid(v, c)) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    uint64_t chunk = std::min(csize - within, n - done);
    uint64_t at = fat_cluster_position(v, c) + within;
    int rc = write ? cache_write(v->cache_object, at, buffer + done, chunk)
                   : cache_read(v->cache_object, at, buffer + done, chunk);
    if (rc < 0) {
      fat_set_error(FAT_ERR_IO, nullptr);
      return -1;
    }
    done += chunk;
    within = 0;
    if (done == n)
      break;
    uint32_t e = fat_get_entry(v->table, c);
    if (e >= FAT_ENTRY_EOC_MIN)
      break;   // the chain ends early: what was moved so far
    // The count goes on from the skipping loop, so one bound covers both walks together.
    if (++steps > v->cluster_count + 1) {
      fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
      return -1;
    }
    c = e;
  }
  // The result can be less than n when the chain is too short. This function adds no clusters, so
  // writers must compare the count with what they asked for. An error after some chunks gives -1
  // even though those chunks were moved.
  return static_cast<int64_t>(done);
}

int64_t root_area_io(fat_file *f, uint64_t o, uint8_t *buffer, uint64_t n, bool write) {
  fat_volume *v = f->volume;
  uint64_t area = root_area_bytes(v);
  if (o >= area)
    return 0;
  // The area can't grow, so a request that crosses its end is cut and the shorter count returned.
  // One that starts at or past the end has already returned 0.
  n = std::min(n, area - o);
  uint64_t at = root_area_position(v) + o;
  int rc = write ? cache_write(v->cache_object, at, buffer, n) : cache_read(v->cache_object, at, buffer, n);
  if (rc < 0) {
    fat_set_error(FAT_ERR_IO, nullptr);
    return -1;
  }
  return static_cast<int64_t>(n);
}

void put_label(uint8_t out[FAT_DIRENT_NAME_SIZE], const char *label) {
  // A label longer than 11 bytes is cut and a shorter one blank padded. The result has no
  // terminating zero, so callers that keep it as text add one.
  size_t len = strnlen(label, 11);
  memset(out, ' ', 11);
  memcpy(out, label, len);
}

} // namespace

// ---- Entries ------------------------------------------------------------------

void fat_dirent_parse(const uint8_t raw[FAT_DIRENT_SIZE], fat_dirent *e) {
  memset(e, 0, sizeof *e);
  e->attributes = raw[fat_dirent_at::attributes];
  e->create_tenths = raw[fat_dirent_at::create_tenths];
  e->create_time = load_le16(raw + fat_dirent_at::create_time);
  e->create_date = load_le16(raw + fat_dirent_at::create_date);
  e->access_date = load_le16(raw + fat_dirent_at::access_date);
  e->cluster_high = load_le16(raw + fat_dirent_at::cluster_high);
  e->write_time = load_le16(raw + fat_dirent_at::write_time);
  e->write_date = load_le16(raw + fat_dirent_at::write_date);
  e->first_cluster = (static_cast<uint32_t>(e->cluster_high) << 16) | load_le16(raw + fat_dirent_at::cluster_low);
  e->size = load_le32(raw + fat_dirent_at::size);
  memcpy(e->raw_name, raw, 11);
  // Trailing blanks are dropped from the base, but blanks inside it stay. "README  TXT" becomes
  // "README.TXT", and an entry with a blank extension gets no dot. raw_name keeps the 11 bytes
  // unchanged.
  size_t base = 8;
  while (base > 0 && raw[base - 1] == ' ')
    base--;
  memcpy(e->name, raw, base);
  size_t n = base;
  if (raw[fat_dirent_at::kExtension] != ' ') {
    e->name[n++] = '.';
    for (size_t i = 8; i < 11 && raw[i] != ' '; i++)
      e->name[n++] = static_cast<char>(raw[i]);
  }
  e->name[n] = 0;
}

// Fills just the fields that fat_dirent holds and leaves byte 12 of the entry as it was. Callers
// must pass a raw entry already read from disk, as fat_dir_update_entry does, or that byte is
// undefined.
void fat_dirent_format(const fat_volume *v, const fat_dirent *e, uint8_t raw[FAT_DIRENT_SIZE]) {
  raw[fat_dirent_at::attributes] = e->attributes;
  raw[fat_dirent_at::create_tenths] = e->create_tenths;
  store_le16(raw + fat_dirent_at::create_time, e->create_time);
  store_le16(raw + fat_dirent_at::create_date, e->create_date);
  store_le16(raw + fat_dirent_at::access_date, e->access_date);
  // On FAT32 the high half is taken from first_cluster; on the other types the cluster_high field
  // is written as it stands.
  store_le16(raw + fat_dirent_at::cluster_high, fat_fs_type(v) == FAT32 ? e->first_cluster >> 16 : e->cluster_high);
  store_le16(raw + fat_dirent_at::write_time, e->write_time);
  store_le16(raw + fat_dirent_at::write_date, e->write_date);
  store_le16(raw + fat_dirent_at::cluster_low, e->first_cluster & 0xFFFF);
  store_le32(raw + fat_dirent_at::size, e->size);
  // A label is 11 plain characters with no dot rule, so it is rebuilt from raw_name, with zero
  // bytes turned into blanks. Other entries are rebuilt from name, split at its first dot and cut
  // to 8 and 3.
  if ((e->attributes & FAT_ATTR_VOLUME_ID) && !(e->attributes & FAT_ATTR_DIRECTORY)) {
    for (int i = 0; i < 11; i++)
      raw[i] = e->raw_name[i] ? static_cast<uint8_t>(e->raw_name[i]) : ' ';
  } else {
    memset(raw, ' ', 11);
    const char *name = e->name;
    const char *dot = strchr(name, '.');
    size_t base = std::min<size_t>(dot ? static_cast<size_t>(dot - name) : strlen(name), 8);
    memcpy(raw, name, base);
    if (dot)
      memcpy(raw + 8, dot + 1, std::min<size_t>(strlen(dot + 1), 3));
  }
}

// ---- Records ------------------------------------------------------------------

fat_file *fat_open_root(fat_volume *v) {
  // The root has no entry on disk, so one is made up here. Its mode is "w" because entry updates
  // and label changes go through fat_write, which refuses records that aren't writable.
  fat_dirent root{};
  root.root = 1;
  root.attributes = FAT_ATTR_DIRECTORY;
  root.first_cluster = fat_fs_type(v) == FAT32 ? v->bpb.root_cluster : 0;
  fat_file_key key;
  key.root = true;
  return get_record(v, key, root, "w", "");
}

fat_dir *fat_opendir(fat_volume *v, const char *path, fat_dir *relative_to) {
  if (!v || !path) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return nullptr;
  }
  fat_file *current = relative_to ? relative_to->file : fat_open_root(v);
  if (!current)
    return nullptr;
  // own tells whether `current` carries a reference taken here. The caller's relative_to is
  // borrowed and must not be closed on the way, while each directory opened by the walk must be.
  bool own = relative_to == nullptr;
  std::string p(path);
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos)
      slash = p.size();
    std::string component = p.substr(at, slash - at);
    at = slash + 1;
    // Empty components are skipped, so "/a//b/" walks the same as "a/b". A leading slash doesn't
    // restart at the root when relative_to is given.
    if (component.empty())
      continue;
    // A temporary handle on the stack that takes no reference; it must not be passed to
    // fat_closedir.
    fat_dir here{v, current};
    uint8_t raw[FAT_DIRENT_SIZE];
    int64_t offset = fat_dir_find(&here, component.c_str(), raw);
    fat_dirent entry;
    if (offset >= 0)
      fat_dirent_parse(raw, &entry);
    fat_file *next = nullptr;
    // The next record is taken before `current` is closed below, since key_in reads the parent's
    // cluster from it. Directories are opened as "w" so that their entries can be updated.
    if (offset >= 0 && (entry.attributes & FAT_ATTR_DIRECTORY) && !(entry.attributes & FAT_ATTR_VOLUME_ID))
      next = get_record(v, key_in(current, offset), entry, "w", "");
    if (own)
      fat_close(current);
    if (!next)
      return nullptr;
    current = next;
    own = true;
  }
  // A path without components gives back relative_to itself, with no new reference. The caller
  // must then close that handle once, not twice.
  if (!own)
    return relative_to;
  fat_dir *d = new (std::nothrow) fat_dir();
  if (!d) {
    fat_close(current);
    fat_set_error(FAT_ERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  d->volume = v;
  d->file = current;
  return d;
}

void fat_closedir(fat_dir *d) {
  if (!d)
    return;
  fat_close(d->file);
  delete d;
}

fat_file *fat_dir_file(fat_dir *d) { return d->file; }

int fat_readdir(fat_dir *d, uint32_t index, fat_dirent *entry) {
  if (index >= FAT_MAX_DIR_ENTRIES) {
    fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
    return -1;
  }
  uint8_t raw[FAT_DIRENT_SIZE];
  // A directory isn't limited by its size field, so the chain or the fixed area decides where it
  // ends. Past that end the read is short and gives -1, just like an error. Free and end marks are
  // handed out undecoded.
  if (fat_read(d->file, static_cast<uint64_t>(index) * 32, raw, 32) < 32)
    return -1;
  fat_dirent_parse(raw, entry);
  return 0;
}

// Returns the entry's byte offset in the directory, which serves both for writing it back and for
// its key. A missing name and an error both give -1, but a missing name sets no error code. `raw`
// may be null.
int64_t fat_dir_find(fat_dir *d, const char *name, uint8_t raw[FAT_DIRENT_SIZE]) {
  uint8_t wanted[FAT_DIRENT_NAME_SIZE];
  if (!d || !name) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  if (!to_83(name, wanted))
    return -1;
  DirCursor cursor(d->file);
  uint8_t entry[FAT_DIRENT_SIZE];
  for (uint32_t i = 0;; i++) {
    if (cursor.next(i, entry) <= 0)
      return -1;
    // The end mark says that no entries in use follow, so whatever bytes lie behind it must not be
    // compared.
    if (entry[fat_dirent_at::name] == FAT_DIRENT_END)
      return -1;
    if (memcmp(entry, wanted, 11) == 0) {
      if (raw)
        memcpy(raw, entry, 32);
      return static_cast<int64_t>(i) * 32;
    }
  }
}

int fat_dir_lookup(fat_dir *d, const char *name, fat_dirent *entry) {
  uint8_t raw[FAT_DIRENT_SIZE];
  if (fat_dir_find(d, name, raw) < 0)
    return -1;
  fat_dirent_parse(raw, entry);
  // The caller's spelling replaces the parsed one: "FOO." and "FOO" find the same entry, and each
  // gets its own form back.
  snprintf(entry->name, sizeof entry->name, "%s", name);
  return 0;
}

// `name` finds the entry, but the name stored is the one in *entry, so the two must agree unless a
// rename is wanted.
int fat_dir_update_entry(fat_dir *d, const char *name, const fat_dirent *entry) {
  uint8_t raw[FAT_DIRENT_SIZE];
  int64_t offset = fat_dir_find(d, name, raw);
  if (offset < 0)
    return -1;
  fat_dirent_format(d->volume, entry, raw);
  return fat_write(d->file, static_cast<uint64_t>(offset), raw, 32) == 32 ? 0 : -1;
}

fat_file *fat_open(fat_volume *v, const char *path, fat_file_mode mode) {
  if (!v || !path || !mode) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return nullptr;
  }
  std::string p(path);
  size_t slash = p.rfind('/');
  // "/A/B.TXT" splits into "/A" and "B.TXT". "/B.TXT" leaves an empty directory part and "B.TXT"
  // has none; both mean the root.
  std::string dir_path = slash == std::string::npos ? std::string("/") : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  fat_dir *d = fat_opendir(v, dir_path.empty() ? "/" : dir_path.c_str(), nullptr);
  if (!d)
    return nullptr;
  uint8_t raw[FAT_DIRENT_SIZE];
  int64_t offset = fat_dir_find(d, name.c_str(), raw);
  // The key must be taken before fat_closedir, which may free d->file. When the name wasn't found
  // the key is meaningless, and it is dropped by the check below.
  fat_file_key key = key_in(d->file, offset);
  fat_closedir(d);
  if (offset < 0)
    return nullptr;
  fat_dirent entry;
  fat_dirent_parse(raw, &entry);
  snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
  // Refuses directories, labels and entries with bits outside the known attributes. Parts of long
  // names carry the label bit, so they are refused too.
  if (entry.attributes & (uint8_t(~FAT_DIRENT_ATTRIBUTE_BITS) | FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME_ID))
    return nullptr;
  return get_record(v, key, entry, mode, path);
}

int fat_close(fat_file *f) {
  if (!f)
    return 0;
  fat_volume *v = f->volume;
  // Size, times and first cluster change just in the record until this point. Directories are left
  // out because updating an entry marks the parent's own record as changed: closing the parent
  // would then climb upwards, and the root has no entry to update.
  if ((f->flags & FAT_FILE_WRITABLE) && (f->flags & FAT_FILE_CHANGED) && !is_directory(f)) {
    std::string p(f->path);
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
    fat_dir *d = fat_opendir(v, parent.c_str(), nullptr);
    // On failure the reference isn't released and the changed flag stays set, so `f` is still open
    // and the close can be tried again.
    if (!d)
      return -1;
    int rc = fat_dir_update_entry(d, f->entry.name, &f->entry);
    fat_closedir(d);
    if (rc < 0)
      return -1;
    f->flags &= ~FAT_FILE_CHANGED;
  }
  release_record(f);
  return 0;
}

// The size in the record, which can be ahead of the entry on disk until fat_close writes it.
uint32_t fat_size(const fat_file *f) { return f->entry.size; }
const fat_dirent *fat_file_entry(const fat_file *f) { return &f->entry; }
unsigned fat_file_references(const fat_file *f) { return f->references; }

// ---- Reading and writing ---------------------------------------------------------

int64_t fat_read(fat_file *f, uint64_t offset, void *buffer, uint64_t length) {
  if (!f || (!buffer && length)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  if (length == 0)
    return 0;
  // One call moves at most 0x7FFFFFFF bytes, so a larger request comes back short and the caller
  // must go on from there.
  length = std::min<uint64_t>(length, 0x7FFFFFFF);
  if (is_fixed_root(f))
    return root_area_io(f, offset, static_cast<uint8_t *>(buffer), length, false);
  // A directory skips the cut to the size field and is read until its chain ends.
  if (!is_directory(f)) {
    if (offset >= f->entry.size)
      return 0;
    length = std::min<uint64_t>(length, f->entry.size - offset);
  }
  return chain_io(f, offset, static_cast<uint8_t *>(buffer), length, false);
}

int64_t fat_write(fat_file *f, uint64_t offset, const void *buffer, uint64_t length) {
  if (!f || (!buffer && length)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  if (length == 0)
    return 0;
  // A record opened for reading never writes: its entry would not follow
  // the data or the clusters taken for it.
  if (!(f->flags & FAT_FILE_WRITABLE)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  length = std::min<uint64_t>(length, 0x7FFFFFFF);
  // The helpers share one buffer type for both directions. With write set they hand it just to
  // cache_write, which takes const bytes, so the caller's data isn't altered.
  uint8_t *bytes = static_cast<uint8_t *>(const_cast<void *>(buffer));
  if (is_fixed_root(f))
    return root_area_io(f, offset, bytes, length, true);
  // With kept times an overwrite within the size leaves the entry alone and needs no update at
  // close. A write that grows the file is still recorded, because fat_file_set_size sets the
  // changed flag itself.
  if (!(f->flags & FAT_FILE_KEEP_TIMES)) {
    f->entry.attributes |= FAT_ATTR_ARCHIVE;
    fat_dos_time_now(&f->entry.write_time, &f->entry.write_date);
    f->flags |= FAT_FILE_CHANGED;
  }
  // Clusters must exist before chain_io runs, since it stops at the end of the chain. Directories
  // aren't grown here, so a write past their chain comes back short.
  if (!is_directory(f) && f->entry.size < offset + length && fat_file_set_size(f, offset + length) < 0)
    return -1;
  return chain_io(f, offset, bytes, length, true);
}

int fat_file_set_size(fat_file *f, uint64_t size) {
  if (!f || size >= (1ull << 32)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  if (!(f->flags & FAT_FILE_WRITABLE) || is_directory(f)) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  fat_volume *v = f->volume;
  fat_table *t = v->table;
  uint64_t csize = fat_cluster_bytes(v);
  // Clusters needed, rounded up: with 4096-byte clusters, size 4096 needs 1, size 4097 needs 2 and
  // size 0 none.
  uint64_t k = (size + csize - 1) / csize;
  uint64_t have = 0;
  uint32_t last = 0, kth = 0;
  uint32_t c = f->entry.first_cluster;
  if (c != 0) {
    for (;;) {
      // One walk counts the clusters and notes the last one, for growing, and the k-th one, for
      // cutting. The count test stops a cyclic chain, and nothing has been changed yet when either
      // test fails.
      if (!fat_cluster_valid(v, c) || have > v->cluster_count) {
        fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
      }
      have++;
      if (have == k)
        kth = c;
      last = c;
      uint32_t e = fat_get_entry(t, c);
      if (e == FAT_ENTRY_BAD) {
        fat_set_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
      }
      if (e >= FAT_ENTRY_EOC_MIN)
        break;
      c = e;
    }
  }
  if (have < k) {
    uint32_t added = fat_alloc_chain(t, last + 1, static_cast<uint32_t>(k - have), 0);
    if (added == FAT_ENTRY_EOC)
      return -1;
    if (last) {
      // The new chain is complete before it is linked to the old end. If linking fails it is freed
      // again, and the first error code is saved because freeing may set another.
      if (fat_set_entry(t, last, added) < 0) {
        int code = fat_last_error();
        fat_free_chain(t, added);
        fat_set_error(code, nullptr);
        return -1;
      }
    } else {
      f->entry.first_cluster = added;
      f->entry.cluster_high = static_cast<uint16_t>(added >> 16);
    }
  } else if (have > k) {
    // An empty file owns no cluster, so the whole chain goes and both cluster fields return to 0.
    if (k == 0) {
      if (fat_free_chain(t, f->entry.first_cluster) < 0)
        return -1;
      f->entry.first_cluster = 0;
      f->entry.cluster_high = 0;
    } else {
      // The link to the tail is read before it is overwritten, and the file's chain is ended
      // before the tail is freed. In the other order a failure could leave the file pointing at
      // free clusters.
      uint32_t rest = fat_get_entry(t, kth);
      if (fat_set_entry(t, kth, FAT_ENTRY_EOC) < 0 || fat_free_chain(t, rest) < 0)
        return -1;
    }
  }
  // Set last, so a failure above leaves the old size in the record. When the cluster count stays
  // the same, this is the whole change.
  f->entry.size = static_cast<uint32_t>(size);
  f->flags |= FAT_FILE_CHANGED;
  return 0;
}

int fat_dump_file(fat_file *f) {
  fat_volume *v = f->volume;
  uint64_t csize = fat_cluster_bytes(v);
  std::vector<uint8_t> buffer(csize);
  // Steps by whole clusters, so each read lies within one cluster. A result of 0 below the
  // recorded size means that the chain is shorter than the size claims.
  for (uint64_t at = 0; at < f->entry.size; at += csize) {
    int64_t n = fat_read(f, at, buffer.data(), std::min<uint64_t>(csize, f->entry.size - at));
    if (n < 0) {
      fprintf(stderr, "error reading file (%d)\n", errno);
      return -1;
    }
    if (n == 0) {
      fprintf(stderr, "error reading file (bad cluster chain)\n");
      return -1;
    }
    if (fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
      fprintf(stderr, "error writing to stdout (%d)\n", errno);
      return -1;
    }
  }
  fflush(stdout);
  return 0;
}

// ---- The root label entry -----------------------------------------------------------

namespace {
// Index of the root's label entry: 1 found, 0 none, -1 error.
int find_label_entry(fat_file *root, uint32_t *index, uint8_t raw[FAT_DIRENT_SIZE]) {
  DirCursor cursor(root);
  for (uint32_t i = 0;; i++) {
    int r = cursor.next(i, raw);
    if (r <= 0)
      return r;
    // The attributes must equal the label bit exactly. Parts of long names also have that bit, but
    // together with others, and a plain bit test would take them for labels.
    if (raw[fat_dirent_at::name] != FAT_DIRENT_FREE &&
        (raw[fat_dirent_at::attributes] & FAT_DIRENT_ATTRIBUTE_BITS) == FAT_ATTR_VOLUME_ID) {
      *index = i;
      return 1;
    }
  }
}
} // namespace

void fat_read_root_label(fat_volume *v) {
  fat_file *root = fat_open_root(v);
  if (!root)
    return;
  uint32_t index;
  uint8_t raw[FAT_DIRENT_SIZE];
  // Without a label entry the label already in bpb stays as it is.
  if (find_label_entry(root, &index, raw) == 1) {
    memcpy(v->bpb.label, raw, 11);
    v->bpb.label[FAT_DIRENT_NAME_SIZE] = 0;
    // A first byte equal to the free mark would make the entry look deleted, so such a label is
    // stored with a substitute byte, which is turned back here.
    if (static_cast<uint8_t>(v->bpb.label[0]) == FAT_DIRENT_KANJI_E5)
      v->bpb.label[0] = static_cast<char>(FAT_DIRENT_FREE);
  }
  fat_close(root);
}

int fat_fs_set_volume_name(fat_volume *v, const char *label) {
  if (!v || !label) {
    fat_set_error(FAT_ERR_INVALID, nullptr);
    return -1;
  }
  uint8_t name[FAT_DIRENT_NAME_SIZE];
  put_label(name, label);
  memcpy(v->bpb.label, name, 11);
  v->bpb.label[FAT_DIRENT_NAME_SIZE] = 0;
  // The label in the boot sector is just marked for writing here; the root entry below is written
  // at once.
  v->boot_dirty = true;
  fat_file *root = fat_open_root(v);
  if (!root)
    return -1;
  uint32_t index;
  uint8_t raw[FAT_DIRENT_SIZE];
  int found = find_label_entry(root, &index, raw);
  int rc = found < 0 ? -1 : 0;
  // The entry is changed in place, so its times and attributes survive. A root without a label
  // entry gets none, and the call still succeeds.
  if (found == 1) {
    memcpy(raw, name, 11);
    if (raw[fat_dirent_at::name] == FAT_DIRENT_FREE)
      raw[fat_dirent_at::name] = FAT_DIRENT_KANJI_E5;
    if (fat_write(root, static_cast<uint64_t>(index) * 32, raw, 32) != 32)
      rc = -1;
  }
  fat_close(root);
  return rc;
}

// ---- DOS times ----------------------------------------------------------------------

void fat_tm_to_dos(const struct tm *tm, uint16_t *time_word, uint16_t *date_word) {
  *time_word = static_cast<uint16_t>(tm->tm_hour * 2048 + tm->tm_min * 32 + tm->tm_sec / 2);
  *date_word = static_cast<uint16_t>((tm->tm_year + 1900 - 1980) * 512 + (tm->tm_mon + 1) * 32 + tm->tm_mday);
}

// The words are in UTC. The result is the hundredths of the current second, 0 to 99: 123456
// microseconds give 12. Either pointer may be null.
unsigned fat_dos_time_now(uint16_t *time_word, uint16_t *date_word) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm tm;
  time_t seconds = now.tv_sec;
  gmtime_r(&seconds, &tm);
  uint16_t t, d;
  fat_tm_to_dos(&tm, &t, &d);
  if (time_word)
    *time_word = t;
  if (date_word)
    *date_word = d;
  return static_cast<unsigned>(now.tv_usec / 10000);
}

void fat_dos_to_tm(uint16_t time_word, uint16_t date_word, struct tm *tm) {
  memset(tm, 0, sizeof *tm);
  // Seconds are stored in steps of two. Time word 28079 with date word 22639 decodes to 13:45:30
  // on 15 March 2024: year field 44, month 3, day 15.
  tm->tm_sec = (time_word & 31) * 2;
  tm->tm_min = (time_word >> 5) & 63;
  tm->tm_hour = time_word >> 11;
  tm->tm_mday = date_word & 31;
  tm->tm_mon = ((date_word >> 5) & 15) - 1;
  tm->tm_year = (date_word >> 9) + 80;
  // Weekday and day of the year by the Gregorian calendar.
  static const int before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int year = tm->tm_year + 1900;
  // A month field of 0 or above 12 would index outside the tables, so January is used for the
  // lookups while tm_mon keeps the decoded value.
  int month = tm->tm_mon >= 0 && tm->tm_mon < 12 ? tm->tm_mon : 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  tm->tm_yday = before_month[month] + tm->tm_mday - 1 + (leap && month > 1 ? 1 : 0);
  // January and February count with the year before, so a leap day counts just from March on. For
  // 15 March 2024: 2024 + 506 - 20 + 5 + 2 + 15 = 2532, and 2532 % 7 = 5, a Friday.
  int y = year - (month < 2 ? 1 : 0);
  static const int offsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  tm->tm_wday = (y + y / 4 - y / 100 + y / 400 + offsets[month] + tm->tm_mday) % 7;
  tm->tm_isdst = 0;
  tm->tm_gmtoff = 0;
  tm->tm_zone = "DOS";
}

// Rotates the sum right by one bit, then adds the next byte, modulo 256: a sum of 3 becomes 129
// before the addition. The 11 bytes must be in the padded form of the disk entry, blanks included.
uint8_t fat_lfn_checksum(const uint8_t name[FAT_DIRENT_NAME_SIZE]) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}
