# The B-tree engine for HFS-format B-trees.
tamsel_component(fsutils_btree SOURCES
  btree/btree.cpp
  btree/btiter.cpp
  btree/btalloc.cpp
  btree/btrecops.cpp
  btree/btreadfast.cpp
  btree/hooks-app.cpp
  LIBS fsutils_core tamsel_foundation Threads::Threads)
