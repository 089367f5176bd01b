"""Command line ``pyliborvik`` (also ``python -m pyliborvik``): ``pyliborvik fit DATA.csv --units ... --out DIR``,
``pyliborvik project MODEL DATA.csv --out DIR``.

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
import warnings
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Sequence

from . import __version__
from .errors import InputError

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from .accumulate import AccumulationOptions, Networks
    from .model import EnaModel
    from .model import FitOptions
    from .table import LineColumns

# Every file the command may write, with what it holds: the one list the help,
# the report and --force go by (a re-run removes the listed files it does not
# write again, and nothing else).
OUTPUT_FILES = {
    "points.csv": "unit points in the kept dimensions",
    "nodes.csv": "code node positions",
    "line_weights.csv": "normalized network of each unit, one column per connection",
    "stats.csv": "group comparison per dimension (every effect: group a minus group b)",
    "report.md": "settings, sizes, variance, fit and comparison",
    "network.png": "the network plot",
    "points.png": "the unit points plot",
    "model.orvik": "the fitted model, for pyliborvik project and pyliborvik.load_model",
    "report.html": "the plots to explore in a browser (hover, hide, filter) and the report's "
                   "sections; opens offline",
    "trajectories.csv": "each group's mean point per slice, with its interval",
    "trajectories.png": "the groups' paths over the slices",
}

#: Files written by ``project``.
PROJECT_OUTPUT_FILES = {
    "points.csv": "the new units' points in the model's kept dimensions",
    "projection.png": "the new points over the model's code nodes and training points",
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
    "target": "--target",
    "covariates": "--covariates",
    "model": "MODEL",
    "out": "--out",
    "slices": "--slices",
    "cumulative": "--cumulative",
    "text": "--text",
    "unit": "--unit",
    "connection": "--connection",
    "sep": "--sep",
    "missing_codes": "--missing-codes",
    "workers": "--workers",
}

DESCRIPTION = """\
Fit an Epistemic Network Analysis (ENA) model to a CSV table of coded lines
(one row per utterance) and write the tables, a report, two plots and an
interactive report to open in a browser.

Each line's network links its codes with those of the lines before it in the
same conversation (the window); a unit's network is the sum of the networks of
its own lines. The unit networks are normalized, centred and rotated (SVD; a
means rotation between groups; or a rotation towards a numeric target); code
nodes are placed by least squares and the goodness of fit is measured on every
kept dimension. The model is saved for `project`.
"""

PROJECT_DESCRIPTION = """\
Place the units of a new CSV table (a held-out class, a later cohort) in the
space of a model written by `fit`: their networks are accumulated with the
model's columns and settings, normalized, centred by the model's training mean
and rotated by the model's rotation.
"""

EPILOG = """\
files written to --out:
""" + "".join(f"  {name:<17} {text}\n" for name, text in OUTPUT_FILES.items()) + """\
  (stats.csv only with --groups, trajectories.* only with --slices)

example:
  pyliborvik fit design_teams.csv --units Condition,Speaker \\
      --conversation Team,Activity --codes Data,Planning,Reflection \\
      --groups Condition:Mentored:Control --out results
  pyliborvik project results/model.orvik new_class.csv --out placed
"""

PROJECT_EPILOG = """\
files written to --out:
""" + "".join(f"  {name:<17} {text}\n" for name, text in PROJECT_OUTPUT_FILES.items())


LINES_DESCRIPTION = """\
Print the lines behind one connection of one unit's network: the unit's lines
whose windows gave that connection, in conversation order, with the weight each
gave (the weights add up to the unit's unnormalized weight on the connection).
The table is read and accumulated with the same options as fit, so a fit
command line can be reused; the options of the fit itself (--groups,
--rotation, --dims, --conf-level) are accepted and not used.
"""

LINES_EPILOG = """\
example:
  pyliborvik lines design_teams.csv --units Condition,Speaker \\
      --conversation Team,Activity --codes Data,Planning,Reflection \\
      --unit Mentored,Kai4 --connection Data,Planning --text Text
"""


def _values(text: str) -> list[str]:
    return [value.strip() for value in text.split(",")]


def _column_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    return names


def _groups(text: str) -> str | tuple[str, ...]:
    parts = text.split(":")
    if len(parts) == 2 or not all(parts):
        raise argparse.ArgumentTypeError(
            f"expected COLUMN or COLUMN:VALUE_A:VALUE_B[:VALUE_C...], got {text!r}")
    return parts[0] if len(parts) == 1 else tuple(parts)


def _window(text: str) -> int | None:
    if text.strip().lower() == "all":
        return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of lines or 'all', got {text!r}") from None


class _Once(argparse.Action):
    """Store an option's value, refusing the option when it is given a second time."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        given = namespace.__dict__.setdefault("_given", set())
        if self.dest in given:
            raise argparse.ArgumentError(self, "given twice; give each option once")
        given.add(self.dest)
        setattr(namespace, self.dest, self.const if self.nargs == 0 else values)


def _flag(parser: argparse.ArgumentParser, name: str, help: str) -> None:
    parser.add_argument(name, action=_Once, nargs=0, const=True, default=False, help=help)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pyliborvik",
        description="pyliborvik: Epistemic Network Analysis of coded discourse.",
    )
    parser.add_argument("--version", action="version", version=f"pyliborvik {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    fit = commands.add_parser(
        "fit", help="fit an ENA model to a CSV table and write tables, report and plots",
        description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_table_options(fit, data_help=" A glob of Parquet or CSV files (quoted, e.g. 'lines/*.parquet') "
                                      "is accumulated on a Dask cluster, the files in the order of their "
                                      "names")
    fit.add_argument("--text", action=_Once, metavar="COL",
                     help="column holding each line's text: the report then shows, for the "
                          "connections that weigh most on the first axis, a few example lines of "
                          "each group")
    fit.add_argument("--out", action=_Once, required=True, metavar="DIR",
                     help="output folder; created if missing, refused if it exists and is not "
                          "empty unless --force")
    _flag(fit, "--force",
          help="write into an existing, non-empty output folder: the files listed below are "
               "replaced, and those of an earlier run that this run does not write (e.g. "
               "stats.csv of a run with --groups) are removed; other files are kept")
    _flag(fit, "--quiet", help="print nothing but errors")
    fit.add_argument("--workers", action=_Once, type=int, metavar="N",
                     help="accumulate on a local Dask cluster of N worker processes (default for a "
                          "glob or Parquet files: one per core)")
    fit.add_argument("--scheduler", action=_Once, metavar="ADDRESS",
                     help="accumulate on the running Dask cluster at ADDRESS, e.g. tcp://host:8786")

    lines = commands.add_parser(
        "lines", help="print the lines behind one connection of one unit's network",
        description=LINES_DESCRIPTION, epilog=LINES_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_table_options(lines)
    lines.add_argument("--unit", action=_Once, required=True, type=_values, metavar="VALUE[,VALUE]",
                       help="the unit: its value of each unit column, in the order of --units (with "
                            "--slices, the slice value last)")
    lines.add_argument("--connection", action=_Once, required=True, type=_column_list, metavar="A,B",
                       help="the connection: two code names (ground code first with --directed)")
    lines.add_argument("--text", action=_Once, metavar="COL", help="column holding each line's text, printed too")
    lines.add_argument("--out", action=_Once, metavar="FILE.csv",
                       help="also write the lines, with every column of the table, to this CSV file "
                            "(refused if it exists, unless --force)")
    _flag(lines, "--force", help="replace an existing --out file")
    _flag(lines, "--quiet", help="print nothing but errors")

    project = commands.add_parser(
        "project", help="place the units of a new table in the space of a saved model",
        description=PROJECT_DESCRIPTION, epilog=PROJECT_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    project.add_argument("model", metavar="MODEL", help="a model file written by fit (model.orvik)")
    project.add_argument("data", metavar="DATA.csv",
                         help="CSV file with the model's unit, conversation and code columns")
    project.add_argument("--out", action=_Once, required=True, metavar="DIR",
                         help="output folder; created if missing, refused if it exists and is not "
                              "empty unless --force")
    _add_reading_options(project, as_model=True)
    _flag(project, "--force",
          help="write into an existing, non-empty output folder, replacing an earlier run's files")
    _flag(project, "--quiet", help="print nothing but errors")

    from .app import add_arguments as add_serve_arguments

    add_serve_arguments(commands.add_parser("serve", help="explore the analysis in a local web page"))
    return parser


def _add_reading_options(parser: argparse.ArgumentParser, as_model: bool = False) -> None:
    """How DATA.csv is read: its separator and what an empty code cell means.

    With `as_model` the defaults are those the model's own table was read with.
    """
    parser.add_argument("--sep", action=_Once, default=None if as_model else ",", metavar="CHAR",
                        help="field separator of DATA.csv (default: "
                             + ("the model's" if as_model else "','") + "; '\\t' or 'tab' for a "
                             "tab); the file is UTF-8, with or without a byte-order mark")
    parser.add_argument("--missing-codes", action=_Once, choices=("refuse", "zero"),
                        default=None if as_model else "refuse",
                        help="an empty code cell (or NA, NaN, null, None) is refused ('refuse', "
                             "naming the lines), or counted as 0 ('zero'"
                             + ("" if as_model else "; the report says how many") + "); default: "
                             + ("the model's" if as_model else "'refuse'")
                             + "; in the other columns only an empty cell is missing")


def _add_table_options(parser: argparse.ArgumentParser, data_help: str = "") -> None:
    """The options that say how a table is read, accumulated and fitted, shared by the commands."""
    parser.add_argument("data", metavar="DATA.csv",
                        help="CSV file, one row per line; the first row names the columns." + data_help)
    parser.add_argument("--units", action=_Once, required=True, type=_column_list, metavar="COL[,COL]",
                        help="column(s) naming the unit whose network is built, e.g. Condition,Speaker")
    parser.add_argument("--conversation", action=_Once, required=True, type=_column_list, metavar="COL[,COL]",
                        help="column(s) naming the conversation a line belongs to; windows never "
                          "cross conversations, e.g. Team,Activity")
    parser.add_argument("--codes", action=_Once, required=True, type=_column_list, metavar="C1,C2,...",
                        help="code columns (at least two), holding 0/1 or non-negative counts")
    parser.add_argument("--window", action=_Once, type=_window, default=4, metavar="N|all",
                        help="window length in lines, counting the line itself: each line connects "
                             "with the N-1 lines before it (default: 4; 1 = within lines only; all = "
                             "with every earlier line of its conversation)")
    _flag(parser, "--directed",
          help="directed networks: codes of earlier lines in the window (ground) to codes of the "
               "line (response); default: undirected code pairs")
    _flag(parser, "--counts",
          help="use the products of the code values; default: each connection counts at most "
               "once per line, a code being present on a line when its value is above 0 "
               "(fractions too)")
    parser.add_argument("--time", action=_Once, metavar="COL",
                        help="column ordering the lines within a conversation (default: file "
                             "order): numbers, clock times (HH:MM:SS) or ISO 8601 date-times "
                             "(2024-05-17T10:00:05), sorted by value; lines of equal time keep file "
                             "order and are counted in a warning and the report")
    _add_reading_options(parser)
    parser.add_argument("--groups", action=_Once, type=_groups, metavar="COL[:VALUE_A:VALUE_B...]",
                        help="groups of units to compare, given by a column constant within each "
                             "unit, alone (every value) or with two or more of its values; turns on "
                             "the means rotation and writes stats.csv")
    parser.add_argument("--rotation", action=_Once, choices=("means", "svd", "target"),
                        help="'means' puts the difference between two groups on the first axis "
                             "(MR1), or with three or more groups or covariates the axis along which "
                             "the group means spread most (GMR1; needs --groups); either way the "
                             "first group lies on its negative side; 'target' the axis towards "
                             "larger --target values (GMR1); 'svd' the axes of largest variance "
                             "(default: target with --target, else means with --groups, else svd)")
    parser.add_argument("--target", action=_Once, metavar="COL",
                        help="numeric column constant within each unit (e.g. a test score): rotate "
                             "the first axis towards its larger values")
    parser.add_argument("--covariates", action=_Once, type=_column_list, metavar="COL[,COL]",
                        help="numeric columns constant within each unit to adjust the means or "
                             "target rotation for (cross-validated Lasso)")
    parser.add_argument("--dims", action=_Once, type=int, default=2, metavar="K",
                        help="number of dimensions to keep for points, nodes and fit (at least 2, "
                          "default: 2); the plots show the first two")
    parser.add_argument("--conf-level", action=_Once, type=float, default=0.95, metavar="LEVEL",
                        help="confidence level of the intervals (default: 0.95)")
    parser.add_argument("--slices", action=_Once, metavar="COL",
                        help="accumulate each unit separately per value of this column (an activity, "
                             "a date...), all unit-slice networks fitted in one space; writes "
                             "trajectories.csv and trajectories.png. Slices are ordered by value when "
                             "all are numbers or ISO 8601 date-times, else by first appearance")
    _flag(parser, "--cumulative",
          help="with --slices: each unit's network at a slice includes its earlier slices")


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


def _fail(message: str, command: str = "fit") -> int:
    print(f"pyliborvik {command}: error: {message}", file=sys.stderr)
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


def _write_outputs(path: Path, texts: dict[str, str], figures: dict[str, Figure],
                   writers: dict[str, Callable[[Path], None]] | None = None,
                   listed: Iterable[str] = OUTPUT_FILES) -> list[Path]:
    """Write everything into a scratch folder beside `path`, then move the files in.

    `writers` maps further file names to functions that write such a file.
    Files `listed` (the command's possible outputs) that an earlier run left
    in `path` and this run does not write are removed, so the folder holds
    one run's results.
    """
    writers = writers or {}
    parent = path.resolve().parent
    parent.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=".pyliborvik-", dir=parent))
    try:
        for name, text in texts.items():
            (scratch / name).write_text(text, encoding="utf-8")
        for name, figure in figures.items():
            figure.savefig(scratch / name, dpi=200)
        for name, write in writers.items():
            write(scratch / name)
        path.mkdir(parents=True, exist_ok=True)
        written = []
        for name in list(texts) + list(figures) + list(writers):
            os.replace(scratch / name, path / name)
            written.append(path / name)
        for name in set(listed).difference(texts, figures, writers):
            stale = path / name
            if stale.is_file() or stale.is_symlink():
                stale.unlink()
        return written
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _checked_table_options(args: argparse.Namespace) -> tuple[LineColumns, AccumulationOptions, str | None]:
    """The line columns, accumulation options and slice column of the command line, checked."""
    from .accumulate import AccumulationOptions
    from .csvfile import check_sep
    from .slices import check_slices
    from .table import LineColumns, check_missing_codes

    columns = LineColumns.checked(args.units, args.conversation, args.codes, args.time)
    options = AccumulationOptions.checked(args.window, args.directed, not args.counts)
    check_sep(args.sep)
    check_missing_codes(args.missing_codes)
    return columns, options, check_slices(args.slices, args.cumulative, columns)


def _read_and_accumulate(args: argparse.Namespace, progress: _Progress, columns: LineColumns,
                         options: AccumulationOptions, slices: str | None, fit_options: FitOptions | None,
                         every_column: bool) -> Networks:
    """Read DATA (every column, or only those the options name) and accumulate its networks."""
    from .accumulate import accumulate_table
    from .pipeline import check_unit_columns
    from .table import CodedLines, read_table

    wanted = columns.wanted
    labels = columns.labels
    groups = fit_options.groups if fit_options is not None else None
    extra = {"groups": groups[0] if groups is not None else None, "slices": slices, "text": args.text}
    for option, column in extra.items():
        if column is not None:
            wanted[option] = [column]
            if option != "text":
                labels = list(dict.fromkeys(labels + [column]))
    if fit_options is not None and fit_options.target is not None:
        wanted["target"] = [fit_options.target]
    if fit_options is not None and fit_options.covariates:
        wanted["covariates"] = list(fit_options.covariates)
    usecols = None if every_column else list(dict.fromkeys(name for names in wanted.values()
                                                            for name in names))
    if _on_cluster(args):
        from .cluster import accumulate_files

        if args.text is not None:
            raise InputError("text", "example lines need the table in memory; they are not drawn from "
                                     "files accumulated on a Dask cluster")
        networks = accumulate_files(args.data, columns, options, usecols, labels, wanted, args.workers,
                                    args.scheduler, progress.stage, not args.quiet, slices, args.sep,
                                    args.missing_codes)
        if fit_options is not None:
            check_unit_columns(networks._attributes(), fit_options)
        return networks
    progress.stage(f"reading {args.data}")
    # Only the columns in use are kept, but every record of the file is checked.
    table = read_table(args.data, usecols=usecols, label_columns=labels, wanted=wanted, sep=args.sep,
                       code_columns=columns.codes)

    def checks(lines: CodedLines) -> None:
        if fit_options is not None:
            check_unit_columns(lines.attributes, fit_options)
        progress.stage(f"accumulating {lines.n_lines:,} lines")

    return accumulate_table(table, columns, options, progress, (), slices, args.cumulative, checks,
                            missing_codes=args.missing_codes)


def _on_cluster(args: argparse.Namespace) -> bool:
    """Whether DATA goes to a Dask cluster: asked for, a glob, or Parquet."""
    workers, scheduler = getattr(args, "workers", None), getattr(args, "scheduler", None)
    if workers is not None and scheduler is not None:
        raise InputError("workers", "give either --workers or --scheduler, not both")
    if workers is not None and workers < 1:
        raise InputError("workers", f"must be at least 1, got {workers}")
    data = str(args.data)
    return (workers is not None or scheduler is not None or any(c in data for c in "*?[")
            or data.lower().endswith((".parquet", ".pq")))


def run_fit(args: argparse.Namespace, argv: Sequence[str] | None = None) -> int:
    """Run the ``fit`` command; returns the exit status.

    `argv`, the command's arguments, is shown at the end of the report.
    """
    from ._optional import require_matplotlib, require_plotly

    require_matplotlib("pyliborvik fit")
    from .compare import comparison_table
    require_plotly("pyliborvik fit")
    from .contributions import example_lines
    from .interactive import report_html
    from .model import FitOptions, fit_networks
    from .saved import save_model
    from .narrative import command_line, example_lines_section, trajectory_section
    from .report import Block, markdown, report_blocks

    progress = _Progress(args.quiet)
    try:
        # Every option is checked before the table is read.
        columns, options, slices = _checked_table_options(args)
        if args.dims < 2:
            raise InputError("dims", f"must be at least 2 (the plots show two dimensions), got {args.dims}")
        fit_options = FitOptions.checked(args.groups, args.rotation, args.dims, args.conf_level,
                                         args.target, args.covariates or ())
        out = _check_output_folder(args.out, args.force)

        networks = _read_and_accumulate(args, progress, columns, options, slices, fit_options,
                                        every_column=False)
        progress.stage(f"fitting {networks.n_units:,} units in {networks.connections.shape[1]:,} "
                       "connection dimensions")
        model = fit_networks(networks, fit_options)
        comparison = comparison_table(model) if fit_options.groups is not None else None

        progress.stage("drawing the plots")
        figures = {"network.png": model.plot_network(), "points.png": model.plot_points()}
        texts = _tables(model, comparison)
        sections: list[Block] = []
        if slices is not None:
            figures["trajectories.png"] = model.plot_trajectories()
            texts["trajectories.csv"] = model.trajectories().reset_index().to_csv(index=False)
            sections += trajectory_section(model)
        if args.text is not None:
            sections += example_lines_section(example_lines(model, args.text), args.text,
                                              model.dimensions[0])
        files = [(name, text) for name, text in OUTPUT_FILES.items()
                 if name in texts or name in figures or name in ("report.md", "report.html", "model.orvik")]
        blocks = report_blocks(model, comparison, data_name=os.path.basename(args.data), files=files,
                               sections=sections,
                               command=command_line(sys.argv[1:] if argv is None else argv))
        texts["report.md"] = markdown(blocks)
        texts["report.html"] = report_html(model, blocks)
    except InputError as error:
        option = _OPTION_NAMES.get(error.option, error.option)
        return _fail(f"{option}: {error.detail}")
    except ValueError as error:
        return _fail(str(error))
    except (OSError, UnicodeDecodeError) as error:
        return _fail(f"DATA: cannot read '{args.data}': {error}")

    progress.stage(f"writing {out}")
    written = _write_outputs(out, texts, figures, {"model.orvik": lambda path: save_model(model, path)})
    if not args.quiet:
        print(f"Wrote {len(written)} files to {out.resolve()}:")
        for path in written:
            print(f"  {path.resolve()}")
    return 0


def _unit_key(values: list[str], networks: Networks) -> Any:
    names = list(networks.connections.index.names)
    if len(values) != len(names):
        raise InputError("unit", f"expected {len(names)} value{'s' if len(names) > 1 else ''} "
                                 f"({','.join(map(str, names))}), got {len(values)}")
    return values[0] if len(values) == 1 else tuple(values)


def _lines_text(found: pd.DataFrame, networks: Networks, unit: Any, label: str,
                text: str | None) -> str:
    """The lines as a readable table under a one-line summary."""
    from .contributions import ADDED_COLUMNS

    weight = networks.connections.loc[unit, label]
    shown_unit = ", ".join(map(str, unit)) if isinstance(unit, tuple) else str(unit)
    codes = label.replace(" -> ", " & ").split(" & ")
    summary = (f"{shown_unit}: {label} = {weight:g} (unnormalized), from {len(found)} "
               f"line{'s' if len(found) != 1 else ''} in {found['conversation'].nunique()} "
               f"conversation{'s' if found['conversation'].nunique() != 1 else ''}")
    if found.empty:
        return summary + "\n"
    labels = list(dict.fromkeys(networks.conversation + networks.units))
    shown = [*labels, *dict.fromkeys(codes), *ADDED_COLUMNS[1:]]
    if text is not None:
        shown.append(text)
    table = found[["conversation", *shown]].to_string(max_colwidth=72)
    return summary + "\n\n" + table + "\n"


def run_lines(args: argparse.Namespace) -> int:
    """Run the ``lines`` command; returns the exit status."""
    from .contributions import connection_label

    progress = _Progress(True)
    try:
        columns, options, slices = _checked_table_options(args)
        label = connection_label(columns.codes, options.directed, args.connection)
        out = Path(args.out) if args.out is not None else None
        if out is not None and out.exists() and not args.force:
            raise InputError("out", f"'{args.out}' exists (use --force to replace it)")
        networks = _read_and_accumulate(args, progress, columns, options, slices, None,
                                        every_column=True)
        unit = _unit_key(args.unit, networks)
        found = networks.lines(unit, label)
    except InputError as error:
        option = _OPTION_NAMES.get(error.option, error.option)
        return _fail(f"{option}: {error.detail}", "lines")
    except ValueError as error:
        return _fail(str(error), "lines")
    except (OSError, UnicodeDecodeError) as error:
        return _fail(f"DATA: cannot read '{args.data}': {error}", "lines")
    if out is not None:
        found.to_csv(out)
    if not args.quiet:
        print(_lines_text(found, networks, unit, label, args.text), end="")
        if out is not None:
            print(f"\nWrote {len(found)} lines to {out.resolve()}")
    return 0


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
        texts["stats.csv"] = comparison.to_csv(index=False)
    return texts


def run_project(args: argparse.Namespace) -> int:
    """Run the ``project`` command; returns the exit status."""
    from ._optional import require_matplotlib

    require_matplotlib("pyliborvik project")
    from .plots import plot_projection
    from .project import networks_like
    from .saved import load_model
    from .table import read_table

    progress = _Progress(args.quiet)
    try:
        model = load_model(args.model)
        out = _check_output_folder(args.out, args.force)
        trained = model.networks
        wanted = {"units": trained.units, "conversation": trained.conversation, "codes": trained.codes}
        if trained.time is not None:
            wanted["time"] = [trained.time]
        usecols = list(dict.fromkeys(name for names in wanted.values() for name in names))
        progress.stage(f"reading {args.data}")
        table = read_table(args.data, usecols=usecols,
                           label_columns=list(dict.fromkeys(trained.units + trained.conversation)),
                           wanted=wanted, sep=trained.sep if args.sep is None else args.sep,
                           code_columns=trained.codes)
        progress.stage(f"accumulating {len(table):,} lines")
        points = model.project(networks_like(model, table, progress, missing_codes=args.missing_codes))
        progress.stage("drawing the plot")
        figures = {"projection.png": plot_projection(model, points)}
        texts = {"points.csv": points.reset_index().to_csv(index=False)}
    except InputError as error:
        option = _OPTION_NAMES.get(error.option, error.option)
        return _fail(f"{option}: {error.detail}", "project")
    except ValueError as error:
        return _fail(str(error), "project")
    except (OSError, UnicodeDecodeError) as error:
        return _fail(f"DATA: cannot read '{args.data}': {error}", "project")

    written = _write_outputs(out, texts, figures, listed=PROJECT_OUTPUT_FILES)
    if not args.quiet:
        print(f"Wrote {len(written)} files to {out.resolve()}:")
        for path in written:
            print(f"  {path.resolve()}")
    return 0


@contextmanager
def _warnings_as_lines(quiet: bool) -> Iterator[None]:
    """Say the package's own warnings on stderr, one line each (the report has them too)."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        if not quiet:
            print(f"pyliborvik: warning: {message}", file=sys.stderr, flush=True)

    with warnings.catch_warnings():
        # Each time; the libraries' own warnings are not for this audience.
        warnings.simplefilter("ignore")
        warnings.filterwarnings("always", module=r"pyliborvik(\.|$)")
        warnings.showwarning = show
        yield


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: the process's arguments); returns the exit status."""
    parser = build_parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parser.parse_args(argv)
    if args.command == "serve":
        from .app import main as serve

        return serve(args)
    if args.command in ("fit", "lines", "project"):
        try:
            with _warnings_as_lines(args.quiet):
                if args.command == "project":
                    return run_project(args)
                return run_fit(args, argv) if args.command == "fit" else run_lines(args)
        except ImportError as error:
            return _fail(str(error), args.command)
    parser.error(f"unknown command {args.command!r}")
    return 2
