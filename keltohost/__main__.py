"""``python -m keltohost``: run or check a plugin folder (see :mod:`keltohost.cli`)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
