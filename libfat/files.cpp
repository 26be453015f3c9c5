// FAT files and directories by 8.3 path.
#include "libfat/fat_internal.h"

void fat_read_root_label(fat_volume *) {}
