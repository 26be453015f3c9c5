# The consistency check, the used-block bitmap and the record dump belong to
# the NTFS engine (resize and the used-cluster count call the check).
target_sources(ntfs_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check-index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump.cpp)
