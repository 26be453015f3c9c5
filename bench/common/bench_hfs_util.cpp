#include "bench/common/bench_hfs_util.h"

#include <cstdio>

#include "bench/common/bench_util.h"
#include "libfsutils/kxreadwrite.h"

namespace bench {

HFSVolume *format_hfs_image(const std::string &image, uint64_t image_size, uint64_t length, const char *name,
                            cache **c, uint32_t block_size) {
  int fd = create_image(image, image_size);
  if (fd < 0)
    return nullptr;
  *c = kx_fd_create(fd);
  hfs_format_parameters p{};
  p.block_size = block_size;
  p.volume_name = name;
  HFSVolume *v = hfs_fs_create(*c, 0, length, &p);
  if (!v)
    fprintf(stderr, "format failed\n");
  return v;
}

} // namespace bench
