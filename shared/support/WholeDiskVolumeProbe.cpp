#include "shared/support/WholeDiskVolumeProbe.h"

#include <cerrno>

#include "libfat/fat.h"
#include "libntfs/ntfs.h"
#include "shared/model/MapDevice.h"
#include "shared/maps/pc/PCPartitionMap.h"

namespace {

struct map_disk_object {
  cache header;
  MapDiskCache *disk;
};

MapDiskCache *disk_of(cache *c) { return reinterpret_cast<map_disk_object *>(c)->disk; }

bool in_range(MapDiskCache *d, uint64_t offset, uint64_t length) {
  uint64_t size = d->maxOffset();
  return offset <= size && length <= size - offset;
}

int disk_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  MapDiskCache *d = disk_of(c);
  if (!in_range(d, offset, length)) {
    errno = EINVAL;
    return -1;
  }
  if (!d->readFrom(offset, buffer, length)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int disk_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  MapDiskCache *d = disk_of(c);
  if (!in_range(d, offset, length)) {
    errno = EINVAL;
    return -1;
  }
  if (!d->writeTo(offset, buffer, length)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int disk_flush(cache *c) {
  if (!disk_of(c)->flush()) {
    errno = EIO;
    return -1;
  }
  return 0;
}

uint32_t disk_sector_length(cache *c) { return disk_of(c)->sectorSize(); }

int disk_get_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  MapDiskCache *d = disk_of(c);
  if (size)
    *size = d->maxOffset();
  if (sector_length)
    *sector_length = d->sectorSize();
  return 0;
}

cache_fns map_disk_object_fns = {
    .runtime_class = {.version = 0, .class_name = "map_disk_object"},
    .type_id = 0,
    .flush = disk_flush,
    .read = disk_read,
    .write = disk_write,
    .sector_length = disk_sector_length,
    .get_size = disk_get_size,
};

} // namespace

cache *map_disk_cache_object(MapDiskCache &disk) {
  cache *c = cache_create_instance(&map_disk_object_fns, sizeof(map_disk_object));
  if (c)
    reinterpret_cast<map_disk_object *>(c)->disk = &disk;
  return c;
}

bool wholeDiskVolumeProbe(MapDiskCache &disk) {
  cache *c = map_disk_cache_object(disk);
  if (!c)
    return false;
  const uint64_t size = disk.maxOffset();
  bool found = false;
  // The volumes retain the cache while they are open.
  if (fat_volume *fat = fat_fs_open(c, 0, size, "r")) {
    fat_fs_close(fat);
    found = true;
  } else if (ntfs_volume *ntfs = ntfs_alloc_volume()) {
    if (ntfs_open_volume(ntfs, c, 0, size, "r") == 0) {
      ntfs_close_volume(ntfs);
      found = true;
    } else {
      ntfs_free_volume(ntfs);
    }
  }
  cache_release(c);
  return found;
}

void installWholeDiskVolumeProbe() { setPCWholeDiskVolumeProbe(wholeDiskVolumeProbe); }
