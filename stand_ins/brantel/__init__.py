"""Stand-in for the package `brantel`, which holds `brantel.algebra.algebra`,
the sibling module that gives `geometry.trigonometry` its square root.
The real package lies outside this project (see stand_ins/geometry/constants.py).
"""
