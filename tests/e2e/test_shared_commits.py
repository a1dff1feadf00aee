"""Writers that share their commits: a kill -9 of the host right after an
answer never loses what was answered, and a failing write fails alone."""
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
