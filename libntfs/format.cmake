# Building NTFS structures: attributes added to records, index insertion,
# new file records, and the format with its built-in tables ($UpCase is
# generated from the Unicode data of the build's python3).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_ntfs_gen ${PROJECT_BINARY_DIR}/generated/libntfs)
add_custom_command(
  OUTPUT ${_ntfs_gen}/upcase-table.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_ntfs_gen}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/upcase-table.py ${_ntfs_gen}/upcase-table.cpp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/upcase-table.py
  COMMENT "Generating the NTFS upper-case table")
tamsel_component(ntfs_format SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/attr-add.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index-insert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/new-file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${_ntfs_gen}/upcase-table.cpp
  LIBS ntfs_engine)
