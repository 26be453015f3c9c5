tamsel_component(fsutils_core SOURCES
  cache.cpp
  kxreadwrite.cpp
  block_move.cpp
  window-cache.cpp
  bitmap.cpp
  LIBS tamsel_runtime tamsel_device tamsel_foundation Threads::Threads)
