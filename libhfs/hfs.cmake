# The HFS Plus engine, one library: volume handle, errors, B-tree glue and
# key orders, lock and identity, catalog, files and forks, extents, opening
# by path, attributes and hard links (the read side); the consistency check
# (the B-tree structural check and the volume check, which hfs_open runs);
# the write side (allocation bitmap and free-space search, the journal,
# formatting new volumes and HFS wrappers, extent moves, resizing and B-tree
# replacement); the volume move and the used-block bitmap; wrapped volumes
# (the wrapper branch of the resize, the wrapped size limits, wrap and
# unwrap).  The open path replays the journal and runs the check, the resize
# calls into the wrapped volumes and the move, and the core grows files
# through the allocator, so these parts are one target rather than
# components linking each other in a cycle.
find_package(OpenSSL REQUIRED)
tamsel_component(hfs SOURCES
  # Read side.
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/btree_glue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog-write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metadata-zone.cpp
  # Consistency check.
  ${CMAKE_CURRENT_LIST_DIR}/btree/btcheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp
  # Write side.
  ${CMAKE_CURRENT_LIST_DIR}/alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fork-extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unlink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wrapper-data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/btree/btclone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rebuild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relocate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
  # Volume move and used-block bitmap.
  ${CMAKE_CURRENT_LIST_DIR}/move.cpp
  ${CMAKE_CURRENT_LIST_DIR}/used-bitmap.cpp
  # Wrapped volumes.
  ${CMAKE_CURRENT_LIST_DIR}/wrapped.cpp
  LIBS fsutils_core fsutils_simple_cache fsutils_text fsutils_btree fsutils_trees OpenSSL::Crypto Threads::Threads)
# The hooks of the host (log, assertion, external journal look-up): the
# application links hfs_app_hooks, the helper tool hfs_helper_hooks.  The
# engine calls them by name; a program links the engine and one of them.
tamsel_component(hfs_app_hooks SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hooks-app.cpp
  LIBS hfs tamsel_foundation)
tamsel_library(hfs_helper_hooks SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hooks-helper.cpp
  LIBS hfs)
