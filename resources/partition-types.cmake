# partitionTypeInfo.plist, generated from the reviewed table partition-types.tsv.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAMSEL_PARTITION_TYPES_PLIST ${TAMSEL_RESOURCES_DIR}/partitionTypeInfo.plist CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${TAMSEL_PARTITION_TYPES_PLIST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMSEL_RESOURCES_DIR}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/partition-types-plist.py
          ${CMAKE_CURRENT_SOURCE_DIR}/partition-types.tsv ${TAMSEL_PARTITION_TYPES_PLIST}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/partition-types.tsv ${CMAKE_CURRENT_SOURCE_DIR}/partition-types-plist.py
  COMMENT "Generating partitionTypeInfo.plist")
add_custom_target(tamsel_partition_types ALL DEPENDS ${TAMSEL_PARTITION_TYPES_PLIST})
