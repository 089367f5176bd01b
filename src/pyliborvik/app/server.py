"""The local web server of ``pyliborvik serve``: a Starlette application run by uvicorn.

Safety, as notebook servers do it: the server listens on 127.0.0.1 by
default; every request must carry the random token made at start (given once
in the opened address, then kept in an HttpOnly, SameSite=Strict cookie); a
request whose Host header is not the bound address and port is refused, so a
page of another site cannot reach the server through a rebound DNS name. No
path from the browser is ever opened: uploads stream into a private folder
(mode 0700) under random names, within a size limit, and the folder is removed
at exit. Each browser session has its own tables and models. The page never
puts data into HTML markup; the Content-Security-Policy allows scripts from
the server only.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
import socket
import tempfile
import webbrowser
from dataclasses import dataclass
from pathlib import Path, PurePosixPath
from typing import Any, Awaitable, Callable
from urllib.parse import parse_qsl, urlencode

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import Headers
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, RedirectResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .._status import fail
from ..ena.pipeline import fit_ena
from ..ena.saved import load_model
from ..errors import InputError
from ..io.table import read_table
from . import _internals
from .fitting import fit_call, project_command
from .state import Fitted, Job, Session, Store, Table, failure_text
from .views import (DOWNLOADS, as_fit_reads, column_values, connection_lines, describe_table, download, model_view,
                    projection_view, unit_network)

__all__ = ["AppConfig", "create_app", "serve", "parse_size"]

STATIC = Path(__file__).resolve().parent / "static"
# JSON requests are small; only the upload routes take large bodies.
MAX_JSON = 1 << 20
# plotly.js draws its WebGL points (more than a few thousand units) with
# functions that regl compiles at run time: 'unsafe-eval' is for that alone.
# No inline script may run, so nothing from the data can become code.
CSP = ("default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'")
SECURITY_HEADERS = [(b"content-security-policy", CSP.encode()), (b"x-content-type-options", b"nosniff"),
                    (b"referrer-policy", b"no-referrer"), (b"x-frame-options", b"DENY"),
                    (b"cache-control", b"no-store")]
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_size(text: str) -> int:
    """A size such as '2 GB', '500M' or '1048576' in bytes (K, M, G, T: powers of 1024)."""
    value = text.strip().upper().removesuffix("B").removesuffix("I").strip()
    unit = value[-1:] if value[-1:] in _SIZE_UNITS and value[-1:] else ""
    try:
        number = float(value[:len(value) - len(unit)])
    except ValueError:
        raise InputError("max_upload", f"expected a size such as 2GB, 500MB or 1048576, got {text!r}") from None
    if not number > 0:
        raise InputError("max_upload", f"must be more than 0, got {text!r}")
    return int(number * _SIZE_UNITS[unit])


@dataclass(frozen=True)
class AppConfig:
    """Where the server listens, its token and upload limit."""

    host: str
    port: int
    token: str
    max_upload: int

    @property
    def authority(self) -> str:
        """The one Host header accepted: the bound address and port."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    @property
    def origin(self) -> str:
        return f"http://{self.authority}"

    @property
    def token_cookie(self) -> str:
        # Cookies do not tell ports apart: two servers on one address keep their own.
        return f"orvik_token_{self.port}"

    @property
    def session_cookie(self) -> str:
        return f"orvik_session_{self.port}"


class Guard:
    """Refuse foreign Host headers, requests without the token and cross-site writes; secure every response."""

    def __init__(self, app: ASGIApp, config: AppConfig) -> None:
        self.app = app
        self.config = config

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def secured(message: Message) -> None:
            if message["type"] == "http.response.start":
                message = {**message, "headers": [*message.get("headers", []), *SECURITY_HEADERS]}
            await send(message)

        request = Request(scope)
        headers = Headers(scope=scope)
        if headers.get("host") != self.config.authority:
            await PlainTextResponse("refused: this server answers only at its own address "
                                    f"{self.config.origin}\n", 403)(scope, receive, secured)
            return
        origin = headers.get("origin")
        if request.method not in ("GET", "HEAD") and origin is not None and origin != self.config.origin:
            await PlainTextResponse("refused: request from another site\n", 403)(scope, receive, secured)
            return
        if secrets.compare_digest(request.cookies.get(self.config.token_cookie, ""), self.config.token):
            await self.app(scope, receive, secured)
            return
        given = request.query_params.get("token", "")
        if request.method == "GET" and secrets.compare_digest(given, self.config.token):
            # Into the cookie, out of the address: a shared link carries the settings, not the token.
            kept = urlencode([(k, v) for k, v in parse_qsl(scope.get("query_string", b"").decode("latin-1"))
                              if k != "token"])
            response = RedirectResponse("/" + (f"?{kept}" if kept else ""), 303)
            response.set_cookie(self.config.token_cookie, self.config.token, httponly=True, samesite="strict")
            await response(scope, receive, secured)
            return
        await PlainTextResponse("forbidden: open the address that pyliborvik serve printed (it carries the "
                                "access token)\n", 403)(scope, receive, secured)


def _error(text: str, status: int = 400) -> JSONResponse:
    return JSONResponse({"error": text}, status)


async def _json_object(request: Request) -> dict[str, Any]:
    try:
        body = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        raise InputError("request", "expected a JSON object")
    return body


def _file_name(given: str | None, default: str) -> str:
    """The last part of a browser-given file name: a label for the page and the command line, never a path."""
    name = PurePosixPath((given or "").replace("\\", "/")).name.strip()
    return name[:200] or default


async def _receive_file(request: Request, folder: Path, suffix: str) -> Path:
    """Stream the request body into a new private file; removed again if the body is refused or cut."""
    handle, name = tempfile.mkstemp(suffix=suffix, dir=folder)
    path = Path(name)
    try:
        with os.fdopen(handle, "wb") as out:
            async for chunk in request.stream():
                out.write(chunk)
    except BaseException:
        path.unlink(missing_ok=True)
        raise
    return path


def _table_json(table: Table) -> dict[str, Any]:
    return {"id": table.id, "name": table.name, **table.description}


def _fitted_json(fitted: Fitted) -> dict[str, Any]:
    return {"id": fitted.id, "name": fitted.name, "command": fitted.command}


Endpoint = Callable[[Request, Session], Awaitable[Response]]


def create_app(config: AppConfig, store: Store) -> Starlette:
    """The application: the page, its static files and its JSON interface, behind the :class:`Guard`."""
    files = {name: (STATIC / name).read_bytes() for name in ("index.html", "app.js", "app.css")}
    media = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
             ".css": "text/css; charset=utf-8"}
    generated: dict[str, bytes] = {}

    def static_file(name: str) -> bytes | None:
        if name in files:
            return files[name]
        makers = {"report.js": lambda: _internals.REPORT_SCRIPT, "report.css": lambda: _internals.REPORT_STYLE,
                  "plotly.js": _internals.plotly_js}
        if name in makers and name not in generated:
            generated[name] = makers[name]().encode()
        return generated.get(name)

    async def index(request: Request) -> Response:
        response = Response(files["index.html"], media_type=media[".html"])
        if store.session(request.cookies.get(config.session_cookie)) is None:
            session = store.new_session()
            response.set_cookie(config.session_cookie, session.id, httponly=True, samesite="strict")
        return response

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        content = static_file(name)
        if content is None:
            return PlainTextResponse("not found\n", 404)
        return Response(content, media_type=media.get(Path(name).suffix, "application/octet-stream"))

    def in_session(endpoint: Endpoint) -> Callable[[Request], Awaitable[Response]]:
        async def wrapped(request: Request) -> Response:
            session = store.session(request.cookies.get(config.session_cookie))
            if session is None:
                return _error("no session: reload the page", 403)
            try:
                return await endpoint(request, session)
            except InputError as error:
                return _error(str(error))
        return wrapped

    def find(mapping: dict[str, Any], key: str, what: str) -> Any:
        found = mapping.get(key)
        if found is None:
            raise InputError(what, f"no {what} {key!r} in this session (reloaded after the server restarted? "
                                   "open it again)")
        return found

    async def state(request: Request, session: Session) -> Response:
        return JSONResponse({"tables": [_table_json(t) for t in session.tables.values()],
                             "models": [_fitted_json(m) for m in session.models.values()],
                             "max_upload": config.max_upload})

    async def upload_table(request: Request, session: Session) -> Response:
        name = _file_name(request.query_params.get("name"), "table.csv")
        path = await _receive_file(request, session.folder, ".csv")
        try:
            frame = await run_in_threadpool(read_table, path)
            description = await run_in_threadpool(describe_table, frame)
        except Exception as error:
            path.unlink(missing_ok=True)
            return _error(failure_text(error).replace(str(path), name))
        table = Table(session.new_id("t"), name, path, description, frame=frame)
        with session.lock:
            session.tables[table.id] = table
        session.frame(table)
        return JSONResponse(_table_json(table))

    async def values(request: Request, session: Session) -> Response:
        table: Table = find(session.tables, request.path_params["table"], "table")
        column = request.query_params.get("column", "")
        if column not in table.values:
            try:
                frame = await run_in_threadpool(session.frame, table)
                table.values[column] = await run_in_threadpool(column_values, frame, table.path, column)
            except Exception as error:
                return _error(failure_text(error))
        return JSONResponse({"column": column, "values": table.values[column]})

    async def fit(request: Request, session: Session) -> Response:
        settings = (await _json_object(request)).get("settings")
        if not isinstance(settings, dict):
            raise InputError("settings", "expected the model's settings")
        table: Table = find(session.tables, str(settings.get("table", "")), "table")
        call = fit_call(settings, table.name)
        key = json.dumps([table.id, call.kwargs], sort_keys=True, default=str)
        done = session.model_for(key)
        if done is not None:
            return JSONResponse({"model": done.id})

        def run(job: Job) -> dict[str, Any]:
            job.stage = "reading"
            frame = as_fit_reads(session.frame(table), table.path, call.text_columns, call.kwargs["codes"])
            job.stage = "accumulating"
            model = fit_ena(frame, progress=job.progress, **call.kwargs)
            job.stage = "drawing"
            fitted = Fitted(session.new_id("m"), model, table.name, call.command,
                            model_view(model, table.name, call.command), key)
            session.add_model(fitted)
            return {"model": fitted.id}

        return JSONResponse({"job": submit(session, "fit", run).status()})

    def submit(session: Session, kind: str, task: Callable[[Job], dict[str, Any]]) -> Job:
        job = Job(session.new_id("j"), kind)
        with session.lock:
            session.jobs[job.id] = job
        return store.worker.submit(job, task)

    async def job(request: Request, session: Session) -> Response:
        return JSONResponse(find(session.jobs, request.path_params["job"], "job").status())

    async def model(request: Request, session: Session) -> Response:
        fitted: Fitted = find(session.models, request.path_params["model"], "model")
        return JSONResponse({"id": fitted.id, **fitted.view})

    async def unit(request: Request, session: Session) -> Response:
        fitted: Fitted = find(session.models, request.path_params["model"], "model")
        return JSONResponse(await run_in_threadpool(unit_network, fitted.model, request.query_params.get("row")))

    async def lines(request: Request, session: Session) -> Response:
        fitted: Fitted = find(session.models, request.path_params["model"], "model")
        query = request.query_params
        try:
            found = await run_in_threadpool(connection_lines, fitted.model, query.get("row"),
                                            [query.get("a", ""), query.get("b", "")], query.get("text") or None)
        except (ValueError, OSError) as error:  # the table re-read for the lines may have gone
            return _error(failure_text(error))
        return JSONResponse(found)

    async def file(request: Request, session: Session) -> Response:
        fitted: Fitted = find(session.models, request.path_params["model"], "model")
        name = request.path_params["name"]
        content = await run_in_threadpool(download, fitted.model, name, fitted.name, fitted.command,
                                          session.folder)
        return Response(content, media_type=DOWNLOADS[name],
                        headers={"content-disposition": f'attachment; filename="{name}"'})

    async def open_model(request: Request, session: Session) -> Response:
        name = _file_name(request.query_params.get("name"), "model.orvik")
        path = await _receive_file(request, session.folder, ".orvik")
        try:
            loaded = await run_in_threadpool(load_model, path)
            view = await run_in_threadpool(model_view, loaded, name, None)
        except Exception as error:
            return _error(failure_text(error).replace(str(path), name))
        finally:
            path.unlink(missing_ok=True)
        fitted = Fitted(session.new_id("m"), loaded, name, None, view)
        session.add_model(fitted)
        return JSONResponse({"model": fitted.id})

    async def project(request: Request, session: Session) -> Response:
        fitted: Fitted = find(session.models, request.path_params["model"], "model")
        table: Table = find(session.tables, str((await _json_object(request)).get("table", "")), "table")
        saved_as = fitted.name if fitted.command is None else "results/model.orvik"

        def run(job: Job) -> dict[str, Any]:
            job.stage = "reading and accumulating"
            points = fitted.model.project(table.path, progress=job.progress)
            job.stage = "drawing"
            view = projection_view(fitted.model, points, table.name)
            return {**view, "command": project_command(saved_as, table.name)}

        return JSONResponse({"job": submit(session, "project", run).status()})

    api = [
        ("/api/state", state, "GET"), ("/api/tables", upload_table, "POST"),
        ("/api/tables/{table}/values", values, "GET"), ("/api/fit", fit, "POST"),
        ("/api/jobs/{job}", job, "GET"), ("/api/models", open_model, "POST"),
        ("/api/models/{model}", model, "GET"), ("/api/models/{model}/unit", unit, "GET"),
        ("/api/models/{model}/lines", lines, "GET"), ("/api/models/{model}/files/{name}", file, "GET"),
        ("/api/models/{model}/project", project, "POST"),
    ]
    uploads = {upload_table, open_model}
    routes = [Route("/", index, methods=["GET"]), Route("/static/{name}", static, methods=["GET"]),
              Route("/favicon.ico", lambda request: Response(status_code=204), methods=["GET"])]
    routes += [Route(path, in_session(endpoint), methods=[method],
                     max_body_size=config.max_upload if endpoint in uploads else MAX_JSON)
               for path, endpoint, method in api]
    app = Starlette(routes=routes)
    app.add_middleware(Guard, config=config)
    return app


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Named TCP, so that asyncio turns Nagle's delay off on each connection (else every
    # response with a body waits for the client's delayed acknowledgement, about 40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as error:
        sock.close()
        raise InputError("port", f"cannot listen on {host}:{port}: {error.strerror or error}") from None
    sock.listen(128)
    return sock


def serve(data: str | None = None, host: str = "127.0.0.1", port: int = 8765, open_browser: bool = True,
          max_upload: int = 2 << 30) -> int:
    """Run the app until Ctrl-C; returns the exit status. Port 0 takes any free port."""
    import uvicorn

    folder = Path(tempfile.mkdtemp(prefix="pyliborvik-serve-"))
    os.chmod(folder, 0o700)
    try:
        shared = []
        if data is not None:
            try:
                frame = read_table(data)
                shared.append(Table("d1", _file_name(os.fspath(data), "table.csv"), Path(data),
                                    describe_table(frame), frame=frame))
            except (InputError, ValueError, OSError) as error:
                return fail(failure_text(error), "serve")
        try:
            sock = _listen(host, port)
        except InputError as error:  # the port is taken, or the address not this machine's
            return fail(f"--{error}", "serve")
        config = AppConfig(host, sock.getsockname()[1], secrets.token_urlsafe(32), max_upload)
        store = Store(folder, shared)
        server = uvicorn.Server(uvicorn.Config(create_app(config, store), log_level="warning", lifespan="off"))
        address = f"{config.origin}/?token={config.token}"
        print(f"pyliborvik serve: open {address}\n  (Ctrl-C stops the server; uploads are kept in "
              f"{folder} until then)", flush=True)
        if open_browser:
            webbrowser.open(address)
        try:
            server.run(sockets=[sock])
        except KeyboardInterrupt:
            pass
        print("pyliborvik serve: stopped", flush=True)
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)
