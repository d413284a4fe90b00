"""The `fen-quill` command: fit, predict, tables, sql and report on CSV or
Parquet files, a thin layer over the estimators.

Every error a user can cause (a missing file or column, a bad option, a
refused fit) ends with one line on standard error and exit status 1.
"""

from __future__ import annotations

import argparse
import ast
import inspect
import sys
from typing import TYPE_CHECKING, Any

from fen_quill import _fen_quill

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    import pandas as pd

    from fen_quill.estimators import FenQuillClassifier, FenQuillRegressor
    from fen_quill.rating_tables import RatingTables

EPILOG_PARAMS = "booster options (--param NAME=VALUE), with their defaults:\n" + "\n".join(
    f"  {name}={inspect.signature(_fen_quill._Booster).parameters[name].default!r}: {doc}"
    for name, doc in _fen_quill._Booster._option_docs())


class UsageError(Exception):
    """A mistake of the caller's, told in one line."""


def read_table(path: str) -> pd.DataFrame:
    """A CSV or Parquet file (by its ending) as a DataFrame."""
    import pandas as pd

    if path.endswith((".parquet", ".pq")):
        from fen_quill._optional import import_optional

        import_optional("pyarrow", "reading Parquet files")
        return pd.read_parquet(path)
    return pd.read_csv(path)


def _parse_param(text: str) -> tuple[str, object]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise UsageError(f"--param takes NAME=VALUE, got {text!r}")
    try:
        parsed = ast.literal_eval(value)
    except (ValueError, SyntaxError):
        parsed = value  # a bare word: a string option such as hist_precision=quantized
    return name.strip(), parsed


def _split(frame: pd.DataFrame, args: argparse.Namespace, *,
           need_target: bool) -> tuple[pd.DataFrame, npt.NDArray[Any] | None, npt.NDArray[Any] | None]:
    """The feature columns, target and exposure of `frame` as the options name them."""
    for option, column in (("--target", args.target if need_target else None), ("--exposure", args.exposure),
                           ("--weight", getattr(args, "weight", None))):
        if column is not None and column not in frame.columns:
            raise UsageError(f"{option} {column!r} is not a column of the data (columns: {', '.join(frame.columns)})")
    drop = [c for c in (getattr(args, "target", None), args.exposure, getattr(args, "weight", None),
                        *getattr(args, "drop", [])) if c is not None and c in frame.columns]
    features = frame.drop(columns=drop)
    if getattr(args, "features", None):
        missing = [c for c in args.features if c not in frame.columns]
        if missing:
            raise UsageError(f"--features names columns the data does not have: {', '.join(missing)}")
        features = frame[args.features]
    exposure = frame[args.exposure].to_numpy() if args.exposure else None
    target = frame[args.target].to_numpy() if need_target else None
    return features, target, exposure


def cmd_fit(args: argparse.Namespace) -> None:
    from fen_quill import FenQuillClassifier, FenQuillRegressor

    frame = read_table(args.data)
    X, y, exposure = _split(frame, args, need_target=True)
    params = dict(_parse_param(p) for p in args.param)
    params["verbose"] = args.verbose
    if args.objective in ("logistic", "classification"):
        if args.exposure:
            raise UsageError("--exposure applies to the poisson, gamma and tweedie objectives")
        model: FenQuillClassifier | FenQuillRegressor = FenQuillClassifier()
    else:
        params["objective"] = args.objective
        model = FenQuillRegressor()
    known = model.get_params()
    unknown = sorted(set(params) - set(known))
    if unknown:
        raise UsageError(f"unknown --param {', '.join(unknown)} (see fen-quill fit --help for the options)")
    model.set_params(**params)
    weight = frame[args.weight].to_numpy() if args.weight else None
    if isinstance(model, FenQuillRegressor):
        model.fit(X, y, sample_weight=weight, exposure=exposure)
    else:
        model.fit(X, y, sample_weight=weight)
    model.save(args.model)
    print(f"fitted {model.n_trees_} trees on {len(X)} rows and {X.shape[1]} features; model written to {args.model}")


def _load(args: argparse.Namespace) -> FenQuillRegressor | FenQuillClassifier:
    from fen_quill import load

    return load(args.model)


def cmd_predict(args: argparse.Namespace) -> None:
    from fen_quill import FenQuillClassifier

    model = _load(args)
    frame = read_table(args.data)
    X, _, exposure = _split(frame, args, need_target=False)
    out = frame.copy() if args.keep_columns else frame.iloc[:, :0].copy()
    if isinstance(model, FenQuillClassifier):
        proba = model.predict_proba(X)
        for k, c in enumerate(model.classes_):
            out[f"proba_{c}"] = proba[:, k]
        out["prediction"] = model.predict(X)
    else:
        out["prediction"] = model.predict(X, exposure=exposure)
    _write_table(out, args.output)


def _write_table(frame: pd.DataFrame, path: str | None) -> None:
    if path is None:
        frame.to_csv(sys.stdout, index=False)
    elif path.endswith((".parquet", ".pq")):
        frame.to_parquet(path, index=False)
    else:
        frame.to_csv(path, index=False)


def _tables(args: argparse.Namespace) -> RatingTables | dict[str, RatingTables]:
    model = _load(args)
    frame = read_table(args.data)
    X, _, _ = _split(frame, args, need_target=False)
    return model.rating_tables(X, ref_measure=args.ref_measure)


def cmd_tables(args: argparse.Namespace) -> None:
    tables = _tables(args)
    if isinstance(tables, dict):
        if args.json:
            import json

            text = json.dumps({label: json.loads(t.to_json()) for label, t in tables.items()}, indent=2)
            _write_text(text, args.json)
        for label, t in tables.items():
            print(f"class {label}\n{t.to_text(max_tables=args.top, max_rows=args.rows)}\n")
        return
    if args.json:
        _write_text(tables.to_json(), args.json)
    if args.excel:
        tables.to_excel(args.excel)
    print(tables.to_text(max_tables=args.top, max_rows=args.rows))


def _write_text(text: str, path: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def cmd_sql(args: argparse.Namespace) -> None:
    model = _load(args)
    frame = read_table(args.data)
    X, _, _ = _split(frame, argparse.Namespace(**{**vars(args), "exposure": None}), need_target=False)
    sql = model.to_sql(X, table=args.table, dialect=args.dialect, exposure=args.exposure_column)
    if args.output:
        _write_text(sql + "\n", args.output)
        print(f"SQL written to {args.output}")
    else:
        print(sql)


def cmd_report(args: argparse.Namespace) -> None:
    model = _load(args)
    frame = read_table(args.data)
    X, y, exposure = _split(frame, args, need_target=args.target is not None)
    path = model.report(X, args.output, y=y, exposure=exposure, title=args.title)
    print(f"report written to {path}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="fen-quill",
        description="Fit interpretable boosting models on CSV or Parquet files and read them as rating tables, "
                    "SQL and an HTML report. Files ending in .parquet or .pq are read as Parquet (needs pyarrow), "
                    "anything else as CSV with a header line.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def data_options(s: argparse.ArgumentParser, target_required: bool) -> None:
        s.add_argument("--data", required=True, help="the rows: a CSV file with a header line, or Parquet")
        s.add_argument("--target", required=target_required,
                       help="the column to predict; it is not used as a feature"
                       + ("" if target_required else " (given: the report shows deviances)"))
        s.add_argument("--exposure", help="the exposure column (policy-years, say), > 0 in every row, for the "
                                          "poisson, gamma and tweedie objectives; it is not used as a feature")
        s.add_argument("--drop", nargs="*", default=[], metavar="COLUMN",
                       help="columns of the data that are not features (identifiers, say)")
        s.add_argument("--features", nargs="*", metavar="COLUMN",
                       help="use only these columns as features (default: every column but the target, "
                            "exposure, weight and dropped ones)")

    def model_option(s: argparse.ArgumentParser, writing: bool) -> None:
        s.add_argument("--model", required=True,
                       help="the model file to write" if writing else "the model file written by fen-quill fit")

    s = sub.add_parser("fit", help="fit a model and save it", epilog=EPILOG_PARAMS,
                       formatter_class=argparse.RawDescriptionHelpFormatter,
                       description="Fit a model on the rows of --data and write it to --model. Text and category "
                                   "columns become categorical features; empty cells are missing values.")
    data_options(s, target_required=True)
    s.add_argument("--objective", default="squared_error",
                   choices=["squared_error", "poisson", "gamma", "tweedie", "logistic", "classification"],
                   help="the loss: squared_error, poisson, gamma or tweedie for a regression; logistic or "
                        "classification for class labels (two classes: logistic; more: softmax) "
                        "(default: squared_error)")
    s.add_argument("--weight", help="a column of row weights (>= 0)")
    s.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                   help="a booster option, repeatable (--param n_trees=500 --param learning_rate=0.1); "
                        "the options are listed below")
    s.add_argument("--verbose", type=int, default=0, choices=[0, 1, 2],
                   help="progress: 0 none (default), 1 a progress bar, 2 a line every tenth of the fit")
    model_option(s, writing=True)
    s.set_defaults(run=cmd_fit)

    s = sub.add_parser("predict", help="predict the rows of a file",
                       description="Write the model's prediction of every row of --data as CSV (to standard "
                                   "output, or --output). With --exposure a log-link model predicts the "
                                   "expected value for that exposure, else the rate per unit of exposure.")
    data_options(s, target_required=False)
    model_option(s, writing=False)
    s.add_argument("--output", help="the file to write (.csv, or .parquet); default: standard output")
    s.add_argument("--keep-columns", action="store_true", help="write the input columns before the prediction")
    s.set_defaults(run=cmd_predict)

    s = sub.add_parser("tables", help="print the rating tables, and write them as JSON or Excel",
                       description="Explain the model on the reference rows of --data as rating tables, in "
                                   "order of their share of the variance, and print them.")
    data_options(s, target_required=False)
    model_option(s, writing=False)
    s.add_argument("--top", type=int, default=None, help="print only the first N tables (default: all)")
    s.add_argument("--rows", type=int, default=40, help="print at most N cells of a table (default: 40)")
    s.add_argument("--json", metavar="FILE", help="also write the rating export (JSON) to FILE")
    s.add_argument("--excel", metavar="FILE", help="also write an Excel workbook (overview and a sheet per table)")
    s.add_argument("--ref-measure", default=None, choices=["product_marginals", "uniform"],
                   help="the reference measure tables are centred under (default: product_marginals)")
    s.set_defaults(run=cmd_tables)

    s = sub.add_parser("sql", help="write the model as one SQL SELECT",
                       description="Write one SELECT that scores the rows of a database table from the rating "
                                   "tables on the reference rows of --data.")
    data_options(s, target_required=False)
    model_option(s, writing=False)
    s.add_argument("--table", default="policies", help="the table the query reads (default: policies)")
    s.add_argument("--dialect", default="sqlite", choices=["sqlite", "postgresql", "duckdb"],
                   help="the SQL dialect (default: sqlite)")
    s.add_argument("--exposure-column", help="multiply the prediction by this column of the table")
    s.add_argument("--output", help="the file to write; default: standard output")
    s.set_defaults(run=cmd_sql)

    s = sub.add_parser("report", help="write the HTML report",
                       description="Write one self-contained HTML file: settings, deviances (with --target), "
                                   "the exactness checks and every rating table with its plot.")
    data_options(s, target_required=False)
    model_option(s, writing=False)
    s.add_argument("--output", default="report.html", help="the HTML file to write (default: report.html)")
    s.add_argument("--title", help="the page title")
    s.set_defaults(run=cmd_report)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        print("fen-quill: interrupted", file=sys.stderr)
        return 130
    except (UsageError, ValueError, TypeError, KeyError, OSError, ImportError, _fen_quill.FenQuillError) as e:
        message = str(e).splitlines()[0] if str(e) else type(e).__name__
        print(f"fen-quill {args.command}: {message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
