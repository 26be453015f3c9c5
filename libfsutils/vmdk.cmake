# VMDK descriptors and VMDK images (sparse extents and descriptor files with
# their extents) as cache objects.  Descriptor encodings go through ICU.
find_package(ICU REQUIRED COMPONENTS uc)
tamsel_component(fsutils_vmdk SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/vm-descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmdk-cache.cpp
  LIBS fsutils_core tamsel_runtime tamsel_foundation ICU::uc Threads::Threads)
