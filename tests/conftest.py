import os

import pytest

import corvasta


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
