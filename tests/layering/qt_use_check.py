#!/usr/bin/env python3
"""Checks that only the Qt folders include a Qt header or link Qt.

The Qt folders are those of TAMSEL_QT_FOLDERS in cmake/qt.cmake; their
mirrors under tests/ and bench/, and tests/support/ui, count as Qt folders
too.  Any other source file with an #include <Q...> or <Qt...> (Qt's headers
are named so), and any other CMakeLists.txt or *.cmake file naming a Qt6::
target, is printed as "file:line: message"; the exit status is 1 when there
is one.
"""
import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = ('.c', '.cc', '.cpp', '.h', '.hpp')
SKIP_DIRS = {'.git', 'build', 'node_modules'}
QT_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*<(Q[A-Za-z]+|Qt[A-Za-z]*/[^>]*)>')
QT_LINK_RE = re.compile(r'\bQt6::')
LIST_RE = re.compile(r'set\(TAMSEL_QT_FOLDERS\s+([^)]*)\)', re.S)


def qt_folders(cmake_text):
    match = LIST_RE.search(cmake_text)
    if not match:
        raise ValueError('cmake/qt.cmake has no set(TAMSEL_QT_FOLDERS ...)')
    folders = [line.split('#')[0].strip() for line in match.group(1).splitlines()]
    folders = [f for f in folders if f]
    allowed = set(folders)
    for folder in folders:
        allowed.add('tests/' + folder)
        allowed.add('bench/' + folder)
    allowed.add('tests/support/ui')
    return allowed


def is_allowed(rel, allowed):
    return any(rel == a or rel.startswith(a + '/') for a in allowed)


def check(root, allowed):
    problems = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build'))
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = '' if rel_dir == '.' else rel_dir.replace(os.sep, '/')
        for name in sorted(filenames):
            rel = rel_dir + '/' + name if rel_dir else name
            if is_allowed(rel, allowed) or rel == 'cmake/qt.cmake':
                continue
            if name.endswith(SOURCE_EXTENSIONS):
                pattern, what = QT_INCLUDE_RE, 'includes a Qt header'
            elif name == 'CMakeLists.txt' or name.endswith('.cmake'):
                pattern, what = QT_LINK_RE, 'links Qt'
            else:
                continue
            with open(os.path.join(dirpath, name), encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    if pattern.search(line):
                        problems.append('%s:%d: %s, but its folder is not one of the Qt folders '
                                        'of cmake/qt.cmake' % (rel, number, what))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    args = parser.parse_args()
    with open(os.path.join(args.root, 'cmake', 'qt.cmake'), encoding='utf-8') as f:
        allowed = qt_folders(f.read())
    problems = check(args.root, allowed)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
