"""The parts of the ``corvasta`` command line; ``corvasta.cli`` builds the parser and runs them."""
