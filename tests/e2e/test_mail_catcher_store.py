"""Listing, searching, opening, deleting and trimming caught mail."""

from mail_fixtures import catcher  # noqa: F401


def message(subject, body="body"):
    return f"Subject: {subject}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n".encode()


def send_all(catcher, subjects):
    with catcher.smtp() as s:
        ids = []
        for subject in subjects:
            s.sendmail("a@example.test", ["b@example.test"], message(subject))
            ids.append(max(m["id"] for m in catcher.list(limit=1)["items"]))
        return ids


def test_search_folds_case_and_matches_wildcards_literally(host, catcher):
    for subject in ["İstanbul trip", "50x1off sale", "50%_off sale", "back\\slash", "Other"]:
        catcher.send(message(subject))
    cases = [
        ("istanbul", ["İstanbul trip"]),
        ("ISTANBUL", ["İstanbul trip"]),
        ("50%_off", ["50%_off sale"]),
        ("k\\s", ["back\\slash"]),
        ("sender@EXAMPLE", ["Other", "back\\slash", "50%_off sale", "50x1off sale", "İstanbul trip"]),
        ("   ", ["Other", "back\\slash", "50%_off sale", "50x1off sale", "İstanbul trip"]),
        ("nothing like it", []),
    ]
    for query, subjects in cases:
        page = catcher.list(query)
        assert ([m["subject"] for m in page["items"]], page["total"]) == (subjects, len(subjects)), query
    host.call("mail_catcher_get", {"id": catcher.list("istanbul")["items"][0]["id"]})
    # With a query the total counts matches; unread is always the whole store's.
    page = catcher.list("sale")
    assert (page["total"], page["unread"]) == (2, 4)


def test_paging_limits_and_offsets(catcher):
    ids = send_all(catcher, [f"m{i}" for i in range(4)])
    assert [m["id"] for m in catcher.list(limit=0)["items"]] == [ids[-1]]
    assert [m["id"] for m in catcher.list(limit=2, offset=1)["items"]] == [ids[2], ids[1]]
    past = catcher.list(limit=10, offset=10)
    assert (past["items"], past["total"], past["unread"]) == ([], 4, 4)
    assert len(catcher.list(limit=4294967295)["items"]) == 4


def test_argument_errors_of_list_and_get(host):
    for args in [{"limit": -1, "offset": 0}, {"limit": 1.5, "offset": 0}, {"offset": 0}, {"limit": 1}]:
        assert host.error_of("mail_catcher_list", args).startswith("invalid args `"), args
    assert host.error_of("mail_catcher_get", {"id": "1"}).startswith("invalid args `id` for command `mail_catcher_get`")


def test_opening_marks_read_and_unknown_ids_change_nothing(host, catcher):
    message_id = catcher.send(message("open me"))
    assert host.error_of("mail_catcher_get", {"id": 42}) == "message 42 not found"
    assert host.call("mail_catcher_status")["unread"] == 1
    detail = host.call("mail_catcher_get", {"id": message_id})
    assert detail["summary"]["read"] is True
    assert catcher.list()["items"][0]["read"] is True
    assert host.call("mail_catcher_status")["unread"] == 0
    # Opening a read message again works and keeps it read.
    assert host.call("mail_catcher_get", {"id": message_id})["summary"]["read"] is True


def test_delete_and_clear(host, catcher):
    ids = send_all(catcher, ["a", "b", "c"])
    assert host.call("mail_catcher_delete", {"ids": []}) == 0
    assert host.call("mail_catcher_delete", {"ids": [999, -5]}) == 0
    assert host.call("mail_catcher_delete", {"ids": [ids[0], ids[0]]}) == 1
    assert [m["id"] for m in catcher.list()["items"]] == [ids[2], ids[1]]
    assert host.error_of("mail_catcher_delete", {"ids": [1.5]}).startswith("invalid args `ids`")
    assert host.error_of("mail_catcher_delete", {"ids": [9223372036854775808]}).startswith("invalid args `ids`")
    assert host.call("mail_catcher_clear") == 2
    assert host.call("mail_catcher_clear") == 0
    status = host.call("mail_catcher_status")
    assert (status["count"], status["unread"]) == (0, 0)
    # Ids are never reused after a clear.
    assert catcher.send(message("after clear")) > ids[2]


def test_keep_count_trims_at_the_next_message(host, catcher):
    assert host.call("mail_catcher_set_keep", {"keep": 10}) is None  # stored as 50
    ids = send_all(catcher, [f"m{i}" for i in range(51)])
    remaining = [m["id"] for m in catcher.list()["items"]]
    assert remaining == list(reversed(ids[1:]))
    # Lowering the count deletes nothing until a message arrives; raising it brings nothing back.
    host.call("mail_catcher_set_keep", {"keep": 0})
    assert catcher.list()["total"] == 50
    host.call("mail_catcher_set_keep", {"keep": 5000})
    newest = catcher.send(message("newest"))
    page = catcher.list()
    assert page["total"] == 51 and page["items"][0]["id"] == newest and ids[0] not in [m["id"] for m in page["items"]]
    for bad in [-1, 2.5, 4294967296]:
        assert host.error_of("mail_catcher_set_keep", {"keep": bad}).startswith("invalid args `keep`")


def test_a_failed_trim_stores_nothing_and_the_retry_stores_once(host, catcher):
    host.call("mail_catcher_set_keep", {"keep": 50})
    ids = send_all(catcher, [f"m{i}" for i in range(50)])
    catcher.sql("CREATE TRIGGER block_trim BEFORE DELETE ON mail_messages BEGIN SELECT RAISE(ABORT, 'no'); END;")
    with catcher.smtp() as s:
        s.ehlo()
        s.mail("a@example.test")
        s.rcpt("b@example.test")
        code, reply = s.data(message("fifty-one"))
        assert (code, reply) == (451, b"4.3.0 Error: could not store message")
        assert catcher.sql("SELECT COUNT(*) FROM mail_messages WHERE subject = 'fifty-one'").strip() == "0"
        catcher.sql("DROP TRIGGER block_trim;")
        s.rset()
        s.mail("a@example.test")
        s.rcpt("b@example.test")
        code, reply = s.data(message("fifty-one"))
        assert code == 250
    page = catcher.list()
    assert [m["subject"] for m in page["items"]].count("fifty-one") == 1
    assert page["total"] == 50 and ids[0] not in [m["id"] for m in page["items"]]
    assert len(host.events("mailcatcher:message")) == 51
