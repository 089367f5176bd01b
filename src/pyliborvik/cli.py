"""Command line: ``python -m pyliborvik fit DATA.csv --units ... --out DIR``.

Everything is checked and computed before the output folder is touched, so a
refused or failed run writes nothing.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import TYPE_CHECKING, Sequence

from . import __version__
from .errors import InputError

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from .model import EnaModel

OUTPUT_FILES = {
    "points.csv": "unit points in the kept dimensions",
    "nodes.csv": "code node positions",
    "line_weights.csv": "normalized network of each unit, one column per connection",
    "stats.csv": "group comparison per dimension",
    "report.md": "settings, sizes, variance, fit and comparison",
    "network.png": "the network plot",
    "points.png": "the unit points plot",
}

_OPTION_NAMES = {
    "data": "DATA",
    "units": "--units",
    "conversation": "--conversation",
    "codes": "--codes",
    "window": "--window",
    "directed": "--directed",
    "binary": "--counts",
    "groups": "--groups",
    "rotation": "--rotation",
    "dims": "--dims",
    "conf_level": "--conf-level",
    "time": "--time",
    "out": "--out",
    "workers": "--workers",
}

DESCRIPTION = """\
Fit an Epistemic Network Analysis (ENA) model to a CSV table of coded lines
(one row per utterance) and write the tables, a report and two plots.

Each line's network links its codes with those of the lines before it in the
same conversation (the window); a unit's network is the sum of the networks of
its own lines. The unit networks are normalized, centred and rotated (SVD, or a
means rotation between two groups); code nodes are placed by least squares and
the goodness of fit is measured on every kept dimension.
"""

EPILOG = """\
files written to --out:
""" + "".join(f"  {name:<17} {text}\n" for name, text in OUTPUT_FILES.items()) + """\
  (stats.csv only with --groups)

example:
  python -m pyliborvik fit design_teams.csv --units Condition,Speaker \\
      --conversation Team,Activity --codes Data,Planning,Reflection \\
      --groups Condition:Mentored:Control --out results
"""


def _column_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    return names


def _groups(text: str) -> tuple[str, str, str]:
    parts = text.split(":")
    if len(parts) != 3 or not all(parts):
        raise argparse.ArgumentTypeError(
            f"expected COLUMN:VALUE_A:VALUE_B, got {text!r}")
    return parts[0], parts[1], parts[2]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m pyliborvik",
        description="pyliborvik: Epistemic Network Analysis of coded discourse.",
    )
    parser.add_argument("--version", action="version", version=f"pyliborvik {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    fit = commands.add_parser(
        "fit", help="fit an ENA model to a CSV table and write tables, report and plots",
        description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    fit.add_argument("data", metavar="DATA.csv",
                     help="CSV file, one row per line; the first row names the columns. A glob of "
                          "Parquet or CSV files (quoted, e.g. 'lines/*.parquet') is accumulated on a "
                          "Dask cluster, the files in the order of their names")
    fit.add_argument("--units", required=True, type=_column_list, metavar="COL[,COL]",
                     help="column(s) naming the unit whose network is built, e.g. Condition,Speaker")
    fit.add_argument("--conversation", required=True, type=_column_list, metavar="COL[,COL]",
                     help="column(s) naming the conversation a line belongs to; windows never "
                          "cross conversations, e.g. Team,Activity")
    fit.add_argument("--codes", required=True, type=_column_list, metavar="C1,C2,...",
                     help="code columns (at least two), holding 0/1 or non-negative counts")
    fit.add_argument("--window", type=int, default=4, metavar="N",
                     help="window length in lines, counting the line itself: each line connects "
                          "with the N-1 lines before it (default: 4; 1 = within lines only)")
    fit.add_argument("--directed", action="store_true",
                     help="directed networks: codes of earlier lines in the window (ground) to "
                          "codes of the line (response); default: undirected code pairs")
    fit.add_argument("--counts", action="store_true",
                     help="use the products of code counts; default: each connection counts at "
                          "most once per line")
    fit.add_argument("--time", metavar="COL",
                     help="column ordering the lines within a conversation (default: file order)")
    fit.add_argument("--groups", type=_groups, metavar="COL:VALUE_A:VALUE_B",
                     help="two groups of units to compare, given by a column constant within each "
                          "unit and two of its values; turns on the means rotation and writes "
                          "stats.csv")
    fit.add_argument("--rotation", choices=("means", "svd"),
                     help="'means' puts the difference between the two groups on the first axis "
                          "(needs --groups); 'svd' takes the axes of largest variance (default: "
                          "means with --groups, svd without)")
    fit.add_argument("--dims", type=int, default=2, metavar="K",
                     help="number of dimensions to keep for points, nodes and fit (at least 2, "
                          "default: 2); the plots show the first two")
    fit.add_argument("--conf-level", type=float, default=0.95, metavar="LEVEL",
                     help="confidence level of the intervals (default: 0.95)")
    fit.add_argument("--out", required=True, metavar="DIR",
                     help="output folder; created if missing, refused if it exists and is not "
                          "empty unless --force")
    fit.add_argument("--force", action="store_true",
                     help="write into an existing, non-empty output folder (files of the same "
                          "names are replaced, others are kept)")
    fit.add_argument("--workers", type=int, metavar="N",
                     help="accumulate on a local Dask cluster of N worker processes (default for a "
                          "glob or Parquet files: one per core)")
    fit.add_argument("--scheduler", metavar="ADDRESS",
                     help="accumulate on the running Dask cluster at ADDRESS, e.g. tcp://host:8786")
    fit.add_argument("--quiet", action="store_true", help="print nothing but errors")
    return parser


class _Progress:
    """Stage messages and, on long accumulations, a running percentage on stderr."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.started = time.monotonic()
        self.last = 0.0
        self.interactive = sys.stderr.isatty()

    def stage(self, text: str) -> None:
        if not self.quiet:
            print(f"pyliborvik: {text}", file=sys.stderr, flush=True)

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if self.quiet or now - self.started < 1.0:
            return
        if done < total and now - self.last < (0.5 if self.interactive else 5.0):
            return
        self.last = now
        text = f"  accumulated {done:,} of {total:,} lines ({100 * done / max(total, 1):.0f}%)"
        if self.interactive:
            end = "\n" if done >= total else ""
            print("\r" + text, end=end, file=sys.stderr, flush=True)
        else:
            print(text, file=sys.stderr, flush=True)


def _fail(message: str) -> int:
    print(f"python -m pyliborvik fit: error: {message}", file=sys.stderr)
    return 2


def _check_output_folder(out: str, force: bool) -> Path:
    path = Path(out)
    if path.exists():
        if not path.is_dir():
            raise InputError("out", f"'{out}' exists and is not a folder")
        if any(path.iterdir()) and not force:
            raise InputError("out", f"folder '{out}' exists and is not empty (use --force to write "
                                    "into it)")
    return path


def _write_outputs(path: Path, texts: dict[str, str], figures: dict[str, Figure]) -> list[Path]:
    """Write everything into a scratch folder beside `path`, then move the files in."""
    parent = path.resolve().parent
    parent.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=".pyliborvik-", dir=parent))
    try:
        for name, text in texts.items():
            (scratch / name).write_text(text, encoding="utf-8")
        for name, figure in figures.items():
            figure.savefig(scratch / name, dpi=200)
        path.mkdir(parents=True, exist_ok=True)
        written = []
        for name in list(texts) + list(figures):
            os.replace(scratch / name, path / name)
            written.append(path / name)
        return written
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_fit(args: argparse.Namespace) -> int:
    """Run the ``fit`` command; returns the exit status."""
    from ._optional import require_matplotlib

    require_matplotlib("python -m pyliborvik fit")
    from .accumulate import AccumulationOptions, accumulate_lines
    from .model import FitOptions, fit_networks
    from .report import build_report
    from .table import LineColumns, coded_lines, read_table

    progress = _Progress(args.quiet)
    try:
        # Every option is checked before the table is read.
        columns = LineColumns.checked(args.units, args.conversation, args.codes, args.time)
        options = AccumulationOptions.checked(args.window, args.directed, not args.counts)
        if args.dims < 2:
            raise InputError("dims", f"must be at least 2 (the plots show two dimensions), got {args.dims}")
        fit_options = FitOptions.checked(args.groups, args.rotation, args.dims, args.conf_level)
        out = _check_output_folder(args.out, args.force)

        wanted = columns.wanted
        labels = columns.labels
        if fit_options.groups is not None:
            wanted["groups"] = [fit_options.groups[0]]
            labels = list(dict.fromkeys(labels + wanted["groups"]))
        usecols = list(dict.fromkeys(name for names in wanted.values() for name in names))
        if _on_cluster(args):
            from .cluster import accumulate_files

            networks = accumulate_files(args.data, columns, options, usecols, labels, wanted, args.workers,
                                        args.scheduler, progress.stage, show_progress=not args.quiet)
            if fit_options.groups is not None:
                networks.group_rows(fit_options.groups)
        else:
            progress.stage(f"reading {args.data}")
            table = read_table(args.data, usecols=usecols, label_columns=labels, wanted=wanted)
            lines = coded_lines(table, columns)
            if fit_options.groups is not None:
                lines.attributes.group_rows(fit_options.groups)

            progress.stage(f"accumulating {lines.n_lines:,} lines")
            networks = accumulate_lines(lines, options, progress)
        progress.stage(f"fitting {networks.n_units:,} units in {networks.connections.shape[1]:,} "
                       "connection dimensions")
        model = fit_networks(networks, fit_options)
        comparison = model.compare() if fit_options.groups is not None else None

        progress.stage("drawing the plots")
        figures = {"network.png": model.plot_network(), "points.png": model.plot_points()}
        texts = _tables(model, comparison)
        files = [(name, text) for name, text in OUTPUT_FILES.items()
                 if name in texts or name in figures or name == "report.md"]
        texts["report.md"] = build_report(model, comparison, data_name=os.path.basename(args.data),
                                          files=files)
    except InputError as error:
        option = _OPTION_NAMES.get(error.option, error.option)
        return _fail(f"{option}: {error.detail}")
    except ValueError as error:
        return _fail(str(error))
    except (OSError, UnicodeDecodeError) as error:
        return _fail(f"DATA: cannot read '{args.data}': {error}")

    progress.stage(f"writing {out}")
    written = _write_outputs(out, texts, figures)
    if not args.quiet:
        print(f"Wrote {len(written)} files to {out.resolve()}:")
        for path in written:
            print(f"  {path.resolve()}")
    return 0


def _on_cluster(args: argparse.Namespace) -> bool:
    """Whether DATA goes to a Dask cluster: asked for, a glob, or Parquet."""
    if args.workers is not None and args.scheduler is not None:
        raise InputError("workers", "give either --workers or --scheduler, not both")
    if args.workers is not None and args.workers < 1:
        raise InputError("workers", f"must be at least 1, got {args.workers}")
    data = str(args.data)
    return (args.workers is not None or args.scheduler is not None or any(c in data for c in "*?[")
            or data.lower().endswith((".parquet", ".pq")))


def _tables(model: EnaModel, comparison: pd.DataFrame | None) -> dict[str, str]:
    networks = model.networks
    unit_columns = networks.units
    points = model.points.reset_index()
    if model.groups is not None and model.groups[0] not in unit_columns:
        column = model.groups[0]
        points.insert(len(unit_columns), column, model.unit_values(column).to_numpy())
    texts = {
        "points.csv": points.to_csv(index=False),
        "nodes.csv": model.nodes.reset_index().to_csv(index=False),
        "line_weights.csv": model.line_weights.reset_index().to_csv(index=False),
    }
    if comparison is not None:
        texts["stats.csv"] = comparison.reset_index().to_csv(index=False)
    return texts


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: the process's arguments); returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "fit":
        try:
            return run_fit(args)
        except ImportError as error:
            return _fail(str(error))
    parser.error(f"unknown command {args.command!r}")
    return 2
