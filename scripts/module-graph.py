#!/usr/bin/env python3
"""Prints the module dependency graph of src/ (one line per module: what it
includes) and fails when two modules include each other, directly or through
others.  A folder of src/ is a module; so is each pair of src/ and each
module of the base."""
import os, re, sys, collections
root = sys.argv[1] if len(sys.argv) > 1 else 'src'
def module_of(rel):
    parts = rel.split('/')
    if len(parts) > 1:
        if parts[0] == 'base':  # the base holds several small modules
            return 'base/' + re.sub(r'_(dump|schema)$', '', os.path.splitext(parts[1])[0])
        return parts[0]
    return os.path.splitext(parts[0])[0]
deps = collections.defaultdict(set)
for d, _, fs in os.walk(root):
    for f in fs:
        if not f.endswith(('.h', '.cpp')): continue
        rel = os.path.relpath(os.path.join(d, f), root)
        m = module_of(rel)
        for inc in re.findall(r'#include "([^"]+)"', open(os.path.join(d, f)).read()):
            if os.path.exists(os.path.join(root, inc)):
                n = module_of(inc)
                if n != m: deps[m].add(n)
mods = sorted(set(deps) | {n for v in deps.values() for n in v})
for m in mods: print(f"{m} -> {', '.join(sorted(deps[m])) or '(nothing)'}")
# cycles
color = {}; stack = []; cycles = []
def dfs(u):
    color[u] = 1; stack.append(u)
    for v in sorted(deps[u]):
        if color.get(v) == 1: cycles.append(stack[stack.index(v):] + [v])
        elif not color.get(v): dfs(v)
    stack.pop(); color[u] = 2
for m in mods:
    if not color.get(m): dfs(m)
print("cycles:", cycles if cycles else "none")
sys.exit(1 if cycles else 0)
