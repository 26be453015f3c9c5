# The FAT code pages the program ships, in ${TAMSEL_RESOURCES_DIR}/codepages:
# one gzip-compressed little-endian file per page, written by our generator
# from the C library's iconv tables (python3's codecs for 720).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAMSEL_CODEPAGES 437 720 737 850 852 855 857 861 862 864 874 932 936 949 950 CACHE INTERNAL "")
set(TAMSEL_CODEPAGE_GENERATOR ${CMAKE_CURRENT_SOURCE_DIR}/codepages/generate.py CACHE INTERNAL "")
set(_codepage_dir ${TAMSEL_RESOURCES_DIR}/codepages)
set(_codepage_files)
foreach(page IN LISTS TAMSEL_CODEPAGES)
  set(_out ${_codepage_dir}/cp${page}.codepage.gz)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_codepage_dir}
    COMMAND Python3::Interpreter ${TAMSEL_CODEPAGE_GENERATOR} --page ${page} --output ${_out}
    DEPENDS ${TAMSEL_CODEPAGE_GENERATOR}
    COMMENT "Generating code page ${page}")
  list(APPEND _codepage_files ${_out})
endforeach()
add_custom_target(tamsel_codepages ALL DEPENDS ${_codepage_files})
