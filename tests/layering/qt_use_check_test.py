#!/usr/bin/env python3
"""Cases of qt_use_check.py on small generated trees."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qt_use_check  # noqa: E402

QT_CMAKE = 'set(TAMSEL_QT_FOLDERS\n  platform/ui  # the binding\n  gui\n)\n'


def tree(files):
    root = tempfile.mkdtemp()
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)
    return root


def run(files):
    root = tree(files)
    with open(os.path.join(root, 'cmake', 'qt.cmake')) as f:
        allowed = qt_use_check.qt_folders(f.read())
    return qt_use_check.check(root, allowed)


class QtUseCheckTest(unittest.TestCase):
    def test_qt_folders_and_their_tests_may_use_qt(self):
        self.assertEqual(run({
            'cmake/qt.cmake': QT_CMAKE,
            'platform/ui/a.cpp': '#include <QTimer>\n',
            'platform/ui/CMakeLists.txt': 'LIBS Qt6::Widgets\n',
            'gui/window/w.h': '#include <QtWidgets/QWidget>\n',
            'tests/platform/ui/t.cpp': '#include <QTest>\n',
            'tests/support/ui/f.h': '#include <QApplication>\n',
            'platform/foundation/runloop.cpp': '#include <queue>\n#include "platform/foundation/runloop.h"\n',
        }), [])

    def test_a_misplaced_include_or_link_is_named(self):
        problems = run({
            'cmake/qt.cmake': QT_CMAKE,
            'platform/foundation/runloop.cpp': '#include <deque>\n  #  include <QSocketNotifier>\n',
            'shared/model/CMakeLists.txt': 'tamsel_library(x LIBS Qt6::Core)\n',
            'tests/platform/ui_like/t.cpp': '#include <QtCore/QObject>\n',
        })
        self.assertEqual(len(problems), 3, problems)
        self.assertTrue(problems[0].startswith('platform/foundation/runloop.cpp:2: includes a Qt header'))
        self.assertTrue(problems[1].startswith('shared/model/CMakeLists.txt:1: links Qt'))
        self.assertTrue(problems[2].startswith('tests/platform/ui_like/t.cpp:1: includes a Qt header'))

    def test_a_missing_list_is_an_error(self):
        with self.assertRaises(ValueError):
            qt_use_check.qt_folders('set(OTHER a)\n')


if __name__ == '__main__':
    unittest.main()
