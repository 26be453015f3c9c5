# Qt 6: the folders that may link Qt or include a Qt header, and finding it.
#
# Only the folders listed here (with their tests/ and bench/ mirrors, and
# tests/support/ui) use Qt; everything else builds and is tested headless.
# The Qt-use test (tests/layering/qt_use_check.py) fails naming any other
# file that includes a Qt header or any other CMakeLists.txt that links Qt.
# A folder that starts using Qt is added here by the change that makes it.
set(TAMSEL_QT_FOLDERS
  platform/ui
  app-common/widgets
  app-common/preferences
  gui
  crash-reporter
)

# Every tree but a fuzz tree (TAMSEL_FUZZ: the readers alone, built with
# clang) needs Qt: a missing Qt is a configure error, never a quiet skip.
if(TAMSEL_FUZZ)
  set(TAMSEL_WITH_QT OFF)
else()
  set(TAMSEL_WITH_QT ON)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test Svg)
endif()

# tamsel_qt_target(target): moc for that target only (never globally).
function(tamsel_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

# Whether a folder of tests/ or bench/ (relative to it) mirrors a Qt folder.
function(tamsel_is_qt_mirror dir out)
  set(result OFF)
  if(dir STREQUAL "support/ui" OR dir MATCHES "^support/ui/")
    set(result ON)
  endif()
  foreach(folder IN LISTS TAMSEL_QT_FOLDERS)
    if(dir STREQUAL folder OR dir MATCHES "^${folder}/")
      set(result ON)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
