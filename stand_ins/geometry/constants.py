"""Stand-in for `geometry.constants`, the sibling module that gives
`geometry.trigonometry` its `pi`.

The real module lies outside this project. This stand-in holds only what
the trigonometry module reads from it, so that the module runs and is
tested here. It is part of the distribution `trigonometry-stand-ins`
(stand_ins/pyproject.toml), which only ./dev installs, into its own venvs;
the module's wheel does not contain it.
"""

pi = 3.141592653589793  # the double nearest to pi
