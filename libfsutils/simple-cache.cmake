tamsel_component(fsutils_simple_cache SOURCES
  simple-cache.cpp
  simple-cache-writeback.cpp
  LIBS fsutils_core tamsel_foundation Threads::Threads)
