"""The source distribution carries the keltohost package (the `kelto` command, its pytest plugin and the run
report's schema) beside KeltoAPI, so that the wheel built from it installs them."""

from __future__ import annotations

import subprocess
import sys
import tarfile

import pytest

from .conftest import ROOT

BUILD_SDIST = "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))"


def test_the_sdist_holds_every_file_of_the_keltohost_package(tmp_path):
    pytest.importorskip("scikit_build_core.build", reason="builds the sdist with scikit-build-core, not installed here")
    done = subprocess.run([sys.executable, "-c", BUILD_SDIST, str(tmp_path)], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with tarfile.open(tmp_path / done.stdout.split()[-1]) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}

    package = {str(path.relative_to(ROOT)) for path in (ROOT / "keltohost").iterdir()
               if path.suffix in (".py", ".json")}
    assert "keltohost/run-report.schema.json" in package and "keltohost/pytest_plugin.py" in package
    assert package <= names
    assert {"pyproject.toml", "python/KeltoAPI/__init__.py", "docs/run-report.schema.json"} <= names
