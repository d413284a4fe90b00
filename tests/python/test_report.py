"""The HTML report, rendered in headless Chromium: the title, one table per
effect, no console errors, nothing fetched; a screenshot is kept in
build/test-artifacts/."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from package_fixtures import claims, poisson_model

ARTIFACTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "test-artifacts"


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("headless Chromium is not installed (make test installs Debian's chromium when run as root; "
                "otherwise: apt-get install chromium)")


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    d = claims()
    path = tmp_path_factory.mktemp("report") / "report.html"
    poisson_model().report(d["frame"], path, d["claims"], exposure=d["exposure"])
    return path


def browse(path, *flags):
    args = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
            *flags, path.as_uri()]
    return subprocess.run(args, capture_output=True, text=True, timeout=180,
                          env=os.environ | {"HOME": str(path.parent)})


def test_report_renders_with_one_table_per_effect(report):
    tables = poisson_model().rating_tables(claims()["frame"])
    page = browse(report, "--dump-dom")
    assert page.returncode == 0, page.stderr
    dom = page.stdout
    assert re.search(r"<title>fen-quill report: poisson model</title>", dom)
    assert dom.count('class="dataframe effect-table"') == len(tables)
    assert dom.count("<svg") >= sum(t.order <= 2 for t in tables)
    console = [line for line in page.stderr.splitlines() if "CONSOLE" in line or "Failed to load" in line]
    assert console == []
    # Self-contained: nothing refers to another file or host.
    text = report.read_text()
    assert not re.search(r"""(src|href)=["'](?!#|data:)""", text)


def test_screenshot_is_kept(report):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "report.png"
    out = browse(report, f"--screenshot={shot}", "--window-size=1200,1600", "--hide-scrollbars")
    assert out.returncode == 0, out.stderr
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
