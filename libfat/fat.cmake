# The FAT engine: volumes, the FAT table and chains, files and directories
# by 8.3 path, and the format.
tamsel_component(fat_engine SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  LIBS fsutils_core tamsel_foundation Threads::Threads)
