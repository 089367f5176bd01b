"""Model files that lie: every crafted or damaged file is refused with one error naming the member
and field, loaded in a process with capped memory and time so that a bomb cannot pass by
exhausting them; the command line turns each refusal into one line."""

import io
import json
import os
import resource
import subprocess
import sys
import struct
import zipfile
import zlib

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis, cli

CODES = ["A", "B", "C", "D"]
# Address space of the loading process: the interpreter with NumPy and pandas takes about
# half a gigabyte, a loaded small model little more; a bomb would take many gigabytes.
MEMORY_CAP = 1 << 30
TIME_CAP = 300


def small_table():
    rng = np.random.default_rng(5)
    rows = []
    for k in range(12):
        arm = "pq"[k % 2]
        for line in range(8):
            codes = (rng.random(len(CODES)) < 0.5).astype(int)
            rows.append({"speaker": f"{arm}{k}", "arm": arm, "talk": f"t{k // 4}", **dict(zip(CODES, codes))})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    """A saved model with groups (means rotation) and the table it was fitted to."""
    folder = tmp_path_factory.mktemp("model")
    table = small_table()
    table.to_csv(folder / "data.csv", index=False)
    analysis.fit_ena(table, "speaker", "talk", CODES, groups="arm").save(folder / "model.orvik")
    return folder


def rewrite(source, target, change, stored=()):
    """Copy a model archive, `change(name, data)` giving new bytes (None drops the member)."""
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for name in old.namelist():
            data = change(name, old.read(name))
            if data is not None:
                new.writestr(name, data, zipfile.ZIP_STORED if name in stored else zipfile.ZIP_DEFLATED)
    return target


def member(wanted, edit):
    """A change of one member: `edit(data)` gives its new bytes."""
    return lambda name, data: edit(data) if name == wanted else data


def json_edit(wanted, edit):
    """A change of one JSON member: `edit(obj)` changes the parsed object in place."""
    def change(data):
        obj = json.loads(data)
        edit(obj)
        return json.dumps(obj).encode()
    return member(wanted, change)


def settings(**changes):
    return json_edit("metadata.json", lambda m: m["settings"].update(changes))


def sizes(**changes):
    return json_edit("metadata.json", lambda m: m["sizes"].update(changes))


def npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=array.dtype == object)
    return buffer.getvalue()


def array_edit(wanted, edit):
    def change(data):
        array = np.load(io.BytesIO(data)).copy()
        return npy(edit(array))
    return member(f"{wanted}.npy", change)


def put(array, value):
    array.flat[0] = value
    return array


def flipped(tmp, good_file, name, position):
    """The model with one byte of member `name`'s stored bytes flipped (`position` from the end)."""
    target = rewrite(good_file, tmp / "flipped.orvik", lambda n, d: d, stored=(name,) if position < 0 else ())
    with zipfile.ZipFile(target) as archive:
        info = archive.getinfo(name)
    raw = bytearray(target.read_bytes())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    if position < 0:
        raw[start + info.compress_size + position] ^= 0xFF  # a stored byte: the CRC no longer matches
    else:
        raw[start + position:start + info.compress_size] = b"\xff" * (info.compress_size - position)
    target.write_bytes(bytes(raw))
    return target


def deflated(pieces):
    """A raw deflate stream of `pieces` ((bytes, times) each), with its CRC and size.

    Each piece is compressed once with a full flush (which makes its bytes independent of what
    came before) and repeated, so gigabytes of zeros cost one chunk's compression.
    """
    stream, crc, size = [], 0, 0
    for chunk, times in pieces:
        squeezer = zlib.compressobj(6, zlib.DEFLATED, -15)
        stream.append((squeezer.compress(chunk) + squeezer.flush(zlib.Z_FULL_FLUSH)) * times)
        for _ in range(times):
            crc = zlib.crc32(chunk, crc)
        size += len(chunk) * times
    stream.append(zlib.compressobj(6, zlib.DEFLATED, -15).flush(zlib.Z_FINISH))
    return b"".join(stream), crc, size


def write_zip(target, members):
    """A zip archive of deflated members ((name, (stream, crc, size)) each), written by hand."""
    local, central = bytearray(), bytearray()
    for name, (stream, crc, size) in members:
        encoded = name.encode()
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(stream), size,
                               len(encoded), 0, 0, 0, 0, 0, len(local)) + encoded
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(stream), size,
                             len(encoded), 0) + encoded + stream
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(local), 0)
    target.write_bytes(bytes(local + central + end))
    return target


def bomb(tmp, good_file, n_units=10_000_000):
    """About a megabyte declaring ten million units: arrays of zeros and labels inflating ~1000:1."""
    with zipfile.ZipFile(good_file) as old:
        metadata = json.loads(old.read("metadata.json"))
        members = [(name, deflated([(old.read(name), 1)])) for name in (
            "centre.npy", "rotation.npy", "variance.npy", "nodes.npy", "goodness_of_fit.npy")]
    metadata["sizes"]["units"] = n_units
    width, dims = metadata["sizes"]["connections"], metadata["sizes"]["dimensions"]
    members.append(("metadata.json", deflated([(json.dumps(metadata).encode(), 1)])))
    members.append(("units.json", deflated([(b'{"names": ["speaker"], "values": [[0', 1), (b",0" * 1000, n_units // 1000),
                                            (b'  ]], "attributes": {}, "refused": {}, "first_seen": null}', 1)])))
    chunk = bytes(1 << 20)
    for name, shape, dtype in (("connections", (n_units, width), "<f8"), ("line_weights", (n_units, width), "<f8"),
                               ("lines_per_unit", (n_units,), "<i8"), ("points", (n_units, dims), "<f8"),
                               ("centroids", (n_units, dims), "<f8")):
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, {"descr": dtype, "fortran_order": False, "shape": shape})
        whole, rest = divmod(int(np.prod(shape)) * 8, len(chunk))
        members.append((f"{name}.npy", deflated([(header.getvalue(), 1), (chunk, whole), (bytes(rest), 1)])))
    return write_zip(tmp / "bomb.orvik", members)


def same_bytes_other_shape(array):
    return array.reshape(-1, 1)


def units_twice(units):
    units["values"][0][1] = units["values"][0][0]


# (id, make(tmp, good_file) -> path, fragment of the message)
CRAFTED = [
    ("not a zip", lambda tmp, g: (tmp / "x.orvik").write_bytes(b"PK? no") and tmp / "x.orvik",
     "not a pyliborvik model (not a zip archive)"),
    ("other zip", lambda tmp, g: rewrite(g, tmp / "x.zip", lambda n, d: d if n == "units.json" else None),
     "no metadata.json"),
    ("missing file", lambda tmp, g: tmp / "absent.orvik", "no such file"),
    ("other format", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit("metadata.json",
                                                                          lambda m: m.update(format="x"))),
     "is not a pyliborvik model"),
    ("newer version", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "metadata.json", lambda m: m.update(format_version=3))), "was written in model format 3"),
    ("metadata a list", lambda tmp, g: rewrite(g, tmp / "x.orvik", member("metadata.json", lambda d: b"[1]")),
     "is not a pyliborvik model"),
    ("pickled array", lambda tmp, g: rewrite(g, tmp / "x.orvik", member(
        "points.npy", lambda d: npy(np.array([{"x": 1}], dtype=object)))), "points.npy"),
    ("array of other dtype, same bytes", lambda tmp, g: rewrite(g, tmp / "x.orvik", array_edit(
        "points", lambda a: a.astype(np.float32).repeat(2, axis=1))),
     "points.npy is not a NumPy array of float64"),
    ("array of other shape, same bytes", lambda tmp, g: rewrite(g, tmp / "x.orvik", array_edit(
        "nodes", same_bytes_other_shape)), "nodes.npy is not a NumPy array of float64 (4, 2)"),
    ("array cut short", lambda tmp, g: rewrite(g, tmp / "x.orvik", member("centroids.npy", lambda d: d[:-8])),
     "centroids.npy holds 184 bytes of values, 192 expected"),
    ("array far too short", lambda tmp, g: rewrite(g, tmp / "x.orvik", member("centroids.npy", lambda d: d[:64])),
     "centroids.npy is smaller than its sizes need"),
    ("units.json padded", lambda tmp, g: rewrite(g, tmp / "x.orvik", member(
        "units.json", lambda d: d + b" " * (64 << 20))), "units.json is larger than its sizes allow"),
    ("millions of units declared", bomb, "inflates"),
    ("bad CRC", lambda tmp, g: flipped(tmp, g, "nodes.npy", -1), "nodes.npy cannot be read (Bad CRC-32"),
    ("broken deflate stream", lambda tmp, g: flipped(tmp, g, "metadata.json", 2),
     "metadata.json cannot be read"),
    ("deeply nested JSON", lambda tmp, g: rewrite(g, tmp / "x.orvik", member(
        "units.json", lambda d: b"[" * 200_000 + b"]" * 200_000)), "units.json is not valid JSON"),
    ("units Infinity", lambda tmp, g: rewrite(g, tmp / "x.orvik", member(
        "metadata.json", lambda d: d.replace(b'"units": 12', b'"units": Infinity'))),
     "metadata.json sizes.units: must be an integer, got inf"),
    ("units a float", lambda tmp, g: rewrite(g, tmp / "x.orvik", sizes(units=12.0)),
     "sizes.units: must be an integer"),
    ("units negative", lambda tmp, g: rewrite(g, tmp / "x.orvik", sizes(units=-1)),
     "sizes.units: must be at least 0"),
    ("lines missing", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "metadata.json", lambda m: m["sizes"].pop("lines"))), "metadata.json lacks sizes.lines"),
    ("window missing", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "metadata.json", lambda m: m["settings"].pop("window"))), "settings.window: is missing"),
    ("window a float", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(window=2.5)),
     "settings.window: must be an integer (lines, at least 1) or 'all', got 2.5"),
    ("window text", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(window="4")),
     "settings.window: must be an integer (lines, at least 1) or 'all', got '4'"),
    ("window 0", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(window=0)),
     "settings.window: must be at least 1"),
    ("directed text", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(directed="false")),
     "settings.directed: must be True or False"),
    ("binary a number", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(binary=1)),
     "settings.binary: must be True or False"),
    ("codes one text", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(codes="ABCD")),
     "settings.codes: must be a list of column names"),
    ("codes twice", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(codes=["A", "B", "A", "D"])),
     "settings.codes: column 'A' is named twice"),
    ("rotation unknown", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(rotation="spin")),
     "settings.rotation: must be"),
    ("confidence level", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(conf_level=1.5)),
     "settings.conf_level: must be a number between 0 and 1"),
    ("separator", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(sep="ab")), "settings.sep: must be one"),
    ("missing codes", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(missing_codes="maybe")),
     "settings.missing_codes: must be 'refuse' or 'zero'"),
    ("cumulative without slices", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(cumulative=True)),
     "settings.cumulative: needs slices"),
    ("group column absent", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(
        groups={"column": "nowhere", "values": ["p", "q"]})), "settings.groups: column 'nowhere' is not in"),
    ("group value absent", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(
        groups={"column": "arm", "values": ["p", "zz"]})), "settings.groups:"),
    ("groups a text", lambda tmp, g: rewrite(g, tmp / "x.orvik", settings(groups="arm:p:q")),
     "settings.groups: must be a column and its values"),
    ("connections renamed", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "metadata.json", lambda m: m["connections"].reverse())), "connections are not those of the codes"),
    ("axis named twice", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "metadata.json", lambda m: m["axes"].__setitem__(1, m["axes"][0]))), "metadata.json axes names one twice"),
    ("NaN rotation", lambda tmp, g: rewrite(g, tmp / "x.orvik", array_edit("rotation", lambda a: put(a, np.nan))),
     "rotation.npy holds a value that is not a finite number"),
    ("infinite centre", lambda tmp, g: rewrite(g, tmp / "x.orvik", array_edit("centre", lambda a: put(a, np.inf))),
     "centre.npy holds a value that is not a finite number"),
    ("negative connection", lambda tmp, g: rewrite(g, tmp / "x.orvik", array_edit(
        "connections", lambda a: put(a, -1.0))), "connections.npy holds a negative count"),
    ("unit listed twice", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit("units.json", units_twice)),
     "units.json values list the unit"),
    ("unit label NaN", lambda tmp, g: rewrite(g, tmp / "x.orvik", member(
        "units.json", lambda d: d.replace(b'"p0"', b"NaN", 1))), "units.json values.speaker must be"),
    ("unit names", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "units.json", lambda u: u.update(names=["arm"]))), "units.json names must be the unit columns"),
    ("first seen out of range", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "units.json", lambda u: u["first_seen"].__setitem__(0, 99))), "units.json first_seen must list"),
    ("attribute too short", lambda tmp, g: rewrite(g, tmp / "x.orvik", json_edit(
        "units.json", lambda u: u["attributes"]["arm"].pop())), "units.json attributes.arm must be 12"),
]

LOADER = """
import json, sys
from pyliborvik import load_model
from pyliborvik.errors import InputError
data = sys.argv[1]
for path in sys.argv[2:]:
    try:
        load_model(path).project(data)
    except InputError as error:
        print(json.dumps(["refused", error.option, error.detail]), flush=True)
    else:
        print(json.dumps(["loaded", "", ""]), flush=True)
"""


def _capped() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


def load_capped(data, paths):
    """What loading and projecting each model file gave, in one process of capped memory and time."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", LOADER, str(data), *map(str, paths)], env=env,
                          capture_output=True, text=True, timeout=TIME_CAP, preexec_fn=_capped)
    assert done.returncode == 0, done.stderr[-2000:]
    return [tuple(json.loads(line)) for line in done.stdout.splitlines()]


@pytest.fixture(scope="module")
def verdicts(good, tmp_path_factory):
    """Each crafted file's verdict by name; the good file's under None."""
    paths = [good / "model.orvik"]
    for name, make, _ in CRAFTED:
        paths.append(make(tmp_path_factory.mktemp("crafted"), good / "model.orvik"))
    found = load_capped(good / "data.csv", paths)
    return dict(zip([None] + [c[0] for c in CRAFTED], found))


@pytest.mark.parametrize("name, fragment", [(c[0], c[2]) for c in CRAFTED], ids=[c[0] for c in CRAFTED])
def test_crafted_model_files_are_refused_naming_member_and_field(verdicts, name, fragment):
    status, option, detail = verdicts[name]
    assert (status, option) == ("refused", "model")
    assert fragment in detail


def test_the_good_model_loads_and_projects_under_the_same_caps(verdicts):
    assert verdicts[None][0] == "loaded"


@pytest.mark.parametrize("case", ["window text", "bad CRC", "deeply nested JSON", "group column absent"])
def test_project_command_says_one_line_for_a_crafted_model(tmp_path, good, capsys, case):
    make, fragment = next(c[1:] for c in CRAFTED if c[0] == case)
    path = make(tmp_path, good / "model.orvik")
    status = cli.main(["project", str(path), str(good / "data.csv"), "--out", str(tmp_path / "out"), "--quiet"])
    err = capsys.readouterr().err
    assert status == 1
    assert err.count("\n") == 1 and err.startswith("pyliborvik project: error: MODEL: ") and fragment in err
    assert "Traceback" not in err and not (tmp_path / "out").exists()


_RNG = np.random.default_rng(17)


@pytest.mark.parametrize("data, kind", [
    (_RNG.normal(size=300_000).tobytes(), zipfile.ZIP_STORED),  # dense floats: a few percent to gain
    (_RNG.poisson(2.0, 300_000).astype(np.float64).tobytes(), zipfile.ZIP_DEFLATED),  # counts
    (_RNG.normal(size=1000).tobytes(), zipfile.ZIP_DEFLATED),  # small: deflated as it is
], ids=["dense floats", "counts", "small"])
def test_members_are_deflated_where_it_pays(data, kind):
    from pyliborvik.io import modelfile

    assert modelfile._compression(data) == kind
    if kind == zipfile.ZIP_DEFLATED and len(data) > modelfile._RATIO_FREE:
        assert len(zlib.compress(data)) < 0.9 * len(data)


@pytest.mark.parametrize("bound, stored", [(None, "points.npy"), (4, "connections.npy")],
                         ids=["dense floats", "counts inflating beyond the bound"])
def test_a_model_with_stored_members_reads_back_equal(tmp_path, monkeypatch, bound, stored):
    from pyliborvik.io import modelfile

    # Every member goes through the sample: the model's dense floats are stored. With a bound
    # of 4, the counts deflate beyond what a reader accepts and are stored instead.
    monkeypatch.setattr(modelfile, "_RATIO_FREE", 0)
    if bound is not None:
        monkeypatch.setattr(modelfile, "_MAX_RATIO", bound)
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"speaker": np.repeat(np.arange(400), 6), "talk": np.repeat(np.arange(100), 24),
                          **{code: (rng.random(2400) < 0.5).astype(int) for code in CODES}})
    model = analysis.fit_ena(table, "speaker", "talk", CODES)
    model.save(tmp_path / "model.orvik")
    with zipfile.ZipFile(tmp_path / "model.orvik") as archive:
        kinds = {info.filename: info.compress_type for info in archive.infolist()}
    assert kinds[stored] == zipfile.ZIP_STORED
    assert analysis.load_model(tmp_path / "model.orvik").equals(model)
