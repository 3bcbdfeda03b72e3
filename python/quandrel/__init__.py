"""Quandrel: Laplace transforms and exponential decompositions (placeholder, being built)."""

from _quandrel import *  # noqa: F401,F403
from _quandrel import __version__, utils  # noqa: F401
