# The PC (MBR) partition map: MBR and extended boot records, PC partitions,
# CHS geometry and the boot loaders.
find_program(TAMSEL_NASM nasm REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_pcmap_gen ${PROJECT_BINARY_DIR}/generated/shared)
add_custom_command(
  OUTPUT ${_pcmap_gen}/mbr_images.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pcmap_gen}
  COMMAND ${TAMSEL_NASM} -f bin -o ${_pcmap_gen}/mbr_a.bin ${PROJECT_SOURCE_DIR}/resources/mbr.asm
  COMMAND ${TAMSEL_NASM} -f bin -DLOADER_VARIANT_B -o ${_pcmap_gen}/mbr_b.bin ${PROJECT_SOURCE_DIR}/resources/mbr.asm
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/resources/mbr.embed.py
          ${_pcmap_gen}/mbr_a.bin ${_pcmap_gen}/mbr_b.bin ${_pcmap_gen}/mbr_images.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/mbr.asm ${PROJECT_SOURCE_DIR}/resources/mbr.embed.py
  COMMENT "Embedding the MBR boot loaders")
tamsel_component(shared_pcmap SOURCES
  chs.cpp
  PCPartition.cpp
  PCPartitionMap.cpp
  ${_pcmap_gen}/mbr_images.cpp
  LIBS shared_model tamsel_uuid)
# The resource "mbr" is read at run time.
add_dependencies(shared_pcmap tamsel_mbr_resource)
