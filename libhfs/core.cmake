# The HFS Plus engine's core: volume handle, errors, B-tree glue and key
# orders, lock and identity, catalog, files and forks, extents, opening by
# path, attributes and hard links (the read side).
find_package(OpenSSL REQUIRED)
tamsel_component(hfs_core SOURCES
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
  LIBS fsutils_core fsutils_simple_cache fsutils_text fsutils_btree fsutils_trees OpenSSL::Crypto Threads::Threads)
# The hooks of the host (log, assertion, external journal look-up): the
# application links hfs_app_hooks, the helper tool hfs_helper_hooks.
tamsel_component(hfs_app_hooks SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hooks-app.cpp
  LIBS hfs_core tamsel_foundation)
tamsel_library(hfs_helper_hooks SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hooks-helper.cpp
  LIBS hfs_core)
