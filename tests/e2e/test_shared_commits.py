"""Writers that share their commits: a kill -9 of the host right after an
answer never loses what was answered, and a failing write fails alone."""
import json
import smtplib
import threading

from mail_fixtures import EHLO_NAME, Catcher
from records_fixtures import EXT, WS, RecordsHost


def kill_hard(host):
    host.proc.kill()  # SIGKILL: no exit step, no checkpoint
    host.proc.wait(30)


def test_concurrent_record_saves_commit_together_and_survive_a_kill(start_host):
    records = RecordsHost(start_host())
    # "taken" belongs to another scope, so saving it in WS must fail.
    records.upsert({"id": "taken", "record_type": "doc", "data": {"n": -1}}, ws="ws-2")
    ids = [f"r{i:03}" for i in range(100)] + ["taken"] + [f"r{i:03}" for i in range(100, 199)]
    host = records.host
    calls = {
        rid: host.send("extension_records_upsert",
                       {"workspaceId": WS, "extensionId": EXT, "record": {"id": rid, "record_type": "doc", "data": {"id": rid}}})
        for rid in ids
    }
    answers = {rid: host.answer(call, timeout=120) for rid, call in calls.items()}
    kill_hard(host)

    assert answers.pop("taken") == {"id": calls["taken"], "err": "scope_mismatch:taken"}
    assert {rid: a.get("ok") for rid, a in answers.items()} == {rid: {"status": "queued"} for rid in answers}

    again = RecordsHost(start_host())
    listed = again.list()
    assert sorted(r["id"] for r in listed) == sorted(answers)
    # Each save kept its outbox operation; the failed one left nothing.
    queued = again.sql("SELECT entity_id FROM outbox WHERE workspace_id = ?", WS)
    assert sorted(row["entity_id"] for row in queued) == sorted(answers)
    assert again.row("taken")["workspace_id"] == "ws-2"


def test_concurrent_workspace_saves_preferences_and_record_edits_survive_a_kill(start_host):
    """Every kind of small writer that shares commits, sent all at once: a
    refused compare-and-set fails alone, and everything answered is on disk
    after a kill -9 right after the last answer."""
    records = RecordsHost(start_host())
    for rid in ("gone-0", "gone-1", "kept"):
        records.upsert({"id": rid, "record_type": "doc", "data": {"v": 1}})
    host = records.host
    calls = {}
    for i in range(60):
        calls[f"save {i}"] = host.send("workspace_db_save_snapshot", {"workspaceId": f"ws-save-{i}", "snapshot": {
            "workspaceName": f"W{i}", "collections": [{"id": f"c{i}", "name": "C", "requests": []}]}})
        calls[f"pref {i}"] = host.send("workspace_db_set_pref", {"workspaceId": "ws-prefs", "key": f"k{i}", "value": str(i)})
        calls[f"cas {i}"] = host.send("extension_records_cas_upsert", {
            "workspaceId": WS, "extensionId": EXT, "record": {"id": f"cas-{i}", "record_type": "doc", "data": {"n": i}}})
        if i < 2:
            calls[f"delete {i}"] = host.send("extension_records_delete",
                                             {"workspaceId": WS, "extensionId": EXT, "recordId": f"gone-{i}"})
        if i == 30:
            calls["stale cas"] = host.send("extension_records_cas_upsert", {
                "workspaceId": WS, "extensionId": EXT, "expectedRev": "not-its-rev",
                "record": {"id": "kept", "record_type": "doc", "data": {"v": 2}}})
    answers = {name: host.answer(call, timeout=120) for name, call in calls.items()}
    kill_hard(host)

    assert answers.pop("stale cas")["err"].startswith("conflict:")
    assert [name for name, a in answers.items() if "ok" not in a] == []

    again = RecordsHost(start_host())
    saved = again.sql("SELECT id, name FROM workspaces WHERE id LIKE 'ws-save-%'")
    assert sorted((r["id"], r["name"]) for r in saved) == sorted((f"ws-save-{i}", f"W{i}") for i in range(60))
    saves_queued = again.sql("SELECT workspace_id FROM outbox WHERE entity_type = 'collections'")
    assert sorted(r["workspace_id"] for r in saves_queued) == sorted(f"ws-save-{i}" for i in range(60))
    prefs = again.sql("SELECT key, value FROM device_prefs WHERE workspace_id = 'ws-prefs'")
    assert sorted((r["key"], r["value"]) for r in prefs) == sorted((f"k{i}", str(i)) for i in range(60))
    assert sorted(r["id"] for r in again.list()) == sorted([f"cas-{i}" for i in range(60)] + ["kept"])
    assert json.loads(again.row("kept")["data"]) == {"v": 1}


def test_every_acknowledged_message_survives_a_kill_during_delivery(start_host):
    host = start_host()
    catcher = Catcher(host)
    host.call("mail_catcher_set_keep", {"keep": 5000})  # no trim may take an acknowledged message
    acknowledged = []  # ids from the 250 replies
    lock = threading.Lock()
    enough = threading.Event()

    def deliver(client):
        n = 0
        try:
            with catcher.smtp() as s:
                s.ehlo()
                while True:
                    n += 1
                    s.mail("a@example.test")
                    s.rcpt("b@example.test")
                    body = f"Subject: c{client} m{n}\r\n\r\n{'x' * (n * 97 % 4000)}\r\n".encode()
                    code, reply = s.data(body)
                    if code != 250:
                        return
                    with lock:
                        acknowledged.append(int(reply.decode().rsplit(" ", 1)[1]))
                        if len(acknowledged) >= 400:
                            enough.set()
        except (smtplib.SMTPException, OSError):
            return  # the host went away under this client

    clients = [threading.Thread(target=deliver, args=(c,)) for c in range(8)]
    for t in clients:
        t.start()
    assert enough.wait(120)
    kill_hard(host)
    for t in clients:
        t.join(60)
    with lock:
        answered = set(acknowledged)

    again = start_host()
    page = again.call("mail_catcher_list", {"query": None, "limit": 5000, "offset": 0})
    stored = {m["id"] for m in page["items"]}
    assert answered <= stored, sorted(answered - stored)[:10]
    assert len(answered) >= 400
