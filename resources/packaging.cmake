# The polkit policy of the helper's rights (resources/packaging/), installed
# where polkitd reads actions; the test set-up installs it the same way.
set(TAMSEL_POLKIT_POLICY ${CMAKE_CURRENT_SOURCE_DIR}/packaging/com.osgrove-systems.tamsel.policy CACHE INTERNAL "")
install(FILES ${TAMSEL_POLKIT_POLICY} DESTINATION share/polkit-1/actions)
