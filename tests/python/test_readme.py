"""The README's usage section runs as written: its Python blocks in order in
one namespace, then its `fen-quill` commands on a CSV of the same data."""

import os
import pathlib
import re
import shlex
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", README.read_text(), flags=re.S)


def test_readme_code_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    python = blocks("python")
    assert len(python) >= 4
    namespace = {}
    for code in python:
        exec(compile(code, str(README), "exec"), namespace)
    assert pathlib.Path("report.html").exists() and pathlib.Path("tables.xlsx").exists()
    namespace["X"].assign(ClaimNb=namespace["claims"], Exposure=namespace["exposure"]).to_csv("claims.csv",
                                                                                            index=False)
    bin_dir = os.path.dirname(sys.executable)
    commands = [line[2:] for block in blocks("console") for line in block.splitlines() if line.startswith("$ ")]
    assert [shlex.split(c)[1] for c in commands] == ["fit", "tables", "sql", "report"]
    for command in commands:
        args = shlex.split(command)
        out = subprocess.run([os.path.join(bin_dir, args[0]), *args[1:]], capture_output=True, text=True,
                             timeout=300)
        assert out.returncode == 0, (command, out.stderr)
