# The FAT engine: volumes, the FAT table and chains, files and directories
# by 8.3 path, and the format with its boot program (assembled at build time
# into exactly 83 bytes, which the embedding step checks).
find_program(TAMSEL_NASM nasm REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_fat_gen ${PROJECT_BINARY_DIR}/generated/libfat)
add_custom_command(
  OUTPUT ${_fat_gen}/boot_program.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_fat_gen}
  COMMAND ${TAMSEL_NASM} -f bin -o ${_fat_gen}/boot_program.bin ${CMAKE_CURRENT_LIST_DIR}/boot-program.asm
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/boot-program.embed.py
          ${_fat_gen}/boot_program.bin ${_fat_gen}/boot_program.cpp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/boot-program.asm ${CMAKE_CURRENT_LIST_DIR}/boot-program.embed.py
  COMMENT "Assembling the FAT boot program")
tamsel_component(fat_engine SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
  ${_fat_gen}/boot_program.cpp
  LIBS fsutils_core tamsel_foundation Threads::Threads)
