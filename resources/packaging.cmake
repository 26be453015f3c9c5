# The polkit policy of the helper's rights (resources/packaging/), installed
# where polkitd reads actions; the test set-up installs it the same way.
set(TAMSEL_POLKIT_POLICY ${CMAKE_CURRENT_SOURCE_DIR}/packaging/com.osgrove-systems.tamsel.policy CACHE INTERNAL "")
install(FILES ${TAMSEL_POLKIT_POLICY} DESTINATION share/polkit-1/actions)

# The action under which pkexec restarts the installed helper with
# "--self-repair", naming the installed helper's path.
set(TAMSEL_INSTALLED_HELPER "${TAMSEL_APPLICATIONS_FOLDER}/Tamsel.app/Contents/MacOS/Tamsel Helper" CACHE STRING
  "Where Tamsel Helper is installed (the self-repair action of the polkit policy names it)")
string(REPLACE "&" "&amp;" TAMSEL_INSTALLED_HELPER_XML "${TAMSEL_INSTALLED_HELPER}")
string(REPLACE "<" "&lt;" TAMSEL_INSTALLED_HELPER_XML "${TAMSEL_INSTALLED_HELPER_XML}")
string(REPLACE ">" "&gt;" TAMSEL_INSTALLED_HELPER_XML "${TAMSEL_INSTALLED_HELPER_XML}")
set(TAMSEL_SELF_REPAIR_POLICY ${PROJECT_BINARY_DIR}/packaging/com.osgrove-systems.tamsel.self-repair.policy CACHE INTERNAL "")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/com.osgrove-systems.tamsel.self-repair.policy.in
  ${TAMSEL_SELF_REPAIR_POLICY} @ONLY)
install(FILES ${TAMSEL_SELF_REPAIR_POLICY} DESTINATION share/polkit-1/actions)
