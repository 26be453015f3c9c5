# The "mbr" resource: the boot loader a new PC map writes over the start of
# sector 0 (the program also carries it, and a second loader it recognises,
# in its data: see shared/pcmap.cmake).
find_program(TAMSEL_NASM nasm REQUIRED)
add_custom_command(
  OUTPUT ${TAMSEL_RESOURCES_DIR}/mbr
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMSEL_RESOURCES_DIR}
  COMMAND ${TAMSEL_NASM} -f bin -o ${TAMSEL_RESOURCES_DIR}/mbr ${CMAKE_CURRENT_SOURCE_DIR}/mbr.asm
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mbr.asm
  COMMENT "Assembling the mbr boot loader")
add_custom_target(tamsel_mbr_resource ALL DEPENDS ${TAMSEL_RESOURCES_DIR}/mbr)
