"""The command line's parser: every option, its help and the files the commands write."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .. import __version__
from ..app import add_arguments as add_serve_arguments
from ..errors import InputError

# Every file the command may write, with what it holds: the one list the help,
# the report and --force go by (a re-run removes the listed files it does not
# write again, and nothing else).
OUTPUT_FILES = {
    "points.csv": "unit points in the kept dimensions",
    "nodes.csv": "code node positions",
    "line_weights.csv": "normalized network of each unit, one column per connection",
    "pairs.csv": "every pair of groups compared per dimension (every effect: group a minus group b)",
    "omnibus.csv": "all groups tested at once per dimension (Kruskal-Wallis, Welch's ANOVA)",
    "stats.csv": "deprecated, to be removed in the next release: pairs.csv and omnibus.csv in one "
                 "table",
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

OPTION_NAMES = {
    "data": "DATA",
    "units": "--units",
    "conversation": "--conversation",
    "codes": "--codes",
    "window": "--window",
    "directed": "--directed",
    "binary": "--binary",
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
    "unit_values": "--unit-value",
    "group_values": "--group-value",
    "connection": "--connection",
    "sep": "--sep",
    "missing_codes": "--missing-codes",
    "csv_formulas": "--csv-formulas",
    "workers": "--workers",
    "scheduler": "--scheduler",
    "sheet": "--sheet",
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
  (pairs.csv, omnibus.csv and stats.csv only with --groups, trajectories.* only with --slices;
  the .png files and the interactive plots only for a model of two or more dimensions)

example:
  pyliborvik fit design_teams.csv --units Condition,Speaker \\
      --conversation Team,Activity --codes Data,Planning,Reflection \\
      --groups Condition:Mentored:Control --out results
  pyliborvik project results/model.orvik new_class.csv --out placed

  group values holding ':' are named one at a time:
  ... --groups Condition --group-value 'A:1' --group-value B
"""

PROJECT_EPILOG = """\
files written to --out:
""" + "".join(f"  {name:<17} {text}\n" for name, text in PROJECT_OUTPUT_FILES.items()) + """\
  (projection.png only for a model of two or more dimensions)
"""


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

  unit values holding ',' are named one at a time, in the order of --units:
  ... --unit-value 'Smith, J.' --unit-value Kai4 --connection Data,Planning
"""


# The kinds of DATA file, by extension (see pyliborvik.io.table.read_table).
DATA_KINDS = (".csv, .tsv, .txt, each also .gz, .bz2, .xz or .zst; .parquet, .feather; .xlsx or .ods "
              "with the excel extra")

TIMINGS_HELP = "after the run, print the time of each step and the peak memory (on stderr)"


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
    """--window through the check Python's `window` goes through, so both refuse in the same words."""
    # The analysis layer (and pandas) loads only when --window is given: --help stays quick.
    from ..ena.options import window_from_text

    try:
        return window_from_text(text)
    except InputError as error:
        raise argparse.ArgumentTypeError(error.detail) from None


class UsageError(Exception):
    """Options that cannot be given together: a usage error, as argparse's own."""


class _Parser(argparse.ArgumentParser):
    """A parser that says a usage error in one line, and never takes an abbreviation of an option."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        # An abbreviation would let `fit --unit` mean --units.
        kwargs["allow_abbrev"] = False
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> Any:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _Once(argparse.Action):
    """Store an option's value, refusing the option when it is given a second time.

    Options sharing a destination (--binary, --no-binary) count as one option.
    """

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        given = namespace.__dict__.setdefault("_given", {})
        if self.dest in given:
            earlier = given[self.dest]
            twice = "given twice" if earlier == option_string else f"given with {earlier}"
            raise argparse.ArgumentError(self, f"{twice}; give each option once")
        given[self.dest] = option_string
        setattr(namespace, self.dest, self.const if self.nargs == 0 else values)


class _Renamed(_Once):
    """An old spelling of an option: still taken for one release, with a line on stderr naming `use`."""

    def __init__(self, *args: Any, use: str, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.use = use

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        print(f"{parser.prog}: warning: {option_string} is deprecated; use {self.use}",
              file=sys.stderr, flush=True)
        super().__call__(parser, namespace, values, option_string)


def _flag(parser: argparse.ArgumentParser, name: str, help: str) -> None:
    parser.add_argument(name, action=_Once, nargs=0, const=True, default=False, help=help)


def _csv_formulas(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--csv-formulas", action=_Once, choices=("quote", "refuse"), default="quote",
                        help="a text cell of a written CSV file that a spreadsheet would run as a formula "
                             "(beginning with =, +, -, @, a tab or a carriage return, and not a number) "
                             "is written with a leading apostrophe ('quote', the default), or the run "
                             "is refused and nothing written ('refuse')")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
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
               "pairs.csv of a run with --groups) are removed; other files are kept. The files "
               "are written beside the folder first and put in place together: a failed run "
               "leaves the earlier files as they were")
    _csv_formulas(fit)
    _flag(fit, "--quiet", help="print nothing but errors")
    _flag(fit, "--timings", help=TIMINGS_HELP)
    fit.add_argument("--workers", action=_Once, type=int, metavar="N",
                     help="accumulate on a local Dask cluster of N worker processes (default for a "
                          "glob of files: one per core); a single file is otherwise read in memory")
    fit.add_argument("--scheduler", action=_Once, metavar="ADDRESS",
                     help="accumulate on the running Dask cluster at ADDRESS, e.g. tcp://host:8786")

    lines = commands.add_parser(
        "lines", help="print the lines behind one connection of one unit's network",
        description=LINES_DESCRIPTION, epilog=LINES_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_table_options(lines)
    unit = lines.add_mutually_exclusive_group(required=True)
    unit.add_argument("--unit", action=_Once, type=_values, metavar="VALUE[,VALUE]",
                      help="the unit: its value of each unit column, in the order of --units (with "
                           "--slices, the slice value last)")
    unit.add_argument("--unit-value", action="append", dest="unit_values", metavar="VALUE",
                      help="instead of --unit, one value of the unit at a time, repeated once per "
                           "unit column in the order of --units (with --slices, the slice value "
                           "last): for values holding a comma")
    lines.add_argument("--connection", action=_Once, required=True, type=_column_list, metavar="A,B",
                       help="the connection: two code names (ground code first with --directed)")
    lines.add_argument("--text", action=_Once, metavar="COL", help="column holding each line's text, printed too")
    lines.add_argument("--out", action=_Once, metavar="FILE.csv",
                       help="also write the lines, with every column of the table, to this CSV file: "
                            "first 'row' (the line's row in the table, from 0), last 'line' (its line "
                            "in a CSV file), 'conversation', 'position' and 'contribution' (refused if "
                            "it exists, unless --force)")
    _flag(lines, "--force", help="replace an existing --out file (never through a symbolic link)")
    _csv_formulas(lines)
    _flag(lines, "--quiet", help="print nothing but errors")

    project = commands.add_parser(
        "project", help="place the units of a new table in the space of a saved model",
        description=PROJECT_DESCRIPTION, epilog=PROJECT_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    project.add_argument("model", metavar="MODEL", help="a model file written by fit (model.orvik)")
    project.add_argument("data", metavar="DATA.csv",
                         help="table file with the model's unit, conversation and code columns ("
                              + DATA_KINDS + ")")
    project.add_argument("--out", action=_Once, required=True, metavar="DIR",
                         help="output folder; created if missing, refused if it exists and is not "
                              "empty unless --force")
    _add_reading_options(project, as_model=True)
    _flag(project, "--force",
          help="write into an existing, non-empty output folder, replacing an earlier run's files")
    _csv_formulas(project)
    _flag(project, "--quiet", help="print nothing but errors")
    add_serve_arguments(commands.add_parser("serve", help="explore the analysis in a local web page"))
    _flag(project, "--timings", help=TIMINGS_HELP)
    return parser


def _add_reading_options(parser: argparse.ArgumentParser, as_model: bool = False) -> None:
    """How DATA.csv is read: its separator and what an empty code cell means.

    With `as_model` the defaults are those the model's own table was read with.
    """
    parser.add_argument("--sep", action=_Once, default=None if as_model else ",", metavar="CHAR",
                        help="field separator of DATA.csv (default: "
                             + ("the model's" if as_model else "','") + "; '\\t' or 'tab' for a "
                             "tab); the file is UTF-8, with or without a byte-order mark")
    parser.add_argument("--sheet", action=_Once, metavar="NAME",
                        help="the sheet of a spreadsheet DATA (default: the first)")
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
                        help="table file, one row per line (" + DATA_KINDS + "); the first row of a "
                             "CSV file or sheet names the columns." + data_help)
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
    parser.add_argument("--binary", action=_Once, nargs=0, const=True, default=True, dest="binary",
                        help="each connection counts at most once per line, a code being present on "
                             "a line when its value is above 0 (fractions too); the default")
    parser.add_argument("--no-binary", action=_Once, nargs=0, const=False, dest="binary",
                        help="use the products of the code values instead")
    parser.add_argument("--counts", action=_Renamed, nargs=0, const=False, dest="binary",
                        use="--no-binary", help="the former name of --no-binary (deprecated)")
    parser.add_argument("--time", action=_Once, metavar="COL",
                        help="column ordering the lines within a conversation (default: file "
                             "order): numbers, clock times (HH:MM:SS) or ISO 8601 date-times "
                             "(2024-05-17T10:00:05), sorted by value; lines of equal time keep file "
                             "order and are counted in a warning and the report")
    _add_reading_options(parser)
    parser.add_argument("--groups", action=_Once, type=_groups, metavar="COL[:VALUE_A:VALUE_B...]",
                        help="groups of units to compare, given by a column constant within each "
                             "unit, alone (every value) or with two or more of its values; turns on "
                             "the means rotation and writes pairs.csv and omnibus.csv")
    parser.add_argument("--group-value", action="append", dest="group_values", metavar="VALUE",
                        help="with --groups COL: one group value, repeated for each group (at least "
                             "two), instead of COL:VALUE_A:VALUE_B; for values holding a colon")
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
    parser.add_argument("--dims", action=_Once, type=int, metavar="K",
                        help="number of dimensions to keep for points, nodes and fit (at least 1; "
                             "default: 2, or 1 when the space has one: two codes, undirected); the "
                             "plots show the first two, and are left out of a one-dimensional model")
    parser.add_argument("--conf-level", action=_Once, type=float, default=0.95, metavar="LEVEL",
                        help="confidence level of the intervals (default: 0.95)")
    parser.add_argument("--slices", action=_Once, metavar="COL",
                        help="accumulate each unit separately per value of this column (an activity, "
                             "a date...), all unit-slice networks fitted in one space; writes "
                             "trajectories.csv and trajectories.png. Slices are ordered by value when "
                             "all are numbers or ISO 8601 date-times, else by first appearance")
    _flag(parser, "--cumulative",
          help="with --slices: each unit's network at a slice includes its earlier slices")


def settle(args: argparse.Namespace) -> argparse.Namespace:
    """Merge the options given one value at a time into the ones they stand for; UsageError when
    they are given with what they replace (or without what they need)."""
    group_values = getattr(args, "group_values", None)
    if group_values is not None:
        if args.groups is None:
            raise UsageError("--group-value: needs --groups COLUMN")
        if isinstance(args.groups, tuple):
            raise UsageError("--group-value: give the group values either in --groups "
                             "COLUMN:VALUE_A:VALUE_B or as --group-value, not both")
        if len(group_values) < 2:
            raise UsageError("--group-value: give at least two values (or none, for every value of "
                             f"'{args.groups}')")
        args.groups = (args.groups, *group_values)
    unit_values = getattr(args, "unit_values", None)
    if unit_values is not None:
        args.unit = unit_values
    return args
