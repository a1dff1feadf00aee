"""Files from outside through zolvet-host: a FIFO, an endless device or a link
where a regular file was expected is refused at once, whichever command or
start-up step reads it, and never holds a thread or the process."""
import os
import signal
import subprocess
import time

import pytest

from http_fixtures import request, send_error

NOT_REGULAR = "not a regular file"


def fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    return path


def zero_link(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink("/dev/zero", path)
    return path


PLANTERS = {"fifo": fifo, "dev-zero": zero_link}


def ext_dir(host, slug):
    return host.data_dir / "users" / "_local" / "extensions" / slug


# Each road: (name, plant the hostile file and answer the call, the error it must give).
def upload_road(host, plant, tmp_path):
    path = plant(tmp_path / "picked.bin")
    shown = host.call("register_upload_path", {"path": str(path)})
    req = request("http://127.0.0.1:9/never", "POST", timeout_ms=2000,
                  multipart=[{"name": "f", "file_path": str(path)}])
    return ("send_http_request", {"request": req}), f"Failed to read file {shown}: {NOT_REGULAR}"


def ca_road(host, plant, tmp_path):
    path = plant(tmp_path / "ca.pem")
    req = request("https://127.0.0.1:9/never", tls={"client_certs": [], "ca_certs": [str(path)], "verify_ssl": True})
    return ("send_http_request", {"request": req}), f"TLS configuration error: {NOT_REGULAR}"


def client_cert_road(host, plant, tmp_path):
    path = plant(tmp_path / "client.pem")
    cert = {"domain": "127.0.0.1", "cert_type": "pem", "cert_path": str(path), "key_path": str(path)}
    req = request("https://127.0.0.1:9/never", tls={"client_certs": [cert], "ca_certs": [], "verify_ssl": True})
    return ("send_http_request", {"request": req}), f"TLS configuration error: {NOT_REGULAR}"


# Our own files are never read through a link.
LINK = "Too many levels of symbolic links (os error 40)"


def storage_road(host, plant, tmp_path):
    path = plant(ext_dir(host, "x") / "storage.json")
    why = LINK if path.is_symlink() else NOT_REGULAR
    return ("extension_storage_read", {"slug": "x"}), f"Failed to read extension storage: {why}"


def board_road(host, plant, tmp_path):
    path = plant(ext_dir(host, "x") / "boards" / "b.json")
    why = LINK if path.is_symlink() else NOT_REGULAR
    return ("task_board_read", {"slug": "x", "boardId": "b"}), f"Failed to read board: {why}"


def plugin_read_road(host, plant, tmp_path):
    path = plant(host.data_dir / "app-settings" / "prefs.json")
    # The scope judges where a link leads: /dev/zero is out of it.
    expected = (f"forbidden path: {path}" if path.is_symlink()
                else f"failed to open file at path: {path} with error: {NOT_REGULAR}")
    return ("plugin:fs|read_text_file", {"path": str(path)}), expected


def spool_chunk_road(host, plant, tmp_path):
    path = plant(host.data_dir / "users" / "_local" / "temp" / "responses" / "response-1.tmp")
    expected = ("Path is outside the allowed temp directory" if path.is_symlink()
                else f"Failed to open file: {NOT_REGULAR}")
    return ("read_file_chunk", {"path": str(path), "offset": 0, "length": 10}), expected


def proto_road(host, plant, tmp_path):
    path = plant(tmp_path / "picked.proto")
    return ("load_proto_file", {"protoPath": str(path)}), None  # the compiler's wording, checked below


def script_road(host, plant, tmp_path):
    plant(host.data_dir / "users" / "_local" / "scripts" / "db" / "s.sql")
    return ("db_script_read", {"name": "s"}), f"Failed to read script: {NOT_REGULAR}"


ROADS = [upload_road, ca_road, client_cert_road, storage_road, board_road, plugin_read_road, spool_chunk_road,
         proto_road, script_road]


@pytest.mark.parametrize("kind", PLANTERS)
def test_every_road_refuses_fifos_and_devices_at_once(host, tmp_path, kind):
    for road in ROADS:
        sub = tmp_path / road.__name__
        sub.mkdir()
        (cmd, args), expected = road(host, PLANTERS[kind], sub)
        err = host.error_of(cmd, args, timeout=60)
        if expected is None:
            assert err.startswith("Failed to compile .proto file: ") and NOT_REGULAR in err, err
        else:
            assert err == expected, road.__name__


def test_many_fifo_reads_leave_the_pool_serving(host, tmp_path):
    fifo(ext_dir(host, "x") / "storage.json")
    fifo(ext_dir(host, "x") / "boards" / "b.json")
    ids = [host.send("extension_storage_read", {"slug": "x"}) for _ in range(70)]
    ids += [host.send("task_board_read", {"slug": "x", "boardId": "b"}) for _ in range(70)]
    for call_id in ids:
        assert "err" in host.answer(call_id)
    assert host.call("extension_storage_write", {"slug": "y", "data": "{}"}) is None
    assert host.call("extension_storage_read", {"slug": "y"}) == "{}"


@pytest.mark.parametrize("kind", PLANTERS)
def test_a_hostile_script_note_lists_the_script_without_one(host, kind):
    folder = host.data_dir / "users" / "_local" / "scripts" / "db"
    PLANTERS[kind](folder / "s.json")
    (folder / "s.sql").write_text("SELECT 1")
    assert [(e["name"], e["meta"]) for e in host.call("db_scripts_list", {}, timeout=60)] == [("s", None)]
    assert host.call("db_script_read", {"name": "s"}) == "SELECT 1"


def huge(path):
    """A device file far larger than any the program writes."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b'{"lastUser":"' + b"x" * (64 * 1024 * 1024) + b'"}')
    return path


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "huge"])
def test_start_up_with_a_hostile_device_file_answers_and_ends_on_sigterm(start_host, tmp_path, kind):
    data = tmp_path / "data" / "com.zolvet.app"
    {"fifo": fifo, "dev-zero": zero_link, "huge": huge}[kind](data / "device.json")
    h = start_host()
    # Read as missing: the signed-out data serves.
    assert h.call("extension_storage_write", {"slug": "s", "data": "{}"}) is None
    assert (data / "users" / "_local" / "extensions" / "s" / "storage.json").exists()
    started = time.monotonic()
    h.proc.send_signal(signal.SIGTERM)
    try:
        h.proc.wait(30)
    except subprocess.TimeoutExpired:
        h.proc.kill()
        h.proc.wait()
        pytest.fail("the host did not end on SIGTERM")
    # The host ends at once on SIGTERM; the bound is generous for a loaded machine.
    assert time.monotonic() - started < 10


def test_a_fifo_as_key_parameters_fails_the_unlock_and_keeps_the_lock_free(host):
    phrase = host.call("sync_encryption_enable", {"passphrase": "8chars-ok"}, timeout=120)
    assert len(phrase.split(" ")) == 12
    assert host.call("sync_lock") is None
    sidecar = host.data_dir / "users" / "_local" / "zolvet.db.keyparams"
    saved = sidecar.read_bytes()
    sidecar.unlink()
    fifo(sidecar)
    assert host.error_of("sync_unlock", {"secret": "8chars-ok"}, timeout=60) == \
        f"keyparams sidecar unreadable: {NOT_REGULAR}"
    sidecar.unlink()
    os.symlink(host.data_dir / "elsewhere.json", sidecar)
    (host.data_dir / "elsewhere.json").write_bytes(saved)
    # Our own file is never read through a link.
    assert host.error_of("sync_unlock", {"secret": "8chars-ok"}, timeout=60).startswith(
        "keyparams sidecar unreadable: ")
    sidecar.unlink()
    sidecar.write_bytes(saved)
    assert host.call("sync_unlock", {"secret": "8chars-ok"}, timeout=60) is None
    assert host.call("sync_encryption_status") == {"enabled": True, "locked": False}


def test_a_link_where_an_extension_folder_belongs_is_refused(host, tmp_path):
    outside = tmp_path / "outside"
    (outside / "x").mkdir(parents=True)
    (outside / "x" / "storage.json").write_text('{"secret":1}')
    account = host.data_dir / "users" / "_local"
    account.mkdir(parents=True, exist_ok=True)
    os.symlink(outside, account / "extensions")
    link = "Too many levels of symbolic links (os error 40)"
    assert host.error_of("extension_storage_read", {"slug": "x"}) == f"Failed to read extension storage: {link}"
    assert host.error_of("extension_storage_write", {"slug": "x", "data": "{}"}) == \
        f"Failed to create extension storage directory: {link}"
    assert host.error_of("task_board_write", {"slug": "x", "boardId": "b", "data": "{}"}) == \
        f"Failed to create boards directory: {link}"
    assert host.error_of("task_board_read", {"slug": "x", "boardId": "b"}) == f"Failed to read board: {link}"
    assert host.error_of("task_board_list", {"slug": "x"}) == f"Failed to list boards: {link}"
    assert sorted(p.name for p in outside.rglob("*")) == ["storage.json", "x"]
    assert (outside / "x" / "storage.json").read_text() == '{"secret":1}'


@pytest.mark.parametrize("linked", ["scripts", "scripts/db"])
def test_a_link_where_a_scripts_folder_belongs_is_refused(host, tmp_path, linked):
    outside = tmp_path / "outside"
    kept = outside / "db" if linked == "scripts" else outside
    kept.mkdir(parents=True)
    (kept / "s.sql").write_text("DROP TABLE keep")
    (kept / "s.json").write_text("{}")
    account = host.data_dir / "users" / "_local"
    (account / linked).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(outside, account / linked)
    link = "Too many levels of symbolic links"
    assert host.error_of("db_script_delete", {"name": "s"}) == f"Failed to delete script: {link}"
    assert host.error_of("db_script_write", {"name": "t", "content": "SELECT 1"}) == \
        f"Failed to create scripts directory: {link}"
    assert host.error_of("db_script_read", {"name": "s"}) == f"Failed to read script: {link}"
    assert host.error_of("db_scripts_list", {}) == f"Failed to list scripts: {link}"
    assert sorted(p.name for p in kept.iterdir()) == ["s.json", "s.sql"]


@pytest.mark.parametrize("kind", PLANTERS)
def test_a_hostile_bridge_record_reads_as_not_installed(host, kind):
    PLANTERS[kind](host.data_dir / "mcp-bridge" / "installed.json")
    assert host.call("mcp_bridge_status", timeout=60)["state"] == "not_installed"


# (folder of ours below the account folder, a command that writes or reads there)
ACCOUNT_FOLDER_ROADS = [
    ("terminal", "terminal_config_save", {"config": {"v": 1}}),
    ("terminal", "terminal_config_load", {}),
    ("mcp", "mcp_generate_token", {}),
    ("ssh", "ssh_known_hosts_list", {}),
]


def test_a_link_where_an_account_folder_belongs_is_never_followed(host, tmp_path):
    account = host.data_dir / "users" / "_local"
    account.mkdir(parents=True, exist_ok=True)
    for folder, cmd, args in ACCOUNT_FOLDER_ROADS:
        outside = tmp_path / folder
        outside.mkdir(exist_ok=True)
        if not (account / folder).is_symlink():
            (account / folder).symlink_to(outside)
        err = host.error_of(cmd, args)
        assert err.endswith(f"Failed to open account folder {folder}: Too many levels of symbolic links"), (cmd, err)
        assert list(outside.iterdir()) == [], cmd
