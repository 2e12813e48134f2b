"""What `make run` serves from is what a user installs: the package and its runtime
dependencies, none of the test packages (a keychain back end among them would take the key)."""
import json
import pathlib
import re
import subprocess
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNTIME = ROOT / ".venv" / "bin" / "python"

LIST = "import importlib.metadata as m, json; print(json.dumps([d.metadata['Name'] for d in m.distributions()]))"


def _name(requirement: str) -> str:
    """A distribution name as the package index compares them."""
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", requirement).group()).lower()


@pytest.mark.skipif(not RUNTIME.exists(), reason="needs the source tree's environments (make run / make test)")
def test_the_served_environment_holds_no_test_package(tmp_path):
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    out = subprocess.run([str(RUNTIME), "-c", LIST], cwd=tmp_path, capture_output=True, text=True, check=True)
    installed = {_name(n) for n in json.loads(out.stdout)}
    assert {_name(r) for r in project["dependencies"]} <= installed
    assert "velquin-mcp" in installed
    test_only = {_name(r) for r in project["optional-dependencies"]["test"]}
    assert not installed & test_only, sorted(installed & test_only)
    # Nor the build tools: the wheel is built elsewhere and installed here.
    assert not installed & {"scikit-build-core", "pybind11", "cmake", "ninja"}
