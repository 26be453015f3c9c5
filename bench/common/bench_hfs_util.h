// The HFS Plus benchmarks' start: a volume formatted by the engine on a new
// sparse image.
#pragma once

#include <cstdint>
#include <string>

#include "libhfs/hfs.h"

namespace bench {

// Creates `image` as a sparse file of `image_size` bytes and formats an HFS
// Plus volume named `name` over its first `length` bytes, of `block_size`
// blocks (0: the format's choice for the length).  Answers the volume open,
// with its cache in `*c` (the caller closes the volume and releases the
// cache), or null after printing why.
HFSVolume *format_hfs_image(const std::string &image, uint64_t image_size, uint64_t length, const char *name,
                            cache **c, uint32_t block_size = 0);

} // namespace bench
