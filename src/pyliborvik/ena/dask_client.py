"""A Dask client, on a running cluster or on a local one started for the run.

:func:`cluster_client` refuses, as an :class:`~pyliborvik.errors.InputError`
naming ``scheduler``, an address not of the form ``tcp://host:port`` and a
server that does not answer as a Dask scheduler within
:data:`SCHEDULER_TIMEOUT` seconds. Dask is imported when a client is asked
for (``pip install 'pyliborvik[distributed]'``).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import importlib.util
import logging
import os
import urllib.parse
from typing import Any, Callable, Iterator

from .._optional import require_dask
from ..errors import InputError

__all__ = ["cluster_client", "check_scheduler_address", "SCHEDULER_TIMEOUT", "DASK_PURPOSE"]

#: What Dask is needed for, in the message when it is missing.
DASK_PURPOSE = "accumulation on a Dask cluster"
#: Seconds within which a scheduler must accept a connection and answer as Dask does.
SCHEDULER_TIMEOUT = 10.0


def check_scheduler_address(address: Any) -> str:
    """`address` if it has the form ``tcp://host:port``."""
    form = "expected an address of the form tcp://HOST:PORT"
    if not isinstance(address, str):
        raise InputError("scheduler", f"{form}, got {address!r}")
    try:
        parts = urllib.parse.urlsplit(address)
        port = parts.port
    except ValueError:  # a port that is no number, or out of range
        port = None
    else:
        if (parts.scheme != "tcp" or not parts.hostname or parts.username is not None
                or parts.path or parts.query or parts.fragment or "#" in address or "?" in address):
            port = None
    if not port:
        raise InputError("scheduler", f"{form}, got {address!r}")
    return address


def _reach_scheduler(address: str, timeout: float) -> None:
    """Connect to `address` and exchange Dask's greeting within `timeout` seconds.

    Dask itself waits without end for the greeting of a server that accepts
    and stays silent, and reads the first bytes of any other server as the
    length of a message it then tries to allocate. The exchange runs on its
    own event loop in a thread, so that it can be run from a running one.
    """
    distributed = require_dask("distributed", DASK_PURPOSE)

    async def greet() -> None:
        # Half the time to connect (Dask retries a refused connection till
        # then), the whole of it for the greeting too.
        comm = await asyncio.wait_for(distributed.comm.connect(address, timeout=timeout / 2), timeout)
        await comm.close()

    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(asyncio.run, greet()).result()
    except (asyncio.TimeoutError, TimeoutError):
        raise InputError("scheduler", f"no Dask scheduler answered at {address} within {timeout:g} s") from None
    except OSError as error:  # refused, or not accepted in time
        raise _unreachable(address, error) from None
    except Exception:  # Dask's decoding of a stranger's bytes fails in many ways
        raise InputError("scheduler", f"the server at {address} does not answer as a Dask scheduler") from None


def _unreachable(address: str, error: OSError) -> InputError:
    return InputError("scheduler", f"cannot reach a Dask scheduler at {address}: {error}")


@contextlib.contextmanager
def cluster_client(workers: int | None = None, scheduler: str | None = None,
                   stage: Callable[[str], None] | None = None, quiet: bool = False) -> Iterator[Any]:
    """A Dask client: on the cluster at `scheduler`, or on a local cluster of `workers` processes.

    Parameters
    ----------
    workers : int, optional
        Worker processes of the local cluster (one thread each; default: one
        per core).
    scheduler : str, optional
        Address of a running scheduler (``tcp://host:8786``). A scheduler
        that does not accept the connection and answer as Dask does within
        :data:`SCHEDULER_TIMEOUT` seconds is refused with an
        :class:`~pyliborvik.errors.InputError` naming ``scheduler``.
    stage : callable(str), optional
        Told where the cluster's dashboard is.
    quiet : bool
        Silence the local cluster's logs and warnings (a failure still ends the run
        with its error).
    """
    distributed = require_dask("distributed", DASK_PURPOSE)
    if scheduler is not None:
        check_scheduler_address(scheduler)
        _reach_scheduler(scheduler, SCHEDULER_TIMEOUT)
        try:
            client = distributed.Client(scheduler, timeout=SCHEDULER_TIMEOUT)
        except OSError as error:  # also Dask's time-outs
            raise _unreachable(scheduler, error) from None
        with client:
            if stage is not None:
                stage(f"using the Dask cluster at {scheduler}{_dashboard(client)}")
            yield client
        return
    n_workers = workers if workers is not None else (os.cpu_count() or 1)
    # The local scheduler runs in this process; its notes on each shuffle's
    # start and end are no news to the user.
    logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)
    # The workers' logs and warnings go to this process's stderr. A quiet run
    # hears of failures as errors of the run; Dask's own (a heartbeat missed
    # while the cluster shuts down) are not for its user.
    quiet_workers: dict[str, Any] = {"silence_logs": logging.CRITICAL,
                                     "env": {"PYTHONWARNINGS": "ignore"}} if quiet else {}
    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", **quiet_workers) as cluster, \
            distributed.Client(cluster) as client:
        if stage is not None:
            stage(f"started a local Dask cluster of {n_workers} worker processes{_dashboard(client)}")
        yield client


def _dashboard(client: Any) -> str:
    # The dashboard is served only where its plotting library is installed.
    if importlib.util.find_spec("bokeh") is None:
        return ""
    return f" (dashboard: {client.dashboard_link})"
