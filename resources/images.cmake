# The widgets' images (SVG, authored here) in ${TAMSEL_RESOURCES_DIR}/images,
# found by name ("PopupArrow" is images/PopupArrow.svg).
set(TAMSEL_WIDGET_IMAGES PopupArrow)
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
