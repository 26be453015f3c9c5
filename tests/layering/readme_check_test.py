#!/usr/bin/env python3
"""Cases of readme_check.py on small generated trees."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_check  # noqa: E402
from layering_check_test import make_tree  # noqa: E402


class ReadmeCheck(unittest.TestCase):
    def problems(self, files):
        return readme_check.check(make_tree(files), ('top',))

    def test_named_sources(self):
        cases = {
            'in its folder': {'top/a/README.md': '- `Thing.h` / `.cpp`: a thing\n',
                              'top/a/Thing.h': '', 'top/a/Thing.cpp': ''},
            'in the top folder': {'top/README.md': '| `a/` | `Thing`, `other_thing` |\n',
                                  'top/a/b/Thing.h': '', 'top/a/other_thing.cpp': ''},
            'outside the checked folders': {'else/Unnamed.cpp': ''},
        }
        for name, files in cases.items():
            with self.subTest(name):
                self.assertEqual(self.problems(files), [])

    def test_unnamed_sources_name_file_and_readme(self):
        cases = {
            'missing from its README': ({'top/a/README.md': '- `Thing.h`\n', 'top/a/Other.cpp': ''},
                                        'top/a/Other.cpp:1:', 'top/a/README.md'),
            'only part of a longer name': ({'top/README.md': '- `ThingSet.h`, `thing_set.h`\n',
                                            'top/Thing.h': ''}, 'top/Thing.h:1:', 'top/README.md'),
            'named only in a README beside it': ({'top/README.md': '', 'top/a/README.md': '',
                                                  'top/b/README.md': 'Thing', 'top/a/Thing.h': ''},
                                                 'top/a/Thing.h:1:', 'top/a/README.md, top/README.md'),
            'no README at all': ({'top/a/Thing.h': ''}, 'top/a/Thing.h:1:', 'no README.md'),
        }
        for name, (files, where, readmes) in cases.items():
            with self.subTest(name):
                problems = self.problems(files)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(where), problems[0])
                self.assertIn(readmes, problems[0])


if __name__ == '__main__':
    unittest.main()
