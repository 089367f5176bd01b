"""The commands ``fit``, ``lines`` and ``project``: read, fit and write, all or nothing.

Every option is checked and everything computed before the output folder is
touched, so a refused or failed run writes nothing. Each command raises the
package's errors; :func:`pyliborvik.cli.main` turns them into one line and an
exit status.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import signal
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Sequence, cast

import numpy as np

from .._optional import require_matplotlib, require_plotly
from .._text import series
from ..ena.cluster import accumulate_files
from ..ena.contributions import ADDED_COLUMNS, example_lines
from ..ena.layout import connection_label
from ..ena.model import EnaModel, fit_networks
from ..ena.networks import Networks
from ..ena.tables import accumulate_table
from ..ena.options import AccumulationOptions, FitOptions, LineColumns, check_missing_codes
from ..ena.lines import CodedLines
from ..ena.pipeline import check_unit_columns
from ..ena.saved import load_model
from ..ena.slices import check_slices
from ..errors import InputError, OrvikWarning, warn
from ..io.csvfile import check_sep
from ..io.csvout import check_formulas, csv_text
from ..io.modelfile import save_model
from ..io.table import read_table
from ..report.blocks import Block, Paragraph, markdown
from ..report.narrative import command_line, example_lines_section, trajectory_section
from ..report.sections import report_blocks
from ..stats.compare import comparison_table
from ..viz.interactive import report_html
from ..viz.static import plot_projection
from .parser import OUTPUT_FILES, PROJECT_OUTPUT_FILES, UsageError
from .progress import StepProgress

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["run_fit", "run_lines", "run_project", "output_tables"]


def _out_error(place: str | Path, error: OSError) -> InputError:
    return InputError("out", f"cannot write in '{place}': {error.strerror or error}")


def _probe(folder: Path) -> None:
    """Check that files can be made in `folder`, or in its nearest existing ancestor, by making one."""
    while not os.path.lexists(folder) and folder != folder.parent:
        folder = folder.parent
    if not folder.is_dir():
        raise InputError("out", f"'{folder}' is not a folder")
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".pyliborvik-probe-", dir=folder))
    except OSError as error:
        raise _out_error(folder, error) from None


def _check_output_folder(out: str, force: bool, listed: Iterable[str] = OUTPUT_FILES) -> Path:
    """The output folder, checked before any work: a folder we may write in, empty unless `force`.

    Nothing is written here but a probe, made and removed at once: a
    read-only place or a file where a folder goes fails before the analysis.
    """
    path = Path(out).absolute()
    if os.path.lexists(path):
        if not path.is_dir():
            raise InputError("out", f"'{out}' exists and is not a folder")
        if any(path.iterdir()) and not force:
            raise InputError("out", f"folder '{out}' exists and is not empty (use --force to write "
                                    "into it)")
        for name in listed:
            if (path / name).is_dir() and not (path / name).is_symlink():
                raise InputError("out", f"'{path / name}' is a folder; the output file {name} cannot "
                                        "replace it")
        _probe(path)
    _probe(path.parent)
    return path


@contextmanager
def _terminated_as_exit() -> Iterator[None]:
    """While writing, SIGTERM exits through Python, so that the scratch files are removed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def leave(signum: int, frame: Any) -> None:
        raise SystemExit(128 + signum)

    previous = signal.signal(signal.SIGTERM, leave)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _swap_in(path: Path, new: Path, old: Path, names: list[str], stale: list[str]) -> None:
    """Move the files of `new` into `path`, the ones they replace (and `stale`) aside into `old`.

    A failure part way moves everything back: the folder holds the earlier
    run's files or this run's, never a mix.
    """
    for name in names + stale:
        target = path / name
        if target.is_dir() and not target.is_symlink():
            raise InputError("out", f"'{target}' is a folder; the output file {name} cannot replace it")
    aside: list[str] = []
    placed: list[str] = []
    try:
        for name in names + stale:
            if os.path.lexists(path / name):
                os.rename(path / name, old / name)
                aside.append(name)
        for name in names:
            os.rename(new / name, path / name)
            placed.append(name)
    except BaseException:
        for name in reversed(placed):
            os.rename(path / name, new / name)
        for name in reversed(aside):
            os.rename(old / name, path / name)
        raise


def _figure(axes: Axes) -> Figure:
    # The plots draw on a figure of their own (pyplot.subplots), never on a subfigure.
    return cast("Figure", axes.figure)


def _close(figure: Figure) -> None:
    """Let pyplot forget a saved figure: it holds every figure it made until closed."""
    import matplotlib.pyplot as plt

    plt.close(figure)


def _write_outputs(path: Path, texts: dict[str, str], figures: dict[str, Any],
                   writers: dict[str, Callable[[Path], None]] | None = None,
                   listed: Iterable[str] = OUTPUT_FILES,
                   progress: Callable[[str], None] | None = None) -> list[Path]:
    """Write everything into a scratch folder beside `path`, then put it in place, all or nothing.

    A new folder is renamed into place whole. Into an existing folder
    (``--force``) the files are moved once all are written, the files they
    replace and those `listed` (the command's possible outputs) that this run
    does not write set aside first and put back on any failure, so the folder
    holds one run's results. The scratch folder is removed on every exit
    Python sees (SIGTERM included). `progress` is told the name of each file
    before it is written.
    """
    writers = writers or {}
    told = progress if progress is not None else (lambda name: None)
    names = list(texts) + list(figures) + list(writers)
    with _terminated_as_exit():
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            scratch = Path(tempfile.mkdtemp(prefix=".pyliborvik-", dir=path.parent))
        except OSError as error:
            raise _out_error(path.parent, error) from None
        try:
            new, old = scratch / "new", scratch / "old"
            new.mkdir()
            old.mkdir()
            for name, text in texts.items():
                told(name)
                (new / name).write_text(text, encoding="utf-8")
            for name, figure in figures.items():
                told(name)
                figure.savefig(new / name, dpi=200)
                _close(figure)
            for name, write in writers.items():
                told(name)
                write(new / name)
            if not os.path.lexists(path):
                os.rename(new, path)
            else:
                _swap_in(path, new, old, names, sorted(set(listed).difference(names)))
            return [path / name for name in names]
        except OSError as error:
            raise _out_error(path, error) from None
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def _write_file(out: Path, write: Callable[[Path], object]) -> None:
    """Write one file atomically: into a scratch file beside it, then renamed over it."""
    with _terminated_as_exit():
        try:
            handle, scratch = tempfile.mkstemp(prefix=f".{out.name}.", suffix=".partial", dir=out.parent)
            os.close(handle)
        except OSError as error:
            raise _out_error(out.parent, error) from None
        try:
            write(Path(scratch))
            os.replace(scratch, out)
        except OSError as error:
            raise _out_error(out, error) from None
        finally:
            if os.path.lexists(scratch):
                os.remove(scratch)


def _check_output_file(out: str, force: bool) -> Path:
    """The ``--out`` file, checked before any work: never a symlink or folder, replaced only with `force`."""
    path = Path(out).absolute()
    if path.is_symlink():
        raise InputError("out", f"'{out}' is a symbolic link; give the file itself")
    if path.is_dir():
        raise InputError("out", f"'{out}' is a folder")
    if path.exists() and not force:
        raise InputError("out", f"'{out}' exists (use --force to replace it)")
    if not path.parent.is_dir():
        raise InputError("out", f"folder '{path.parent}' does not exist")
    _probe(path.parent)
    return path


def _checked_table_options(args: argparse.Namespace) -> tuple[LineColumns, AccumulationOptions, str | None]:
    """The line columns, accumulation options and slice column of the command line, checked."""
    columns = LineColumns.checked(args.units, args.conversation, args.codes, args.time)
    options = AccumulationOptions.checked(args.window, args.directed, args.binary)
    check_sep(args.sep)
    check_missing_codes(args.missing_codes)
    return columns, options, check_slices(args.slices, args.cumulative, columns)


def _read_and_accumulate(args: argparse.Namespace, progress: StepProgress, columns: LineColumns,
                         options: AccumulationOptions, slices: str | None, fit_options: FitOptions | None,
                         every_column: bool) -> Networks:
    """Read DATA (every column, or only those the options name) and accumulate its networks."""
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
        if args.text is not None:
            raise InputError("text", "example lines need the table in memory; they are not drawn from "
                                     "files accumulated on a Dask cluster")
        if args.sheet is not None:
            raise InputError("sheet", "a sheet is read in memory, not on a Dask cluster")
        networks = accumulate_files(args.data, columns, options, usecols, labels, wanted, args.workers,
                                    args.scheduler, progress.stage, not args.quiet, slices, args.sep,
                                    args.missing_codes, quiet=args.quiet)
        if fit_options is not None:
            check_unit_columns(networks.attributes, fit_options)
        return networks
    progress.stage(f"reading {args.data}", "read")
    # Only the columns in use are kept, but every record of the file is checked.
    table = read_table(args.data, usecols=usecols, label_columns=labels, wanted=wanted, sep=args.sep,
                       code_columns=columns.codes, sheet=args.sheet, compact_codes=True)
    progress.stage(f"checking and labelling {len(table):,} lines", "label")

    def checks(lines: CodedLines) -> None:
        if fit_options is not None:
            check_unit_columns(lines.attributes, fit_options)
        progress.stage(f"accumulating {lines.n_lines:,} lines", "accumulate")

    return accumulate_table(table, columns, options, progress, (), slices, args.cumulative, checks,
                            missing_codes=args.missing_codes)


def _on_cluster(args: argparse.Namespace) -> bool:
    """Whether DATA goes to a Dask cluster: asked for, or a glob of files (a single file of any
    kind is read in memory)."""
    workers, scheduler = getattr(args, "workers", None), getattr(args, "scheduler", None)
    if workers is not None and scheduler is not None:
        raise UsageError("--workers: give either --workers or --scheduler, not both")
    if workers is not None and workers < 1:
        raise InputError("workers", f"must be at least 1, got {workers}")
    data = str(args.data)
    return workers is not None or scheduler is not None or any(c in data for c in "*?[")


def _writing(progress: StepProgress) -> Callable[[str], None]:
    """Each output file written as a step of its own."""
    return lambda name: progress.stage(f"writing {name}", f"write {name}")


def _finish(args: argparse.Namespace, progress: StepProgress) -> None:
    """End the last step; with --timings, say how long each took."""
    progress.done()
    if getattr(args, "timings", False):
        print(progress.timings(), end="", file=sys.stderr, flush=True)


def _done(args: argparse.Namespace, progress: StepProgress, out: Path, written: list[Path]) -> int:
    """Close the steps and list the files written; the exit status of a run that wrote its outputs."""
    _finish(args, progress)
    if not args.quiet:
        print(f"Wrote {len(written)} files to {out.resolve()}:")
        for path in written:
            print(f"  {path.resolve()}")
    return 0


def run_fit(args: argparse.Namespace, argv: Sequence[str] | None = None) -> int:
    """Run the ``fit`` command; returns the exit status.

    `argv`, the command's arguments, is shown at the end of the report.
    """
    require_matplotlib("pyliborvik fit")
    require_plotly("pyliborvik fit")
    progress = StepProgress(args.quiet)
    # Every option is checked before the table is read.
    columns, options, slices = _checked_table_options(args)
    fit_options = FitOptions.checked(args.groups, args.rotation, args.dims, args.conf_level,
                                     args.target, args.covariates or ())
    formulas = check_formulas(args.csv_formulas)
    out = _check_output_folder(args.out, args.force)

    networks = _read_and_accumulate(args, progress, columns, options, slices, fit_options,
                                    every_column=False)
    progress.stage(f"fitting {networks.n_units:,} units in {networks.connections.shape[1]:,} "
                   "connection dimensions", "fit")
    model = fit_networks(networks, fit_options)
    pairs = omnibus = None
    if fit_options.groups is not None:
        progress.stage("comparing the groups", "statistics")
        pairs, omnibus = model.compare(), model.omnibus()

    figures: dict[str, Figure] = {}
    sections: list[Block] = []
    flat = _flat_note(model, [*(name for name in _PLOTS if slices is not None or "trajectories" not in name),
                              "the interactive plots"])
    if flat is None:
        progress.stage("drawing the network", "plot network")
        figures["network.png"] = _figure(model.plot_network())
        progress.stage(f"drawing {networks.n_units:,} points", "plot points")
        figures["points.png"] = _figure(model.plot_points())
    else:
        sections.append(Paragraph(flat))
    progress.stage("tabulating the results", "tables")
    texts = output_tables(model, pairs, omnibus, formulas)
    if slices is not None:
        if flat is None:
            progress.stage("drawing the trajectories", "plot trajectories")
            figures["trajectories.png"] = _figure(model.plot_trajectories())
        texts["trajectories.csv"] = csv_text(model.trajectories().reset_index(), formulas)
        sections += trajectory_section(model)
    if args.text is not None:
        progress.stage("finding example lines", "examples")
        sections += example_lines_section(example_lines(model, args.text), args.text,
                                          model.dimensions[0])
    progress.stage("composing the report", "report")
    files = [(name, text) for name, text in OUTPUT_FILES.items()
             if name in texts or name in figures or name in ("report.md", "report.html", "model.orvik")]
    blocks = report_blocks(model, pairs, data_name=os.path.basename(args.data), files=files,
                           sections=sections, omnibus=omnibus,
                           command=command_line(sys.argv[1:] if argv is None else argv))
    texts["report.md"] = markdown(blocks)
    texts["report.html"] = report_html(model, blocks)

    written = _write_outputs(out, texts, figures, {"model.orvik": lambda path: save_model(model, path)},
                             progress=_writing(progress))
    return _done(args, progress, out, written)


# The plots that show two dimensions.
_PLOTS = ("network.png", "points.png", "trajectories.png")


def _flat_note(model: EnaModel, plots: Sequence[str]) -> str | None:
    """None when `model` can be drawn; else why `plots` are left out, also said as a warning."""
    if len(model.dimensions) >= 2:
        return None
    note = (f"The model keeps one dimension ({model.dimensions[0]}), and the plots show two: "
            f"{series(plots)} {'are' if len(plots) > 1 else 'is'} left out.")
    warn(note, OrvikWarning)
    return note


def _unit_key(values: list[str], networks: Networks) -> Any:
    names = list(networks.connections.index.names)
    if len(values) != len(names):
        raise InputError("unit", f"expected {len(names)} value{'s' if len(names) > 1 else ''} "
                                 f"({','.join(map(str, names))}), got {len(values)}")
    return values[0] if len(values) == 1 else tuple(values)


def _lines_text(found: pd.DataFrame, networks: Networks, unit: Any, label: str,
                text: str | None) -> str:
    """The lines as a readable table under a one-line summary."""
    weight = networks.connections.loc[unit, label]
    added = found.attrs["added"]
    conversations = found[added["conversation"]].nunique()
    shown_unit = ", ".join(map(str, unit)) if isinstance(unit, tuple) else str(unit)
    codes = label.replace(" -> ", " & ").split(" & ")
    summary = (f"{shown_unit}: {label} = {weight:g} (unnormalized), from {len(found)} "
               f"line{'s' if len(found) != 1 else ''} in {conversations} "
               f"conversation{'s' if conversations != 1 else ''}")
    if found.empty:
        return summary + "\n"
    labels = list(dict.fromkeys(networks.conversation + networks.units))
    shown = [*labels, *dict.fromkeys(codes), *(added[name] for name in ADDED_COLUMNS[1:])]
    if text is not None:
        shown.append(text)
    # The file's own line numbers, as the table was read from it.
    lines = found.set_index(added["line"]) if "line" in added else found
    table = lines[[added["conversation"], *shown]].to_string(max_colwidth=72, na_rep="")
    return summary + "\n\n" + table + "\n"


def _as_read(found: pd.DataFrame) -> pd.DataFrame:
    """The lines with whole-number columns as integers again (a missing cell had made them floats)."""
    whole = {}
    for name in found.columns:
        column = found[name]
        if column.dtype.kind == "f":
            values = column.dropna().to_numpy()
            if np.isfinite(values).all() and (values == np.round(values)).all() \
                    and (np.abs(values) < 2**53).all():
                whole[name] = "Int64"
    return found.astype(whole) if whole else found


def run_lines(args: argparse.Namespace) -> int:
    """Run the ``lines`` command; returns the exit status."""
    progress = StepProgress(True)
    columns, options, slices = _checked_table_options(args)
    label = connection_label(columns.codes, options.directed, args.connection)
    formulas = check_formulas(args.csv_formulas)
    out = _check_output_file(args.out, args.force) if args.out is not None else None
    networks = _read_and_accumulate(args, progress, columns, options, slices, None,
                                    every_column=True)
    unit = _unit_key(args.unit, networks)
    found = _as_read(networks.lines(unit, label))
    if out is not None:
        text = csv_text(found, formulas, index=True)
        _write_file(out, lambda path: path.write_text(text, encoding="utf-8"))
    if not args.quiet:
        print(_lines_text(found, networks, unit, label, args.text), end="")
        if out is not None:
            print(f"\nWrote {len(found)} lines to {out.resolve()}")
    return 0


def output_tables(model: EnaModel, pairs: pd.DataFrame | None = None, omnibus: pd.DataFrame | None = None,
                  formulas: str = "quote") -> dict[str, str]:
    """The CSV tables of a fitted model (points, nodes, line weights and, given ``model.compare()`` and
    ``model.omnibus()``, the group statistics) as text."""
    networks = model.networks
    unit_columns = networks.units
    points = model.points.reset_index()
    if model.groups is not None and model.groups[0] not in unit_columns:
        column = model.groups[0]
        points.insert(len(unit_columns), column, model.unit_values(column).to_numpy())
    texts = {
        "points.csv": csv_text(points, formulas),
        "nodes.csv": csv_text(model.nodes.reset_index(), formulas),
        "line_weights.csv": csv_text(model.line_weights.reset_index(), formulas),
    }
    if pairs is not None and omnibus is not None:
        texts["pairs.csv"] = csv_text(pairs.reset_index(), formulas)
        texts["omnibus.csv"] = csv_text(omnibus.reset_index(), formulas)
        texts["stats.csv"] = csv_text(comparison_table(pairs, omnibus), formulas)
    return texts


def run_project(args: argparse.Namespace) -> int:
    """Run the ``project`` command; returns the exit status."""
    require_matplotlib("pyliborvik project")
    progress = StepProgress(args.quiet)
    formulas = check_formulas(args.csv_formulas)
    model = load_model(args.model)
    out = _check_output_folder(args.out, args.force, PROJECT_OUTPUT_FILES)
    trained = model.networks
    wanted = {"units": trained.units, "conversation": trained.conversation, "codes": trained.codes}
    if trained.time is not None:
        wanted["time"] = [trained.time]
    if trained.slices is not None:
        wanted["slices"] = [trained.slices]
    usecols = list(dict.fromkeys(name for names in wanted.values() for name in names))
    progress.stage(f"reading {args.data}", "read")
    table = read_table(args.data, usecols=usecols,
                       label_columns=list(dict.fromkeys(trained.line_columns.labels)),
                       wanted=wanted, sep=trained.sep if args.sep is None else args.sep,
                       code_columns=trained.codes, sheet=args.sheet)
    progress.stage(f"accumulating {len(table):,} lines", "accumulate")
    points = model.project(table, progress, missing_codes=args.missing_codes)
    figures: dict[str, Figure] = {}
    if _flat_note(model, ["projection.png"]) is None:
        progress.stage("drawing the plot", "plot projection")
        figures["projection.png"] = _figure(plot_projection(model, points))
    texts = {"points.csv": csv_text(points.reset_index(), formulas)}

    written = _write_outputs(out, texts, figures, listed=PROJECT_OUTPUT_FILES,
                             progress=_writing(progress))
    return _done(args, progress, out, written)
