"""``python -m corvasta``: the command line (see ``corvasta.cli``)."""

import sys

from corvasta.cli import main

if __name__ == "__main__":
    sys.exit(main())
