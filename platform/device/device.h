// Device controls for storage objects: block size, size, cache
// synchronisation, partition base, descriptor paths, and lock emulation.
//
// Locks: Linux has no O_SHLOCK/O_EXLOCK, so they are project bits outside
// every bit open(2) knows.  device_open strips them and applies them: a
// shared lock with flock(LOCK_SH), an exclusive one with flock(LOCK_EX) and,
// on a block device, O_EXCL as well.  A lock that cannot be had fails with
// EBUSY.  The layer remembers the lock mode of every descriptor it opened
// (until device_close or device_forget), so device_lock_flags answers it.
//
// Every function answers 0 (or a count) on success and -1 with errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>

#include "platform/device/errno_compat.h"

#ifndef O_SHLOCK
#define O_SHLOCK 0x10000000
#endif
#ifndef O_EXLOCK
#define O_EXLOCK 0x20000000
#endif
inline constexpr int DEVICE_LOCK_FLAGS = O_SHLOCK | O_EXLOCK;

// open(2) with the lock bits applied (see above); mode is used with O_CREAT.
int device_open(const char *path, int flags, ...);
// Closes a descriptor and forgets its lock mode.
int device_close(int fd);
// Forgets a descriptor's lock mode without closing it.
void device_forget(int fd);
// Moves the remembered lock mode of `from` to `to` (after a dup2).
void device_transfer_lock(int from, int to);
// The lock bits (O_SHLOCK, O_EXLOCK or 0) of a descriptor opened here.
int device_lock_flags(int fd);
// Remembers a lock mode for a descriptor opened elsewhere (tests, helpers).
void device_remember_lock(int fd, int lock_flags);

// Claims: a block device that this process already holds with O_EXCL (a
// claim) cannot be opened with O_EXCL again, even here; for a device marked
// claimed, an exclusive lock is flock alone.  The claim layer marks and
// unmarks its devices by device number (st_rdev).
void device_set_claimed(dev_t device, bool claimed);
bool device_is_claimed(dev_t device);

// Whether a descriptor is a block device.
bool device_is_block_device(int fd);
// Whether transfers on a descriptor must be whole, aligned sectors: Linux has
// no raw disk character devices, so this is a block device opened O_DIRECT.
bool device_needs_aligned_transfers(int fd);
// Logical sector length of a block device.
int device_block_size(int fd, uint32_t *sector_length);
// Size of a block device in bytes.
int device_byte_size(int fd, uint64_t *bytes);
// Synchronises the device's cache (fdatasync); its result is reported.
int device_synchronize_cache(int fd);
// Base of a partition in 512-byte units (0 for a whole disk).
int device_partition_base(int fd, uint64_t *base_512);
// Path of an open descriptor into buffer (NUL-terminated); -1 with
// ENAMETOOLONG when it does not fit.
int device_descriptor_path(int fd, char *buffer, size_t size);
// The open(2) status flags of a descriptor plus its remembered lock bits.
int device_status_flags(int fd);

// Version of the disk driver behind a descriptor, for driver workarounds.
// Linux has no such driver to ask: always -1 with ENOTSUP.
int device_driver_version(int fd, unsigned version[3]);

// Moves bytes inside the device by request to its driver: no driver here
// offers it, so always -1 with ENOTTY.
int device_move_request(int fd, uint64_t from, uint64_t to, uint64_t length, uint32_t flags);

// Drops the page cache the kernel keeps for the file or device node behind
// a descriptor (posix_fadvise POSIX_FADV_DONTNEED over the whole of it):
// Linux caches pages per device node, so a partition node's pages do not
// see writes made through the whole disk.  Needs no privileges.
int device_drop_cached_pages(int fd);
