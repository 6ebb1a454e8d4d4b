"""Stand-in for `geometry.constants`, the sibling module that gives
`geometry.trigonometry` its `pi`.

The real module lies outside this project. This stand-in holds only what
the trigonometry module reads from it, so that the module builds, runs and
is tested here; install with TRIGONOMETRY_STAND_INS=0 to leave it out and
put the real module in its place.
"""

pi = 3.141592653589793  # the double nearest to pi
