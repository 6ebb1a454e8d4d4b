"""The extension's sources and its compiler and linker flags as setup.py
builds it with, read from setup.py's own assignments (SOURCES, CXXFLAGS,
LDFLAGS) without running it, for the builds made without setuptools: the
tests' generic-only build and the aarch64 cross build. Only the literal
lists count: the flags that the environment adds (TRIGONOMETRY_CXXFLAGS)
are for the one build that asked for them."""

import ast
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _assignments():
    with open(os.path.join(ROOT, "setup.py")) as source:
        tree = ast.parse(source.read())
    return {node.targets[0].id: node.value for node in tree.body
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)}


def _literal(name):
    value = _assignments().get(name)
    if value is None:
        raise RuntimeError(f"setup.py sets no {name}")
    if isinstance(value, ast.BinOp):  # LDFLAGS = [...] + os.environ...: the literal part
        value = value.left
    return tuple(ast.literal_eval(value))


SOURCES = tuple(os.path.join(ROOT, path) for path in _literal("SOURCES"))
CXXFLAGS = _literal("CXXFLAGS")
LDFLAGS = _literal("LDFLAGS")
