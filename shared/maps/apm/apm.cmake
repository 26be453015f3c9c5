# The Apple partition map: the driver descriptor block, the map entries at
# any real block size, Apple partitions with their entry fields.
tamsel_component(shared_apm SOURCES
  ApplePartitionObj.cpp
  ApplePartitionMap.cpp
  LIBS shared_model)
