"""Sphinx configuration of the Corvasta documentation (built by ``make docs``).

The API reference is generated from the docstrings of the installed package (``make docs``
installs it first), so the native module must be importable.
"""

import re

import corvasta

project = "Corvasta"
author = "The Corvasta developers"
copyright = "the Corvasta developers"
release = corvasta.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "requirements.txt"]

myst_enable_extensions = ["colon_fence", "deflist"]
# Headings down to level 3 get anchors, so that pages can link to sections.
myst_heading_anchors = 3

# Fenced blocks are highlighted by their first word: "python continued" and "python no-run"
# (the conventions of tests/test_readme.py) are Python.
highlight_language = "python3"

# The docstrings are reStructuredText (no Google or NumPy sections), read as they are.
autodoc_member_order = "bysource"
# The public classes say they live in corvasta (their __module__), where autodoc cannot find
# their source to list the members in source order; for the build they name the modules that
# define them.
for _cls, _defined_in in ((corvasta.Database, "corvasta._database"), (corvasta.Transaction, "corvasta._transaction"),
                         (corvasta.Store, "corvasta._store")):
    _cls.__module__ = _defined_in
autodoc_typehints = "signature"
# The aliases of the signatures keep their names instead of being expanded.
autodoc_type_aliases = {
    name: f"corvasta._types.{name}"
    for name in ("Vector", "Matrix", "Metadata", "Filter", "SparseWeights", "Record", "SearchResult",
                 "RecordInput", "MultiVectorResult", "Rerank", "SearchWithStats", "SparseStatistics", "Info",
                 "IndexConfig", "WalSyncMode")
}

html_theme = "alabaster"
html_title = f"Corvasta {release}"
html_theme_options = {"description": "An embedded vector database for Python", "fixed_sidebar": True}


# Sphinx prints an alias as "corvasta._types.Vector", inside a union as
# "TypeAliasForwardRef('corvasta._types.Vector')"; the signatures show the alias's name alone.
_ALIAS = re.compile(r"TypeAliasForwardRef\('corvasta\._types\.(\w+)'\)|corvasta\._types\.(\w+)")


def _alias_names(app, what, name, obj, options, signature, return_annotation):
    def short(text):
        return _ALIAS.sub(lambda m: m.group(1) or m.group(2), text) if text else text

    return short(signature), short(return_annotation)


def setup(app):
    app.connect("autodoc-process-signature", _alias_names)
