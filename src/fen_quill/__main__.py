"""`python -m fen_quill` runs the `fen-quill` command."""

import sys

from fen_quill.cli import main

sys.exit(main())
