# Compiler warnings: -Wall -Wextra on everything the project compiles
# (libraries, programs, tests, benchmarks), and every warning an error.
add_compile_options(-Wall -Wextra -Werror)

# ThreadSanitizer does not model std::atomic_thread_fence (KXFuture orders
# its callbacks with fences), and GCC says so in every ThreadSanitizer
# build: that stays a warning.
if(TAMSEL_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=tsan)
endif()

# GCC 12 warns inside libstdc++ where the code is sound, in optimised builds
# only; those warnings stay warnings.
#  - -Wrestrict: std::string's replace (behind assign and operator=) is said
#    to copy 2^63 bytes onto itself wherever a string is assigned a C string
#    it can see (tool_exists, the map's move descriptions, the unit
#    formatter, the MountedDevices paths, ...), so it is not an error
#    anywhere.
#  - -Warray-bounds: std::vector's range insert in attribute_identity is
#    said to copy past a 4-byte array it proves it stays within.
#  - -Wfree-nonheap-object: the destructor of a property value inlined into
#    setFilesystemName is said to free an object on the stack.
# The last two are allowed in their own file only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict)
  function(tamsel_warning_exceptions)
    set(exceptions
      "libhfs|check.cpp|-Wno-error=array-bounds"
      "shared/model|Partition.cpp|-Wno-error=free-nonheap-object")
    foreach(exception IN LISTS exceptions)
      string(REPLACE "|" ";" fields "${exception}")
      list(GET fields 0 dir)
      list(GET fields 1 file)
      list(GET fields 2 option)
      if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        set_property(SOURCE ${PROJECT_SOURCE_DIR}/${dir}/${file} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}
          APPEND PROPERTY COMPILE_OPTIONS ${option})
      endif()
    endforeach()
  endfunction()
  # After every folder is added (each exception names its folder).
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tamsel_warning_exceptions)
endif()
