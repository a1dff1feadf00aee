"""A copy marker another program planted in the data folder deletes nothing
at the next start but itself: hand-offs move only the signed-out database
into an account's folder, and only that is ever a marker's source."""
import sqlite3


def test_planted_copy_markers_delete_nothing_at_start(start_host, tmp_path):
    first = start_host(home=tmp_path)
    first.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "kept"})
    assert first.close() == 0
    data = first.data_dir
    thesis = tmp_path / "thesis.pdf"
    thesis.write_bytes(b"years of work")
    (tmp_path / "thesis.pdf-wal").write_bytes(b"notes")
    u1 = data / "users" / "u1"
    u1.mkdir(parents=True)
    sqlite3.connect(u1 / "zolvet.db").close()
    (u1 / "zolvet.db.copied").write_text(str(thesis))
    (data / "users" / "_local" / "zolvet.db.copying").write_text("")

    host = start_host(home=tmp_path)
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "kept"
    assert thesis.read_bytes() == b"years of work"
    assert (tmp_path / "thesis.pdf-wal").exists()
    assert (u1 / "zolvet.db").exists()
    assert not (u1 / "zolvet.db.copied").exists()
    assert not (data / "users" / "_local" / "zolvet.db.copying").exists()
