# The images we author (SVG: the unit capsule's arrow, the toolbar and
# preference-pane icons) in ${TAMSEL_RESOURCES_DIR}/images, found by name
# ("PopupArrow" is images/PopupArrow.svg).
file(GLOB _image_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/images/*.svg)
# Gathered in a variable of its own: an unset TAMSEL_WIDGET_IMAGES would
# read the cached list of the last configure and append to it.
set(_images)
foreach(_source IN LISTS _image_sources)
  get_filename_component(_name ${_source} NAME_WE)
  list(APPEND _images ${_name})
endforeach()
set(TAMSEL_WIDGET_IMAGES ${_images} CACHE INTERNAL "")
set(TAMSEL_WIDGET_IMAGE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/images CACHE INTERNAL "")
set(_image_files)
foreach(image IN LISTS TAMSEL_WIDGET_IMAGES)
  set(_out ${TAMSEL_RESOURCES_DIR}/images/${image}.svg)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMSEL_RESOURCES_DIR}/images
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/images/${image}.svg ${_out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/images/${image}.svg
    COMMENT "Copying the ${image} image")
  list(APPEND _image_files ${_out})
endforeach()
add_custom_target(tamsel_widget_images ALL DEPENDS ${_image_files})
