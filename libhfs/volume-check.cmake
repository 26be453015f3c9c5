# The consistency check: the B-tree structural check and the volume check.
# hfs_open runs it, so the core links it (static libraries; CMake repeats
# them for the linker).
tamsel_component(hfs_check SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/btree/btcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp
  LIBS hfs_core fsutils_btree fsutils_core)
target_link_libraries(hfs_core PUBLIC hfs_check)
