"""The `fen-quill` command end to end on a small CSV file."""

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import fen_quill
from fen_quill.cli import main, parser

from package_fixtures import claims

COMMAND = os.path.join(os.path.dirname(sys.executable), "fen-quill")


def run(*args, cwd):
    return subprocess.run([COMMAND, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli")
    d = claims()
    rows = d["frame"].assign(ClaimNb=d["claims"], Exposure=d["exposure"], PolicyID=np.arange(3000)).head(1500)
    rows.to_csv(path / "claims.csv", index=False)
    rows.to_parquet(path / "claims.parquet", index=False)
    return path


def test_fit_predict_tables_sql_report(folder):
    fit = run("fit", "--data", "claims.csv", "--target", "ClaimNb", "--exposure", "Exposure", "--drop", "PolicyID",
              "--objective", "poisson", "--param", "n_trees=12", "--param", "learning_rate=0.3", "--model",
              "model.fq", cwd=folder)
    assert fit.returncode == 0, fit.stderr
    assert fit.stdout.strip() == "fitted 12 trees on 1500 rows and 7 features; model written to model.fq"
    model = fen_quill.load(folder / "model.fq")
    frame = pd.read_csv(folder / "claims.csv")
    features = frame.drop(columns=["ClaimNb", "Exposure", "PolicyID"])

    pred = run("predict", "--data", "claims.parquet", "--model", "model.fq", "--exposure", "Exposure",
               "--drop", "ClaimNb", "PolicyID", "--output", "pred.csv", cwd=folder)
    assert pred.returncode == 0, pred.stderr
    expected = model.predict(features, exposure=frame["Exposure"].to_numpy())
    np.testing.assert_allclose(pd.read_csv(folder / "pred.csv")["prediction"], expected, rtol=1e-6)

    tables = run("tables", "--data", "claims.csv", "--model", "model.fq", "--drop", "ClaimNb", "Exposure",
                 "PolicyID", "--top", "2", "--json", "tables.json", "--excel", "tables.xlsx", cwd=folder)
    assert tables.returncode == 0, tables.stderr
    export = json.loads((folder / "tables.json").read_text())
    assert export == json.loads(model.rating_tables(features).to_json())
    assert tables.stdout.startswith(f"intercept {export['f0']:.6g} (log scale")
    assert (folder / "tables.xlsx").stat().st_size > 0

    sql = run("sql", "--data", "claims.csv", "--model", "model.fq", "--drop", "ClaimNb", "Exposure", "PolicyID",
              "--table", "book", "--output", "model.sql", cwd=folder)
    assert sql.returncode == 0, sql.stderr
    assert 'FROM "book"' in (folder / "model.sql").read_text()

    report = run("report", "--data", "claims.csv", "--model", "model.fq", "--target", "ClaimNb", "--exposure",
                 "Exposure", "--drop", "PolicyID", "--output", "report.html", cwd=folder)
    assert report.returncode == 0, report.stderr
    assert "Deviances" in (folder / "report.html").read_text()


@pytest.mark.parametrize("args, message", [
    (["fit", "--data", "nowhere.csv", "--target", "y", "--model", "m.fq"], "fen-quill fit: [Errno 2]"),
    (["fit", "--data", "claims.csv", "--target", "Claims", "--model", "m.fq"],
     "fen-quill fit: --target 'Claims' is not a column of the data"),
    (["fit", "--data", "claims.csv", "--target", "ClaimNb", "--param", "n_trees", "--model", "m.fq"],
     "fen-quill fit: --param takes NAME=VALUE, got 'n_trees'"),
    (["fit", "--data", "claims.csv", "--target", "ClaimNb", "--param", "depth=3", "--model", "m.fq"],
     "fen-quill fit: unknown --param depth"),
    (["fit", "--data", "claims.csv", "--target", "ClaimNb", "--param", "learning_rate=-1", "--model", "m.fq"],
     "fen-quill fit: invalid config: learning_rate"),
    (["predict", "--data", "claims.csv", "--model", "claims.csv"],
     "fen-quill predict: claims.csv is not a fen-quill estimator file"),
])
def test_mistakes_end_in_one_line_and_status_1(folder, args, message, capsys, monkeypatch):
    monkeypatch.chdir(folder)
    assert main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith(message) and err.count("\n") == 1, err


@pytest.mark.parametrize("command", ["fit", "predict", "tables", "sql", "report"])
def test_help_explains_every_option(command, capsys):
    with pytest.raises(SystemExit) as exit:
        main([command, "--help"])
    assert exit.value.code == 0
    text = capsys.readouterr().out
    # Every option is followed by its explanation.
    helps = [a.help for a in parser()._subparsers._group_actions[0].choices[command]._actions]
    assert all(h and len(h) > 10 for h in helps)
    assert "--data" in text
    if command == "fit":
        assert "learning_rate=0.05: Shrinkage applied to every leaf value." in text
