"""Another program may put a FIFO where a file of the account database
belongs. A start never waits on it: the file reads as unusable or missing,
and every command is still answered."""
import os

import pytest


@pytest.mark.parametrize("fifo, beside", [
    ("zolvet.db", "zolvet.db.keyparams"),  # read to tell an encrypted database
    ("zolvet.db.keyparams", None),
    ("zolvet.db-wal", None),
])
def test_start_with_a_fifo_beside_the_database(start_host, tmp_path, fifo, beside):
    first = start_host(home=tmp_path)
    first.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"})
    assert first.close() == 0
    folder = first.data_dir / "users" / "_local"
    if fifo == "zolvet.db":
        for name in ("zolvet.db", "zolvet.db-wal", "zolvet.db-shm"):
            (folder / name).unlink(missing_ok=True)
    os.mkfifo(folder / fifo)
    if beside:
        (folder / beside).write_text("{}")

    host = start_host(home=tmp_path)
    # Answered at all: a start stuck opening the FIFO answers nothing.
    host.call("account_data_dir", timeout=30)
    assert host.close() == 0
