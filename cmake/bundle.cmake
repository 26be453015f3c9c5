# The bundle layout the build stages in ${TAMSEL_BUNDLE_DIR} (build/bundle):
#
#   Tamsel.app/Contents/Info.plist
#   Tamsel.app/Contents/MacOS/Tamsel                 (tamsel_stage_program)
#   Tamsel.app/Contents/MacOS/Tamsel Helper
#   Tamsel.app/Contents/Resources/                   (a copy of the build's Resources)
#   Tamsel.app/Contents/Osgrove Crash Reporter.app/Contents/Info.plist
#   Tamsel.app/Contents/Osgrove Crash Reporter.app/Contents/MacOS/Osgrove Crash Reporter
#   Tamsel.app/Contents/Osgrove Crash Reporter.app/Contents/Resources/
#
# The programs find each other by their places in it: the helper is the
# application's path plus " Helper", the reporter lies in the folder two
# levels above the helper, the resources are "../Resources/" beside it.
# The Info.plist files come from resources/bundle/*.plist.in with the
# project's version and the settings below, which decide what the programs
# trust (hosts, keys, tool paths): they are read from the bundle only.

set(TAMSEL_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bundle)
set(TAMSEL_APP_CONTENTS "${TAMSEL_BUNDLE_DIR}/Tamsel.app/Contents")
set(TAMSEL_REPORTER_CONTENTS "${TAMSEL_APP_CONTENTS}/Osgrove Crash Reporter.app/Contents")

math(EXPR _tamsel_build_number "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
set(TAMSEL_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "CFBundleShortVersionString of the bundles")
set(TAMSEL_BUILD_NUMBER "${_tamsel_build_number}" CACHE STRING "CFBundleVersion of the bundles")

set(TAMSEL_WEBMAIL_HOST "reports.osgrove-systems.com" CACHE STRING "KXWebMailHost: the host of the bug-report form")
set(TAMSEL_WEBMAIL_REPORT_DOMAIN "osgrove-systems.com" CACHE STRING
  "KXWebMailReportDomain: recipients in this mail domain are sent through the web form")
set(TAMSEL_WEBMAIL_FORM_KEY "" CACHE STRING
  "KXWebMailFormKey: the 20-byte key of the bug-report form, 40 hex digits (the form server's; empty: not configured)")
set(TAMSEL_UPDATE_VERIFYING_KEY_FILE "" CACHE FILEPATH
  "KXUpdateVerifyingKey: a PEM file with the public key that signs updates (empty: not configured)")
set(TAMSEL_UPDATE_NAMESPACE "https://www.osgrove-systems.com/2006/kxupdate" CACHE STRING
  "KXUpdateNamespace: the updater's XML namespace URI")
set(TAMSEL_SUPPORT_EMAIL "support@osgrove-systems.com" CACHE STRING "KXSupportEmailAddress")
set(TAMSEL_APPLICATIONS_FOLDER "/opt/osgrove" CACHE STRING "KXApplicationsFolder: the local Applications folder")
set(TAMSEL_SENDMAIL_PATH "/usr/sbin/sendmail" CACHE STRING "KXSendmailPath: the mail submission program")

if(TAMSEL_WEBMAIL_FORM_KEY AND NOT TAMSEL_WEBMAIL_FORM_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "TAMSEL_WEBMAIL_FORM_KEY must be hex digits")
endif()
string(LENGTH "${TAMSEL_WEBMAIL_FORM_KEY}" _tamsel_key_length)
if(TAMSEL_WEBMAIL_FORM_KEY AND NOT _tamsel_key_length EQUAL 40)
  message(FATAL_ERROR "TAMSEL_WEBMAIL_FORM_KEY must be 40 hex digits (20 bytes)")
endif()
foreach(_tamsel_setting TAMSEL_UPDATE_NAMESPACE TAMSEL_APPLICATIONS_FOLDER TAMSEL_SENDMAIL_PATH)
  if(NOT ${_tamsel_setting})
    message(FATAL_ERROR "${_tamsel_setting} must not be empty")
  endif()
endforeach()
if(NOT TAMSEL_UPDATE_NAMESPACE MATCHES "/2006/kxupdate$")
  message(FATAL_ERROR "TAMSEL_UPDATE_NAMESPACE must end in /2006/kxupdate")
endif()
if(NOT TAMSEL_APPLICATIONS_FOLDER MATCHES "^/" OR NOT TAMSEL_SENDMAIL_PATH MATCHES "^/")
  message(FATAL_ERROR "TAMSEL_APPLICATIONS_FOLDER and TAMSEL_SENDMAIL_PATH must be absolute paths")
endif()
set(_tamsel_verifying_key "")
if(TAMSEL_UPDATE_VERIFYING_KEY_FILE)
  file(READ "${TAMSEL_UPDATE_VERIFYING_KEY_FILE}" _tamsel_verifying_key)
  if(NOT _tamsel_verifying_key MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "${TAMSEL_UPDATE_VERIFYING_KEY_FILE} holds no PEM public key")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAMSEL_UPDATE_VERIFYING_KEY_FILE}")
endif()

# The settings as Info.plist entries.
function(_tamsel_plist_entries out)
  set(text "")
  while(ARGN)
    list(POP_FRONT ARGN key value)
    string(REPLACE "&" "&amp;" value "${value}")
    string(REPLACE "<" "&lt;" value "${value}")
    string(REPLACE ">" "&gt;" value "${value}")
    string(APPEND text "\t<key>${key}</key>\n\t<string>${value}</string>\n")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_tamsel_plist_entries(TAMSEL_SERVICE_SETTINGS
  KXApplicationsFolder "${TAMSEL_APPLICATIONS_FOLDER}"
  KXSendmailPath "${TAMSEL_SENDMAIL_PATH}"
  KXSupportEmailAddress "${TAMSEL_SUPPORT_EMAIL}"
  KXUpdateNamespace "${TAMSEL_UPDATE_NAMESPACE}"
  KXUpdateVerifyingKey "${_tamsel_verifying_key}"
  KXWebMailFormKey "${TAMSEL_WEBMAIL_FORM_KEY}"
  KXWebMailHost "${TAMSEL_WEBMAIL_HOST}"
  KXWebMailReportDomain "${TAMSEL_WEBMAIL_REPORT_DOMAIN}")
string(REGEX REPLACE "\n$" "" TAMSEL_SERVICE_SETTINGS "${TAMSEL_SERVICE_SETTINGS}")

# tamsel_stage_program(TARGET PATH)
# Copies the program TARGET to PATH (relative to ${TAMSEL_BUNDLE_DIR}, for
# example "Tamsel.app/Contents/MacOS/Tamsel") whenever it is built; the
# target tamsel_bundle stages every such program.
function(tamsel_stage_program target path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${TAMSEL_BUNDLE_DIR}/${path}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  add_custom_command(OUTPUT "${path}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${path}"
    DEPENDS ${target}
    COMMENT "Staging ${target} as ${path}"
    VERBATIM)
  add_custom_target(${target}_staged ALL DEPENDS "${path}")
  set_property(GLOBAL APPEND PROPERTY TAMSEL_STAGED_PROGRAMS ${target}_staged)
endfunction()

# tamsel_stage_bundle()
# Called once, after every folder was added: writes the Info.plist files,
# stages the helper and makes the target tamsel_bundle, which copies the
# build's Resources into both bundles and stages every program.
function(tamsel_stage_bundle)
  configure_file(${PROJECT_SOURCE_DIR}/resources/bundle/Tamsel-Info.plist.in
    "${TAMSEL_APP_CONTENTS}/Info.plist" @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/resources/bundle/Osgrove-Crash-Reporter-Info.plist.in
    "${TAMSEL_REPORTER_CONTENTS}/Info.plist" @ONLY)
  if(TARGET tamsel_helper)
    tamsel_stage_program(tamsel_helper "Tamsel.app/Contents/MacOS/Tamsel Helper")
  endif()
  add_custom_target(tamsel_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TAMSEL_APP_CONTENTS}/MacOS" "${TAMSEL_REPORTER_CONTENTS}/MacOS"
            "${TAMSEL_RESOURCES_DIR}" "${TAMSEL_REPORTER_CONTENTS}/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${TAMSEL_RESOURCES_DIR}" "${TAMSEL_APP_CONTENTS}/Resources"
    COMMENT "Staging the bundle in ${TAMSEL_BUNDLE_DIR}"
    VERBATIM)
  get_property(staged GLOBAL PROPERTY TAMSEL_STAGED_PROGRAMS)
  foreach(resource tamsel_partition_types tamsel_mbr_resource tamsel_codepages tamsel_media_icons tamsel_widget_images
                   tamsel_vendor_info ${staged})
    if(TARGET ${resource})
      add_dependencies(tamsel_bundle ${resource})
    endif()
  endforeach()
endfunction()
