"""The fake cloud service (tests/support/fake_cloud.py) with one account,
u1, whose token is "tok"; and a host signed in to it."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_cloud import FakeCloud  # noqa: E402


@pytest.fixture
def cloud():
    with FakeCloud() as c:
        c.add_token("tok", "u1")
        yield c


@pytest.fixture
def signed_in(start_host, tmp_path, cloud):
    """(host, path of u1's account database) once the switch to u1 is done."""
    h = start_host(home=tmp_path)
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
    h.wait_event("sync:db-switched")
    return h, tmp_path / "data" / "com.zolvet.app" / "users" / "u1" / "zolvet.db"
