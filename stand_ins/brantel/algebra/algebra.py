"""Stand-in for `brantel.algebra.algebra`, the sibling module whose `sqrt`
`geometry.trigonometry` calls.

The trigonometry module needs only a square root that is correctly rounded
for floats: the interpreter's own `math.sqrt` is one.
"""

from math import sqrt

__all__ = ["sqrt"]
