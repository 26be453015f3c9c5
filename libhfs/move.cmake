# The HFS Plus engine's volume move (used sectors only, through the storage
# library's block mover) and the used-block bitmap.
tamsel_component(hfs_move SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/move.cpp
  ${CMAKE_CURRENT_LIST_DIR}/used-bitmap.cpp
  LIBS hfs_core hfs_write fsutils_core)
