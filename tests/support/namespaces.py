"""Names of a module rebound or deleted for the length of a `with` block,
and put back whatever happens."""

import contextlib

from oracle import NAMES

DELETE = object()


@contextlib.contextmanager
def rebound(module, **names):
    """Bind each name of `module` to its value (DELETE removes it) for the
    block, and put back what was there before, whatever happens."""
    namespace = module.__dict__

    def bind(bindings):
        for name, value in bindings.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                namespace[name] = value

    saved = {name: namespace.get(name, DELETE) for name in names}
    try:
        bind(names)
        yield module
    finally:
        bind(saved)


@contextlib.contextmanager
def namespace_kept(module):
    """Yields the module's namespace for a block to change, and puts it back
    afterwards as it was, in its order and compact, as a new dict of those
    names would be."""
    namespace = vars(module)
    saved = dict(namespace)
    try:
        yield namespace
    finally:
        namespace.clear()
        namespace.update(saved)



def restoring(space):
    """A context that puts back, at its end, whatever the module globals that
    the functions use are bound to now."""
    return rebound(space, **{name: space.__dict__.get(name, DELETE) for name in NAMES})
