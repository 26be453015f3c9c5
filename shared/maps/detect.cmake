# Map detection: the registry of schemes in detection order, and the maps of
# disks without a scheme.
tamsel_component(shared_detect SOURCES
  PartitionMapDetector.cpp
  LIBS shared_apm shared_gpt shared_pcmap shared_model)
