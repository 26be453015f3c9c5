# The vendor-information list the main window and the bug reporter read
# ("VendorInfo-OSGV", type "plist").
set(_vendor_out ${TAMSEL_RESOURCES_DIR}/VendorInfo-OSGV.plist)
add_custom_command(
  OUTPUT ${_vendor_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAMSEL_RESOURCES_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/vendor/VendorInfo-OSGV.plist ${_vendor_out}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vendor/VendorInfo-OSGV.plist
  COMMENT "Copying the vendor information")
add_custom_target(tamsel_vendor_info ALL DEPENDS ${_vendor_out})
