"""Stand-in for the package `brantel.algebra`."""
