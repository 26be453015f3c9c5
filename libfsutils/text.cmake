# Text and encoding helpers: UTF-8, UTF-16 and legacy encodings (Mac Roman
# from our own table, the others through ICU) and the HFS Plus name order,
# whose case-folding table is generated from resources/casefold/.
find_package(ICU REQUIRED COMPONENTS uc)

set(_casefold_data ${PROJECT_SOURCE_DIR}/resources/casefold/hfsplus-casefold.txt)
set(_casefold_generator ${PROJECT_SOURCE_DIR}/resources/casefold/generate.cmake)
set(_casefold_source ${PROJECT_BINARY_DIR}/generated/libfsutils/hfsplus-casefold-table.cpp)
add_custom_command(
  OUTPUT ${_casefold_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_casefold_data} -DOUTPUT=${_casefold_source}
          -P ${_casefold_generator}
  DEPENDS ${_casefold_data} ${_casefold_generator}
  COMMENT "Generating the HFS Plus case-folding table"
  VERBATIM)

tamsel_component(fsutils_text SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macroman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text-encoding.cpp
  ${_casefold_source}
  LIBS ICU::uc)
