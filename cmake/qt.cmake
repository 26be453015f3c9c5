# Qt 6: the folders that may link Qt or include a Qt header, and finding it.
#
# Only the folders listed here (with their tests/ and bench/ mirrors, and
# tests/support/ui) use Qt; everything else builds and is tested headless.
# The Qt-use test (tests/layering/qt_use_check.py) fails naming any other
# file that includes a Qt header or any other CMakeLists.txt that links Qt.
# A folder that starts using Qt is added here by the change that makes it.
set(TAMSEL_QT_FOLDERS
  platform/ui
  app-common/KXApp/ui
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

# The precompiled header of the GUI and real-window test programs: the test
# headers (cmake/Tamsel.cmake) and the Qt Widgets headers they use most.
# Qt Test stays out: its target gives every folder's programs a definition
# of their own (QT_TESTCASE_BUILDDIR), which would make the compiler refuse
# a header made with another folder's.
function(tamsel_qt_test_pch_host)
  tamsel_test_pch_host(tamsel_qt_test_pch_host LIBS Qt6::Widgets
    HEADERS <QAction> <QApplication> <QColor> <QDialog> <QHeaderView> <QImage> <QLabel> <QLineEdit>
      <QMenu> <QMouseEvent> <QPainter> <QPointer> <QPushButton> <QTableView> <QTimer> <QWidget>)
endfunction()

# tamsel_gui_test(NAME SOURCES t.cpp ... [LIBS dep ...] [SCALE_FACTORS f ...] [TIMEOUT s])
# An in-process GUI test program (tests/support/ui/gui_test.h): label "gui",
# QT_QPA_PLATFORM=offscreen.  Qt's scale factor holds for a whole process,
# so each of SCALE_FACTORS other than 1 runs every test of the program once
# more with QT_SCALE_FACTOR=f (device pixel ratio f), named "x<f>:Suite.Test".
function(tamsel_gui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;SCALE_FACTORS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  tamsel_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} tamsel_ui_test_support Qt6::Test
    LABELS gui TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT QT_QPA_PLATFORM=offscreen PCH_HOST tamsel_qt_test_pch_host)
  foreach(factor IN LISTS ARG_SCALE_FACTORS)
    if(factor STREQUAL "1")
      continue()
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "x${factor}:" TEST_LIST ${name}_x${factor}_TESTS
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    tamsel_test_properties(${name}_x${factor} ${name}_x${factor}_TESTS LABELS gui
      ENVIRONMENT QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=${factor})
  endforeach()
endfunction()

# tamsel_xvfb_test(NAME SOURCES t.cpp ... [LIBS dep ...] [PROGRAMS target ...] [TIMEOUT s])
# A real-window test program (tests/support/ui/x11_session.h): label "xvfb".
# It starts its own X server, so it runs in the ordinary test command; the
# PROGRAMS it drives are built before it.
function(tamsel_xvfb_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  tamsel_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} tamsel_ui_test_support
    LABELS xvfb TIMEOUT ${ARG_TIMEOUT} PCH_HOST tamsel_qt_test_pch_host)
  if(ARG_PROGRAMS)
    add_dependencies(${name} ${ARG_PROGRAMS})
  endif()
endfunction()
