"""Vault items through zolvet-host: put, list, search, get and delete with
their envelopes, events and refusals; what is sealed and queued, opened with an
independent oracle (python3-cryptography); the snapshot file, its backup and
the restore from it."""
import json
import os
import re
import stat
import subprocess
import time
import uuid
from types import SimpleNamespace

import pytest

from conftest import HOST
from http_fixtures import send
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, oracle, unlock_cheap_vault

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
ENVELOPE_KEYS = ["id", "type", "name", "rev", "createdAt", "updatedAt", "deletedAt", "sync", "favorite", "index"]
WORDS = " ".join(MNEMONIC_WORDS[200:212])


@pytest.fixture
def vault(host):
    """An unlocked vault whose data key the test knows (cheap wraps, so unlocking is fast)."""
    vault_id, dek = unlock_cheap_vault(host, WORDS)
    return SimpleNamespace(host=host, vault_id=vault_id, dek=dek, dir=host.data_dir / "users" / "_local")


def put(host, **item):
    return host.call("vault_put_item", {"item": item})


def row(host, item_id):
    with connect(host) as con:
        return con.execute("SELECT * FROM vault_items WHERE id = ?", (item_id,)).fetchone()


def item_outbox(host):
    with connect(host) as con:
        return con.execute("SELECT * FROM outbox WHERE entity_type = 'vault_records' AND entity_id != '__meta__' "
                           "ORDER BY seq").fetchall()


def opened(v, item_id, nonce, data):
    return json.loads(oracle.open_sealed(v.dek, oracle.item_aad(v.vault_id, item_id), nonce, data))


def changed(host):
    return [e["payload"] for e in host.events("vault:changed")]


def test_put_seals_indexes_queues_and_tells(vault):
    host = vault.host
    data = {"url": " HTTPS://Mail.Example.COM/login ", "username": "ann", "password": "s3cret", "folder": " Work "}
    env = put(host, type="password", name="  Mail  ", data=data)
    assert list(env) == ENVELOPE_KEYS
    assert UUID4.match(env["id"]) and UTC.match(env["createdAt"])
    assert (env["type"], env["name"], env["rev"], env["deletedAt"], env["sync"], env["favorite"]) == \
        ("password", "Mail", 1, None, "inherit", False)
    assert env["index"] == {"urlHost": "mail.example.com", "username": "ann", "folder": "Work"}
    host.wait_event("vault:changed", lambda p: p == {"id": env["id"], "op": "put"})

    stored = row(host, env["id"])
    assert (stored["workspace_id"], stored["vault_id"], stored["version"], stored["deleted"]) == \
        (SCOPE, vault.vault_id, 1, 0)
    assert "s3cret" not in stored["idx"] and json.loads(stored["idx"]) == env["index"]
    assert opened(vault, env["id"], stored["nonce"], stored["data"]) == data

    # The vault syncs by default (sync_default "on", a key block): one upsert whose
    # wire payload carries the sealed body and the padded, sealed metadata.
    [entry] = item_outbox(host)
    assert (entry["workspace_id"], entry["entity_id"], entry["op"], entry["base_version"]) == \
        (SCOPE, env["id"], "upsert", None)
    fields = json.loads(entry["fields"])
    assert fields["unset"] == [] and fields["set"]["vault_id"] == vault.vault_id and fields["set"]["key_epoch"] == 1
    payload = json.loads(fields["set"]["payload"])
    assert (payload["v"], payload["n"], payload["c"]) == (1, stored["nonce"], stored["data"])
    meta_text = oracle.open_sealed(vault.dek, oracle.item_meta_aad(vault.vault_id, env["id"]), payload["mn"],
                                   payload["mc"])
    assert len(meta_text) % 256 == 0
    meta = json.loads(meta_text)
    assert {k: meta[k] for k in ("type", "name", "rev", "sync", "favorite")} == \
        {"type": "password", "name": "Mail", "rev": 1, "sync": "inherit", "favorite": False}

    got = host.call("vault_get_item", {"id": env["id"]})
    assert list(got) == ENVELOPE_KEYS + ["data"]
    assert got["data"] == data and {k: got[k] for k in ENVELOPE_KEYS} == env


def test_update_keeps_what_it_is_not_given_and_carries_the_base_version(vault):
    host = vault.host
    env = put(host, type="note", name="n", favorite=True, sync="off", data={"text": "a"})
    assert item_outbox(host) == []  # kept off
    with connect(host) as con:
        con.execute("UPDATE vault_items SET server_seq = 9 WHERE id = ?", (env["id"],))
    second = put(host, id=env["id"], type="custom", name="n2", sync="on", data={"text": "b"})
    assert (second["id"], second["rev"], second["type"], second["favorite"], second["sync"]) == \
        (env["id"], 2, "custom", True, "on")
    assert second["createdAt"] == env["createdAt"]
    stored = row(host, env["id"])
    assert (stored["version"], stored["server_seq"]) == (2, 9)
    [entry] = item_outbox(host)
    assert (entry["op"], entry["base_version"]) == ("upsert", 1)
    # A second upsert while the first still waits replaces it and keeps its base version.
    put(host, id=env["id"], type="custom", name="n3", data={"text": "c"})
    [entry] = item_outbox(host)
    assert entry["base_version"] == 1 and json.loads(entry["fields"])["set"]["vault_id"] == vault.vault_id


def test_put_refusals(vault):
    host = vault.host
    note = put(host, type="note", name="keep", data={})
    host.call("vault_delete_item", {"id": note["id"]})
    before = host.call("vault_list")
    cases = [
        ({"type": "Note", "name": "x", "data": {}}, "unknown item type: Note"),
        ({"type": "note", "name": " \u3000 ", "data": {}}, "name must be 1-200 characters"),
        ({"type": "note", "name": "\u00e9" * 201, "data": {}}, "name must be 1-200 characters"),
        ({"type": "note", "name": " __browser__ ", "data": {}}, "__browser__ is not writable via vault_put_item"),
        ({"type": "note", "name": "x", "data": [1]}, "data must be a JSON object"),
        ({"type": "note", "name": "x", "sync": "ON", "data": {}}, "invalid sync value: ON"),
        ({"id": "nope", "type": "note", "name": "x", "data": {}}, "item not found"),
        ({"id": note["id"], "type": "note", "name": "x", "data": {}}, "item not found"),
        ({"type": "password", "name": "x", "data": {"passkeys": "no"}}, "invalid passkey record"),
        ({"type": "note", "name": "x", "data": {"k": "x" * 65529}}, "item_too_large"),
    ]
    for item, text in cases:
        assert host.error_of("vault_put_item", {"item": item}) == text, item
    assert host.error_of("vault_put_item", {"item": {"type": "note", "name": "x"}}).startswith(
        "invalid args `item` for command `vault_put_item`")
    assert host.call("vault_list") == before
    assert [p["op"] for p in changed(host)] == ["put", "delete"]

    # Exactly 65,536 bytes of compact data, 200 two-byte characters, sync null,
    # and the array form of the request are all accepted.
    env = host.call("vault_put_item", {"item": [None, "note", "\u00e9" * 200, None, None, {"k": "x" * 65528}]})
    assert env["name"] == "\u00e9" * 200 and env["sync"] == "inherit"
    assert put(host, type="note", name="__ext:secret", data={})["name"] == "__ext:secret"


def test_list_search_and_passkey_counts(vault):
    host = vault.host
    login = put(host, type="password", name="Bank", data={"url": "bank.example", "username": "ann"})
    sftp = put(host, type="sftp", name="Box", data={"host": "files.example", "port": "+22"})
    note = put(host, type="note", name="Diary", data={"secret": "banana"})
    gone = put(host, type="note", name="Gone", data={})
    host.call("vault_delete_item", {"id": gone["id"]})
    with connect(host) as con:
        for i, login_id in enumerate([login["id"], login["id"], None]):
            idx = json.dumps({"loginId": login_id, "rpId": "bank.example"})
            con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, created_at, "
                        "nonce, data, updated_at) VALUES (?, ?, ?, 'passkey', '__passkey', ?, 'now', 'n', 'd', 1)",
                        (f"pk{i}", SCOPE, vault.vault_id, idx))
        con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at) "
                    "VALUES ('other', 'vault:u1', ?, 'note', 'Bank elsewhere', 'now', 1)", (vault.vault_id,))

    listed = {e["id"]: e for e in host.call("vault_list")}
    assert set(listed) == {login["id"], sftp["id"], note["id"]}
    assert listed[login["id"]]["index"] == {"urlHost": "bank.example", "username": "ann", "passkeyCount": 2}
    assert listed[sftp["id"]]["index"] == {"protocol": "sftp", "host": "files.example", "port": 22, "username": ""}

    def search(query):
        return sorted(e["name"] for e in host.call("vault_search", {"query": query}))

    assert search("  BANK ") == ["Bank"]
    assert search("files.EXAMPLE") == ["Box"]
    assert search("22") == ["Box"]          # a number value
    assert search("protocol") == []         # never a key
    assert search("banana") == []           # never the sealed data
    assert search(" ") == ["Bank", "Box", "Diary"]

    host.call("vault_lock")
    for cmd, args in (("vault_list", {}), ("vault_search", {"query": ""}), ("vault_get_item", {"id": note["id"]}),
                      ("vault_delete_item", {"id": note["id"]}),
                      ("vault_put_item", {"item": {"type": "note", "name": "x", "data": {}}})):
        assert host.error_of(cmd, args) == "vault_locked", cmd


def test_get_hides_what_it_must(vault):
    host = vault.host
    browser = put(host, type="note", name="__b", data={})
    with connect(host) as con:
        con.execute("UPDATE vault_items SET name = '__browser__' WHERE id = ?", (browser["id"],))
    key = {"credentialId": "AAAAAAAAAAAAAAAAAAAAAA", "rpId": "x.example", "privateKey": "k", "prfSecret": "p",
           "userName": "ann"}
    assert host.error_of("vault_put_item", {"item": {"type": "note", "name": "n", "data": {"passkeys": [key]}}}) == \
        "passkeys_not_writable"
    note = put(host, type="note", name="n", data={})
    sealed = oracle.seal(vault.dek, os.urandom(12), oracle.item_aad(vault.vault_id, note["id"]), {"passkeys": [key]})
    with connect(host) as con:
        con.execute("UPDATE vault_items SET nonce = ?, data = ? WHERE id = ?", (sealed["n"], sealed["c"], note["id"]))
    got = host.call("vault_get_item", {"id": note["id"]})
    assert got["data"]["passkeys"] == [{"credentialId": "AAAAAAAAAAAAAAAAAAAAAA", "rpId": "x.example",
                                        "userName": "ann"}]
    assert host.error_of("vault_get_item", {"id": browser["id"]}) == "item not found"
    host.call("vault_delete_item", {"id": note["id"]})
    assert host.error_of("vault_get_item", {"id": note["id"]}) == "item not found"


def test_delete_tombstones_queues_and_tells_twice(vault):
    host = vault.host
    env = put(host, type="note", name="n", data={"a": 1})
    with connect(host) as con:
        con.execute("UPDATE vault_items SET server_seq = 4 WHERE id = ?", (env["id"],))
        con.execute("DELETE FROM outbox")
    assert host.call("vault_delete_item", {"id": env["id"]}) is None
    assert host.call("vault_delete_item", {"id": env["id"]}) is None
    stored = row(host, env["id"])
    assert (stored["deleted"], stored["nonce"], stored["data"], stored["version"], stored["server_seq"]) == \
        (1, None, None, 2, 4)
    # The deletion sealed with its time goes ahead of the delete itself.
    sealed, entry = item_outbox(host)
    assert (sealed["op"], json.loads(json.loads(sealed["fields"])["set"]["payload"])["deleted"],
            sealed["base_version"]) == ("upsert", True, 1)
    assert (entry["op"], entry["fields"], entry["base_version"]) == ("delete", "null", 1)
    assert [p for p in changed(host) if p["op"] == "delete"] == [{"id": env["id"], "op": "delete"}] * 2
    assert host.error_of("vault_delete_item", {"id": "missing"}) == "item not found"


def test_item_limits_apply_only_to_new_items(vault):
    host = vault.host
    env = put(host, type="note", name="n", data={})

    def plant(count, kind, deleted):
        with connect(host) as con:
            con.executemany(
                "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, "
                "deleted) VALUES (?, ?, ?, ?, 'p', 'now', 1, ?)",
                [(f"{kind}{deleted}-{i}", SCOPE, vault.vault_id, kind, deleted) for i in range(count)])

    plant(4998, "note", 0)  # 4,999 live with the one above
    assert put(host, type="note", name="last", data={})["rev"] == 1
    assert host.error_of("vault_put_item", {"item": {"type": "note", "name": "x", "data": {}}}) == "vault_full"
    assert put(host, id=env["id"], type="note", name="n", data={"b": 1})["rev"] == 2
    # 4,999 live items, but tombstones and passkey records fill the 25,000 rows.
    with connect(host) as con:
        con.execute("UPDATE vault_items SET deleted = 1 WHERE id = 'note0-0'")
    plant(19000, "passkey", 0)
    with connect(host) as con:
        total = con.execute("SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?", (SCOPE,)).fetchone()[0]
    plant(24999 - total, "note", 1)
    fits = put(host, type="note", name="fits", data={})
    host.call("vault_delete_item", {"id": fits["id"]})  # 4,999 live, 25,000 rows
    assert host.error_of("vault_put_item", {"item": {"type": "note", "name": "x", "data": {}}}) == "vault_full"


def snapshot(v):
    return json.loads((v.dir / "vault.snapshot.json").read_text())


def test_snapshot_and_backup_follow_every_write(vault):
    host = vault.host
    snap = vault.dir / "vault.snapshot.json"
    bak = vault.dir / "vault.snapshot.json.bak"
    assert not snap.exists()
    first = put(host, type="note", name="a\tb\u00e9\"", data={})
    assert snap.exists() and not bak.exists()
    assert host.call("vault_master_status")["backupAvailable"] is False
    text = snap.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    assert list(doc) == ["meta", "items"]
    assert list(doc["meta"]) == ["workspace_id", "vault_id", "version", "kdf", "sync_default", "bridge_enabled",
                                 "bridge_token_hash", "passkeys_enabled", "passkey_approval", "settings_extra",
                                 "updated_at", "rev", "version_ctr", "server_seq"]
    [item] = doc["items"]
    assert item["name"] == "a\tb\u00e9\"" and item["nonce"] == row(host, first["id"])["nonce"]

    second = put(host, type="note", name="b", data={})
    assert bak.read_text(encoding="utf-8") == text
    assert host.call("vault_master_status")["backupAvailable"] is True
    host.call("vault_delete_item", {"id": first["id"]})
    items = {i["id"]: i for i in snapshot(vault)["items"]}
    assert list(items) == sorted(items) and set(items) == {first["id"], second["id"]}
    assert (items[first["id"]]["deleted"], items[first["id"]]["nonce"], items[first["id"]]["data"]) == \
        (True, None, None)
    for path in (snap, bak):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(vault.dir.stat().st_mode) == 0o700
    assert not list(vault.dir.glob("*.tmp"))


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_a_fifo_or_device_as_the_snapshot_never_holds_a_write_or_the_restore(vault, kind):
    host = vault.host
    put(host, type="note", name="first", data={})
    snap = vault.dir / "vault.snapshot.json"
    snap.unlink()
    if kind == "fifo":
        os.mkfifo(snap)
    else:
        os.symlink("/dev/zero", snap)
    assert host.error_of("vault_restore_backup", {"secret": WORDS}, timeout=60).startswith(
        "vault snapshot unreadable: ")
    # A write replaces the stranger with a snapshot of its own, and the next write answers too.
    put(host, type="note", name="second", data={})
    assert snap.is_file() and not snap.is_symlink()
    put(host, type="note", name="third", data={})
    assert {i["name"] for i in snapshot(vault)["items"]} == {"first", "second", "third"}


def test_restore_puts_the_snapshot_back(vault):
    host = vault.host
    keep = put(host, type="note", name="keep", data={"v": 1})
    saved = (vault.dir / "vault.snapshot.json").read_text()
    later = put(host, type="note", name="later", data={})
    (vault.dir / "vault.snapshot.json").write_text(saved)
    with connect(host) as con:
        con.execute("INSERT INTO sync_state (workspace_id, target) VALUES (?, 'cloud')", (SCOPE,))
    assert item_outbox(host)

    assert host.error_of("vault_restore_backup", {"secret": ""}) == "passphrase_required"
    assert host.error_of("vault_restore_backup", {"secret": "wrong horse"}) == "bad_passphrase"
    assert row(host, later["id"]) is not None
    host.events("vault:master-changed")
    status = host.call("vault_restore_backup", {"secret": WORDS})
    assert status == {"initialized": True, "unlocked": False, "itemCount": 1, "protected": True}
    host.wait_event("vault:master-changed", lambda p: p == {"op": "restore"})
    assert row(host, later["id"]) is None and row(host, keep["id"]) is not None
    assert item_outbox(host) == []
    with connect(host) as con:
        assert con.execute("SELECT COUNT(*) FROM vault_incoming").fetchone()[0] == 0
        assert con.execute("SELECT COUNT(*) FROM sync_state WHERE workspace_id = ?", (SCOPE,)).fetchone()[0] == 0
    [kept] = list(vault.dir.glob("vault.snapshot.json.broken-*"))
    assert re.fullmatch(r"vault\.snapshot\.json\.broken-[1-9]\d*", kept.name)
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600
    assert later["id"] in {i["id"] for i in json.loads(kept.read_text())["items"]}
    assert host.error_of("vault_list") == "vault_locked"
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
    assert [e["id"] for e in host.call("vault_list")] == [keep["id"]]


def test_restore_refusals_change_nothing(vault):
    host = vault.host
    snap = vault.dir / "vault.snapshot.json"
    assert host.error_of("vault_restore_backup", {"secret": PASSPHRASE}) == "vault_no_backup"
    put(host, type="note", name="n", data={})
    doc = json.loads(snap.read_text())
    doc["meta"]["workspace_id"] = "vault:someone"
    snap.write_text(json.dumps(doc))
    assert host.error_of("vault_restore_backup", {"secret": PASSPHRASE}) == \
        "vault snapshot corrupt: snapshot scope vault:someone is not the device scope vault:local"
    snap.write_text(json.dumps(doc) + "x")
    assert host.error_of("vault_restore_backup", {"secret": PASSPHRASE}).startswith("vault snapshot corrupt: ")
    doc["meta"]["workspace_id"] = SCOPE
    del doc["meta"]["kdf"]
    snap.write_text(json.dumps(doc))
    assert host.error_of("vault_restore_backup", {"secret": PASSPHRASE}) == "vault_key_missing"
    assert host.call("vault_status")["unlocked"] is True
    assert not list(vault.dir.glob("*.broken-*"))
    assert not host.events("vault:master-changed")


def test_restore_refuses_rows_of_another_scope(vault):
    host = vault.host
    snap = vault.dir / "vault.snapshot.json"
    put(host, type="note", name="n", data={})
    doc = json.loads(snap.read_text())
    # Another scope's row, as a synced team vault would hold it.
    with connect(host) as con:
        foreign = dict(con.execute("SELECT * FROM vault_items WHERE workspace_id = ?", (SCOPE,)).fetchone())
        foreign.update(id="team-item", workspace_id="vault:team")
        con.execute(f"INSERT INTO vault_items ({', '.join(foreign)}) VALUES ({', '.join('?' * len(foreign))})",
                    tuple(foreign.values()))
    named = json.loads(json.dumps(doc))
    named["items"][0]["workspace_id"] = "vault:team"
    taken = json.loads(json.dumps(doc))
    taken["items"][0]["id"] = "team-item"
    for crafted, error in ((named, f"vault snapshot corrupt: item {doc['items'][0]['id']} names scope vault:team, "
                                   f"not {SCOPE}"),
                           (taken, "vault snapshot corrupt: item team-item belongs to scope vault:team")):
        snap.write_text(json.dumps(crafted))
        assert host.error_of("vault_restore_backup", {"secret": PASSPHRASE}) == error
    with connect(host) as con:
        assert [tuple(r) for r in con.execute("SELECT workspace_id FROM vault_items WHERE id = 'team-item'")] == \
            [("vault:team",)]
        assert con.execute("SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?", (SCOPE,)).fetchone()[0] == 1
    assert host.call("vault_status")["unlocked"] is True


NODE_HOST = """
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
console.log(JSON.stringify(inputs.map((raw) => {
  const t = raw.trim();
  if (!t) return null;
  try {
    const host = new URL(t.includes('://') ? t : 'https://' + t).hostname;
    return host ? host.toLowerCase() : null;
  } catch (e) { return null; }
})));
"""


def test_login_hosts_match_a_browsers_url_parser(vault):
    """urlHost is the host a browser reads from the login's URL (Node's URL as the reference)."""
    inputs = ["Example.COM/path", " https://Mail.Example.com:8443/x ", "ftp://Files.EXAMPLE.org/", "http://[::1]:80/",
              "http://[0:0:0:0:0:0:0:1]/", "https://0x7f.1/", "https://192.168.0.257/", "B\u00fccher.example",
              "https://xn--bcher-kva.example/", "https://exa mple.com", "foo://Opaque.Host/p", "https://%41bc.com/",
              "mailto:someone@example.com", "file:///etc/passwd", "https://user:pw@Host.example/", "//x.example",
              "https://a..b/", "https://EXAMPLE.com./"]
    node = subprocess.run(["node", "-e", NODE_HOST], input=json.dumps(inputs), capture_output=True, text=True,
                          check=True)
    expected = json.loads(node.stdout)
    for url, want in zip(inputs, expected):
        env = put(vault.host, type="password", name="login", data={"url": url})
        assert env["index"]["urlHost"] == want, url


def dumped_memory(pid, folder):
    """The process's memory as a core dump holds it, taken with gdb: every
    readable mapping the kernel would dump. (gcore itself would also write
    the sanitizer's terabytes of reserved, never-dumped address space.)"""
    regions = []
    current = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) ", line)
            if head:
                current = (int(head.group(1), 16), int(head.group(2), 16), head.group(3))
            elif line.startswith("VmFlags:") and current and current[2].startswith("r") and " dd" not in line:
                regions.append(current)
    commands = folder / "dump.gdb"
    commands.write_text("".join(f"dump binary memory {folder}/region-{i} {start:#x} {end:#x}\n"
                                for i, (start, end, _) in enumerate(regions)))
    # Writing a sanitized host's memory out takes minutes on a loaded machine.
    subprocess.run(["gdb", "-batch", "-nx", "-p", str(pid), "-x", str(commands)], capture_output=True, timeout=1200)
    return sorted(folder.glob("region-*"))


@pytest.fixture(scope="module")
def ai_peer(tmp_path_factory):
    from test_vault_ai_keys import ConnectProxy, TlsPeer
    peer = TlsPeer(tmp_path_factory.mktemp("ai-peer"))
    peer.proxy = ConnectProxy(peer.port, peer.proxy_context)
    yield peer
    peer.proxy.close()
    peer.close()


def test_a_read_secret_leaves_no_copy_once_the_vault_locks(vault, ai_peer, tmp_path):
    """A secret written, read and exported in plaintext, and an AI key written
    into a request: once the vault locks, the host's memory holds no copy of
    either, live or freed. Every allocator writes its own bookkeeping over
    the first bytes of a freed block (glibc up to 32, ASan 8), so what is
    looked for is each secret's last 16 characters, which a copy left in a
    freed block keeps."""
    from test_vault_ai_keys import REF, put_key, via
    host = vault.host
    secret = "wipe-me-" + os.urandom(20).hex()
    key = "sk-wipe-" + os.urandom(20).hex()
    env = put(host, type="password", name="login", data={"url": "https://a.example", "password": secret})
    assert host.call("vault_get_item", {"id": env["id"]})["data"]["password"] == secret
    put_key(host, "openai", {"apiKey": key})
    sent = send(host, via(ai_peer, "https://api.openai.com/length?n=2", {"Authorization": f"Bearer {REF}"}))
    assert sent["status"] == 200
    exported = host.call("vault_export_data", {"format": "plaintext", "ticket": host.call(
        "vault_export_authorize", {"secret": PASSPHRASE}, timeout=60)}, timeout=120)
    assert secret in exported  # the AI key is an internal item: never exported
    host.call("vault_lock")
    dumps = dumped_memory(host.proc.pid, tmp_path)
    assert dumps
    for name, value in (("secret", secret), ("AI key", key)):
        tail = value[-16:].encode()
        copies = sum(path.read_bytes().count(tail) for path in dumps)
        assert copies == 0, f"{copies} copies of the {name}"


def sanitized_host():
    """Whether the host runs on a sanitizer's allocator, whose retention says
    nothing about the system allocator's."""
    out = subprocess.run(["ldd", HOST], capture_output=True, text=True)
    return "libasan" in out.stdout or "libtsan" in out.stdout


def rss_bytes(pid, key="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {key}")


def settled_rss(pid, deadline_s=30):
    """The resident size once it stops falling (a generous deadline, no fixed wait)."""
    last, deadline = rss_bytes(pid), time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = rss_bytes(pid)
        if abs(now - last) < 1024 * 1024:
            return now
        last = now
    return rss_bytes(pid)


@pytest.mark.skipif(sanitized_host(), reason="measures the system allocator; this host runs on a sanitizer's")
def test_memory_goes_back_after_writes_and_listings_of_a_large_vault(vault):
    """1,000 items of 20 KB; 40 writes and then 80 listings sent at once, so
    they run on many threads of the blocking pool. The idle host ends near
    where it started (loosely: within 150 MB)."""
    host = vault.host
    rows = []
    for i in range(1000):
        item_id = str(uuid.uuid4())
        sealed = oracle.seal(vault.dek, os.urandom(12), oracle.item_aad(vault.vault_id, item_id),
                             {"text": f"{i:06d}" + "x" * 20_000})
        rows.append((item_id, SCOPE, vault.vault_id, "note", f"item {i}", '{"folder":"big"}', "inherit",
                     "2026-12-17T10:00:00Z", sealed["n"], sealed["c"], 1))
    with connect(host) as con:
        con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, sync_mode, "
                        "created_at, nonce, data, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    assert len(host.call("vault_list", timeout=120)) == 1000
    start = settled_rss(host.proc.pid)
    writes = [host.send("vault_put_item", {"item": {"id": rows[i][0], "type": "note", "name": f"w{i}",
                                                    "data": {"text": "y" * 20_000}}}) for i in range(40)]
    assert all("ok" in host.answer(w, timeout=300) for w in writes)
    listings = [host.send("vault_list") for _ in range(80)]
    assert all(len(host.answer(call, timeout=300)["ok"]) == 1000 for call in listings)
    after = settled_rss(host.proc.pid)
    assert after - start < 150 * 1024 * 1024, (start >> 20, after >> 20, rss_bytes(host.proc.pid, "VmHWM:") >> 20)
