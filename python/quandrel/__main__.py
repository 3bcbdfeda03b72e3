"""`python -m quandrel`: the command line (also installed as the script `quandrel`)."""

import sys

from ._cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
