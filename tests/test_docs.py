"""The API reference of docs/ documents every public name of the package."""

import re
from pathlib import Path

import corvasta

API = Path(__file__).resolve().parent.parent / "docs" / "api.md"


def test_the_api_reference_names_every_public_name():
    text = API.read_text(encoding="utf-8")
    documented = set(re.findall(r"^\.\. auto(?:function|class|exception):: corvasta\.(\w+)", text, re.M))
    documented |= set(re.findall(r"^\.\. data:: (\w+)", text, re.M))
    assert documented == set(corvasta.__all__)

