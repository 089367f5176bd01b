"""Accumulation of a table in several files on a real Dask cluster (two worker processes)."""

import glob
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from distributed import Client, LocalCluster

from pyliborvik import accumulate_networks, fit_ena
from pyliborvik.cli import main
from pyliborvik.ena.cluster import accumulate_frame, read_lines
from pyliborvik.ena.options import AccumulationOptions, LineColumns
from pyliborvik.errors import InputError, TiedTimesWarning

CODES = ["A", "B", "C", "D"]
UNITS = ["cond", "speaker"]


def make_corpus(seed=0, n_conversations=48, counts=False):
    """Conversations of 5-80 lines, three at a time interleaved in table order; `t` has ties and
    disagrees with table order. Counts are fractional, so their sums depend on the order of additions."""
    rng = np.random.default_rng(seed)
    rows = []
    for conv in range(n_conversations):
        team = conv % 7
        for line in range(int(rng.integers(5, 81))):
            values = rng.poisson(1.0, len(CODES)) * 0.75 if counts else (rng.random(len(CODES)) < 0.4)
            rows.append({"cond": "x" if team % 2 else "y", "team": f"t{team}",
                         "speaker": f"t{team}s{rng.integers(3)}", "conv": conv,
                         "t": int(rng.integers(0, 25)), "order": (conv // 3) * 10**6 + line * 3 + conv % 3,
                         **dict(zip(CODES, values.astype(float) if counts else values.astype(int)))})
    table = pd.DataFrame(rows).sort_values("order", kind="stable").drop(columns="order")
    return table.reset_index(drop=True)


def write_parts(table, folder, n_files=5):
    """The table in consecutive files of uneven length, cut inside conversations."""
    folder.mkdir(exist_ok=True)
    cuts = np.r_[0, np.sort(np.random.default_rng(1).choice(np.arange(1, len(table)), n_files - 1,
                                                              replace=False)), len(table)]
    for k in range(n_files):
        part = table.iloc[cuts[k]:cuts[k + 1]].reset_index(drop=True)
        part.to_parquet(folder / f"part-{k:02d}.parquet", row_group_size=400)
    return str(folder / "*.parquet")


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    """(pandas table, glob of its Parquet files) for binary codes and for counts."""
    root = tmp_path_factory.mktemp("corpus")
    result = {}
    for counts in (False, True):
        table = make_corpus(seed=int(counts), counts=counts)
        result[counts] = table, write_parts(table, root / f"counts-{counts}")
    return result


def assert_same_networks(got, expected, exact, same_reasons=True):
    rtol = 0 if exact else 1e-12
    pd.testing.assert_frame_equal(got.connections, expected.connections, check_exact=exact, rtol=rtol,
                                  atol=0, check_index_type=False)
    pd.testing.assert_series_equal(got.lines_per_unit, expected.lines_per_unit, check_index_type=False)
    assert (got.n_lines, got.n_conversations) == (expected.n_lines, expected.n_conversations)
    assert (got.window, got.directed, got.binary, got.time) == (
        expected.window, expected.directed, expected.binary, expected.time)
    assert got.attributes.columns.keys() == expected.attributes.columns.keys()
    for name, values in expected.attributes.columns.items():
        np.testing.assert_array_equal(got.attributes.columns[name], values)
    if same_reasons:
        assert got.attributes.refused == expected.attributes.refused
    else:  # the unit named as an example of a varying column may differ
        assert got.attributes.refused.keys() == expected.attributes.refused.keys()
    np.testing.assert_array_equal(got.attributes.first_seen, expected.attributes.first_seen)


def test_conversations_are_split_across_files(corpora):
    table, pattern = corpora[False]
    files = [pd.read_parquet(path) for path in sorted(glob.glob(pattern))]
    spread = pd.Series([k for k, part in enumerate(files) for _ in part["conv"].unique()],
                       index=[conv for part in files for conv in part["conv"].unique()])
    assert spread.groupby(level=0).nunique().max() > 1
    assert sum(len(part) for part in files) == len(table)


@pytest.mark.parametrize("window", [1, 4, None])  # None: every earlier line of the conversation
@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("time_column", [None, "t"])
def test_equals_in_memory_accumulation(client, corpora, window, directed, binary, time_column):
    table, pattern = corpora[not binary]
    options = dict(units=UNITS, conversation="conv", codes=CODES, window=window, directed=directed,
                   binary=binary, time=time_column)
    expected = accumulate_networks(table, **options)
    got = accumulate_networks(dd.read_parquet(pattern), **options)
    # Integer codes sum exactly in any order; fractional counts up to rounding.
    assert_same_networks(got, expected, exact=binary)


# Types a column may take in one partition of a table read from files written apart; the values stay equal.
NUMBER_TYPES = ["int64", "float64", "category", "Int64", "float32"]
TEXT_TYPES = [object, "category", "string[pyarrow]"]


def drifting_part(item):
    """Partition `k` of a table, its conversation and unit columns in the k-th types of their kind."""
    k, part = item
    return part.astype({"conv": NUMBER_TYPES[k % len(NUMBER_TYPES)], "team": TEXT_TYPES[k % 3],
                        "speaker": TEXT_TYPES[(k + 1) % 3], "cond": TEXT_TYPES[(k + 2) % 3]})


def drifting_frame(table, _folder):
    """Thirteen partitions of drifting types, two of them empty."""
    cuts = np.linspace(0, len(table), 12).astype(int)
    cuts = np.r_[cuts[:4], cuts[3], cuts[4:], cuts[-1]]
    parts = [(k, table.iloc[a:b]) for k, (a, b) in enumerate(zip(cuts[:-1], cuts[1:]))]
    return dd.from_map(drifting_part, parts, meta=table.iloc[:0], enforce_metadata=False)


def small_row_groups(table, folder):
    if not folder.exists():
        folder.mkdir()
        for k, rows in enumerate(np.array_split(np.arange(len(table)), 3)):
            table.iloc[rows].to_parquet(folder / f"part-{k}.parquet", row_group_size=37)
    return dd.read_parquet(str(folder / "*.parquet"), split_row_groups=True)


# name -> (frame of the table cut this way, time column, lines of split conversations gathered per task)
PARTITIONINGS = {
    "Parquet files repartitioned": (lambda table, folder: dd.read_parquet(
        write_parts(table, folder)).repartition(npartitions=40), None, None),
    "repartitioned below a conversation's length": (lambda table, _: dd.from_pandas(
        table, npartitions=2, sort=False).repartition(npartitions=150), "t", None),
    "from pandas in 3": (lambda table, _: dd.from_pandas(table, npartitions=3, sort=False), None, None),
    "from pandas in 17": (lambda table, _: dd.from_pandas(table, npartitions=17, sort=False), "t", None),
    "files cut inside conversations": (lambda table, folder: read_lines(write_parts(table, folder)), "t", None),
    "Parquet row groups of 37 lines": (small_row_groups, None, None),
    "types drifting between partitions": (drifting_frame, "t", None),
    "types drifting, split conversations gathered in shares": (drifting_frame, None, 400),
}


@pytest.fixture(scope="module")
def interleaved():
    return make_corpus(seed=5, n_conversations=40)


# A moving window undirected, and the whole conversation directed: the windows
# that reach furthest back across a cut, in both kinds of network.
@pytest.mark.parametrize("window, directed", [(4, False), (None, True)])
@pytest.mark.parametrize("partitioning", list(PARTITIONINGS))
def test_any_partitioning_equals_in_memory(client, interleaved, tmp_path_factory, partitioning, window,
                                           directed):
    make_frame, time_column, moved_per_part = PARTITIONINGS[partitioning]
    folder = tmp_path_factory.getbasetemp() / partitioning.replace(" ", "-").replace("'", "")
    frame = make_frame(interleaved, folder)
    conversation = ["team", "conv"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TiedTimesWarning)
        expected = accumulate_networks(interleaved, UNITS, conversation, CODES, window=window,
                                       directed=directed, time=time_column)
        got = accumulate_frame(frame, LineColumns.checked(UNITS, conversation, CODES, time_column),
                               AccumulationOptions.checked(window, directed, True),
                               **({"moved_per_part": moved_per_part} if moved_per_part else {}))
    assert_same_networks(got, expected, exact=True, same_reasons=False)
    assert (got.time_ties, got.filled_codes) == (expected.time_ties, expected.filled_codes)


def test_files_opened_by_read_lines_and_csv_match(client, corpora, tmp_path):
    table, pattern = corpora[False]
    options = dict(units=UNITS, conversation="conv", codes=CODES, window=3, time="t")
    expected = accumulate_networks(table, **options)
    assert_same_networks(accumulate_networks(read_lines(pattern), **options), expected, exact=True)
    for k, part in enumerate(np.array_split(np.arange(len(table)), 3)):
        table.iloc[part].to_csv(tmp_path / f"lines-{k}.csv", index=False)
    csv_frame = read_lines(tmp_path / "lines-*.csv", label_columns=["cond", "team", "speaker"])
    assert csv_frame.npartitions == 3
    assert_same_networks(accumulate_networks(csv_frame, **options), expected, exact=True)


def test_the_lines_behind_a_connection_are_the_same_from_a_path_a_frame_and_a_dask_frame(client, corpora,
                                                                                         tmp_path):
    table = corpora[False][0].astype({"conv": str})  # as a file's labels are read
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    options = dict(units=UNITS, conversation="conv", codes=CODES, window=3, time="t")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TiedTimesWarning)
        sources = {"path": accumulate_networks(path, **options), "frame": accumulate_networks(table, **options),
                   "dask": accumulate_networks(dd.from_pandas(table, npartitions=4), **options)}
    for unit in sources["frame"].connections.index[:6]:
        found = {name: networks.lines(unit, ("A", "C")) for name, networks in sources.items()}
        assert len(found["frame"]) > 0 and found["frame"].index.name == "row"
        # Rows of the table from 0 wherever it came from; a file also gives its physical line.
        np.testing.assert_array_equal(found["path"]["line"], found["frame"].index + 2)
        pd.testing.assert_frame_equal(found["path"].drop(columns="line"), found["frame"], check_dtype=False)
        pd.testing.assert_frame_equal(found["dask"], found["frame"], check_dtype=False)  # Dask: Arrow strings


def test_fit_ena_on_a_frame_matches(client, corpora):
    table, pattern = corpora[False]
    options = dict(units=UNITS, conversation="conv", codes=CODES, groups=("cond", "x", "y"))
    expected = fit_ena(table, **options)
    got = fit_ena(dd.read_parquet(pattern), **options)
    np.testing.assert_allclose(got.points.to_numpy(), expected.points.to_numpy(), rtol=1e-12, atol=1e-14)
    assert_same_networks(got.networks, expected.networks, exact=True)


def scheduler_transitions(client):
    return client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)


@pytest.mark.parametrize("options, message", [
    (dict(units=UNITS, conversation="session", codes=CODES), "conversation: column 'session' is not in the table"),
    (dict(units=UNITS, conversation="conv", codes=["A", "Z"]), "codes: column 'Z' is not in the table"),
    (dict(units=UNITS, conversation="conv", codes=["A", "team"]), "codes: column 'team' is not numeric"),
    (dict(units=UNITS, conversation="conv", codes=CODES, slices="t"),
     "slices: networks per slice are accumulated from a pandas DataFrame or a CSV file"),
])
def test_bad_columns_refused_before_any_task(client, corpora, options, message):
    _, pattern = corpora[False]
    frame = dd.read_parquet(pattern)
    before = scheduler_transitions(client)
    with pytest.raises(InputError) as raised:
        accumulate_networks(frame, **options)
    assert str(raised.value).startswith(message)
    assert scheduler_transitions(client) == before


def test_bad_value_deep_in_a_file_named(client, corpora, tmp_path):
    table, _ = corpora[False]
    table = table.copy()
    bad_row = len(table) - 30
    table.loc[bad_row, "C"] = -2
    first = len(table) // 2
    table.iloc[:first].to_parquet(tmp_path / "a.parquet")
    table.iloc[first:].reset_index(drop=True).to_parquet(tmp_path / "b.parquet")
    with pytest.raises(InputError) as in_memory:
        accumulate_networks(table, UNITS, "conv", CODES)
    with pytest.raises(InputError) as by_file:
        accumulate_networks(read_lines(tmp_path / "*.parquet"), UNITS, "conv", CODES)
    with pytest.raises(InputError) as by_partition:
        accumulate_networks(dd.read_parquet(tmp_path / "*.parquet"), UNITS, "conv", CODES)
    assert str(in_memory.value) == f"codes: column 'C' holds the negative count -2 in row {bad_row}"
    local_row = bad_row - first
    assert str(by_file.value) == (f"codes: column 'C' holds the negative count -2 in row {local_row} "
                                  f"of '{tmp_path / 'b.parquet'}'")
    assert str(by_partition.value) == (f"codes: column 'C' holds the negative count -2 in row {local_row} "
                                       "of partition 1")
    assert by_file.value.option == "codes"


def _slowly(part):
    time.sleep(0.25)
    return part


def test_worker_killed_mid_run_gives_same_result(client, corpora):
    table, pattern = corpora[False]
    options = dict(units=UNITS, conversation="conv", codes=CODES, window=4)
    expected = accumulate_networks(table, **options)
    frame = dd.read_parquet(pattern, split_row_groups=True).map_partitions(_slowly)
    assert frame.npartitions >= 6
    result = {}

    def run():
        try:
            result["networks"] = accumulate_networks(frame, **options)
        except BaseException as error:  # reported by the main thread
            result["error"] = error

    worker = threading.Thread(target=run)
    worker.start()

    def partitions_done(dask_scheduler):
        return [[ws.address for ws in ts.who_has] for ts in dask_scheduler.tasks.values()
                if "_accumulate_partition" in str(ts.key) and ts.state == "memory"]

    deadline = time.monotonic() + 60
    holders = []
    while not holders and time.monotonic() < deadline:
        holders = client.run_on_scheduler(partitions_done)
        time.sleep(0.02)
    assert holders, "no partition was accumulated in time"
    victim = holders[0][0]
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    worker.join(timeout=120)
    assert not worker.is_alive()
    assert "error" not in result, result.get("error")
    assert_same_networks(result["networks"], expected, exact=True)
    client.wait_for_workers(2, timeout=60)


def test_command_line_on_a_glob(client, corpora, tmp_path):
    table, pattern = corpora[False]
    table.to_csv(tmp_path / "all.csv", index=False)
    common = ["--units", "cond,speaker", "--conversation", "conv", "--codes", ",".join(CODES),
              "--groups", "cond:x:y", "--quiet", "--force"]
    assert main(["fit", str(tmp_path / "all.csv"), "--out", str(tmp_path / "memory")] + common) == 0
    address = client.scheduler.address
    assert main(["fit", pattern, "--scheduler", address, "--out", str(tmp_path / "cluster")] + common) == 0
    for name in ("line_weights.csv", "points.csv", "pairs.csv", "omnibus.csv", "stats.csv"):
        got = pd.read_csv(tmp_path / "cluster" / name)
        expected = pd.read_csv(tmp_path / "memory" / name)
        pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-12, atol=1e-14)


def test_command_line_starts_local_workers(corpora, tmp_path, capsys):
    _, pattern = corpora[False]
    status = main(["fit", pattern, "--workers", "1", "--units", "cond,speaker", "--conversation", "conv",
                   "--codes", ",".join(CODES), "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert status == 0, err
    assert "started a local Dask cluster of 1 worker processes" in err
    assert (tmp_path / "out" / "points.csv").is_file()


def test_pandas_path_never_imports_dask():
    code = (
        "import sys, pandas as pd\n"
        "import pyliborvik\n"
        "from pyliborvik import accumulate_networks, fit_ena\n"
        "t = pd.DataFrame({'u': list('abab'), 'c': [1, 1, 2, 2], 'x': [1, 0, 1, 1], 'y': [1, 1, 0, 1]})\n"
        "accumulate_networks(t, 'u', 'c', ['x', 'y'], window=2)\n"
        "loaded = sorted(name for name in sys.modules if name.split('.')[0] in ('dask', 'distributed'))\n"
        "print(loaded)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


# Options that cannot be combined are a usage error (2); input read and refused, 1.
@pytest.mark.parametrize("data, options, status, message", [
    ("good", ["--workers", "0"], 1, "--workers: must be at least 1, got 0"),
    ("good", ["--workers", "1", "--scheduler", "tcp://127.0.0.1:1"], 2,
     "--workers: give either --workers or --scheduler, not both"),
    ("none", [], 1, "DATA: no file matches"),
    ("good", ["--text", "team"], 1, "--text: example lines need the table in memory"),
    ("lacking", [], 1, "--codes: column 'D' is not in the table (columns: cond, team, speaker, conv, t, A, B, C) "
                       "in '{folder}/part-01.parquet'"),
])
def test_command_line_refusals_before_any_cluster(corpora, tmp_path, capsys, data, options, status, message):
    table, pattern = corpora[False]
    folder = tmp_path / "lacking"
    folder.mkdir()
    table.iloc[:100].to_parquet(folder / "part-00.parquet")
    table.iloc[100:].drop(columns="D").to_parquet(folder / "part-01.parquet")
    data_path = {"good": pattern, "none": str(tmp_path / "none" / "*.parquet"),
                 "lacking": str(folder / "*.parquet")}[data]
    got = main(["fit", data_path, "--units", "cond,speaker", "--conversation", "conv",
                "--codes", ",".join(CODES), "--out", str(tmp_path / "out")] + options)
    err = capsys.readouterr().err
    assert got == status
    assert f"error: {message.format(folder=folder)}" in err
    assert "started a local Dask cluster" not in err and not (tmp_path / "out").exists()


def test_missing_codes_counted_as_zero_or_refused(client, corpora, tmp_path):
    table, _ = corpora[False]
    table = table.astype({"B": float})
    table.loc[[3, len(table) - 5], "B"] = np.nan
    table.iloc[:700].to_parquet(tmp_path / "a.parquet")
    table.iloc[700:].to_parquet(tmp_path / "b.parquet")
    frame = dd.read_parquet(tmp_path / "*.parquet")
    expected = accumulate_networks(table, UNITS, "conv", CODES, missing_codes="zero")
    got = accumulate_networks(frame, UNITS, "conv", CODES, missing_codes="zero")
    assert_same_networks(got, expected, exact=True)
    assert got.filled_codes == expected.filled_codes == 2 and got.missing_codes == "zero"
    with pytest.raises(InputError) as raised:
        accumulate_networks(frame, UNITS, "conv", CODES)
    assert raised.value.option == "codes" and "missing value" in str(raised.value)
    assert "row 3 of partition 0" in str(raised.value) or f"row {len(table) - 5} of partition 1" in str(raised.value)


AWKWARD_CSVS = [
    ("unit named NA", "who,conv,A,B\nNA,c1,1,1\nx,c1,0,1\nNA,c2,1,0\ny,c2,1,1\n", {}),
    ("quoted line break before a short row", 'who,conv,A,B,text\nx,c1,1,1,"two\nlines"\ny,c1,1\n', {}),
    ("byte-order mark", "\ufeffwho,conv,A,B\nx,c1,1,1\ny,c1,0,1\nx,c1,1,0\n", {}),
    ("short row", "who,conv,A,B\nx,c1,1,1\ny,c1\n", {}),
    ("semicolons", "who;conv;A;B\nx;c1;1;1\ny;c1;0;1\nx;c2;1;1\n", {"sep": ";"}),
    ("blank code cell", "who,conv,A,B\nx,c1,1,\ny,c1,0,1\n", {}),
    ("blank code cell counted as 0", "who,conv,A,B\nx,c1,1,\ny,c1,1,1\nx,c1,NA,1\n", {"missing_codes": "zero"}),
]


@pytest.mark.parametrize("name, text, options", AWKWARD_CSVS, ids=[case[0] for case in AWKWARD_CSVS])
def test_awkward_files_read_alike_in_memory_and_on_the_cluster(client, tmp_path, name, text, options):
    from pyliborvik.ena.cluster import accumulate_files
    from pyliborvik.ena.options import AccumulationOptions, LineColumns

    path = tmp_path / "lines.csv"
    path.write_bytes(text.encode("utf-8"))
    columns = LineColumns.checked("who", "conv", ["A", "B"])
    accumulation = AccumulationOptions.checked(4, False, True)
    outcomes = []
    for run in (lambda: accumulate_networks(str(path), "who", "conv", ["A", "B"], **options),
                lambda: accumulate_files(str(path), columns, accumulation, label_columns=["who", "conv"],
                                         scheduler=client.scheduler.address, **options)):
        try:
            outcomes.append(run())
        except InputError as error:
            outcomes.append(str(error))
    memory, cluster = outcomes
    if isinstance(memory, str):
        # The same refusal naming the same line; a part of a table also names its file.
        named = f" of '{path}'"
        assert isinstance(cluster, str) and cluster.replace(named, "") == memory.replace(named, "")
        assert "line" in memory
    else:
        assert not isinstance(cluster, str), cluster
        assert_same_networks(cluster, memory, exact=True)
        assert cluster.filled_codes == memory.filled_codes


def test_tied_times_and_filled_codes_add_up_over_partitions(client, interleaved):
    """Counted in each partition and gathering task, told once for the whole table."""
    table = interleaved.astype({"B": float})
    table.loc[table.index[::97], "B"] = np.nan
    # Independent counts: lines whose time equals that of the line before them (by time) in their conversation.
    by_time = table.assign(row=np.arange(len(table))).sort_values(["conv", "t", "row"])
    expected_ties = int((by_time.groupby("conv")["t"].diff() == 0).sum())
    expected_filled = int(table["B"].isna().sum())
    frame = dd.from_pandas(table, npartitions=23, sort=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = accumulate_networks(frame, UNITS, "conv", CODES, time="t", missing_codes="zero")
    told = [str(w.message) for w in caught if issubclass(w.category, TiedTimesWarning)]
    assert (got.time_ties, got.filled_codes) == (expected_ties, expected_filled)
    assert expected_ties > 23 and expected_filled > 10
    assert len(told) == 1 and told[0].startswith(f"time: {expected_ties:,} lines have the same t ")


SCHEDULER_BOUND = 10 + 5  # SCHEDULER_TIMEOUT, and room for a busy machine


def _serve(answer):
    """A TCP server on 127.0.0.1 that accepts and sends `answer` (None: nothing, ever); its address."""
    import socket

    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def run():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            held.append(connection)
            if answer is not None:
                connection.sendall(answer)

    threading.Thread(target=run, daemon=True).start()
    return server, held


@pytest.fixture
def scheduler_address(request):
    """The address of a closed port, of a silent server or of a server answering HTTP."""
    import socket

    if request.param == "closed port":
        with socket.create_server(("127.0.0.1", 0)) as probe:
            port = probe.getsockname()[1]
        yield f"tcp://127.0.0.1:{port}"
        return
    answer = None if request.param == "silent server" else b"HTTP/1.1 400 Bad Request\r\n\r\n" * 8
    server, held = _serve(answer)
    yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    server.close()
    for connection in held:
        connection.close()


@pytest.mark.parametrize("scheduler_address", ["closed port", "silent server", "server answering HTTP"],
                         indirect=True)
def test_unreachable_scheduler_refused_in_bounded_time(corpora, tmp_path, capsys, scheduler_address):
    from pyliborvik.ena.dask_client import SCHEDULER_TIMEOUT

    assert SCHEDULER_TIMEOUT + 5 == SCHEDULER_BOUND
    _, pattern = corpora[False]
    started = time.monotonic()
    status = main(["fit", pattern, "--scheduler", scheduler_address, "--units", "cond,speaker",
                   "--conversation", "conv", "--codes", ",".join(CODES), "--out", str(tmp_path / "out")])
    elapsed = time.monotonic() - started
    err = capsys.readouterr().err
    assert status == 1 and elapsed < SCHEDULER_BOUND
    lines = err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("pyliborvik fit: error: --scheduler: ")
    assert scheduler_address in lines[0] and "Traceback" not in err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("address", ["127.0.0.1:8786", "http://127.0.0.1:8786", "tcp://127.0.0.1",
                                     "tcp://:8786", "tcp://127.0.0.1:99999", "tcp://127.0.0.1:port",
                                     "tcp://127.0.0.1:8786/path"])
def test_scheduler_address_form_checked_before_reading(tmp_path, capsys, address):
    status = main(["fit", str(tmp_path / "none" / "*.parquet"), "--scheduler", address, "--units", "u",
                   "--conversation", "c", "--codes", "A,B", "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert status == 1
    assert err.strip() == (f"pyliborvik fit: error: --scheduler: expected an address of the form "
                           f"tcp://HOST:PORT, got {address!r}")


def test_quiet_run_on_local_workers_prints_nothing(corpora, tmp_path):
    """Worker processes log and warn to stderr; --quiet leaves stderr empty (time ties included)."""
    _, pattern = corpora[False]
    command = [sys.executable, "-m", "pyliborvik", "fit", pattern, "--workers", "2", "--units", "cond,speaker",
               "--conversation", "conv", "--codes", ",".join(CODES), "--time", "t", "--quiet",
               "--out", str(tmp_path / "out")]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    assert result.stderr == "" and result.stdout == ""
    assert (tmp_path / "out" / "points.csv").is_file()
