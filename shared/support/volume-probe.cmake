tamsel_component(shared_volume_probe SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/WholeDiskVolumeProbe.cpp
  LIBS shared_pcmap fat_engine ntfs_engine)
