# The mover's extents and size-sorted free lists.  A target of their own
# until they join the operation engine's target.
tamsel_library(shared_gpm_region SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/GPMRegion.cpp
  LIBS shared_model tamsel_foundation)
