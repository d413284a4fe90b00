"""The package's annotations: mypy (strict, the project's configuration)
passes the installed package and a user's script (typed_usage.py), and
rejects, each on its own line, the mistakes the annotations are there to
catch. The declarations the checker sees instead of what runs (the
estimators' __init__ and metadata requests, scikit-learn's bases, the lazy
names of the package) are held to the runtime here."""

from __future__ import annotations

import ast
import inspect
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

import fen_quill  # noqa: E402
from fen_quill import FenQuillClassifier, FenQuillRegressor, _fen_quill, _typing  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
USAGE = HERE / "typed_usage.py"
PACKAGE = Path(fen_quill.__file__).resolve().parent  # the installed package, not src/

# Each case: a script that must fail type checking on its last line, with
# this error code. The lines before it set up as a user would, and must pass.
PRELUDE = """\
import numpy as np
import fen_quill
from fen_quill import FenQuillClassifier, FenQuillRegressor
from fen_quill.datasets import motor_claims, motor_claims_frame
X = np.zeros((4, 2))
y = np.zeros(4)
model = FenQuillRegressor(objective="poisson").fit(X, y)
clf = FenQuillClassifier().fit(X, y)
"""
MUST_FAIL = [
    ("str_for_int_option", 'FenQuillRegressor(n_trees="100")', "arg-type"),
    ("misspelt_option", "FenQuillClassifier(n_tress=100)", "call-arg"),
    ("unknown_objective", 'FenQuillRegressor(objective="posson")', "arg-type"),
    ("classifier_takes_no_objective", 'FenQuillClassifier(objective="logistic")', "call-arg"),
    ("misspelt_method", "model.predcit(X)", "attr-defined"),
    ("misspelt_fitted_attribute", "clf.class_", "attr-defined"),
    ("classifier_predicts_without_exposure", "clf.predict(X, exposure=y)", "call-arg"),
    ("fit_returns_its_own_class", "c: FenQuillClassifier = FenQuillRegressor().fit(X, y)", "assignment"),
    ("predict_returns_an_array", "s: str = model.predict(X)", "assignment"),
    ("unknown_sql_dialect", 'model.to_sql(X, dialect="mysql")', "arg-type"),
    ("intercept_is_a_number", "model.rating_tables(X).intercept.upper()", "attr-defined"),
    ("classifier_tables_may_be_per_class", "clf.rating_tables(X).intercept", "union-attr"),
    ("load_gives_either_estimator", 'fen_quill.load("model.fq").predict_proba(X)', "union-attr"),
    ("classifier_routes_no_exposure", "clf.set_fit_request(exposure=True)", "call-arg"),
    ("data_set_keys", 'motor_claims()["X"]', "typeddict-item"),
    ("frame_data_set_keys", 'motor_claims_frame()["x"]', "typeddict-item"),
]

ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run over the package, the usage script and every case: the
    errors by file name (the package's under "fen_quill")."""
    work = tmp_path_factory.mktemp("mypy")
    # As modules beside each other (mypy takes files or modules, not both).
    shutil.copy(USAGE, work)
    modules = ["-p", "fen_quill", "-m", USAGE.stem]
    for name, line, _ in MUST_FAIL:
        (work / f"bad_{name}.py").write_text(PRELUDE + line + "\n")
        modules += ["-m", f"bad_{name}"]
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir",
         str(work / "cache"), "--show-error-codes", "--no-error-summary", "--no-pretty", *modules],
        cwd=work, capture_output=True, text=True, timeout=600)
    assert out.returncode in (0, 1), out.stdout + out.stderr  # 2: mypy itself failed
    errors: dict[str, list[tuple[int, str, str]]] = {}
    for text in out.stdout.splitlines():
        match = ERROR.match(text)
        if match is None:
            continue
        file = Path(match["file"])
        key = "fen_quill" if PACKAGE in (work / file).resolve().parents else file.name
        errors.setdefault(key, []).append((int(match["line"]), match["code"], text))
    return errors, out.stdout


def test_the_package_and_a_users_script_pass(mypy_errors):
    errors, stdout = mypy_errors
    assert not errors.get("fen_quill"), stdout
    assert not errors.get(USAGE.name), stdout


@pytest.mark.parametrize("name, line, code", MUST_FAIL, ids=[c[0] for c in MUST_FAIL])
def test_mistakes_fail_on_their_line(mypy_errors, name, line, code):
    errors, stdout = mypy_errors
    last = PRELUDE.count("\n") + 1
    assert [(n, c) for n, c, _ in errors.get(f"bad_{name}.py", [])] == [(last, code)], stdout


def test_the_users_script_runs(tmp_path):
    sys.path.insert(0, str(HERE))
    try:
        import typed_usage
    finally:
        sys.path.remove(str(HERE))
    typed_usage.main(str(tmp_path))


# -- what the checker sees against what runs ---------------------------------

def _declared(cls: type) -> dict[str, ast.FunctionDef]:
    """The methods `cls` declares for the type checker only (in its `if
    TYPE_CHECKING:` block)."""
    tree = ast.parse(inspect.getsource(cls))
    body = tree.body[0]
    assert isinstance(body, ast.ClassDef)
    return {f.name: f for node in body.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"
            for f in node.body if isinstance(f, ast.FunctionDef)}


def _keywords(function: ast.FunctionDef) -> dict[str, object]:
    """Keyword-only parameter names and their defaults (Ellipsis: none given)."""
    return {a.arg: ast.literal_eval(d) if d is not None else inspect.Parameter.empty
            for a, d in zip(function.args.kwonlyargs, function.args.kw_defaults)}


@pytest.mark.parametrize("cls", [FenQuillRegressor, FenQuillClassifier])
def test_declared_init_is_the_runtime_one(cls):
    declared = _declared(cls)["__init__"]
    runtime = inspect.signature(cls).parameters
    assert declared.args.kwarg is not None and ast.unparse(declared.args.kwarg.annotation) == \
        "Unpack[BoosterOptions]"
    explicit = _keywords(declared)
    assert set(explicit) | set(_typing.BoosterOptions.__annotations__) == set(runtime)
    assert not set(explicit) & set(_typing.BoosterOptions.__annotations__)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in runtime.values())
    assert {n: runtime[n].default for n in explicit} == explicit


def test_booster_options_are_typed_as_in_the_stub():
    stub = ast.parse((Path(_fen_quill.__file__).parent / "_fen_quill.pyi").read_text())
    booster = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "_Booster")
    init = next(f for f in booster.body if isinstance(f, ast.FunctionDef) and f.name == "__init__")
    in_stub = {a.arg: ast.unparse(a.annotation) for a in init.args.args[1:] if a.annotation is not None}
    typed = {name: t.__forward_arg__ for name, t in _typing.BoosterOptions.__annotations__.items()}
    # The estimators leave these to their own declarations: the classifier
    # takes neither objective nor tweedie_rho, and both take 'auto' noise.
    assert typed == {n: t for n, t in in_stub.items() if n not in ("objective", "tweedie_rho", "random_strength")}


@pytest.mark.parametrize("cls", [FenQuillRegressor, FenQuillClassifier])
def test_declared_metadata_requests_are_scikit_learns(cls):
    declared = {n: f for n, f in _declared(cls).items() if n.startswith("set_")}
    runtime = {n for n in dir(cls) if n.startswith("set_") and n.endswith("_request")}
    assert set(declared) == runtime
    for name, function in declared.items():
        runtime_names = set(inspect.signature(getattr(cls(), name)).parameters) - {"self"}
        assert set(_keywords(function)) == runtime_names, name


@pytest.mark.parametrize("base", ["BaseEstimator", "RegressorMixin", "ClassifierMixin"])
def test_typed_bases_declare_what_scikit_learn_has(base):
    import sklearn.base

    tree = ast.parse(inspect.getsource(_typing))
    declared = next(n for node in tree.body if isinstance(node, ast.If) for n in node.body
                    if isinstance(n, ast.ClassDef) and n.name == base)
    runtime = getattr(sklearn.base, base)
    assert getattr(_typing, base) is runtime
    for function in declared.body:
        assert isinstance(function, ast.FunctionDef)
        names = [a.arg for a in function.args.args + function.args.kwonlyargs]
        real = [p for p in inspect.signature(getattr(runtime, function.name)).parameters.values()
                if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
        assert names == [p.name for p in real], function.name


def test_lazy_names_are_declared_for_the_checker():
    tree = ast.parse(inspect.getsource(fen_quill))
    declared = {alias.asname or alias.name: stmt.module for node in tree.body if isinstance(node, ast.If)
                for stmt in node.body if isinstance(stmt, ast.ImportFrom) for alias in stmt.names}
    assert declared == fen_quill._LAZY
