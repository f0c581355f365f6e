import os

import pytest

import corvasta

# The reason every test module of an optional extra gives when it skips for a missing module.
MISSING_EXTRA = "is not installed"


def pytest_addoption(parser):
    parser.addoption("--require-extras", action="store_true",
                     help="fail the run when a test skips because an optional extra is not installed")


@pytest.hookimpl(tryfirst=True)
def pytest_collectreport(report):
    _fail_missing_extra(report)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logreport(report):
    _fail_missing_extra(report)


_config = None


def pytest_configure(config):
    global _config
    _config = config


def _fail_missing_extra(report):
    if not report.skipped or _config is None or not _config.getoption("--require-extras"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if MISSING_EXTRA in reason:
        report.outcome = "failed"
        report.longrepr = f"{report.nodeid}: skipped although every extra must be installed: {reason}"


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "test.vdb")


@pytest.fixture
def db(db_path):
    handle = corvasta.open(db_path, dimension=3)
    yield handle
    try:
        handle.close()
    except corvasta.CorvastaError:
        pass


def closed_message():
    return "invalid .vdb format: database is closed"


def wal_size(path):
    wal = path + ".wal"
    return os.path.getsize(wal) if os.path.exists(wal) else 0
