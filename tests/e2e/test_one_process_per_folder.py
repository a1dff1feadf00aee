"""One process per data folder: a second start on a folder in use ends with
status 1 and names the folder, so two processes never lose each other's
saves; processes on other folders share the temporary folder safely."""
import base64
import os

from ftp_fixtures import scripted_ftp  # noqa: F401


def test_a_second_start_on_a_folder_in_use_ends_naming_it(start_host, tmp_path):
    first = start_host()
    assert first.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "first"}) is None
    second = start_host()
    assert second.proc.wait(120) == 1
    error = second.proc.stderr.read()
    assert f"the data folder {first.data_dir} is in use by another Zolvet process" in error, error
    # The first one goes on, and once it has ended the folder is free.
    assert first.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "first"
    assert first.close() == 0
    third = start_host()
    assert third.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "first"


def test_two_instances_on_one_temporary_folder_stage_one_upload_id_apart(start_host, scripted_ftp, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    server = scripted_ftp()
    hosts, pieces = [], {}
    for name in ["a", "b"]:
        (tmp_path / name).mkdir()
        host = start_host(env={"TMPDIR": str(temp)}, home=tmp_path / name)
        host.call("ftp_connect", server.connect_args())
        host.call("ftp_upload_begin", {"connId": "c1", "transferId": "drop-1", "remotePath": f"/{name}.bin",
                                       "size": 1 << 20})
        hosts.append(host)
    for name, host in zip(["a", "b"], hosts):
        pieces[name] = os.urandom(1 << 20)
        chunk = {"transferId": "drop-1", "dataBase64": base64.b64encode(pieces[name]).decode()}
        assert host.call("ftp_upload_chunk", chunk) is None
    for host in hosts:
        assert host.call("ftp_upload_finish", {"transferId": "drop-1"}) is None
    for name in ["a", "b"]:
        assert (server.root / f"{name}.bin").read_bytes() == pieces[name]
    assert list(temp.iterdir()) == []
