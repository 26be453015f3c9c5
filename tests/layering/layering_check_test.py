#!/usr/bin/env python3
"""Cases of the layering checker on small trees made for each case."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering_check  # noqa: E402

ROWS = ('low:\n'
        'mid:low\n'
        'high/a,high/b:mid\n'
        'tests:*\n')


def make_tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as handle:
            handle.write(text)
    return root


class LayeringCheck(unittest.TestCase):
    def problems(self, files, rows=ROWS):
        return layering_check.check(make_tree(files), rows)

    def test_allowed_includes(self):
        cases = {
            'own folder': {'mid/x.cpp': '#include "mid/x.h"\n', 'mid/x.h': ''},
            'direct layer': {'mid/x.cpp': '#include "low/y.h"\n'},
            'layer below a layer': {'high/a/x.cpp': '#include "low/y.h"\n'},
            'same row': {'high/a/x.cpp': '#include "high/b/y.h"\n'},
            'sub-folder of a row': {'mid/deep/x.cpp': '#include "low/y.h"\n'},
            'beside the includer': {'low/x.cpp': '#include "x_internal.h"\n'},
            'system header': {'low/x.cpp': '#include <vector>\n#include "gtest/gtest.h"\n#include <sys/stat.h>\n'},
            'angle brackets to a layer below': {'mid/x.cpp': '#include <low/y.h>\n'},
            'tests use anything': {'tests/t.cpp': '#include "high/a/z.h"\n#include "mid/m_internal.h"\n'},
            'private header in its folder': {'mid/sub/x.cpp': '#include "mid/m_private.h"\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                self.assertEqual(self.problems(files), [])

    def test_refused_includes_name_file_and_line(self):
        cases = {
            'upward include': ({'low/x.cpp': '// first\n#include "mid/y.h"\n'}, 'low/x.cpp:2:'),
            'two layers up': ({'low/x.cpp': '#include "high/a/y.h"\n'}, 'low/x.cpp:1:'),
            'sideways include': ({'high/a/x.cpp': '#include "tests/t.h"\n'}, 'high/a/x.cpp:1:'),
            'private header of another folder': (
                {'high/a/x.cpp': '\n\n#include "low/l-internal.h"\n'}, 'high/a/x.cpp:3:'),
            'include from a folder without a row': ({'low/y.cpp': '#include "high/c/x.h"\n'},
                                                    'low/y.cpp:1:'),
            'source in a folder without a row': ({'high/c/x.cpp': ''}, 'high/c/x.cpp:1:'),
            'upward include in angle brackets': ({'low/x.cpp': '#include <vector>\n#include <mid/y.h>\n'},
                                                 'low/x.cpp:2:'),
            'private header in angle brackets': ({'high/a/x.cpp': '#include <low/l_private.h>\n'},
                                                 'high/a/x.cpp:1:'),
            'path climbing to a folder above': ({'low/sub/x.cpp': '#include "../../mid/y.h"\n'},
                                                'low/sub/x.cpp:1:'),
            'path climbing within its own folder': ({'mid/sub/x.cpp': '#include "../x.h"\n'},
                                                    'mid/sub/x.cpp:1:'),
            'path climbing in tests': ({'tests/t.cpp': '#include "../low/y.h"\n'}, 'tests/t.cpp:1:'),
        }
        for name, (files, where) in cases.items():
            with self.subTest(name):
                problems = self.problems(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(where), problems[0])

    def test_broken_tables(self):
        cases = {
            'cycle': 'a:b\nb:a\n',
            'unknown use': 'a:nowhere\n',
            'folder in two rows': 'a:\na:\n',
        }
        for name, rows in cases.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    self.problems({'a/x.cpp': ''}, rows)


if __name__ == '__main__':
    unittest.main()
