# The HFS Plus engine's write side: allocation bitmap and free-space search,
# the journal (replay, header), formatting new volumes and HFS wrappers,
# extent moves, resizing and B-tree replacement.  The core opens
# volumes through the journal and grows files through the allocator, so the
# two link each other (static libraries; CMake repeats them for the linker).
tamsel_component(hfs_write SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fork-extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unlink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wrapper-data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/btree/btclone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rebuild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relocate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
  LIBS hfs_core fsutils_trees fsutils_text fsutils_btree)
target_link_libraries(hfs_core PUBLIC hfs_write)
