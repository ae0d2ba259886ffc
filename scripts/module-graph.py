#!/usr/bin/env python3
"""Prints the table of allowed dependencies between the layers of src/, the
module dependency graph (one line per module: what it includes), and fails
when an include goes against the table or when two modules include each
other, directly or through others.

A folder of src/ is a module; so is each pair of src/ and each module of the
base.  On the application side each area of ui/ is a module (ui/kit,
ui/popups, ...), and so is each screen folder (ui/screens/<screen>); for
the cycle check the application's user interface counts as one module, ui."""
import os, re, sys, collections

root = sys.argv[1] if len(sys.argv) > 1 else 'src'

# Layers, and which layers each may include.  Everything of src/ that is not
# named here is the core.
LAYER_OF_TOP = {'platform': 'platform', 'base': 'base', 'client': 'client', 'ui': 'ui',
                'app': 'app', 'launcher': 'app'}
ALLOWED = collections.OrderedDict([
    ('platform', {'platform'}),
    ('base', {'base', 'platform'}),
    ('core', {'core', 'base', 'platform'}),
    ('client', {'client', 'core', 'base', 'platform'}),
    ('ui', {'ui', 'client', 'base'}),
    ('app', {'app', 'ui', 'client', 'core', 'base', 'platform'}),
])

# Includes against the table that are still to be removed, by including
# file.  Keep this list empty: it exists so that a move can land before the
# last caller is rewritten, never to allow a new edge.
PENDING = set()


def module_of(rel):
    parts = rel.split('/')
    if len(parts) > 1:
        if parts[0] == 'base':  # the base holds several small modules
            return 'base/' + re.sub(r'_(dump|schema)$', '', os.path.splitext(parts[1])[0])
        if parts[0] == 'ui' and len(parts) > 2:
            if parts[1] == 'screens' and len(parts) > 3:
                return 'ui/screens/' + parts[2]
            return 'ui/' + parts[1]
        return parts[0]
    return os.path.splitext(parts[0])[0]


def layer_of(module):
    return LAYER_OF_TOP.get(module.split('/')[0], 'core')


deps = collections.defaultdict(set)
wrong = []
for d, _, fs in os.walk(root):
    for f in sorted(fs):
        if not f.endswith(('.h', '.cpp')):
            continue
        rel = os.path.relpath(os.path.join(d, f), root)
        m = module_of(rel)
        with open(os.path.join(d, f), encoding='utf-8') as src:
            text = src.read()
        for inc in re.findall(r'#include "([^"]+)"', text):
            if not os.path.exists(os.path.join(root, inc)):
                continue
            n = module_of(inc)
            if (rel, inc) in PENDING:
                continue
            if n != m:
                deps[m].add(n)
            if layer_of(n) not in ALLOWED[layer_of(m)]:
                wrong.append(f"{rel} ({layer_of(m)}) includes {inc} ({layer_of(n)})")

print("allowed includes by layer:")
for layer, allowed in ALLOWED.items():
    print(f"  {layer:8} -> {', '.join(sorted(allowed))}")
print("  (app: app/ and launcher/; ui: ui/**; core: every other module of src/)")
print()
mods = sorted(set(deps) | {n for v in deps.values() for n in v})
for m in mods:
    print(f"{m} -> {', '.join(sorted(deps[m])) or '(nothing)'}")

# Cycles between modules; the areas of ui/ lean on each other (the bridge
# opens popups, popups run work through the bridge) and count as one.
def collapsed(module):
    return 'ui' if module.startswith('ui/') else module


cdeps = collections.defaultdict(set)
for m, ns in deps.items():
    for n in ns:
        if collapsed(m) != collapsed(n):
            cdeps[collapsed(m)].add(collapsed(n))
cmods = sorted(set(cdeps) | {n for v in cdeps.values() for n in v})
color = {}
stack = []
cycles = []


def dfs(u):
    color[u] = 1
    stack.append(u)
    for v in sorted(cdeps[u]):
        if color.get(v) == 1:
            cycles.append(stack[stack.index(v):] + [v])
        elif not color.get(v):
            dfs(v)
    stack.pop()
    color[u] = 2


for m in cmods:
    if not color.get(m):
        dfs(m)
print("cycles:", cycles if cycles else "none")
print("includes against the table:", "none" if not wrong else "")
for w in wrong:
    print("  " + w)
if PENDING:
    print(f"pending removals (tolerated): {len(PENDING)}")
    for rel, inc in sorted(PENDING):
        print(f"  {rel} includes {inc}")
sys.exit(1 if cycles or wrong else 0)
