// HFS Plus volumes inside an HFS wrapper: resizing the wrapper with its
// embedded volume, the smallest and largest sizes a wrapped volume can take,
// and wrapping a plain volume or unwrapping a wrapped one.  Same conventions
// as hfs.h.
#pragma once

#include <cstdint>

#include "libhfs/hfs.h"

// hfs_fs_resize's flag for wrappers: the embedded volume keeps its place on
// the disk and the wrapper's start moves around it.
inline constexpr uint32_t HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE = 0x1;

// The wrapper branch of hfs_fs_resize: the wrapper is rebuilt at `new_length`
// bytes around its embedded volume, which shrinks in place first or grows
// after, and moves unless the flag keeps it in place.  The wrapper is
// consumed; the answer is the new wrapper, open writable, or null.
HFSVolume *hfs_fs_resize_wrapped(HFSVolume *wrapper, uint64_t new_length, hfs_progress_fn progress, void *context,
                                 uint32_t flags, uint32_t partition_block_size);

// The smallest and largest sizes, in bytes, the volume can be resized to:
// of a wrapper, the wrappers around its embedded volume's used bytes and
// around the largest embedded volume; of a plain volume, its used bytes and
// block size x 0xFFFFFC00.  -1 for legacy HFS and when the embedded volume
// cannot be opened.
int hfs_fs_compute_minimum_wrapped_size(HFSVolume *volume, uint32_t partition_block_size, uint64_t *bytes);
int hfs_fs_compute_maximum_wrapped_size(HFSVolume *volume, uint32_t partition_block_size, uint64_t *bytes);

// Puts a wrapper of the volume's length around a plain HFS Plus volume: the
// volume shrinks to the embedded extent and moves into it.  The volume is
// consumed; the answer is the wrapper, open writable, or null.
HFSVolume *hfs_fs_wrap(HFSVolume *volume, hfs_progress_fn progress, void *context, uint32_t partition_block_size);
// Moves the embedded volume to the wrapper's start and grows it to the
// wrapper's length.  The wrapper is consumed; the answer is the plain
// volume, open writable, or null.
HFSVolume *hfs_fs_unwrap(HFSVolume *wrapper, hfs_progress_fn progress, void *context);
