# SPDX-License-Identifier: Apache-2.0
# The package as shipped: its stub agrees with the module, every call has a docstring, and
# the README's Python example runs as written.
import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import noltcrypt
from conftest import run_python

PACKAGE = Path(noltcrypt.__file__).parent
README = Path(__file__).resolve().parents[2] / "README.md"


def stub():
    return ast.parse((PACKAGE / "__init__.pyi").read_text(encoding="utf-8"))


def test_package_files():
    assert (PACKAGE / "py.typed").is_file()
    assert (PACKAGE / "__init__.pyi").is_file()
    assert noltcrypt.Sealer.__module__ == "noltcrypt"


def test_stub_names_what_the_module_has():
    tree = stub()
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    public = {n for n in names if not n.startswith("_")} | {"__version__"}
    assert public == set(noltcrypt.__all__)
    assert set(noltcrypt.__all__) == {n for n in dir(noltcrypt) if not n.startswith("_")} | {
        "__version__"}


def stub_parameters(function):
    args = function.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, None if d is None else ast.literal_eval(d))
            for a, d in zip(args.args, defaults)]


def runtime_parameters(function):
    return [(p.name, None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(function).parameters.values()]


def test_stub_signatures_match():
    tree = stub()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    for name, node in functions.items():
        assert stub_parameters(node) == runtime_parameters(getattr(noltcrypt, name)), name
    sealer = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Sealer")
    methods = {n.name: n for n in sealer.body if isinstance(n, ast.FunctionDef)}
    for name in ("seal", "open"):
        assert stub_parameters(methods[name]) == runtime_parameters(
            getattr(noltcrypt.Sealer, name)), name
    assert stub_parameters(methods["__new__"])[1:] == runtime_parameters(noltcrypt.Sealer)
    codes = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ErrorCode")
    assert {t.targets[0].id: t.value.value for t in codes.body} == {
        c.name: c.value for c in noltcrypt.ErrorCode}


def test_every_call_has_a_docstring():
    objects = [noltcrypt, noltcrypt.Sealer, noltcrypt.Sealer.seal, noltcrypt.Sealer.open,
               noltcrypt.Sealer.seal_count, noltcrypt.ErrorCode, noltcrypt.Error]
    objects += [getattr(noltcrypt, n) for n in noltcrypt.__all__ if callable(getattr(noltcrypt, n))]
    missing = [repr(o) for o in objects if not (inspect.getdoc(o) or "").strip()]
    assert not missing


def readme_example():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs_as_written():
    code = readme_example()
    assert len(code.strip().splitlines()) <= 12
    result = run_python(code)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == "AUTHENTICATION_FAILED gcm: message authentication failed\n"


def test_import_prints_nothing_and_starts_no_thread():
    result = run_python("import threading, noltcrypt; print(threading.active_count())")
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"1\n" and result.stderr == b""


GOOD = '''
import noltcrypt
key: bytearray = noltcrypt.generate_key(16)
sealer = noltcrypt.Sealer(key)
sealed: str = sealer.seal("text", b"ad")
opened: bytes = sealer.open(sealed, "ad")
pair: tuple[bytes, int] = noltcrypt.open_with_any([sealer], sealed.encode())
count: int = sealer.seal_count + noltcrypt.MAX_SEALS_PER_KEY
try:
    noltcrypt.decrypt(memoryview(sealed.encode()), bytes(key))
except noltcrypt.InvalidBase64 as err:
    offset: int = err.offset
    code: noltcrypt.ErrorCode = err.code
except noltcrypt.Error as err:
    code = err.code
'''
BAD = [  # each line a misuse that the stub must refuse
    "n: int = noltcrypt.Sealer(b'k' * 16).seal(b'x')",
    "noltcrypt.Sealer(b'k' * 16).open(123)",
    "noltcrypt.Sealer('a str is not a key')",
    "noltcrypt.encrypt(b'x', 'a str is not a key')",
    "s: str = noltcrypt.decrypt('x', b'k' * 16)",
    "noltcrypt.generate_key('32')",
    "noltcrypt.Sealer(b'k' * 16).seal_count = 1",
]


def test_the_stub_types_real_use(tmp_path):
    # mypy reads the package as shipped, stub and py.typed, from where this suite imports it.
    good, bad = tmp_path / "good.py", tmp_path / "bad.py"
    good.write_text(GOOD)
    bad.write_text("import noltcrypt\n" + "\n".join(BAD) + "\n")
    env = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
            "--cache-dir", os.devnull, "--config-file", os.devnull]
    done = subprocess.run(mypy + [str(good)], capture_output=True, env=env, check=False)
    assert done.returncode == 0, done.stdout.decode()
    done = subprocess.run(mypy + [str(bad)], capture_output=True, env=env, check=False)
    lines = {int(m.group(1)) for m in re.finditer(r"bad\.py:(\d+): error", done.stdout.decode())}
    assert lines == set(range(2, 2 + len(BAD))), done.stdout.decode()
