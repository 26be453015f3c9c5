/* The reference side of the HFS Plus shrink benchmark: libparted's
 * filesystem resizer shrinks the volume that fills an image file to a given
 * number of 512-byte sectors.  Usage: hfs_resize_parted_ref image sectors */
#include <parted/parted.h>
#include <parted/filesys.h>
#include <stdio.h>
#include <stdlib.h>

/* Never waits for an answer: warnings go on, errors stop. */
static PedExceptionOption handler(PedException *e) {
  fprintf(stderr, "libparted: %s\n", e->message);
  if (e->type <= PED_EXCEPTION_WARNING && (e->options & PED_EXCEPTION_IGNORE))
    return PED_EXCEPTION_IGNORE;
  if (e->options & PED_EXCEPTION_CANCEL)
    return PED_EXCEPTION_CANCEL;
  return PED_EXCEPTION_UNHANDLED;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s image sectors\n", argv[0]);
    return 2;
  }
  ped_exception_set_handler(handler);
  PedDevice *dev = ped_device_get(argv[1]);
  if (!dev || !ped_device_open(dev))
    return 1;
  PedGeometry *whole = ped_geometry_new(dev, 0, dev->length);
  PedFileSystem *fs = whole ? ped_file_system_open(whole) : NULL;
  if (!fs)
    return 1;
  PedGeometry *smaller = ped_geometry_new(dev, 0, strtoll(argv[2], NULL, 10));
  int ok = smaller && ped_file_system_resize(fs, smaller, NULL);
  ped_file_system_close(fs);
  ped_device_sync(dev);
  ped_device_close(dev);
  return ok ? 0 : 1;
}
