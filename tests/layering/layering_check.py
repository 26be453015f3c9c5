#!/usr/bin/env python3
"""Checks every #include "dir/..." of the sources against the layering table.

The table comes from cmake/layers.cmake, written by the configure step as
one row per line: "folder,folder:use,use".  An include is allowed when the
included file's folder is the includer's own layer or a layer below it
(following USES rows transitively), and, for a private header (*_private.h,
*_internal.h, *-internal.h), only from the header's own folder or from
tests/ and bench/.  An include in angle brackets that starts with one of the
table's top folders (#include <shared/...>) is checked the same way, and an
include whose path climbs with ".." is refused outright: include paths start
at the repository root or name a header beside the includer.  Every
violation is printed as "file:line: message"; the exit status is 1 when
there is one.
"""
import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = ('.c', '.cc', '.cpp', '.h', '.hpp')
SKIP_DIRS = {'.git', 'build', 'node_modules'}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
PRIVATE_RE = re.compile(r'(_private|_internal|-internal)\.h$')


def parse_rows(text):
    """Answers (layer of each folder, uses of each layer, wildcard layers)."""
    layer_of = {}
    uses = {}
    wildcard = set()
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        folders_part, _, uses_part = line.partition(':')
        folders = [f for f in folders_part.split(',') if f]
        if not folders:
            raise ValueError('row %d names no folder' % number)
        layer = folders[0]
        for folder in folders:
            if folder in layer_of:
                raise ValueError('folder %s is in two rows' % folder)
            layer_of[folder] = layer
        names = [u for u in uses_part.split(',') if u]
        if '*' in names:
            wildcard.add(layer)
            names = [u for u in names if u != '*']
        uses[layer] = names
    for layer, names in uses.items():
        for name in names:
            if name not in layer_of:
                raise ValueError('%s uses %s, which has no row' % (layer, name))
    uses = {layer: [layer_of[n] for n in names] for layer, names in uses.items()}
    return layer_of, uses, wildcard


def closure(uses):
    """Answers every layer reachable from each layer; raises on a cycle."""
    done = {}
    visiting = set()

    def visit(layer, path):
        if layer in done:
            return done[layer]
        if layer in visiting:
            raise ValueError('the table has a cycle: ' + ' -> '.join(path + [layer]))
        visiting.add(layer)
        reach = set()
        for below in uses[layer]:
            reach.add(below)
            reach |= visit(below, path + [layer])
        visiting.discard(layer)
        done[layer] = reach
        return reach

    for layer in uses:
        visit(layer, [])
    return done


def folder_of(path, layer_of):
    """The longest table folder that holds `path` (a repository path)."""
    best = None
    for folder in layer_of:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith('.'))
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXTENSIONS):
                full = os.path.join(dirpath, name)
                yield os.path.relpath(full, root).replace(os.sep, '/')


def check(root, rows_text):
    layer_of, uses, wildcard = parse_rows(rows_text)
    reach = closure(uses)
    tops = {f.split('/')[0] for f in layer_of}
    problems = []
    for rel in source_files(root):
        if rel.split('/')[0] not in tops:
            continue
        own_folder = folder_of(rel, layer_of)
        if own_folder is None:
            problems.append('%s:1: folder %s has no row in cmake/layers.cmake'
                            % (rel, os.path.dirname(rel)))
            continue
        own = layer_of[own_folder]
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as handle:
            for number, line in enumerate(handle, 1):
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                target = match.group(1) or match.group(2)
                if '..' in target.split('/'):
                    problems.append('%s:%d: includes %s, a path that climbs with ".."; '
                                    'include paths start at the repository root' % (rel, number, target))
                    continue
                if '/' not in target or target.split('/')[0] not in tops:
                    continue  # beside the includer, or a system or generated header
                target_dir = os.path.dirname(target)
                if PRIVATE_RE.search(target):
                    top = rel.split('/')[0]
                    if top not in ('tests', 'bench') and not (
                            os.path.dirname(rel) == target_dir
                            or os.path.dirname(rel).startswith(target_dir + '/')):
                        problems.append('%s:%d: includes %s, a private header of %s'
                                        % (rel, number, target, target_dir))
                    continue
                target_folder = folder_of(target, layer_of)
                if target_folder is None:
                    problems.append('%s:%d: includes %s from %s, which has no row'
                                    % (rel, number, target, target_dir))
                    continue
                layer = layer_of[target_folder]
                if layer == own or layer in reach[own] or own in wildcard:
                    continue
                problems.append('%s:%d: %s may not include %s (%s is not below %s in cmake/layers.cmake)'
                                % (rel, number, own_folder, target, target_folder, own_folder))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--rows', required=True, help='the table written by the configure step')
    parser.add_argument('--root', required=True, help='the repository root')
    args = parser.parse_args()
    with open(args.rows, encoding='utf-8') as handle:
        rows_text = handle.read()
    try:
        problems = check(args.root, rows_text)
    except ValueError as error:
        print('cmake/layers.cmake: %s' % error)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print('%d include(s) break the layering' % len(problems))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
