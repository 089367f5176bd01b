"""The server's state: browser sessions, each with its own tables, models and jobs, and the worker
thread that runs the long jobs (reading a table, fitting, projecting) so that the server keeps answering.

Nothing here is module-level: one :class:`Store` belongs to one server.
"""

from __future__ import annotations

import itertools
import queue
import secrets
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from ..errors import InputError
from ..io.table import read_table

__all__ = ["Table", "Fitted", "Job", "Session", "Store", "Worker", "failure_text"]

# Models a session keeps; older ones are dropped (their tables and the
# settings in the page's address remain, so a reload fits them again).
KEPT_MODELS = 8
# Tables a session keeps read in memory; others are read again when used.
KEPT_FRAMES = 2


@dataclass
class Table:
    """A table the session may use: its name (for the page and the command line) and its file."""

    id: str
    name: str
    path: Path
    description: dict[str, Any]
    values: dict[str, list[str]] = field(default_factory=dict)
    frame: Any = field(default=None, repr=False)


@dataclass
class Fitted:
    """A model the session fitted or opened, with its page data."""

    id: str
    model: Any
    name: str
    command: str | None
    view: dict[str, Any]
    key: str | None = None


@dataclass
class Job:
    """A long task and how far it got, as the page polls it."""

    id: str
    kind: str
    state: str = "queued"
    stage: str = "waiting for the worker"
    done: int = 0
    total: int = 0
    error: str | None = None
    result: dict[str, Any] | None = None
    started: float = field(default_factory=time.monotonic)

    def progress(self, done: int, total: int) -> None:
        self.done, self.total = int(done), int(total)

    def status(self) -> dict[str, Any]:
        return {"id": self.id, "kind": self.kind, "state": self.state, "stage": self.stage,
                "done": self.done, "total": self.total, "error": self.error, "result": self.result,
                "seconds": round(time.monotonic() - self.started, 1)}


def failure_text(error: BaseException) -> str:
    """One line for the page: the reader's or checker's own message, or what else went wrong."""
    if isinstance(error, (InputError, UnicodeDecodeError)):
        return str(error)
    if isinstance(error, (ValueError, OSError)):
        return f"data: {error}"
    return f"unexpected error ({type(error).__name__}): {error}"


class Worker:
    """One daemon thread running jobs in order; a job still running at exit does not hold the exit up."""

    def __init__(self) -> None:
        self._queue: queue.Queue[tuple[Job, Callable[[Job], dict[str, Any]]]] = queue.Queue()
        self._thread = threading.Thread(target=self._run, name="pyliborvik-serve-worker", daemon=True)
        self._thread.start()

    def submit(self, job: Job, task: Callable[[Job], dict[str, Any]]) -> Job:
        self._queue.put((job, task))
        return job

    def _run(self) -> None:
        while True:
            job, task = self._queue.get()
            job.state, job.stage = "running", "starting"
            try:
                job.result = task(job)
                job.state, job.stage = "done", "done"
            except Exception as error:  # every failure is reported to the page, none ends the worker
                job.error, job.state, job.stage = failure_text(error), "failed", "failed"


class Session:
    """One browser's tables, models and jobs, and its own folder of uploads."""

    def __init__(self, id: str, folder: Path, shared: list[Table]) -> None:
        self.id = id
        self.folder = folder
        self.tables: dict[str, Table] = {table.id: table for table in shared}
        self.models: dict[str, Fitted] = {}
        self.jobs: dict[str, Job] = {}
        self.lock = threading.Lock()
        self._numbers = itertools.count(1)
        self._recent: list[Table] = []

    def new_id(self, prefix: str) -> str:
        with self.lock:
            return f"{prefix}{next(self._numbers)}"

    def frame(self, table: Table) -> Any:
        """The table as read (kept for the last few tables used; read again otherwise)."""
        frame = table.frame if table.frame is not None else read_table(table.path)
        with self.lock:
            table.frame = frame
            self._recent = [table, *(t for t in self._recent if t is not table)]
            for old in self._recent[KEPT_FRAMES:]:
                old.frame = None
            del self._recent[KEPT_FRAMES:]
        return frame

    def add_model(self, fitted: Fitted) -> None:
        with self.lock:
            self.models[fitted.id] = fitted
            while len(self.models) > KEPT_MODELS:
                self.models.pop(next(iter(self.models)))

    def model_for(self, key: str) -> Fitted | None:
        with self.lock:
            return next((fitted for fitted in self.models.values() if fitted.key == key), None)


class Store:
    """The sessions of one server, under one private folder."""

    def __init__(self, folder: Path, shared: list[Table]) -> None:
        self.folder = folder
        self.shared = shared
        self.sessions: dict[str, Session] = {}
        self.lock = threading.Lock()
        self.worker = Worker()

    def new_session(self) -> Session:
        id = secrets.token_urlsafe(24)
        folder = self.folder / secrets.token_hex(8)
        folder.mkdir(mode=0o700)
        session = Session(id, folder, self.shared)
        with self.lock:
            self.sessions[id] = session
        return session

    def session(self, id: str | None) -> Session | None:
        if not id:
            return None
        with self.lock:
            return self.sessions.get(id)
