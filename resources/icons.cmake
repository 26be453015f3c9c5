# The media icons (SVG, authored here) in ${TAMSEL_RESOURCES_DIR}/icons: one
# each for internal, external and removable disks, optical discs and disk
# images.  A disk's description names its icon file.
set(TAMSEL_MEDIA_ICONS Internal External Removable Optical DiskImage)
set(_icon_files)
foreach(icon IN LISTS TAMSEL_MEDIA_ICONS)
  set(_out ${TAMSEL_RESOURCES_DIR}/icons/${icon}.svg)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMSEL_RESOURCES_DIR}/icons
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/icons/${icon}.svg ${_out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/${icon}.svg
    COMMENT "Copying the ${icon} media icon")
  list(APPEND _icon_files ${_out})
endforeach()
add_custom_target(tamsel_media_icons ALL DEPENDS ${_icon_files})
