import pytest

import pyliborvik


@pytest.fixture(scope="session")
def ext():
    """The compiled extension module."""
    return pyliborvik._pyliborvik


@pytest.fixture(autouse=True)
def close_figures():
    """Close the pyplot figures a test's plots made, as a user's script would."""
    yield
    import sys

    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close("all")
