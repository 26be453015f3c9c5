// kx_fd: the cache object at the bottom of every stack.  It wraps a file
// descriptor of a device, a partition or an image file and does positioned
// reads and writes on it.
//
// A fixed kx_fd wraps a descriptor handed to it (kx_fd_create); its
// descriptor can be replaced while the object lives (kx_set_file_descriptor).
// A re-openable kx_fd is made from a path and an open function (kx_open); its
// descriptor may be closed while idle and is opened again on the next use, so
// that at most KX_MAX_OPEN_REOPENABLE such descriptors are open at a time.
//
// Sector-aligned transfers (KX_FD_SECTOR_ALIGNED): a block device opened with
// O_DIRECT takes every transfer through sector-aligned bounce buffers, with
// read-modify-write at both ends.
//
// Locks: open flags may carry O_SHLOCK or O_EXLOCK (platform/device); the
// stored open flags keep them, and kx_fd_open_flags answers them.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "libfsutils/cache.h"
#include "platform/device/device.h"

inline constexpr int KX_MAX_OPEN_REOPENABLE = 100;

// Descriptor values that are not descriptors.
inline constexpr int KX_FD_CLOSED = -1;     // closed for good
inline constexpr int KX_FD_OPENING = -2;    // being (re)opened by some thread
inline constexpr int KX_FD_REOPENABLE_CLOSED = -3;

// Flag bits.
inline constexpr uint32_t KX_FD_SMALL_TRANSFERS = 0x01;  // transfers of at most 64 KiB
inline constexpr uint32_t KX_FD_SECTOR_ALIGNED = 0x02;   // whole-sector transfers only
inline constexpr uint32_t KX_FD_REOPENABLE = 0x04;
inline constexpr uint32_t KX_FD_IN_LRU_LIST = 0x08;      // is_in_lru_list
inline constexpr uint64_t KX_FD_SMALL_TRANSFER_SIZE = 65536;

// Device move modes.
inline constexpr int KX_DEVICE_MOVE_LIBRARY = 1;
inline constexpr int KX_DEVICE_MOVE_DRIVER = 2;

// The open function: called as (path, open flags, mode).
using kx_open_fn = int (*)(const char *path, int flags, ...);

extern cache_fns kx_fd_fns;

// Creation and identity.  Every kx_fd handle is a `cache *`.
cache *kx_fd_create(int descriptor);
// Null open function: device_open (open(2) with the lock bits applied).
cache *kx_open(kx_open_fn open_function, const char *path, int open_flags, ...);
bool is_kx_fd(const cache *object);
bool kx_fd_is_reopenable(const cache *object);
int kx_fd_open_flags(const cache *object);   // -1 when not a kx_fd
bool kx_fd_is_writable(cache *kxfd);
const char *kx_fd_path(cache *kxfd);
int kx_file_descriptor(cache *kxfd);         // -1 (with a warning) for a re-openable object

// Descriptor control.
void kx_close(cache *kxfd);
void kx_set_file_descriptor(cache *kxfd, int descriptor);
void kx_close_idle_descriptors();
void kx_fd_enable_device_move(cache *kxfd);

// The hook called with every new kx_fd (null for none); answers the old one.
using kx_new_descriptor_hook_fn = void (*)(cache *kxfd);
kx_new_descriptor_hook_fn kx_set_new_descriptor_hook(kx_new_descriptor_hook_fn hook);

// Driver versions whose transfers must be cut into 64 KiB pieces: entries
// "x.y.z", "x.y.z-" or "x.y.z-u.v.w" separated by ","; null clears.
void kx_set_ahci_workaround_versions(const char *list);
// Whether a version matches a list (exposed for tests).
bool kx_ahci_version_matches(const char *list, unsigned major, unsigned minor, unsigned patch);

// Transfers: bytes transferred or -1.  A size of 0 answers 0.
ssize_t kx_pread(cache *kxfd, void *buffer, size_t size, uint64_t offset);
ssize_t kx_pwrite(cache *kxfd, const void *buffer, size_t size, uint64_t offset);

// The I/O observer: one process-wide hook, null unless a test program
// installs one, told of every positioned write and every sync of a kx_fd.
enum kx_io_kind { KX_IO_WRITE = 1, KX_IO_SYNC = 2 };
struct kx_io_event {
  int kind;            // KX_IO_WRITE or KX_IO_SYNC
  const char *path;    // the descriptor's path, or null
  int descriptor;      // the open descriptor
  uint64_t offset;     // writes: where, how much, which bytes
  uint64_t length;
  const void *buffer;
};
// Called before the call (after false: answer 0 to let it run, or an errno
// to fail it with nothing done) and after it (after true: the answer is
// ignored, `result` is the call's).  Answers the previous observer.
using kx_io_observer_fn = int (*)(const kx_io_event *event, bool after, long result, void *context);
kx_io_observer_fn kx_set_io_observer(kx_io_observer_fn observer, void *context);

// One use of the descriptor; every operation that touches it runs between.
int lock_fd(cache *kxfd);
void unlock_fd(cache *kxfd);

// The kx_fd flag bits (for tests and callers that judge transfers).
uint32_t kx_fd_flags(const cache *kxfd);

// Joins a name to the folder of a base path into `buffer` (`size` bytes,
// 1024 for the library's callers).  Null when the result does not fit.
char *resolve_related_path(const char *base, const char *name, char *buffer, size_t size);

// Number of re-openable descriptors open now (for tests).
int kx_open_reopenable_count();
