# Wrapped volumes: the wrapper branch of the resize, the wrapped size
# limits, wrap and unwrap.  The resize in the write side calls into it, so
# the core links it (static libraries; CMake repeats them for the linker).
tamsel_component(hfs_wrapped SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/wrapped.cpp
  LIBS hfs_core hfs_write hfs_move fsutils_text)
target_link_libraries(hfs_core PUBLIC hfs_wrapped)
