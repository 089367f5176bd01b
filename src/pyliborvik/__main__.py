"""``python -m pyliborvik``: the command line (see :mod:`pyliborvik.cli`)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
