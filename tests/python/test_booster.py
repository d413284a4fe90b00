import ast
import inspect
from pathlib import Path

import pytest

from fen_quill import _fen_quill
from fen_quill._fen_quill import FenQuillError, _Booster

STUB = Path(__file__).resolve().parents[2] / "src" / "fen_quill" / "_fen_quill.pyi"


def stub_parameters():
    """The stub's `_Booster.__init__` parameters: (name, annotation text, default value)."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    booster = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_Booster")
    init = next(n for n in booster.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    args = init.args.args[1:]
    defaults = init.args.defaults
    assert len(defaults) == len(args), "every stub parameter has a default"
    return [(a.arg, ast.unparse(a.annotation), ast.literal_eval(d)) for a, d in zip(args, defaults)]


ANNOTATION_OF = {bool: "bool", int: "int", float: "float"}


def test_signature_agrees_with_the_stub():
    sig = inspect.signature(_Booster)
    stub = stub_parameters()
    assert [p.name for p in sig.parameters.values()] == [name for name, _, _ in stub]
    for (name, annotation, default), p in zip(stub, sig.parameters.values()):
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, name
        assert repr(p.default) == repr(default), name
        if default is None:
            assert annotation.endswith(" | None"), name
        else:
            assert annotation == ANNOTATION_OF[type(default)], name
    assert len(sig.parameters) == 41
    assert _Booster.__doc__ == "Low-level Python booster wrapper."
    assert _Booster.__module__ == "_fen_quill"


def test_package_is_marked_typed():
    assert (STUB.parent / "py.typed").is_file()


def test_registered_after_the_exceptions():
    names = [n for n in vars(_fen_quill) if not n.startswith("__")]
    assert names.index("_Booster") == 5


def test_defaults_and_positional_arguments_construct():
    assert isinstance(_Booster(), _Booster)
    assert isinstance(_Booster(10, 0.1, 2.0), _Booster)
    assert isinstance(_Booster(objective="Binary-LogLoss", hist_precision=" Quantized ", n_jobs=2), _Booster)
    assert isinstance(_Booster(subsample=2.0, mvs_min_rows=0, cell_refit_base=1.0), _Booster)


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        (dict(n_trees="10"), TypeError, "'n_trees'"),
        (dict(n_trees=1.5), TypeError, "'n_trees'"),
        (dict(max_bin=300), OverflowError, "'max_bin'"),
        (dict(seed=-1), OverflowError, "'seed'"),
        (dict(seed=2**64), OverflowError, "'seed'"),
        (dict(n_bags=70000), OverflowError, "'n_bags'"),
        (dict(learning_rate="fast"), TypeError, "'learning_rate'"),
        (dict(objective=3), TypeError, "'objective'"),
        (dict(nesterov=1), TypeError, "'nesterov'"),
        (dict(n_jobs=-2), OverflowError, "'n_jobs'"),
        (dict(cell_refit_gamma=10**400), OverflowError,
         "^argument 'cell_refit_gamma' must be a float, got an int too large to convert to float$"),
        (dict(learning_rate=-(10**400)), OverflowError, "'learning_rate'"),
        (dict(max_delta_step=10**400), OverflowError, "'max_delta_step'"),
        (dict(cell_refit_base=10**400), OverflowError, "'cell_refit_base'"),
        (dict(cell_refit_gamma=[2.0]), TypeError, "^argument 'cell_refit_gamma' must be a float, not list$"),
        (dict(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    ],
)
def test_conversion_errors_name_the_parameter(kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        _Booster(**kwargs)


def test_argument_given_twice_or_too_many():
    with pytest.raises(TypeError, match="given by name"):
        _Booster(5, n_trees=5)
    with pytest.raises(TypeError, match="at most 41"):
        _Booster(*([None] * 42))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(n_trees=0), "invalid config: n_trees must be > 0"),
        (dict(learning_rate=float("nan")), "invalid config: learning_rate must be finite and > 0, got NaN"),
        (dict(learning_rate=1e300), "invalid config: learning_rate must be finite and > 0, got inf"),
        (dict(max_bin=255), "invalid config: max_bin must be <= 254, got 255"),
        (dict(objective=" poisson"), "invalid config: unknown objective ` poisson`"),
        (dict(hist_precision="half"), "invalid config: hist_precision must be 'full' or 'quantized', got \"half\""),
        (dict(subsample=0.0), "invalid config: MVS rate must be finite and in (0, 1], got 0"),
        (dict(n_bags=1, cell_refit_base=1.0), "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
        (dict(n_bags=2, bag_subsample=0.0), "invalid config: OuterBag bag_subsample must be finite and > 0"),
        (dict(n_bags=2, cell_refit_base=0.0), "invalid config: OuterBag cell_refit base must be finite and > 0"),
        (dict(n_bags=2, cell_refit_base=1.0, cell_refit_gamma=-1.0),
         "invalid config: OuterBag cell_refit gamma must be finite and >= 0"),
        (dict(path_smooth=-1.0), "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -1"),
        (dict(n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
        (dict(nesterov=True, n_trees=0), "invalid config: nesterov/AGBM acceleration is experimental"),
        # Positive, but zero as float32: refused, showing what was given.
        (dict(learning_rate=1e-50),
         "invalid config: learning_rate must be finite and > 0, got 0." + "0" * 49 + "1 (0 as float32)"),
    ],
)
def test_invalid_options_raise_fenquill_error(kwargs, message):
    with pytest.raises(FenQuillError) as info:
        _Booster(**kwargs)
    assert type(info.value) is FenQuillError
    assert str(info.value).startswith(message)
