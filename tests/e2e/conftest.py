"""Shared fixtures of the black-box tests.

- `home`: a private user (HOME and XDG folders in tmp_path) that runs
  build/halvirvpn with `home.run(*args, input=...)`; see support/account_cli.py.
- `control`: the stand-in control service over http on 127.0.0.1 with the
  users alice (password "alice-pass", admin) and bob ("bob-pass"), and a
  node n1 granted to bob; see support/control_service.py.
- `signed_in`: `home` after alice's login against `control`.
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from account_cli import Home  # noqa: E402
from control_service import ControlService  # noqa: E402


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path / "home")


@pytest.fixture
def control():
    with ControlService() as service:
        service.add_user("alice", "alice-pass", admin=True)
        service.add_user("bob", "bob-pass")
        service.add_node("n1", granted_to=["bob"])
        yield service


@pytest.fixture
def signed_in(home, control):
    result = home.run("account", "login", "--url", control.url, "--username", "alice", input="alice-pass\n")
    assert result.returncode == 0, result.stderr
    return home
