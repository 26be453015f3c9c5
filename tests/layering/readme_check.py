#!/usr/bin/env python3
"""Checks that every source file is named in a README of its folder.

Under each of the listed top folders, a source file's stem (its name without
the extension: "PartitionMap" for PartitionMap.h and PartitionMap.cpp) must
appear as a word in the README.md of its own folder or of a folder above it,
up to the top folder.  Every source file no README names is printed as
"file:1: message", with the READMEs that were read; the exit status is 1
when there is one.
"""
import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = ('.c', '.cc', '.cpp', '.h', '.hpp')
SKIP_DIRS = {'.git', 'build', 'node_modules'}
# The folders whose READMEs list their files.
CHECKED_FOLDERS = ('shared', 'app-common')


def source_files(root, top):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith('.'))
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXTENSIONS):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, '/')


def readmes_for(root, rel, top):
    """The README.md files of the file's folder and the folders above it, up to `top`."""
    found = []
    folder = os.path.dirname(rel)
    while True:
        readme = (folder + '/README.md') if folder else 'README.md'
        if os.path.isfile(os.path.join(root, readme)):
            found.append(readme)
        if folder == top or not folder:
            break
        folder = os.path.dirname(folder)
    return found


def check(root, tops=CHECKED_FOLDERS):
    texts = {}
    problems = []
    for top in tops:
        for rel in source_files(root, top):
            stem = os.path.basename(rel).rsplit('.', 1)[0]
            word = re.compile(r'(?<![\w-])' + re.escape(stem) + r'(?![\w-])')
            readmes = readmes_for(root, rel, top)
            for readme in readmes:
                if readme not in texts:
                    with open(os.path.join(root, readme), encoding='utf-8') as handle:
                        texts[readme] = handle.read()
            if any(word.search(texts[readme]) for readme in readmes):
                continue
            if readmes:
                problems.append('%s:1: "%s" is named in no README of its folder (read: %s); add its line to %s'
                                % (rel, stem, ', '.join(readmes), readmes[0]))
            else:
                problems.append('%s:1: "%s" is named in no README: %s has no README.md'
                                % (rel, stem, os.path.dirname(rel)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', required=True, help='the repository root')
    args = parser.parse_args()
    problems = check(args.root)
    for problem in problems:
        print(problem)
    if problems:
        print('%d source file(s) named in no README' % len(problems))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
