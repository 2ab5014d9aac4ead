#!/usr/bin/env python3
"""Prints which folders under src/ include which, and fails when the folders include each other
in a circle.

Each directory is a folder of its own (src/backends/linux and src/backends/linux/x11 are two), and
an #include "dir/file.h" line, looked up as the compiler does (beside the includer, then from the
src/ root), is an edge from the including file's folder to the folder of the file it reaches. Folders that include each other, directly or round a longer
circle, are no longer layers: the script names each such circle with the include lines that make
it up and exits with 1.

    scripts/folder_graph.py [SRC]    the graph of SRC (default: the src/ beside scripts/)
    scripts/folder_graph.py --self-test
                                     checks the check on scratch trees with planted circles
"""

import collections
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(root, path):
    folder = os.path.relpath(os.path.dirname(path), root)
    return "." if folder == "" else folder


def resolve(root, includer_dir, included):
    """The folder an include line reaches, looked up as the compiler does: beside the includer
    first, then from the root. None for a header outside the tree (a generated one)."""
    for base in (includer_dir, root):
        path = os.path.normpath(os.path.join(base, included))
        if os.path.isfile(path) and os.path.commonpath([root, path]) == root:
            return folder_of(root, path)
    # A header that is not there (yet) in a folder that is: still a use of that folder.
    folder = os.path.normpath(os.path.join(root, os.path.dirname(included)))
    if os.path.dirname(included) and os.path.isdir(folder):
        return folder_of(root, os.path.join(folder, "x"))
    return None


def include_graph(root):
    """{folder: {included folder: [(file, included path), ...]}}, same-folder includes left out."""
    graph = collections.defaultdict(lambda: collections.defaultdict(list))
    for directory, subdirectories, files in os.walk(root):
        subdirectories.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            source = folder_of(root, path)
            graph[source]  # a folder that includes nothing is still in the graph
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    target = resolve(root, directory, included)
                    if target is None:
                        continue
                    if target != source:
                        graph[source][target].append((os.path.relpath(path, root), included))
    return graph


def circles(graph):
    """Each group of folders that reach each other (Tarjan's strongly connected components), in
    name order, with one circle through it: (group, [folder, next folder, ..., folder])."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(graph.get(node, {})):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(max(1000, 4 * len(graph) + 100))
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [(group, circle_through(graph, group)) for group in sorted(groups)]


def circle_through(graph, group):
    """A shortest way from the group's first folder back to itself, inside the group."""
    start, members = group[0], set(group)
    came_from = {}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        for successor in sorted(graph[node]):
            if successor not in members:
                continue
            if successor == start:
                path = [node]
                while path[-1] != start:
                    path.append(came_from[path[-1]])
                return path[::-1] + [start]
            if successor not in came_from:
                came_from[successor] = node
                queue.append(successor)
    raise AssertionError("a strongly connected group without a circle")


def report(graph, out):
    """Prints the graph and every circle; returns the circles."""
    for folder in sorted(graph):
        targets = graph[folder]
        listed = ", ".join(f"{t} ({len(targets[t])})" for t in sorted(targets)) or "-"
        print(f"{folder} -> {listed}", file=out)
    found = circles(graph)
    for group, circle in found:
        print(f"\ncircle: {' -> '.join(circle)}", file=out)
        for source, target in zip(circle, circle[1:]):
            file, included = graph[source][target][0]
            more = len(graph[source][target]) - 1
            also = f" (and {more} more)" if more else ""
            print(f"  {source} -> {target}: {file} includes \"{included}\"{also}", file=out)
        if len(group) > len(circle) - 1:
            print(f"  so these folders all reach each other: {', '.join(group)}", file=out)
    return [group for group, circle in found]


def self_test():
    """Plants circles in scratch trees and checks that each is found, and only those."""
    cases = [
        # (name, {file: [included paths]}, the groups of folders in a circle)
        ("layers", {
            "util/result.h": [],
            "core/state.h": ["util/result.h"],
            "core/state.cpp": ["core/state.h", "util/result.h"],
            "app/main.cpp": ["core/state.h", "util/result.h", "missing/header.h", "beside.h"],
        }, []),
        ("two folders", {
            "core/state.h": ["app/setup.h"],
            "app/setup.h": ["core/state.h"],
        }, [["app", "core"]]),
        ("round three folders", {
            "a/one.h": ["b/two.h"],
            "b/two.h": ["c/three.h"],
            "c/three.cpp": ["a/one.h"],
            "d/four.h": ["a/one.h"],
        }, [["a", "b", "c"]]),
        ("a folder and the one inside it", {
            "backends/linux/glib.h": ["backends/linux/x11/x.h"],
            "backends/linux/x11/x.cpp": ["backends/linux/glib.h"],
        }, [["backends/linux", "backends/linux/x11"]]),
        ("two separate circles", {
            "a/x.h": ["b/y.h"],
            "b/y.h": ["a/x.h"],
            "c/x.h": ["d/y.h"],
            "d/y.cpp": ["c/x.h"],
        }, [["a", "b"], ["c", "d"]]),
        ("a short circle inside a longer one", {
            "app/setup.cpp": ["desktop/menu.h", "media/watcher.h"],
            "desktop/menu.cpp": ["app/commands.h"],
            "media/watcher.cpp": ["desktop/wallpaper.h"],
        }, [["app", "desktop", "media"]]),
        ("the root folder", {
            "main.cpp": ["app/run.h"],
            "app/run.cpp": ["config.h"],
            "config.h": [],
        }, [[".", "app"]]),
    ]
    failures = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for file, includes in files.items():
                path = os.path.join(root, file)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("#pragma once\n#include <vector>\n")
                    f.writelines(f'#include "{included}"\n' for included in includes)
            with open(os.devnull, "w") as quiet:
                found = report(include_graph(root), quiet)
        if found != expected:
            print(f"FAILED {name}: found {found}, expected {expected}")
            failures += 1
        else:
            print(f"ok {name}")
    return 1 if failures else 0


def main(args):
    if args == ["--self-test"]:
        return self_test()
    if len(args) > 1 or (args and args[0].startswith("-")):
        print(__doc__, file=sys.stderr)
        return 2
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                              "src")
    if not os.path.isdir(root):
        print(f"folder_graph: no folder {root}", file=sys.stderr)
        return 2
    root = os.path.normpath(os.path.abspath(root))
    found = report(include_graph(root), sys.stdout)
    if found:
        print(f"\nfolder_graph: {len(found)} circle(s) between folders under {root}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
