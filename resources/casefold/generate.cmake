# Turns the HFS Plus case-folding table (hfsplus-casefold.txt beside this
# script) into a C++ source.  Run in script mode:
#   cmake -DINPUT=<table> -DOUTPUT=<file.cpp> -P generate.cmake
# The table is checked before anything is written: the value count, the
# high-byte index (0 or the start of a subtable), and that every subtable is
# named by exactly one high-byte entry.

cmake_minimum_required(VERSION 3.25)

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "generate.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()

set(kIndexEntries 256)
set(kSubtableEntries 256)

file(STRINGS "${INPUT}" lines)
set(values)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  if(line MATCHES "^[ \t]*@")
    continue()
  endif()
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" tokens "${line}")
  foreach(token IN LISTS tokens)
    if(NOT token MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
      message(FATAL_ERROR "${INPUT}: \"${token}\" is not a 4-digit hexadecimal value")
    endif()
    list(APPEND values "${token}")
  endforeach()
endforeach()

list(LENGTH values count)
math(EXPR remainder "${count} % ${kSubtableEntries}")
math(EXPR subtables "${count} / ${kSubtableEntries} - 1")
if(count LESS 512 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${INPUT}: ${count} values; expected the index and whole subtables")
endif()

# Each high-byte entry is 0 or the start of a distinct subtable.
set(seen)
foreach(h RANGE 255)
  list(GET values ${h} entry)
  math(EXPR offset "0x${entry}")
  if(offset EQUAL 0)
    continue()
  endif()
  math(EXPR rest "${offset} % ${kSubtableEntries}")
  if(NOT rest EQUAL 0 OR offset LESS kSubtableEntries OR NOT offset LESS count)
    message(FATAL_ERROR "${INPUT}: high-byte entry ${h} (${entry}) is not the start of a subtable")
  endif()
  if(offset IN_LIST seen)
    message(FATAL_ERROR "${INPUT}: subtable at ${entry} is named twice")
  endif()
  list(APPEND seen ${offset})
endforeach()
list(LENGTH seen named)
if(NOT named EQUAL subtables)
  message(FATAL_ERROR "${INPUT}: ${subtables} subtables but ${named} high-byte entries name one")
endif()
list(GET values 0 first)
if(NOT first STREQUAL "0100")
  message(FATAL_ERROR "${INPUT}: the subtable of high byte 0 must follow the index")
endif()

set(body "")
set(column 0)
foreach(value IN LISTS values)
  if(column EQUAL 0)
    string(APPEND body "   ")
  endif()
  string(APPEND body " 0x${value},")
  math(EXPR column "(${column} + 1) % 8")
  if(column EQUAL 0)
    string(APPEND body "\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from resources/casefold/hfsplus-casefold.txt by\n"
  "// resources/casefold/generate.cmake.  Do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n\n"
  "extern const uint16_t kHFSPlusCaseFoldTable[];\n"
  "extern const size_t kHFSPlusCaseFoldTableLength;\n\n"
  "const uint16_t kHFSPlusCaseFoldTable[${count}] = {\n${body}};\n"
  "const size_t kHFSPlusCaseFoldTableLength = ${count};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
