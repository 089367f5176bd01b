"""``pyliborvik serve`` over plain HTTP: the safety rules, sessions, and the files it hands out,
against the real server started through the command line on 127.0.0.1."""

import io
import shlex
import socket
import stat
import time

import httpx
import numpy as np
import pandas as pd
import pytest

from pyliborvik import cli, fit_ena, load_model
from pyliborvik.app.fitting import fit_call
from pyliborvik.app.server import parse_size
from pyliborvik.cli.parser import settle
from pyliborvik.datasets import EXAMPLE_CODES, example_path

LIMIT = 64 * 1024
SETTINGS = {"units": ["Condition", "Speaker"], "conversation": ["Team", "Activity"], "codes": EXAMPLE_CODES,
            "groups": "Condition", "group_values": ["Mentored", "Control"]}


@pytest.fixture(scope="module")
def server(app_server):
    return app_server("--max-upload", f"{LIMIT // 1024}KB")


def route(server, path):
    """The server's address of a route, given without its leading slash."""
    return httpx.URL(server.origin).join(path)


def client(server):
    """A browser-like client: it opened the printed address, so it holds the token and a session."""
    session = httpx.Client(base_url=server.origin, follow_redirects=True, timeout=60)
    assert session.get(server.address).status_code == 200
    return session


def upload(session, path, name="table.csv"):
    return session.post("api/tables", params={"name": name}, content=path.read_bytes())


def finished(session, job):
    """The result of a job of the server, once it is done."""
    while job["state"] not in ("done", "failed"):
        time.sleep(0.05)
        job = session.get(f"api/jobs/{job['id']}").json()
    assert job["state"] == "done", job["error"]
    return job["result"]


def fitted(session, settings):
    answer = session.post("api/fit", json={"settings": settings}).json()
    if "model" in answer:
        return answer["model"]
    return finished(session, answer["job"])["model"]


@pytest.fixture(scope="module")
def example(server, tmp_path_factory):
    """A session with the example uploaded (in parts: it is larger than the test server's limit) and fitted."""
    session = client(server)
    table = pd.read_csv(example_path())
    path = tmp_path_factory.mktemp("upload") / "teams.csv"
    table[table["Team"].isin(["C01", "C02", "C03", "M01", "M02", "M03"])].to_csv(path, index=False)
    answer = upload(session, path, "teams.csv").json()
    model = fitted(session, {"table": answer["id"], **SETTINGS})
    return session, answer["id"], model, path


@pytest.mark.parametrize("path", ["", "api/state", "static/app.js", "api/models/m1/files/model.orvik",
                                  "api/tables/t1/values?column=Team"])
def test_requests_without_the_token_are_refused(server, path):
    plain = httpx.get(route(server, path))
    wrong = httpx.get(route(server, path), params={"token": server.token[:-1] + "x"})
    forged = httpx.get(route(server, path), cookies={f"orvik_token_{server.port}": "guess"})
    assert [plain.status_code, wrong.status_code, forged.status_code] == [403, 403, 403]
    assert "token" in plain.text


def test_token_moves_from_the_address_into_a_strict_cookie(server):
    answer = httpx.get(server.address + "&units=Speaker&codes=A")
    assert answer.status_code == 303
    assert answer.headers["location"] == "/?units=Speaker&codes=A"
    cookie = answer.headers["set-cookie"]
    assert cookie.startswith(f"orvik_token_{server.port}={server.token};")
    assert "HttpOnly" in cookie and "SameSite=strict" in cookie
    page = httpx.get(route(server, ""), cookies={f"orvik_token_{server.port}": server.token})
    assert page.status_code == 200
    csp = page.headers["content-security-policy"]
    assert "script-src 'self'" in csp and "'unsafe-inline'" not in csp.split("script-src")[1].split(";")[0]


@pytest.mark.parametrize("host", ["evil.example", "evil.example:{port}", "localhost:{port}", "127.0.0.1:1",
                                  "127.0.0.1:{port}.evil.example"])
def test_foreign_host_header_is_refused(server, host):
    session = client(server)
    answer = session.get("api/state", headers={"host": host.format(port=server.port)})
    assert answer.status_code == 403 and "own address" in answer.text
    assert session.get("api/state").status_code == 200


def test_writes_from_another_site_are_refused(server, example):
    session, table, _, _ = example
    answer = session.post("api/fit", json={"settings": {"table": table, **SETTINGS}},
                          headers={"origin": "http://evil.example"})
    assert answer.status_code == 403


def uploaded_files(server):
    return sorted(path for path in server.folder.rglob("*") if path.is_file())


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_upload_beyond_the_limit_is_refused_and_leaves_nothing(server, chunked):
    session = client(server)
    before = uploaded_files(server)
    body = b"a,b,c\n" + b"1,2,3\n" * (LIMIT // 6 + 10)
    content = (body[k:k + 4096] for k in range(0, len(body), 4096)) if chunked else body
    answer = session.post("api/tables", params={"name": "big.csv"}, content=content)
    assert answer.status_code == 413
    assert uploaded_files(server) == before
    assert session.get("api/state").json()["tables"] == []


def test_uploads_live_in_a_private_folder_named_by_the_server(server, example, tmp_path):
    session, table, _, _ = example
    assert stat.S_IMODE(server.folder.stat().st_mode) == 0o700
    # A path-like name is only a label: nothing is read from it or written beside it.
    answer = upload(session, example[3], name="../../etc/passwd").json()
    assert answer["name"] == "passwd"
    assert all(server.folder in path.parents for path in uploaded_files(server))
    assert not any(path.name == "passwd" for path in uploaded_files(server))


def test_sessions_do_not_see_each_others_tables_or_models(server, example):
    session, table, model, _ = example
    other = client(server)
    assert other.get("api/state").json() == {"tables": [], "models": [], "max_upload": LIMIT}
    for answer in (other.get(f"api/tables/{table}/values", params={"column": "Team"}),
                   other.post("api/fit", json={"settings": {"table": table, **SETTINGS}}),
                   other.get(f"api/models/{model}"),
                   other.get(f"api/models/{model}/files/points.csv")):
        assert answer.status_code == 400 and "in this session" in answer.json()["error"]
    assert session.get(f"api/models/{model}").status_code == 200


def test_statistics_and_command_line_reproduce_the_fit(server, example, tmp_path):
    session, table, model, path = example
    view = session.get(f"api/models/{model}").json()
    expected = fit_ena(path, SETTINGS["units"], SETTINGS["conversation"], EXAMPLE_CODES,
                       groups=("Condition", "Mentored", "Control"))
    comparison = next(t for t in view["tables"] if t["title"] == "Group comparison")
    column = comparison["header"].index("t")
    np.testing.assert_allclose([row[column]["v"] for row in comparison["rows"]], expected.compare()["t"],
                               rtol=1e-12)
    # The command shown, run by the command line on the same file, writes the same points.
    argv = shlex.split(view["command"])[1:]
    assert argv[:2] == ["fit", "teams.csv"] and argv[-2:] == ["--out", "results"]
    assert cli.main([argv[0], str(path), *argv[2:-1], str(tmp_path / "out"), "--quiet"]) == 0
    from_cli = pd.read_csv(tmp_path / "out" / "points.csv")
    from_app = pd.read_csv(io.BytesIO(session.get(f"api/models/{model}/files/points.csv").content))
    pd.testing.assert_frame_equal(from_app, from_cli, rtol=1e-13)


def test_saved_model_reopens_and_places_its_own_table_on_its_points(server, example, tmp_path):
    session, table, model, path = example
    saved = session.get(f"api/models/{model}/files/model.orvik")
    assert saved.headers["content-disposition"] == 'attachment; filename="model.orvik"'
    (tmp_path / "model.orvik").write_bytes(saved.content)
    original = load_model(tmp_path / "model.orvik")
    opened = session.post("api/models", params={"name": "model.orvik"}, content=saved.content).json()["model"]
    job = session.post(f"api/models/{opened}/project", json={"table": table}).json()["job"]
    result = finished(session, job)
    placed = pd.read_csv(io.StringIO(result["csv"]))
    # The training table projected onto its own model gives the model's points again.
    np.testing.assert_allclose(placed[original.dimensions].to_numpy(), original.points.to_numpy(), atol=1e-12)
    assert result["command"] == "pyliborvik project model.orvik teams.csv --out projected"
    refused = session.post("api/models", params={"name": "notes.orvik"}, content=b"not a model")
    assert refused.status_code == 400 and refused.json()["error"].startswith("model: 'notes.orvik'")


def test_lines_behind_a_connection_add_up_to_the_units_weight(server, example):
    session, table, model, path = example
    view = session.get(f"api/models/{model}").json()
    frame = pd.read_csv(path)
    unit = view["units"].index("Control · Ada1")
    found = session.get(f"api/models/{model}/lines",
                        params={"row": unit, "a": "Data", "b": "Planning", "text": "Text"}).json()
    # A window of 4 lines within each conversation, counted once per line: by a plain loop.
    weight = 0
    for _, lines in frame.groupby(["Team", "Activity"], sort=False):
        data, planning = lines["Data"].to_numpy() > 0, lines["Planning"].to_numpy() > 0
        mine = ((lines["Condition"] == "Control") & (lines["Speaker"] == "Ada1")).to_numpy()
        for k in np.flatnonzero(mine):
            window = slice(max(0, k - 3), k + 1)
            weight += bool((data[k] and planning[window].any()) or (planning[k] and data[window].any()))
    assert found["weight"] == weight and found["n"] == weight
    assert found["header"][-1] == "Text" and len(found["rows"]) == weight


@pytest.mark.parametrize("text, size", [("2GB", 2 << 30), ("2 gb", 2 << 30), ("500MB", 500 << 20),
                                        ("64KiB", 64 << 10), ("1048576", 1 << 20), ("1.5G", 3 << 29)])
def test_sizes(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("settings, options", [
    ({}, {"window": 4, "directed": False, "binary": True, "groups": None, "dims": None}),
    ({"window": "all", "direction": "directed", "counting": "counts", "dims": "3"},
     {"window": None, "directed": True, "binary": False, "dims": 3}),
    ({"window": " All ", "dims": "1"}, {"window": None, "dims": 1}),
    ({"groups": "Condition", "group_values": ["Mentored", "Control"], "rotation": "svd", "window": "2"},
     {"groups": ("Condition", "Mentored", "Control"), "rotation": "svd", "window": 2}),
    # Values the COLUMN:A:B form cannot hold go one per --group-value.
    ({"groups": "Condition", "group_values": ["A:1", "B, 2", "it's"]},
     {"groups": ("Condition", "A:1", "B, 2", "it's")}),
    ({"groups": "Condition", "slices": "Activity", "cumulative": True, "time": "Line"},
     {"groups": "Condition", "slices": "Activity", "cumulative": True, "time": "Line"}),
    ({"target": "Line", "covariates": ["Data"]}, {"target": "Line", "covariates": ["Data"]}),
])
def test_command_line_parses_to_the_fit_the_page_asked_for(settings, options):
    call = fit_call({**SETTINGS, "groups": "", "group_values": [], **settings}, "my data.csv")
    args = settle(cli.build_parser().parse_args(shlex.split(call.command)[1:]))
    assert (args.data, args.units, args.conversation, args.codes) == (
        "my data.csv", SETTINGS["units"], SETTINGS["conversation"], EXAMPLE_CODES)
    for name, value in options.items():
        assert getattr(args, name) == value
        assert call.kwargs[name] == value
    assert call.kwargs["binary"] is args.binary


@pytest.mark.parametrize("settings, refused", [({"window": "four"}, "window: must be an integer"),
                                               ({"counting": "weighted"}, "counting: expected one of"),
                                               ({"units": "Speaker", "codes": [1, 2]}, "codes: expected a list")])
def test_settings_refused_name_the_setting(settings, refused):
    from pyliborvik import InputError

    with pytest.raises(InputError, match=refused):
        fit_call({**SETTINGS, **settings}, "data.csv")


def test_ctrl_c_stops_the_server_and_removes_its_uploads(app_server, tmp_path):
    server = app_server()
    session = client(server)
    path = tmp_path / "t.csv"
    path.write_text("u,c,A,B\nx,1,1,0\ny,1,0,1\n")
    assert upload(session, path).status_code == 200
    assert uploaded_files(server)
    status, said = server.stop()
    assert status == 0 and "stopped" in said and "Traceback" not in said
    assert not server.folder.exists()


@pytest.mark.parametrize("body", [b"[]", b'"settings"', b"{not json", b""])
def test_requests_that_are_not_json_objects_are_refused_in_one_line(server, body):
    answer = client(server).post("api/fit", content=body, headers={"content-type": "application/json"})
    assert answer.status_code == 400 and answer.json() == {"error": "request: expected a JSON object"}


def test_labels_that_look_like_numbers_keep_their_text_as_in_the_fit(server, tmp_path):
    rng = np.random.default_rng(5)
    units = ["007", "07", "7.0", "010"]
    rows = [{"unit": units[k % 4], "conv": k // 6, "A": int(a), "B": int(b), "C": int(c)}
            for k, (a, b, c) in enumerate(rng.random((48, 3)) < 0.5)]
    path = tmp_path / "numbers.csv"
    pd.DataFrame(rows).to_csv(path, index=False)
    session = client(server)
    table = upload(session, path).json()["id"]
    model = fitted(session, {"table": table, "units": ["unit"], "conversation": ["conv"], "codes": ["A", "B", "C"]})
    expected = fit_ena(path, "unit", "conv", ["A", "B", "C"])
    view = session.get(f"api/models/{model}").json()
    assert view["units"] == list(expected.points.index) and sorted(view["units"]) == sorted(units)


def test_csv_files_of_the_app_quote_labels_that_would_start_a_formula(server, tmp_path):
    # Labels come from the table: a spreadsheet would run "=..." or "+..." cells as formulas.
    rng = np.random.default_rng(8)
    rows = [{"unit": ["=HYPERLINK(1)", "+A1", "u3", "u4"][k % 4], "grp": ["=G1", "=G2"][k % 4 // 2],
             "phase": ["p1", "p2"][k // 24], "conv": k // 6, "A": int(a), "B": int(b), "C": int(c)}
            for k, (a, b, c) in enumerate(rng.random((48, 3)) < 0.5)]
    path = tmp_path / "formulas.csv"
    pd.DataFrame(rows).to_csv(path, index=False)
    session = client(server)
    table = upload(session, path).json()["id"]
    model = fitted(session, {"table": table, "units": ["unit"], "conversation": ["conv"], "codes": ["A", "B", "C"],
                             "groups": "grp", "group_values": ["=G1", "=G2"], "slices": "phase"})
    paths = pd.read_csv(io.BytesIO(session.get(f"api/models/{model}/files/trajectories.csv").content))
    assert set(paths["grp"]) == {"'=G1", "'=G2"}
    job = session.post(f"api/models/{model}/project", json={"table": table}).json()["job"]
    result = finished(session, job)
    placed = pd.read_csv(io.StringIO(result["csv"]))
    assert {"'=HYPERLINK(1)", "'+A1", "u3", "u4"} <= set(placed["unit"])


def test_serve_refusals_take_the_command_lines_exit_statuses(tmp_path, capsys):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    try:
        cases = [(["serve", str(tmp_path / "none.csv")], 1, "data: no such file"),
                 (["serve", "--port", str(port)], 1, f"--port: cannot listen on 127.0.0.1:{port}"),
                 (["serve", "--max-upload", "12zz"], 2, "--max-upload: expected a size")]
        for argv, status, message in cases:
            assert cli.main([*argv, "--no-browser"]) == status, argv
            error = capsys.readouterr().err
            assert error.startswith(f"pyliborvik serve: error: {message}") and error.count("\n") == 1
    finally:
        taken.close()
