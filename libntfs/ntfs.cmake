# The NTFS engine: volume open, MFT records and their cache, attributes, run
# lists, streams (with LZNT1), directory look-ups and the $LogFile check;
# record and stream writes, the cluster allocator and the flush at close.
tamsel_component(ntfs_engine SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
  LIBS fsutils_core fsutils_text tamsel_foundation Threads::Threads)
