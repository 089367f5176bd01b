import pytest

import pyliborvik


@pytest.fixture(scope="session")
def ext():
    """The compiled extension module."""
    return pyliborvik._pyliborvik
