"""The package of `geometry.trigonometry`."""
