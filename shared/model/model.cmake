# The partition map model core: regions, partitions, maps and their editing,
# partition IDs and references, schemes and the read factory, the partition
# type table and property records.
tamsel_component(shared_model SOURCES
  MapDevice.cpp
  DiskRegion.cpp
  TMProperty.cpp
  Partition.cpp
  PartitionMap.cpp
  PartitionIDs.cpp
  PartitionIDSet.cpp
  PartitionMapScheme.cpp
  PartitionRef.cpp
  PartitionTypeMap.cpp
  LIBS tamsel_foundation tamsel_plist Threads::Threads)
target_compile_definitions(shared_model PRIVATE
  TAMSEL_BUILD_RESOURCES_DIR="${PROJECT_BINARY_DIR}/Resources")
# The type table is read from the generated resource.
add_dependencies(shared_model tamsel_partition_types)
