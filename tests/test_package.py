"""The package frame: exception classes, version and the installed metadata."""

import importlib.metadata

import corvasta
from corvasta import _corvasta


def test_exception_classes_present_themselves_as_corvasta():
    for cls, base in ((corvasta.CorvastaError, Exception),
                      (corvasta.CorvastaLockError, corvasta.CorvastaError)):
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "corvasta"
        assert f"{cls.__module__}.{cls.__qualname__}" == f"corvasta.{cls.__name__}"
        assert repr(cls) == f"<class 'corvasta.{cls.__name__}'>"
    assert corvasta.CorvastaError.__doc__ is None
    # The package re-exports the native classes themselves, not copies.
    assert corvasta.CorvastaError is _corvasta.CorvastaError
    assert corvasta.CorvastaLockError is _corvasta.CorvastaLockError


def test_lock_errors_are_caught_as_corvasta_errors():
    try:
        raise corvasta.CorvastaLockError("lock contention: x")
    except corvasta.CorvastaError as e:
        assert str(e) == "lock contention: x"


def test_version_is_a_release_string():
    parts = corvasta.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)


def test_installed_metadata_names_the_license_and_ships_its_text():
    dist = importlib.metadata.distribution("corvasta")
    assert dist.version == corvasta.__version__
    assert dist.metadata["License-Expression"] == "Apache-2.0"
    text = dist.read_text("licenses/LICENSE")
    assert text is not None and "Apache License\n" in text and "Version 2.0, January 2004" in text
    assert "END OF TERMS AND CONDITIONS" in text


def test_database_and_open_present_themselves_as_corvasta():
    assert repr(corvasta.Database) == "<class 'corvasta.Database'>"
    assert f"{corvasta.open.__module__}.{corvasta.open.__qualname__}" == "corvasta.open"
