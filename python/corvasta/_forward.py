"""The methods of the classes over native objects, and the one guard they share.

A Database (or a Transaction) holds a native object, and the native object the file lock. A
method that raises leaves its frame in the exception's traceback, and a frame keeps its local
variables: were ``self`` among them, a caller that keeps the exception (a test framework, a
logger, ``sys.last_exc``) would keep the database open, and its lock taken, after letting go
of the database itself. So every method drops ``self`` from its frame before an exception
leaves it. That guard is written here once:

- ``forwarding(native_class)`` makes the decorator of the methods that only forward: the
  method is declared with its signature and docstring alone, and the decorator makes the
  function that calls the native method of the same name with the native object and the
  arguments by position, with the guard. The made function is compiled from source, so a
  call costs what a hand-written forward costs: one Python frame and one native call.
- ``guarded`` wraps a method with a body of its own: on an exception it clears the method's
  finished frame and drops ``self`` from its own (this costs a second frame per call, so it
  serves the methods off the hot paths).
"""

from __future__ import annotations

import builtins
import functools
import inspect
import linecache
from typing import Any, Callable, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

# The made functions find the function they call, and the helper, among their globals (a
# dict of their own): a global is read as fast as in a hand-written module, and no closure
# cell is set up per call.
_FORWARD = '''\
def {name}({params}):
    try:
        return _target(self._native{args})
    except BaseException:
        del self
        raise
'''

_GUARDED = '''\
def {name}({params}):
    try:
        return _target({params})
    except BaseException as e:
        _clear_callee(e)
        del self, e
        raise
'''


def _clear_callee(e: BaseException) -> None:
    """Clears the locals of the frame the guard called, in the traceback of ``e``."""
    tb = e.__traceback__
    if tb is not None and tb.tb_next is not None:
        tb.tb_next.tb_frame.clear()


def _parameters(fn: Callable[..., Any]) -> list[str]:
    params = list(inspect.signature(fn).parameters.values())
    if not params or params[0].name != "self":
        raise TypeError(f"{fn.__qualname__}: the first parameter must be self")
    if any(p.kind is not p.POSITIONAL_OR_KEYWORD for p in params):
        raise TypeError(f"{fn.__qualname__}: every parameter must be positional-or-keyword")
    return [p.name for p in params]


def _compile(template: str, declared: Callable[..., Any], target: Any, **fields: str) -> Any:
    source = template.format(name=declared.__name__, **fields)
    # Tracebacks show the line of the made function: its source is kept where linecache
    # looks for it, under a name that says what it is.
    filename = f"<{declared.__module__}.{declared.__qualname__}>"
    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    scope: dict[str, Any] = {"__builtins__": builtins, "_target": target, "_clear_callee": _clear_callee}
    exec(compile(source, filename, "exec"), scope)
    made = scope[declared.__name__]
    # __wrapped__ (set here) leads inspect and typing.get_type_hints to the declaration, whose
    # globals resolve the annotations.
    functools.update_wrapper(made, declared)
    made.__defaults__ = declared.__defaults__
    made.__kwdefaults__ = declared.__kwdefaults__
    return made


def forwarding(native_class: Any) -> Callable[[F], F]:
    """The decorator of the methods that forward to the methods of ``native_class``."""

    def forward(declared: F) -> F:
        names = _parameters(declared)
        target = getattr(native_class, declared.__name__)
        args = "".join(f", {n}" for n in names[1:])
        return _compile(_FORWARD, declared, target, params=", ".join(names), args=args)

    return forward


def guarded(method: F) -> F:
    """``method``, which drops its object from the traceback of an exception it raises."""
    return _compile(_GUARDED, method, method, params=", ".join(_parameters(method)))
