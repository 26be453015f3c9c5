// VMDK images as cache objects.
//
// vmdk_cache_open presents a VMDK virtual disk as an ordinary cache object:
// a hosted sparse extent (a file that starts with the "KDMV" header and keeps
// the disk in grains found through grain tables) becomes a `vmdk_sparse`; a
// descriptor file whose extents are sparse extents or flat files becomes a
// `vmdk_master`.  Delta images name their parent in their descriptor
// ("parentFileNameHint", checked by CID); holes of a delta read through to the
// parent.  Grain tables are read and written through a pool of cached pages
// shared by all images of one chain, which also serialises the chain's state.
//
// Reads go through the provider operation (cache_read); writes allocate
// grains at the end of a sparse extent; flushes write the grain tables, give
// the image a new CID once per open after a change, and write the descriptor
// back when it changed.
//
// Failures answer null or -1 with errno: EFTYPE for what is not a usable VMDK
// image, EILSEQ for inconsistent metadata, ENOTSUP for an unsupported create
// type, EIO for ranges past the capacity, or the error of the failing I/O.
// Validation messages go to the log.
//
// Extent and parent names are followed as the descriptor gives them, so an
// image can make us read any file its user can read: images are never opened
// in a set-user-ID or set-group-ID process (EPERM).
#pragma once

#include <cstdint>
#include <string>

#include "libfsutils/cache.h"
#include "libfsutils/vm-descriptor.h"
#include "libfsutils/vmdk-layout.h" // VMDK_SPARSE_MAGIC

inline constexpr uint32_t VMDK_GTES_PER_GT = 512;
inline constexpr uint64_t VMDK_MAX_CAPACITY = 1ull << 44;   // sectors
// Grains above 32 MiB are refused: a partial write buffers one whole grain.
inline constexpr uint64_t VMDK_MAX_GRAIN_SIZE = 1ull << 16; // sectors
inline constexpr uint64_t VMDK_MAX_DESCRIPTOR_SECTORS = 64;
inline constexpr uint64_t VMDK_MAX_DESCRIPTOR_FILE = 32768;
// Parents followed above an image at most.
inline constexpr unsigned VMDK_MAX_CHAIN_DEPTH = 32;

// Grain table page pool.
inline constexpr unsigned VMDK_POOL_BUCKETS = 127;
inline constexpr unsigned VMDK_POOL_MAX_PAGES = 128;
inline constexpr unsigned VMDK_GTES_PER_PAGE = 2048;

struct gte_pool;

extern cache_fns vmdk_sparse_fns;
extern cache_fns vmdk_master_fns;

// Opens the image held by `file` (retained by the image).  All images
// opened for one chain share the pool of the first; null makes a new pool.
cache *vmdk_cache_open(cache *file, gte_pool *pool);
// The pool of an image (borrowed), to open related images with it.
gte_pool *vmdk_cache_pool(cache *image);

// Class operations of vmdk_sparse.
int vmdk_cache_sparse_flush(cache *c);
int vmdk_cache_sparse_write(cache *c, uint64_t offset, const void *buffer, uint64_t length);
int vmdk_cache_get_size(cache *c, uint64_t *size, uint32_t *sector_length);
cache *vmdk_cache_sparse_provider(cache *c, uint64_t *offset, uint64_t *length);
int vmdk_cache_sparse_zero(cache *c, uint64_t offset, uint64_t length);
void vmdk_cache_finalize(cache *c);
// Class operations of vmdk_master.
int vmdk_cache_master_flush(cache *c);
int vmdk_cache_master_write(cache *c, uint64_t offset, const void *buffer, uint64_t length);
cache *vmdk_cache_master_provider(cache *c, uint64_t *offset, uint64_t *length);
int vmdk_cache_master_zero(cache *c, uint64_t offset, uint64_t length);

// The value of a key in the image's descriptor, else in its parent's, and so
// on up the chain; null when no image has it.
const void *vmdk_get_value_for_key(cache *image, const char *key);

vm_props_t *vmdk_descriptor(cache *image);
cache *vmdk_parent(cache *image);
const vm_extent_array *vmdk_master_extents(cache *image);
bool is_vmdk_cache(const cache *object);
bool is_vmdk_sparse(const cache *object);
bool is_vmdk_master(const cache *object);

// Bytes used on disk by the files of the chain (descriptor files and every
// extent included), each rounded up to its sector length; -1 with errno.
int64_t vmdk_disk_usage(cache *image);
// Renames the files an image names when its descriptor moves from
// `old_path` to `new_path` (the caller moves the descriptor file itself).
int vmdk_rename(cache *image, const char *old_path, const char *new_path);

// Writes a new descriptor file (createType "monolithicFlat") at
// `descriptor_path` that presents the raw image file `raw_path` as a VMDK
// disk of the raw file's size, which must be a whole number of 512-byte
// sectors (else EINVAL).  The extent names the raw file by its base name when
// both files share a folder, else by its absolute path; names holding a
// double quote, "|" or control characters are refused (EINVAL).  An existing
// descriptor file is never replaced (EEXIST).
int vmdk_write_flat_descriptor(const char *descriptor_path, const char *raw_path);

// "<vmdk_sparse \"/path/of/file.vmdk\">" ("?" when the path is unknown).
std::string vmdk_cache_description(cache *image);
