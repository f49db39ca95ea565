"""Writes the type stubs' docstrings from the installed package's, or checks that they are those.

    python scripts/stub_docs.py            # rewrite the docstrings of src/velmora/*.pyi
    python scripts/stub_docs.py --check    # list each one that differs or is missing; exit 1 if any

Run it with the interpreter that has velmora installed (after ``make install``, ``.venv/bin/python``):
the texts come from the runtime objects, the native modules' from their C++ sources, the package's
functions' from their Python sources. Each stub function, overload, method and class that the
runtime documents carries that text exactly, in triple double quotes; the rest of a stub is left
byte for byte. A stub's module docstring is its own: it says what the stub covers. The tests check
the installed stubs, so install the package again after a rewrite.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import sys
from pathlib import Path

# The stubs, by the module they describe.
STUBS = {
    "velmora": "__init__.pyi",
    "velmora.blockwise_velmora": "blockwise_velmora.pyi",
    "velmora.clean_velmora": "clean_velmora.pyi",
}
SOURCE_STUBS = Path(__file__).resolve().parent.parent / "src" / "velmora"

Definition = ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef


def compiled(text: str) -> str | None:
    """The docstring this interpreter makes of ``text`` written in a function."""
    scope: dict[str, object] = {}
    exec(f"def f():\n    {text!r}\n", scope)
    return scope["f"].__doc__


def written(obj: object) -> str | None:
    """The object's docstring as its source writes it.

    A native object's ``__doc__`` is its C++ text as written. Python 3.13 and later strip the
    indentation of a docstring they compile from Python source, so for a Python function or class
    the text is read from its source, which makes the stubs the same on every interpreter; unless
    the source's text is not what ``__doc__`` holds (a docstring set at run time).
    """
    doc = getattr(obj, "__doc__", None)
    if doc is None:
        return None
    try:
        source = inspect.getsource(obj)
    except (OSError, TypeError):
        return doc
    # A method's source is indented; under "if 1:" it parses as it stands, its literals untouched.
    indented = source[:1].isspace()
    node = ast.parse("if 1:\n" + source if indented else source).body[0]
    if indented:
        node = node.body[0]
    text = ast.get_docstring(node, clean=False) if isinstance(node, Definition) else None
    return text if text is not None and compiled(text) == doc else doc


def runtime_texts(module_name: str) -> dict[str, str]:
    """Qualified name -> docstring, for what the module exports and the methods of its classes.

    What it exports: the names of its ``__all__``, or else the public functions and classes it
    defines itself (not those it imports, nor a second name for one of its own).
    """
    module = importlib.import_module(module_name)
    exported = getattr(module, "__all__", None)
    names = exported if exported is not None else [n for n in vars(module) if not n.startswith("_")]
    texts = {}
    for name in names:
        obj = getattr(module, name)
        if not (inspect.isclass(obj) or inspect.isroutine(obj)) or getattr(obj, "__name__", None) != name:
            continue
        if exported is None and getattr(obj, "__module__", None) != module_name:
            continue
        members = [(name, obj)]
        if inspect.isclass(obj):
            members += [
                (f"{name}.{member}", value)
                for member, value in vars(obj).items()
                if (inspect.isroutine(value) or isinstance(value, property))
                and (not member.startswith("_") or (member.startswith("__") and member.endswith("__")))
            ]
        for qualname, value in members:
            text = written(value)
            if text is not None:
                texts[qualname] = text
    return texts


def stub_definitions(tree: ast.Module) -> dict[str, list[Definition]]:
    """Qualified name -> the stub's definitions of it (each overload is one), at module and class level."""
    found: dict[str, list[Definition]] = {}
    for node in tree.body:
        if isinstance(node, Definition):
            found.setdefault(node.name, []).append(node)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, Definition):
                    found.setdefault(f"{node.name}.{member.name}", []).append(member)
    return found


def docstring_node(node: Definition) -> ast.Expr | None:
    """The statement that is the definition's docstring, if it has one."""
    first = node.body[0]
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
        return first
    return None


def literal(text: str) -> str:
    """``text`` in triple double quotes, as written: escaped only where such a literal could not hold it."""
    body = text.replace("\\", "\\\\")
    body = "".join(c if c == "\n" or c.isprintable() else c.encode("unicode_escape").decode() for c in body)
    body = body.replace('"""', '""\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    result = f'"""{body}"""'
    assert ast.literal_eval(result) == text, text
    return result


def problems(module_name: str, stub: Path) -> list[str]:
    """What differs between the stub's docstrings and the runtime's, one line each."""
    texts = runtime_texts(module_name)
    found = stub_definitions(ast.parse(stub.read_bytes()))
    out = [f"{stub}: {name}: documented at run time, not declared in the stub" for name in texts if name not in found]
    for qualname, nodes in found.items():
        for node in nodes:
            doc = docstring_node(node)
            text = texts.get(qualname)
            if doc is None and text is not None:
                out.append(f"{stub}:{node.lineno}: {qualname}: no docstring; the runtime has one")
            elif doc is not None and text is None:
                out.append(f"{stub}:{doc.lineno}: {qualname}: a docstring the runtime does not have")
            elif doc is not None and doc.value.value != text:
                out.append(f"{stub}:{doc.lineno}: {qualname}: the docstring differs from the runtime's")
    return out


def rewritten(module_name: str, source: bytes) -> bytes:
    """The stub's source with every docstring the runtime has written in, all else as it was."""
    texts = runtime_texts(module_name)
    lines = source.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))

    def offset(lineno: int, col: int) -> int:  # ast's columns count UTF-8 bytes
        return starts[lineno - 1] + col

    edits: list[tuple[int, int, bytes]] = []
    for qualname, nodes in stub_definitions(ast.parse(source)).items():
        if qualname not in texts:
            continue
        new = literal(texts[qualname]).encode()
        for node in nodes:
            first = node.body[0]
            start = offset(first.lineno, first.col_offset)
            end = offset(first.end_lineno, first.end_col_offset)
            on_own_line = not source[starts[first.lineno - 1] : start].strip()
            lone_ellipsis = (
                len(node.body) == 1 and isinstance(first, ast.Expr) and getattr(first.value, "value", None) is Ellipsis
            )
            if docstring_node(node) is not None or (lone_ellipsis and on_own_line):
                edits.append((start, end, new))
            elif lone_ellipsis:
                # "def f() -> int: ...": the docstring goes on the next line, indented under the def.
                header = lines[node.lineno - 1]
                indent = header[: len(header) - len(header.lstrip())] + b"    "
                colon = len(source[:start].rstrip())
                edits.append((colon, end, b"\n" + indent + new))
            elif on_own_line:
                line_start = starts[first.lineno - 1]
                edits.append((line_start, line_start, source[line_start:start] + new + b"\n"))
            else:
                raise SystemExit(f"{qualname}: the body starts on the header line; cannot place a docstring")
    for start, end, new in sorted(edits, reverse=True):
        source = source[:start] + new + source[end:]
    return source


def differences(stubs: Path) -> list[str]:
    """Every difference between the docstrings of the stubs in ``stubs`` and the runtime's."""
    return [line for module_name, name in STUBS.items() for line in problems(module_name, stubs / name)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="only list the differences; exit 1 if there are any")
    parser.add_argument("--stubs", type=Path, default=SOURCE_STUBS, help="the directory of the .pyi files")
    args = parser.parse_args(argv)
    if not args.check:
        for module_name, name in STUBS.items():
            stub = args.stubs / name
            source = stub.read_bytes()
            new = rewritten(module_name, source)
            if new != source:
                stub.write_bytes(new)
                print(f"rewrote {stub}")
    # After a rewrite, what is left is what a rewrite cannot settle: a stub docstring without a source.
    found = differences(args.stubs)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
