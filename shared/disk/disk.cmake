# Disk access: disk objects and their synchroniser, Disk Arbitration errors
# and callback interfaces, UUID values, collection helpers, disk caches and
# their registry, shared device descriptors, VMDK disks, file handles and pipes.
tamsel_component(shared_disk SOURCES
  KXUUID.cpp
  KXDiskArbitrationErrors.cpp
  KXDisk.cpp
  KXCollections.cpp
  DiskCache.cpp
  DescriptorHolder.cpp
  VMDKDisk.cpp
  KXFileHandle.cpp
  LIBS shared_model fsutils_core fsutils_simple_cache fsutils_vmdk tamsel_foundation tamsel_plist tamsel_uuid tamsel_device Threads::Threads)
