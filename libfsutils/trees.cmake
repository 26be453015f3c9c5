# The red-black tree (with its private zone and read-only sentinel) and the
# tree bitmap built on it.
tamsel_component(fsutils_trees SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rbtree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tree-bitmap.cpp
  LIBS fsutils_core tamsel_foundation Threads::Threads)
