"""Regenerate src/pyliborvik/data/design_teams.csv, the shipped example data.

The generator and the planted structure are documented in pyliborvik.datasets;
with the default seed this script reproduces the committed file byte for byte.

    python examples/make_example_data.py [OUTPUT.csv]
"""

import sys
from pathlib import Path

from pyliborvik.datasets import example_csv_text

default = Path(__file__).resolve().parent.parent / "src" / "pyliborvik" / "data" / "design_teams.csv"
target = Path(sys.argv[1]) if len(sys.argv) > 1 else default
target.write_text(example_csv_text(), encoding="utf-8")
print(f"wrote {target}")
