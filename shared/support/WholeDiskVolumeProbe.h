// Whole-disk volumes: a disk whose PC table holds no partition may carry a
// FAT or NTFS volume that starts at its first sector.  The PC map reader asks
// this probe, and such a disk is then left to the map without a scheme.
#pragma once

#include "libfsutils/cache.h"

class MapDiskCache;

// A cache object that reads and writes through `disk`, for the engines.  The
// disk must outlive the object.  Null with errno when none can be made.
cache *map_disk_cache_object(MapDiskCache &disk);

// True when a FAT or NTFS volume opens read-only at the start of `disk`.
bool wholeDiskVolumeProbe(MapDiskCache &disk);

// Makes wholeDiskVolumeProbe the PC map reader's probe.
void installWholeDiskVolumeProbe();
